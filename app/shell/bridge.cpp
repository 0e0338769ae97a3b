#include "shell/bridge.h"

#include <dirent.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>  // getentropy: macOS declares it only here
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace tavrel {

std::optional<std::string_view> findFile(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const auto& f : files) {
    if (f.path == path) return f.bytes;
  }
  return std::nullopt;
}

namespace {

constexpr const char* kCookieName = "tavrel_session";
// A stream that falls this far behind is closed; the page reconnects and reads the state anew.
constexpr size_t kMaxQueued = 4096;
// A page that takes nothing from its stream for this long has gone: its stream ends.
constexpr int kSendPatienceMs = 5000;
// The page sends only control frames (close, ping, pong); anything longer ends its stream.
constexpr size_t kMaxFrameFromPage = 4096;
// The latest events, numbered: a page that closed its stream (a hidden page does) asks for
// what came after the last one it saw when it opens the next.
constexpr size_t kMaxKept = 64;
// Streams and calls each hold a worker while they last.
constexpr size_t kWorkers = 16;

Result<std::string> randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (getentropy(raw.data(), raw.size()) != 0) return fail("no random bytes for the page bridge");
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Compares secrets without stopping at the first difference.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string cookieValue(const httplib::Request& req, std::string_view name) {
  const size_t n = req.get_header_value_count("Cookie");
  for (size_t k = 0; k < n; ++k) {
    const std::string value = req.get_header_value("Cookie", k);
    std::string_view header = value;
    while (!header.empty()) {
      auto semi = header.find(';');
      std::string_view pair = header.substr(0, semi);
      header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    }
  }
  return {};
}

std::string contentType(std::string_view path) {
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

void refuse(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", text}}.dump(), "application/json");
}

// How the stream of each event reaches the page: a WebSocket (RFC 6455) on the same origin.
// A pending HTTP request (an EventSource's) keeps the web engine's network service polling
// its load state four times a second for as long as the window shows; an open WebSocket
// wakes nothing while no event comes.
struct Stream {
  std::deque<std::string> queued;  // the messages, as the text frames' payloads
  bool closed = false;
  int wake[2] = {-1, -1};  // a byte in it: look at the queue (and at stopping)

  ~Stream() {
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool open() {
    if (::pipe(wake) != 0) return false;
    for (int fd : wake) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return true;
  }
  // Under the bridge's lock.
  void poke() const {
    const char one = 1;
    [[maybe_unused]] auto n = ::write(wake[1], &one, 1);  // full: it is awake already
  }
};

bool hasToken(std::string_view header, std::string_view token) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() == token.size() &&
        std::equal(item.begin(), item.end(), token.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return true;
  }
  return false;
}

std::string base64(const unsigned char* data, size_t n) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t v = uint32_t(data[i]) << 16 | (i + 1 < n ? uint32_t(data[i + 1]) << 8 : 0) | (i + 2 < n ? data[i + 2] : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += i + 1 < n ? alphabet[v >> 6 & 63] : '=';
    out += i + 2 < n ? alphabet[v & 63] : '=';
  }
  return out;
}

// Sec-WebSocket-Accept for the page's key.
std::string acceptKey(const std::string& key) {
  const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[20];
  gnutls_hash_fast(GNUTLS_DIG_SHA1, joined.data(), joined.size(), digest);
  return base64(digest, sizeof digest);
}

std::string frame(uint8_t opcode, std::string_view payload) {
  std::string out(1, static_cast<char>(0x80 | opcode));
  const uint64_t n = payload.size();
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(126);
    for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift & 0xff);
  }
  out += payload;
  return out;
}

std::string closeFrame(uint16_t code) {
  const char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return frame(0x8, std::string_view(body, 2));
}

// Writes all of `data`, waiting for room at most kSendPatienceMs at a time.
bool sendAll(int fd, std::string_view data) {
#ifdef MSG_NOSIGNAL
  constexpr int kFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
  constexpr int kFlags = MSG_DONTWAIT;  // the socket says SO_NOSIGPIPE
#endif
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), kFlags);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, kSendPatienceMs) <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The socket of the connection a handler serves: the one from `peer` to `local` on loopback.
// (The HTTP server hands its handlers the request, not the socket.)
int connectionSocket(int localPort, int peerPort) {
  DIR* dir = ::opendir("/dev/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    sockaddr_in local{}, peer{};
    socklen_t ln = sizeof local, pn = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ln) != 0 || ln != sizeof local ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != localPort)
      continue;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pn) != 0 || pn != sizeof peer ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != peerPort || ntohl(peer.sin_addr.s_addr) != INADDR_LOOPBACK)
      continue;
    found = static_cast<int>(fd);
    break;
  }
  ::closedir(dir);
  return found;
}

}  // namespace

