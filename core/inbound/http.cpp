#include "core/inbound/http.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/net/http1.h"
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

enum class HeadRead { Ok, Closed, Malformed, TooLarge };

// A client's head may fill at most half the read-ahead, so an oversize one is seen as such.
constexpr std::size_t kClientHeadLimit = kHandshakeLimit / 2;

// Feeds `p` from `r` until its head is complete, consuming what it used.
asio::awaitable<HeadRead> readHead(BufferedReader& r, http1::Parser& p) {
  std::error_code ec;
  for (;;) {
    auto used = p.feed(r.view());
    if (!used) co_return p.headTooLarge() ? HeadRead::TooLarge : HeadRead::Malformed;
    r.consume(*used);
    if (p.headDone()) co_return HeadRead::Ok;
    const bool more = co_await r.fillMore(ec);
    if (!more) co_return HeadRead::Closed;
  }
}

std::string badHeadResponse(HeadRead got) {
  return got == HeadRead::TooLarge ? simpleResponse(431, "Request Header Fields Too Large")
                                   : simpleResponse(400, "Bad Request");
}

// Closes after an error answer without losing it: a close with unread input would reset the
// connection, and the client might never see the answer. What the client still sends is
// read and dropped, a bounded amount, within the handshake deadline.
asio::awaitable<void> lingerClose(ClientSession& s) {
  s.conn->shutdownWrite();
  std::error_code ec;
  char scratch[4096];
  for (std::size_t left = 256 * 1024; left > 0 && !ec;) {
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

enum class BodyRelay { Done, BadSource, SinkFailed };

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
        if (ec != asio::error::eof || !p.finish().has_value()) co_return BodyRelay::BadSource;
        break;  // a body that runs to the end of the stream
      }
    }
    payload.clear();
    auto used = p.feed(from.view(), &payload);
    if (!used) co_return BodyRelay::BadSource;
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
  void close() {
    if (end) end->close();
    end.reset();
    reader.reset();
  }
};

asio::awaitable<void> forwardRequests(ClientSession& s, http1::Parser reqParser) {
  const auto ex = s.env.executor;
  s.handshakeDone();  // a whole head came: from here on the idle watch applies
  Upstream up;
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
    if (!up.end || up.to != target->first) {
      up.close();
      auto [ours, theirs] = makePipe();
      InboundMetadata md = s.md;
      md.destination = target->first;
      asio::co_spawn(ex, s.env.router->routeConnection(std::move(theirs), md), asio::detached);
      up.to = target->first;
      up.end = std::move(ours);
      up.reader = std::make_unique<BufferedReader>(*up.end, kHandshakeLimit);
    }
    req.target = target->second;
    if (!req.header("Host")) req.headers.emplace_back("Host", target->first.str());
    dropHopByHop(req, true);
    std::error_code ec;
    co_await up.end->write(asio::buffer(http1::formatRequestHead(req)), ec);
    BodyRelay sent = ec ? BodyRelay::SinkFailed : BodyRelay::Done;
    if (sent == BodyRelay::Done) sent = co_await relayBody(s.reader, *up.end, reqParser, activity);
    if (sent != BodyRelay::Done) {
      // A body that breaks its framing is the client's fault; nothing unchecked went on.
      if (sent == BodyRelay::BadSource) co_await s.send(simpleResponse(400, "Bad Request"));
      else co_await s.send(simpleResponse(502, "Bad Gateway"));
      break;
    }
    // Interim responses (100 Continue) pass through before the final one.
    http1::Parser respParser(http1::Parser::Type::Response);
    bool answered = false;
    for (;;) {
      respParser = http1::Parser(http1::Parser::Type::Response);
      if (req.method == "HEAD") respParser.expectNoBody();
      const HeadRead got = co_await readHead(*up.reader, respParser);
      if (got != HeadRead::Ok) break;
      http1::Head shown = respParser.head();
      const int status = shown.status;
      dropHopByHop(shown, status == 101);
      // The client learns that this connection ends with the answer.
      if (status / 100 != 1 && (!req.keepAlive || !shown.keepAlive)) shown.headers.emplace_back("Connection", "close");
      const bool passed = co_await s.send(http1::formatResponseHead(shown));
      if (!passed) break;
      if (status / 100 != 1 || status == 101) {
        answered = true;
        break;
      }
    }
    if (!answered) {
      co_await s.send(simpleResponse(502, "Bad Gateway"));
      break;
    }
    const http1::Head& resp = respParser.head();
    if (resp.status == 101) {
      // Protocol switch (WebSocket): from here on bytes flow both ways unchanged.
      std::string early = s.reader.take();
      if (!early.empty()) co_await up.end->write(asio::buffer(early), ec);
      std::string late = up.reader->take();
      if (!late.empty()) co_await s.conn->write(asio::buffer(late), ec);
      s.handshake.cancel();
      co_await relayStreams(*s.conn, *up.end, s.env.tuning->tcpIdleTimeout,
                            s.env.tuning->relayBufferSize, s.env.tuning->maxRelayBufferSize);
      break;
    }
    const BodyRelay relayed = co_await relayBody(*up.reader, *s.conn, respParser, activity);
    if (relayed != BodyRelay::Done) break;
    // A body that ran to the end of the stream, or either side's Connection, ends it here.
    if (!req.keepAlive || !resp.keepAlive) break;
    // The next request on this connection; idle clients are closed by the watch.
    http1::Parser next(http1::Parser::Type::Request, kClientHeadLimit);
    const HeadRead got = co_await readHead(s.reader, next);
    if (got == HeadRead::Malformed || got == HeadRead::TooLarge) co_await s.send(badHeadResponse(got));
    if (got != HeadRead::Ok) break;
    if (next.head().method == "CONNECT") {
      co_await s.send(simpleResponse(400, "Bad Request"));
      break;
    }
    reqParser = std::move(next);
  }
  s.handshake.cancel();  // its watch refers to this frame
  up.close();
  s.close();
}

}  // namespace

asio::awaitable<void> serveHttp(ClientSession& s) {
  http1::Parser parser(http1::Parser::Type::Request, kClientHeadLimit);
  const HeadRead got = co_await readHead(s.reader, parser);
  if (got != HeadRead::Ok) {
    const bool sent = co_await s.send(badHeadResponse(got));
    if (sent && got != HeadRead::Closed) co_await lingerClose(s);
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
