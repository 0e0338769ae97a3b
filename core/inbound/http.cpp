#include "core/inbound/http.h"

#include <charconv>

#include "core/net/wrappers.h"
#include "core/route/relay.h"
#include "core/route/router.h"

namespace tavrel::core {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

Result<HttpHead> parseHeaders(std::string_view head, HttpHead h) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos || end == start) break;
    const std::string_view line = head.substr(start, end - start);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t') {
      return fail("malformed HTTP header line");
    }
    h.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    pos = end;
  }
  return h;
}

std::string serialize(const HttpHead& h, bool request) {
  std::string out = request ? h.method + " " + h.target + " " + h.version
                            : h.version + " " + std::to_string(h.status) + " " + h.target;
  out += "\r\n";
  for (const auto& [k, v] : h.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  return out;
}

std::string simpleResponse(int status, std::string_view reason) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// How a message body is delimited.
struct Framing {
  enum Kind { None, Length, Chunked, UntilClose } kind = None;
  uint64_t length = 0;
};

Result<Framing> requestFraming(const HttpHead& h) {
  if (h.hasToken("Transfer-Encoding", "chunked")) return Framing{Framing::Chunked};
  if (const auto* cl = h.header("Content-Length")) {
    Framing f{Framing::Length};
    auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), f.length);
    if (ec != std::errc() || end != cl->data() + cl->size()) return fail("invalid Content-Length");
    return f;
  }
  return Framing{};
}

Framing responseFraming(const HttpHead& h, std::string_view method) {
  if (method == "HEAD" || h.status / 100 == 1 || h.status == 204 || h.status == 304) return {};
  auto f = requestFraming(h);
  if (!f) return Framing{Framing::UntilClose};
  return f->kind == Framing::None ? Framing{Framing::UntilClose} : *f;
}

// Copies exactly `n` bytes from `from` (buffered bytes first) to `to`.
asio::awaitable<bool> copyN(BufferedReader& from, Stream& to, uint64_t n, uint64_t& activity) {
  std::error_code ec;
  while (n > 0) {
    if (from.size() == 0) {
      const bool more = co_await from.fillMore(ec);
      if (!more) co_return false;
    }
    const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(n, from.size()));
    co_await to.write(asio::buffer(from.view().data(), k), ec);
    if (ec) co_return false;
    from.consume(k);
    n -= k;
    ++activity;
  }
  co_return true;
}

asio::awaitable<bool> copyLine(BufferedReader& from, Stream& to, std::string& line,
                               uint64_t& activity) {
  std::error_code ec;
  const std::size_t len = co_await from.fillUntil("\r\n", ec);
  if (!len) co_return false;
  line.assign(from.view().substr(0, len));
  co_await to.write(asio::buffer(line), ec);
  from.consume(len);
  ++activity;
  co_return !ec;
}

asio::awaitable<bool> copyBody(BufferedReader& from, Stream& to, Framing f, uint64_t& activity) {
  std::error_code ec;
  switch (f.kind) {
    case Framing::None:
      co_return true;
    case Framing::Length:
      co_return co_await copyN(from, to, f.length, activity);
    case Framing::UntilClose:
      for (;;) {
        if (from.size() == 0) {
          const bool more = co_await from.fillMore(ec);
          if (!more) co_return ec == asio::error::eof;
        }
        co_await to.write(asio::buffer(from.view()), ec);
        if (ec) co_return false;
        from.consume(from.size());
        ++activity;
      }
    case Framing::Chunked: {
      std::string line;
      for (;;) {
        const bool ok4 = co_await copyLine(from, to, line, activity);
        if (!ok4) co_return false;
        uint64_t size = 0;
        auto [end, err] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        if (err != std::errc()) co_return false;
        if (size == 0) break;
        const bool ok5 = co_await copyN(from, to, size + 2, activity);
        if (!ok5) co_return false;
      }
      // Trailers, up to the empty line.
      do {
        const bool ok6 = co_await copyLine(from, to, line, activity);
        if (!ok6) co_return false;
      } while (line != "\r\n");
      co_return true;
    }
  }
  co_return false;
}

asio::awaitable<std::optional<HttpHead>> readHead(BufferedReader& r, bool request) {
  std::error_code ec;
  const std::size_t len = co_await r.fillUntil("\r\n\r\n", ec);
  if (!len) co_return std::nullopt;
  auto head = request ? parseRequestHead(r.view().substr(0, len)) : parseResponseHead(r.view().substr(0, len));
  r.consume(len);
  if (!head) co_return std::nullopt;
  co_return std::move(*head);
}