struct Bridge::Impl {
  Caller caller;
  std::span<const EmbeddedFile> page;
  std::string_view script;

  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string ticket;   // the one-time address's secret
  std::string session;  // the cookie's value
  std::atomic<bool> ticketUsed{false};

  std::mutex mu;
  std::list<Stream*> streams;
  std::deque<std::pair<uint64_t, std::string>> recent;  // the latest kMaxKept, by number
  uint64_t nextId = 1;
  bool stopping = false;

  bool authorised(const httplib::Request& req) const { return sameSecret(cookieValue(req, kCookieName), session); }

  httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
    const std::string self = "127.0.0.1:" + std::to_string(port);
    if (req.get_header_value("Host") != self) {
      refuse(res, 403, "wrong host");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + self) {
      refuse(res, 403, "foreign origin");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path != "/auth" && !authorised(req)) {
      refuse(res, 403, "not signed in to the bridge");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void exchangeTicket(const httplib::Request& req, httplib::Response& res) {
    // A wrong guess does not burn the ticket; only its one successful use does.
    if (!sameSecret(req.get_param_value("t"), ticket) || ticketUsed.exchange(true)) {
      refuse(res, 403, "this address is no longer valid");
      return;
    }
    res.status = 303;
    res.set_header("Set-Cookie", std::string(kCookieName) + "=" + session + "; Path=/; HttpOnly; SameSite=Strict");
    res.set_header("Location", "/");
    res.set_header("Referrer-Policy", "no-referrer");
  }

  void call(const httplib::Request& req, httplib::Response& res) {
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("args") || !body["args"].is_array()) {
      refuse(res, 400, "请求格式错误");
      return;
    }
    MethodResult r = caller(req.matches[1].str(), body["args"]);
    nlohmann::ordered_json out;
    if (r) {
      out["result"] = *r;
    } else {
      out["error"] = r.error();
    }
    res.set_content(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
  }

  // GET /api/events: a WebSocket whose text frames are the events, each
  // {"id": N, "name": ..., "data": ...}; "?since=N" begins it with the kept events after N.
  void events(const httplib::Request& req, httplib::Response& res, std::optional<uint64_t> since) {
    const std::string key = req.get_header_value("Sec-WebSocket-Key");
    if (!hasToken(req.get_header_value("Upgrade"), "websocket") || !hasToken(req.get_header_value("Connection"), "upgrade")) {
      res.set_header("Upgrade", "websocket");
      refuse(res, 426, "the event stream is a WebSocket");
      return;
    }
    if (req.get_header_value("Sec-WebSocket-Version") != "13" || key.size() != 24) {
      res.set_header("Sec-WebSocket-Version", "13");
      refuse(res, 400, "not a WebSocket request this bridge speaks");
      return;
    }
    const int fd = connectionSocket(port, req.remote_port);
    Stream stream;
    if (fd < 0 || !stream.open()) {
      refuse(res, 500, "内部错误");
      return;
    }
#if defined(SO_NOSIGPIPE)
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    {
      std::lock_guard lock(mu);
      if (stopping) {
        refuse(res, 503, "closing");
        return;
      }
      streams.push_back(&stream);
      if (since) {
        for (const auto& [id, message] : recent) {
          if (id > *since) stream.queued.push_back(message);
        }
      }
      if (!stream.queued.empty()) stream.poke();
    }
    const std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " + acceptKey(key) + "\r\n\r\n";
    if (sendAll(fd, head)) serveStream(fd, stream);
    {
      std::lock_guard lock(mu);
      streams.remove(&stream);
    }
    // The connection was the stream's: the server's own answer after this goes nowhere.
    ::shutdown(fd, SHUT_RDWR);
  }

  // Until the page closes its side, the bridge stops or the page falls too far behind.
  void serveStream(int fd, Stream& stream) {
    std::string in;  // the page's frames, as far as they came
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stream.wake[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) {
        char drain[64];
        while (::read(stream.wake[0], drain, sizeof drain) > 0) {
        }
        std::string out;
        uint16_t end = 0;  // the close code, when the stream ends here
        {
          std::lock_guard lock(mu);
          if (stopping || stream.closed) {
            end = stopping ? 1001 : 1008;
          } else {
            for (const auto& m : stream.queued) out += frame(0x1, m);
            stream.queued.clear();
          }
        }
        if (end) {
          sendAll(fd, closeFrame(end));
          return;
        }
        if (!sendAll(fd, out)) return;
      }
      if (p[0].revents) {
        char buf[1024];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
        if (!answerPage(fd, in)) return;
      }
    }
  }

