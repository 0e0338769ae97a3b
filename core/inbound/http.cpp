#include "core/inbound/http.h"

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

enum class HeadRead { Ok, Closed, Malformed };

// Feeds `p` from `r` until its head is complete, consuming what it used.
asio::awaitable<HeadRead> readHead(BufferedReader& r, http1::Parser& p) {
  std::error_code ec;
  for (;;) {
    auto used = p.feed(r.view());
    if (!used) co_return HeadRead::Malformed;
    r.consume(*used);
    if (p.headDone()) co_return HeadRead::Ok;
    const bool more = co_await r.fillMore(ec);
    if (!more) co_return HeadRead::Closed;
  }
}

// Passes the body of the message `p` is on from `from` to `to` as it came (chunk framing
// and trailers included), and not a byte of the next message.
asio::awaitable<bool> relayBody(BufferedReader& from, Stream& to, http1::Parser& p, uint64_t& activity) {
  std::error_code ec;
  while (!p.done()) {
    if (from.size() == 0) {
      const bool more = co_await from.fillMore(ec);
      if (!more) co_return ec == asio::error::eof && p.finish().has_value();
    }
    auto used = p.feed(from.view());
    if (!used) co_return false;
    if (*used > 0) {
      co_await to.write(asio::buffer(from.view().data(), *used), ec);
      if (ec) co_return false;
      from.consume(*used);
      ++activity;
    }
  }
  co_return true;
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
    req.remove("Proxy-Connection");
    req.remove("Proxy-Authorization");
    std::error_code ec;
    co_await up.end->write(asio::buffer(http1::formatRequestHead(req)), ec);
    bool sent = !ec;
    if (sent) sent = co_await relayBody(s.reader, *up.end, reqParser, activity);
    if (!sent) {
      co_await s.send(simpleResponse(502, "Bad Gateway"));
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
      const bool passed = co_await s.send(http1::formatResponseHead(respParser.head()));
      if (!passed) break;
      const int status = respParser.head().status;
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
    const bool relayed = co_await relayBody(*up.reader, *s.conn, respParser, activity);
    if (!relayed) break;
    // A body that ran to the end of the stream, or either side's Connection, ends it here.
    if (!req.keepAlive || !resp.keepAlive) break;
    // The next request on this connection; idle clients are closed by the watch.
    http1::Parser next(http1::Parser::Type::Request);
    const HeadRead got = co_await readHead(s.reader, next);
    if (got == HeadRead::Malformed) co_await s.send(simpleResponse(400, "Bad Request"));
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
  http1::Parser parser(http1::Parser::Type::Request);
  const HeadRead got = co_await readHead(s.reader, parser);
  if (got != HeadRead::Ok) {
    co_await s.send(simpleResponse(400, "Bad Request"));
    co_return s.close();
  }
  if (parser.head().method == "CONNECT") {
    // llhttp takes the authority-form target; splitting it into host and port is ours.
    auto to = http1::parseAuthority(parser.head().target, 0);
    if (!to) {
      co_await s.send(simpleResponse(400, "Bad Request"));
      co_return s.close();
    }
    const bool accepted = co_await s.send("HTTP/1.1 200 Connection established\r\n\r\n");
    if (!accepted) co_return s.close();
    co_return co_await s.route(std::move(*to));
  }
  co_await forwardRequests(s, std::move(parser));
}

}  // namespace tavrel::core