bool wantsClose(const HttpHead& h) {
  if (h.hasToken("Connection", "close") || h.hasToken("Proxy-Connection", "close")) return true;
  if (h.version == "HTTP/1.0") {
    return !h.hasToken("Connection", "keep-alive") && !h.hasToken("Proxy-Connection", "keep-alive");
  }
  return false;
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

asio::awaitable<void> forwardRequests(ClientSession& s, HttpHead req) {
  const auto ex = s.env.executor;
  Upstream up;
  uint64_t activity = 0;
  watchIdle(s.handshake, s.env.tuning->tcpIdleTimeout, activity, [&s] { s.conn->close(); });
  for (;;) {
    ++activity;
    auto target = parseAbsoluteTarget(req.target);
    auto framing = requestFraming(req);
    if (!target || !framing) {
      co_await s.send(simpleResponse(400, "Bad Request"));
      break;
    }
    const bool closeAfter = wantsClose(req);
    if (!up.end || up.to != target->first) {
      up.close();
      auto [ours, theirs] = makePipe(ex);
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
    co_await up.end->write(asio::buffer(serialize(req, true)), ec);
    const bool sent = !ec && co_await copyBody(s.reader, *up.end, *framing, activity);
    if (!sent) {
      co_await s.send(simpleResponse(502, "Bad Gateway"));
      break;
    }
    // Interim responses (100 Continue) pass through before the final one.
    std::optional<HttpHead> resp;
    do {
      resp = co_await readHead(*up.reader, false);
      if (!resp) break;
      const bool ok7 = co_await s.send(serialize(*resp, false));
      if (!ok7) break;
    } while (resp->status / 100 == 1 && resp->status != 101);
    if (!resp) {
      co_await s.send(simpleResponse(502, "Bad Gateway"));
      break;
    }
    if (resp->status == 101) {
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
    const Framing rf = responseFraming(*resp, req.method);
    const bool ok8 = co_await copyBody(*up.reader, *s.conn, rf, activity);
    if (!ok8) break;
    if (closeAfter || rf.kind == Framing::UntilClose || wantsClose(*resp)) break;
    // The next request on this connection; idle clients are closed by the watch.
    auto next = co_await readHead(s.reader, true);
    if (!next) break;
    if (next->method == "CONNECT") {
      co_await s.send(simpleResponse(400, "Bad Request"));
      break;
    }
    req = std::move(*next);
  }
  s.handshake.cancel();  // its watch refers to this frame
  up.close();
  s.close();
}

}  // namespace

const std::string* HttpHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return &v;
  }
  return nullptr;
}

void HttpHead::remove(std::string_view name) {
  std::erase_if(headers, [&](const auto& kv) { return iequals(kv.first, name); });
}

bool HttpHead::hasToken(std::string_view name, std::string_view token) const {
  for (const auto& [k, v] : headers) {
    if (!iequals(k, name)) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (iequals(trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

Result<HttpHead> parseRequestHead(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return fail("malformed HTTP request line");
  HttpHead h;
  h.method = std::string(line.substr(0, sp1));
  h.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  h.version = std::string(line.substr(sp2 + 1));
  if (h.version != "HTTP/1.1" && h.version != "HTTP/1.0") return fail("unsupported HTTP version");
  if (h.method.empty() || h.target.empty()) return fail("malformed HTTP request line");
  return parseHeaders(head, std::move(h));
}

Result<HttpHead> parseResponseHead(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') {
    return fail("malformed HTTP status line");
  }
  HttpHead h;
  h.version = std::string(line.substr(0, 8));
  auto [end, ec] = std::from_chars(line.data() + 9, line.data() + 12, h.status);
  if (ec != std::errc() || end != line.data() + 12) return fail("malformed HTTP status");
  h.target = std::string(trim(line.substr(12)));  // the reason phrase
  return parseHeaders(head, std::move(h));
}

Result<Destination> parseAuthority(std::string_view a, uint16_t defaultPort) {
  Destination d;
  std::string_view portText;
  if (a.starts_with('[')) {
    const auto close = a.find(']');
    if (close == std::string_view::npos) return fail("malformed host");
    d.host = std::string(a.substr(1, close - 1));
    if (close + 1 < a.size()) {
      if (a[close + 1] != ':') return fail("malformed host");
      portText = a.substr(close + 2);
    }
  } else {
    const auto colon = a.rfind(':');
    d.host = std::string(a.substr(0, colon));
    if (colon != std::string_view::npos) portText = a.substr(colon + 1);
  }
  d.port = defaultPort;
  if (!portText.empty() || a.ends_with(':')) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
      return fail("invalid port in \"" + std::string(a) + "\"");
    }
    d.port = static_cast<uint16_t>(port);
  }
  if (d.host.empty() || d.port == 0) return fail("missing host or port in \"" + std::string(a) + "\"");
  return d;
}

Result<std::pair<Destination, std::string>> parseAbsoluteTarget(std::string_view target) {
  constexpr std::string_view scheme = "http://";
  if (target.size() < scheme.size() || !iequals(target.substr(0, scheme.size()), scheme)) {
    return fail("not an absolute http:// target");
  }
  target.remove_prefix(scheme.size());
  const auto slash = target.find_first_of("/?#");
  std::string_view authority = target.substr(0, slash);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  auto dest = parseAuthority(authority, 80);
  if (!dest) return std::unexpected(dest.error());
  std::string path = slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
  if (path.front() != '/') path.insert(path.begin(), '/');
  return std::pair{std::move(*dest), std::move(path)};
}

asio::awaitable<void> serveHttp(ClientSession& s) {
  auto head = co_await readHead(s.reader, true);
  if (!head) {
    co_await s.send(simpleResponse(400, "Bad Request"));
    co_return s.close();
  }
  if (head->method == "CONNECT") {
    auto to = parseAuthority(head->target, 0);
    if (!to) {
      co_await s.send(simpleResponse(400, "Bad Request"));
      co_return s.close();
    }
    const bool ok9 = co_await s.send("HTTP/1.1 200 Connection established\r\n\r\n");
    if (!ok9) co_return s.close();
    co_return co_await s.route(std::move(*to));
  }
  co_await forwardRequests(s, std::move(*head));
}

}  // namespace tavrel::core