  // Takes the page's complete frames from `in`: a close is answered and ends the stream, a
  // ping is answered, the rest is dropped. False when the stream ends.
  static bool answerPage(int fd, std::string& in) {
    for (;;) {
      if (in.size() < 2) return true;
      const auto b = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
      const uint8_t opcode = b(0) & 0x0f;
      if ((b(1) & 0x80) == 0) {  // the page's frames are masked, always
        sendAll(fd, closeFrame(1002));
        return false;
      }
      size_t at = 2;
      uint64_t n = b(1) & 0x7f;
      const size_t extra = n == 126 ? 2 : n == 127 ? 8 : 0;
      if (in.size() < at + extra) return true;
      if (extra) {
        n = 0;
        for (size_t i = 0; i < extra; ++i) n = n << 8 | b(at + i);
        at += extra;
      }
      if (n > kMaxFrameFromPage) {
        sendAll(fd, closeFrame(1009));
        return false;
      }
      if (in.size() < at + 4 + n) return true;
      std::string payload = in.substr(at + 4, n);
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ in[at + i % 4]);
      in.erase(0, at + 4 + n);
      if (opcode == 0x8) {
        sendAll(fd, frame(0x8, payload.substr(0, std::min<size_t>(payload.size(), 2))));
        return false;
      }
      if (opcode == 0x9 && !sendAll(fd, frame(0xA, payload))) return false;
    }
  }

  void serveFile(const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.path == "/" ? "/index.html" : req.path;
    auto bytes = path == "/tavrel-bridge.js" ? std::optional(script) : findFile(page, path);
    if (!bytes) {
      refuse(res, 404, "not found");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(bytes->data(), bytes->size(), contentType(path).c_str());
  }
};

Bridge::Bridge(Caller caller, std::span<const EmbeddedFile> page, std::string_view script)
    : impl_(std::make_unique<Impl>()) {
  impl_->caller = std::move(caller);
  impl_->page = page;
  impl_->script = script;
}

Bridge::~Bridge() { stop(); }

Status Bridge::start() {
  Impl& m = *impl_;
  auto ticket = randomHex(32);
  auto session = randomHex(32);
  if (!ticket) return std::unexpected(ticket.error());
  if (!session) return std::unexpected(session.error());
  m.ticket = *ticket;
  m.session = *session;

  m.server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  m.server.set_payload_max_length(kMaxBody);
  // An idle kept-alive connection is watched by polling every 10 ms for seconds; loopback
  // connections are cheap, so each request gets its own and an idle program stays asleep.
  m.server.set_keep_alive_max_count(1);
  m.server.set_pre_routing_handler([&m](const httplib::Request& req, httplib::Response& res) { return m.screen(req, res); });
  m.server.Get("/auth", [&m](const httplib::Request& req, httplib::Response& res) { m.exchangeTicket(req, res); });
  m.server.Post(R"(/api/call/([A-Za-z][A-Za-z0-9_]*))",
                [&m](const httplib::Request& req, httplib::Response& res) { m.call(req, res); });
  m.server.Get("/api/events", [&m](const httplib::Request& req, httplib::Response& res) {
    // ?since=N: begin with the kept events after N.
    std::optional<uint64_t> since;
    if (req.has_param("since")) {
      const std::string v = req.get_param_value("since");
      uint64_t n = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc{} && end == v.data() + v.size()) since = n;
    }
    m.events(req, res, since);
  });
  m.server.Get(R"(/.*)", [&m](const httplib::Request& req, httplib::Response& res) { m.serveFile(req, res); });
  // Nothing a handler throws may end the server's thread.
  m.server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    refuse(res, 500, "内部错误");
  });

  m.port = m.server.bind_to_any_port("127.0.0.1");
  if (m.port <= 0) return fail("the page bridge cannot listen on 127.0.0.1");
  m.thread = std::thread([&m] { m.server.listen_after_bind(); });
  return {};
}

void Bridge::stop() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    m.stopping = true;
    for (Stream* s : m.streams) s->poke();
  }
  m.server.stop();
  if (m.thread.joinable()) m.thread.join();
}

int Bridge::port() const { return impl_->port; }

std::string Bridge::oneTimeAddress() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/auth?t=" + impl_->ticket;
}

void Bridge::publish(const std::string& name, const nlohmann::ordered_json& data) {
  // A name is a word: no control character rides into the page's dispatch.
  if (name.empty() || std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    return;
  {
    std::lock_guard lock(impl_->mu);
    const uint64_t id = impl_->nextId++;
    const std::string message = nlohmann::ordered_json{{"id", id}, {"name", name}, {"data", data}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    impl_->recent.emplace_back(id, message);
    if (impl_->recent.size() > kMaxKept) impl_->recent.pop_front();
    for (Stream* s : impl_->streams) {
      if (s->queued.size() >= kMaxQueued) {
        s->closed = true;
      } else {
        s->queued.push_back(message);
      }
      s->poke();
    }
  }
}

}  // namespace tavrel
