#include "core/inbound/http.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <asio/experimental/awaitable_operators.hpp>

#include "core/net/http1.h"
#include "core/net/signal.h"
#include "core/net/wrappers.h"
#include "core/route/relay.h"
#include "core/route/router.h"

namespace tavrel::core {
namespace {

std::string simpleResponse(int status, std::string_view reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

asio::awaitable<bool> connectReply(Stream& client, DialOutcome o) {
  std::string text;
  switch (o) {
    case DialOutcome::Connected: text = "HTTP/1.1 200 Connection established\r\n\r\n"; break;
    case DialOutcome::NotAllowed: text = simpleResponse(403, "Forbidden"); break;
    case DialOutcome::TimedOut: text = simpleResponse(504, "Gateway Timeout"); break;
    default: text = simpleResponse(502, "Bad Gateway");
  }
  std::error_code ec;
  co_await client.write(asio::buffer(text), ec);
  co_return !ec;
}

// Empty: the stream ended or failed before a byte of the head; Closed: inside it.
enum class HeadRead { Ok, Empty, Closed, Malformed, TooLarge };

// A client's head may fill at most half the read-ahead, so an oversize one is seen as such.
constexpr std::size_t kClientHeadLimit = kHandshakeLimit / 2;

// Feeds `p` from `r` until its head is complete, consuming what it used.
asio::awaitable<HeadRead> readHead(BufferedReader& r, http1::Parser& p) {
  std::error_code ec;
  bool any = r.size() > 0;
  for (;;) {
    auto used = p.feed(r.view());
    if (!used) co_return p.headTooLarge() ? HeadRead::TooLarge : HeadRead::Malformed;
    r.consume(*used);
    if (p.headDone()) co_return HeadRead::Ok;
    const bool more = co_await r.fillMore(ec);
    if (!more) co_return any ? HeadRead::Closed : HeadRead::Empty;
    any = true;
  }
}

std::string badHeadResponse(HeadRead got) {
  return got == HeadRead::TooLarge ? simpleResponse(431, "Request Header Fields Too Large")
                                   : simpleResponse(400, "Bad Request");
}

// Closes after an error answer without losing it: a close with unread input would reset the
// connection, and the client might never see the answer. What the client still sends is
// read and dropped, a bounded amount, within the handshake deadline. The bound covers an
// upload of a few megabytes that a client keeps sending until it reads the answer (256 KiB
// did not: a slow client got the reset instead of its 413).
constexpr std::size_t kLingerDrain = 8u << 20;

asio::awaitable<void> lingerClose(ClientSession& s) {
  s.conn->shutdownWrite();
  std::error_code ec;
  char scratch[4096];
  for (std::size_t left = kLingerDrain; left > 0 && !ec;) {
    const std::size_t n = co_await s.conn->read(asio::buffer(scratch), ec);
    left -= std::min(left, n);
  }
  s.close();
}

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Drops what describes this one connection rather than the message: the headers that
// Connection (or Proxy-Connection) lists, and the fixed hop-by-hop set. An upgrade passes
// when `upgrade` (a client asking for one, a server granting it). The framing headers stay
// whatever Connection lists: the body is sent on by them.
void dropHopByHop(http1::Head& h, bool upgrade) {
  std::vector<std::string> listed;
  for (const auto& [k, v] : h.headers) {
    if (!sameName(k, "Connection") && !sameName(k, "Proxy-Connection")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      if (!token.empty()) listed.emplace_back(token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  upgrade = upgrade && h.hasToken("Connection", "upgrade") && h.header("Upgrade") != nullptr;
  for (const auto& name : listed) {
    if (sameName(name, "Content-Length") || sameName(name, "Transfer-Encoding") || sameName(name, "Host")) continue;
    if (upgrade && sameName(name, "Upgrade")) continue;
    h.remove(name);
  }
  for (const char* name : {"Connection", "Proxy-Connection", "Keep-Alive", "TE", "Trailer", "Proxy-Authorization"}) {
    h.remove(name);
  }
  if (upgrade) {
    h.headers.emplace_back("Connection", "upgrade");
  } else {
    h.remove("Upgrade");
  }
}

// Malformed: the framing broke; SourceGone: `from` ended or failed inside the body.
enum class BodyRelay { Done, Malformed, SourceGone, SinkFailed };

// Sends the body of the message `p` is on from `from` to `to`: only the payload the parser
// has checked, framed anew (chunked bodies in chunks of our own, trailers dropped), and not
// a byte of the next message.
asio::awaitable<BodyRelay> relayBody(BufferedReader& from, Stream& to, http1::Parser& p, uint64_t& activity) {
  std::error_code ec;
  const bool chunked = p.chunkedBody();
  std::string payload;
  std::string framed;
  while (!p.done()) {
    if (from.size() == 0) {
      const bool more = co_await from.fillMore(ec);
      if (!more) {
        if (ec == asio::error::eof && p.finish().has_value()) break;  // a body that runs to the end of the stream
        co_return BodyRelay::SourceGone;
      }
    }
    payload.clear();
    auto used = p.feed(from.view(), &payload);
    if (!used) co_return BodyRelay::Malformed;
    from.consume(*used);
    if (payload.empty()) continue;
    const std::string* out = &payload;
    if (chunked) {
      char size[24];
      const int n = std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
      framed.assign(size, static_cast<std::size_t>(n));
      framed += payload;
      framed += "\r\n";
      out = &framed;
    }
    co_await to.write(asio::buffer(*out), ec);
    if (ec) co_return BodyRelay::SinkFailed;
    ++activity;
  }
  if (chunked) {
    co_await to.write(asio::buffer(std::string_view("0\r\n\r\n")), ec);
    if (ec) co_return BodyRelay::SinkFailed;
  }
  co_return BodyRelay::Done;
}

// Closes the client after `idle` without progress; progress is counted in `activity`.
void watchIdle(Deadline& d, std::chrono::milliseconds idle, const uint64_t& activity,
               std::function<void()> onIdle) {
  d.arm(idle, [&d, idle, &activity, seen = activity, onIdle]() {
    if (activity != seen) return watchIdle(d, idle, activity, onIdle);
    onIdle();
  });
}

// One upstream connection of an absolute-form session: our end of the pipe the router holds.
struct Upstream {
  Destination to;
  std::unique_ptr<Stream> end;
  std::unique_ptr<BufferedReader> reader;
  bool gone = false;  // the origin closed it (or spoke unasked) between exchanges

  // Between exchanges: the conversation is over, and the router's relay ends without a failure.
  void finish() {
    if (end) end->shutdownWrite();
    close();
  }
  // In the middle of one: the route ends at once, its outbound connection reset.
  void close() {
    if (end) end->close();
    end.reset();
    reader.reset();
    gone = false;
  }
};

void dialUpstream(ClientSession& s, Upstream& up, const Destination& to) {
  auto [ours, theirs] = makePipe();
  InboundMetadata md = s.md;
  md.destination = to;
  asio::co_spawn(s.env.executor, s.env.router->routeConnection(std::move(theirs), md), asio::detached);
  up.to = to;
  up.end = std::move(ours);
  up.reader = std::make_unique<BufferedReader>(*up.end, kHandshakeLimit);
}

// Methods whose request may be sent twice with the effect of once.
bool idempotentMethod(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || m == "PUT" || m == "DELETE";
}

// Whether the operation that this coroutine is part of was cancelled: a cancelled wait
// returns like any other, and a new one would not see the cancellation again.
asio::awaitable<bool> forwardCancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// Waits until cancelled.
asio::awaitable<void> parkUntilCancelled() {
  const bool already = co_await forwardCancelled();
  if (already) co_return;
  Signal never;
  co_await never.wait();
}

// One request and its answer, both directions at once.
struct ForwardExchange {
  BodyRelay upload = BodyRelay::Done;
  bool uploaded = false;    // the request body went up whole
  bool clientGone = false;  // the client ended or failed before its answer was complete
  bool answered = false;    // a byte of an answer went to the client
  bool closeAfter = false;  // the final head told the client the connection ends with it
};

enum class ForwardAnswer { Complete, Switched, None, Broken };  // None: not a byte came from upstream

// The client's half of an exchange: the request body goes up as it arrives, and then the
// client is watched while the answer comes down, so that one who gives up ends the exchange
// (and its upstream) at once. Bytes read meanwhile belong to the next, pipelined request and
// stay buffered. Returns only when the exchange cannot go on from this side; an upstream
// that stopped taking the body may still answer.
asio::awaitable<void> sendBodyAndWatch(ClientSession& s, Upstream& up, http1::Parser& req, ForwardExchange& x,
                                       uint64_t& activity) {
  x.upload = co_await relayBody(s.reader, *up.end, req, activity);
  x.uploaded = x.upload == BodyRelay::Done;
  const bool answered = co_await forwardCancelled();
  if (answered) co_return;
  if (x.upload == BodyRelay::Malformed || x.upload == BodyRelay::SourceGone) {
    x.clientGone = x.upload == BodyRelay::SourceGone;
    up.end->close();
    co_return;
  }
  std::error_code ec;
  for (;;) {
    const bool more = co_await s.reader.fillMore(ec);
    const bool complete = co_await forwardCancelled();
    if (complete) co_return;  // the answer is complete
    if (more) continue;
    if (ec == asio::error::message_size) break;           // a full read-ahead tells no more
    x.clientGone = true;
    up.end->close();
    co_return;
  }
  co_await parkUntilCancelled();
}

// The origin's half: interim answers (100 Continue) pass as they come, then the final head
// and its body.
asio::awaitable<ForwardAnswer> relayAnswer(ClientSession& s, Upstream& up, const http1::Head& req, http1::Parser& resp,
                                    ForwardExchange& x, uint64_t& activity) {
  for (;;) {
    resp = http1::Parser(http1::Parser::Type::Response);
    if (req.method == "HEAD") resp.expectNoBody();
    const HeadRead got = co_await readHead(*up.reader, resp);
    if (got != HeadRead::Ok) co_return got == HeadRead::Empty && !x.answered ? ForwardAnswer::None : ForwardAnswer::Broken;
    http1::Head shown = resp.head();
    const int status = shown.status;
    const bool interim = status / 100 == 1 && status != 101;
    dropHopByHop(shown, status == 101);
    if (!interim && status != 101) {
      // An answer before the whole body went up ends the connection: the rest of the body
      // would be read as the next request.
      x.closeAfter = !req.keepAlive || !shown.keepAlive || !x.uploaded;
      if (x.closeAfter) {
        shown.headers.emplace_back("Connection", "close");
      } else if (req.minor == 0) {
        shown.headers.emplace_back("Connection", "keep-alive");  // 1.0 closes unless told
      }
    }
    const bool passed = co_await s.send(http1::formatResponseHead(shown));
    if (!passed) {
      x.clientGone = true;
      co_return ForwardAnswer::Broken;
    }
    x.answered = true;
    ++activity;
    if (status == 101) co_return ForwardAnswer::Switched;
    if (!interim) break;
  }
  const BodyRelay relayed = co_await relayBody(*up.reader, *s.conn, resp, activity);
  if (relayed == BodyRelay::SinkFailed) x.clientGone = true;
  if (relayed != BodyRelay::Done) co_return ForwardAnswer::Broken;
  // The rest of the request body has nowhere to go; an upload waiting for room stops here.
  if (!x.uploaded) up.end->close();
  co_return ForwardAnswer::Complete;
}

// Between exchanges the origin may end its side (its keep-alive ran out): seen here, the
// next request goes on a new connection instead of failing on this one.
asio::awaitable<void> watchIdleUpstream(Upstream& up) {
  if (up.end && !up.gone) {
    std::error_code ec;
    co_await up.reader->fillMore(ec);
    const bool asked = co_await forwardCancelled();
    if (asked) co_return;  // the client's next request came
    up.gone = true;  // an end, a failure, or bytes nobody asked for
  }
  co_await parkUntilCancelled();
}

asio::awaitable<void> forwardRequests(ClientSession& s, http1::Parser reqParser) {
  using namespace asio::experimental::awaitable_operators;
  s.handshakeDone();  // a whole head came: from here on the idle watch applies
  Upstream up;
  bool upIdle = true;  // no exchange in flight on `up`: it can be finished rather than reset
  uint64_t activity = 0;
  watchIdle(s.handshake, s.env.tuning->tcpIdleTimeout, activity, [&s] { s.conn->close(); });
  for (;;) {
    ++activity;
    http1::Head& req = reqParser.head();
    auto target = http1::parseAbsoluteTarget(req.target);
    if (!target) {
      co_await s.send(simpleResponse(400, "Bad Request"));
      break;
    }
    if (up.end && (up.to != target->first || up.gone)) up.finish();
    req.target = target->second;
    if (!req.header("Host")) req.headers.emplace_back("Host", target->first.str());
    // HTTP/1.0 closes unless asked not to; the client's asking goes on to the origin.
    const bool keepAlive10 = req.minor == 0 && req.keepAlive;
    dropHopByHop(req, true);
    if (keepAlive10 && !req.header("Connection")) req.headers.emplace_back("Connection", "keep-alive");
    const std::string head = http1::formatRequestHead(req);
    // Nothing of it is lost by sending it again: no body to replay, and the same effect.
    const bool replayable = idempotentMethod(req.method) && reqParser.done();
    ForwardExchange x;
    http1::Parser resp(http1::Parser::Type::Response);
    ForwardAnswer answer = ForwardAnswer::None;
    bool reused = false;
    upIdle = false;
    for (int attempt = 0;; ++attempt) {
      reused = up.end != nullptr;
      if (!reused) dialUpstream(s, up, target->first);
      x = ForwardExchange{};
      std::error_code ec;
      co_await up.end->write(asio::buffer(head), ec);
      if (!ec) {
        auto done = co_await (sendBodyAndWatch(s, up, reqParser, x, activity) ||
                              relayAnswer(s, up, req, resp, x, activity));
        answer = done.index() == 1 ? std::get<1>(done) : ForwardAnswer::Broken;
      }
      // A reused connection the origin had closed: once more on a new one. A head that did
      // not go out at all may go again whatever the request.
      const bool retry = attempt == 0 && reused && !x.clientGone && (ec || (answer == ForwardAnswer::None && replayable));
      if (!retry) break;
      up.close();
    }
    if (answer == ForwardAnswer::None || answer == ForwardAnswer::Broken) {
      if (x.upload == BodyRelay::Malformed) {
        // A body that breaks its framing is the client's fault; nothing unchecked went on.
        if (!x.answered) co_await s.send(simpleResponse(400, "Bad Request"));
      } else if (!x.clientGone && !x.answered && !reused) {
        co_await s.send(simpleResponse(502, "Bad Gateway"));
      }
      // A reused connection that failed before answering is closed as the origin closed
      // it, so the client retries as after any keep-alive that ran out.
      break;
    }
    if (answer == ForwardAnswer::Switched) {
      // Protocol switch (WebSocket): from here on bytes flow both ways unchanged.
      std::error_code ec;
      std::string early = s.reader.take();
      if (!early.empty()) co_await up.end->write(asio::buffer(early), ec);
      std::string late = up.reader->take();
      if (!late.empty()) co_await s.conn->write(asio::buffer(late), ec);
      s.handshake.cancel();
      co_await relayStreams(*s.conn, *up.end, s.env.tuning->tcpIdleTimeout,
                            s.env.tuning->relayBufferSize, s.env.tuning->maxRelayBufferSize);
      break;
    }
    if (!x.uploaded) {
      // Answered early: the client may stop sending; what it still sends is dropped, for
      // a bounded time, so that closing does not reset the answer away.
      up.close();
      s.handshake.arm(s.env.tuning->handshakeTimeout, [&s] { s.conn->close(); });
      co_await lingerClose(s);
      break;
    }
    upIdle = true;
    if (x.closeAfter) break;
    // The next request on this connection; idle clients are closed by the watch.
    http1::Parser next(http1::Parser::Type::Request, kClientHeadLimit);
    auto waited = co_await (readHead(s.reader, next) || watchIdleUpstream(up));
    const HeadRead got = waited.index() == 0 ? std::get<0>(waited) : HeadRead::Closed;
    if (got == HeadRead::Malformed || got == HeadRead::TooLarge) co_await s.send(badHeadResponse(got));
    if (got != HeadRead::Ok) break;
    if (next.head().method == "CONNECT") {
      co_await s.send(simpleResponse(400, "Bad Request"));
      break;
    }
    reqParser = std::move(next);
  }
  s.handshake.cancel();  // its watch refers to this frame
  if (upIdle) {
    up.finish();
  } else {
    up.close();
  }
  s.close();
}

}  // namespace

asio::awaitable<void> serveHttp(ClientSession& s) {
  http1::Parser parser(http1::Parser::Type::Request, kClientHeadLimit);
  const HeadRead got = co_await readHead(s.reader, parser);
  if (got != HeadRead::Ok) {
    const bool sent = co_await s.send(badHeadResponse(got));
    if (sent && got != HeadRead::Closed && got != HeadRead::Empty) co_await lingerClose(s);
    co_return s.close();
  }
  if (parser.head().method == "CONNECT") {
    // llhttp takes the authority-form target; splitting it into host and port is ours.
    auto to = http1::parseAuthority(parser.head().target, 0);
    if (!to) {
      co_await s.send(simpleResponse(400, "Bad Request"));
      co_return s.close();
    }
    co_return co_await s.route(std::move(*to), connectReply);
  }
  co_await forwardRequests(s, std::move(parser));
}

}  // namespace tavrel::core
