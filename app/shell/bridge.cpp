#include "shell/bridge.h"

#include <httplib.h>
#include <sys/random.h>  // getentropy: macOS declares it only here
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <optional>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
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
// Event streams send a comment this often, so a stream whose page went away is noticed.
constexpr auto kKeepAlive = std::chrono::seconds(15);
// A stream that falls this far behind is closed; the page reconnects and reads the state anew.
constexpr size_t kMaxQueued = 4096;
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

struct Stream {
  std::deque<std::string> queued;
  bool closed = false;
};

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
  std::condition_variable changed;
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

  void events(httplib::Response& res, std::optional<uint64_t> since) {
    auto stream = std::make_shared<Stream>();
    {
      std::lock_guard lock(mu);
      if (stopping) {
        refuse(res, 503, "closing");
        return;
      }
      streams.push_back(stream.get());
      if (since) {
        for (const auto& [id, message] : recent) {
          if (id > *since) stream->queued.push_back(message);
        }
      }
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream](size_t offset, httplib::DataSink& sink) {
          // A first line at once: the page (and a test) knows the stream is open.
          if (offset == 0) return sink.write(": open\n\n", 8);
          std::string out;
          {
            std::unique_lock lock(mu);
            const bool woke = changed.wait_for(lock, kKeepAlive, [&] { return stopping || stream->closed || !stream->queued.empty(); });
            if (stopping || stream->closed) return false;
            if (!woke) {
              out = ":\n\n";
            } else {
              while (!stream->queued.empty()) {
                out += stream->queued.front();
                stream->queued.pop_front();
              }
            }
          }
          return sink.write(out.data(), out.size());
        },
        [this, stream](bool) {
          std::lock_guard lock(mu);
          streams.remove(stream.get());
        });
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
    // (The browser's own reconnection says the same in Last-Event-ID.)
    std::optional<uint64_t> since;
    if (req.has_param("since") || req.has_header("Last-Event-ID")) {
      const std::string v = req.has_param("since") ? req.get_param_value("since") : req.get_header_value("Last-Event-ID");
      uint64_t n = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec == std::errc{} && end == v.data() + v.size()) since = n;
    }
    m.events(res, since);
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
  }
  m.changed.notify_all();
  m.server.stop();
  if (m.thread.joinable()) m.thread.join();
}

int Bridge::port() const { return impl_->port; }

std::string Bridge::oneTimeAddress() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/auth?t=" + impl_->ticket;
}

void Bridge::publish(const std::string& name, const nlohmann::ordered_json& data) {
  // A line break would end the field early and let a name forge messages.
  if (name.empty() || name.find_first_of("\r\n") != std::string::npos) return;
  const std::string body =
      "event: " + name + "\ndata: " + data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
  {
    std::lock_guard lock(impl_->mu);
    const uint64_t id = impl_->nextId++;
    const std::string message = "id: " + std::to_string(id) + "\n" + body;
    impl_->recent.emplace_back(id, message);
    if (impl_->recent.size() > kMaxKept) impl_->recent.pop_front();
    for (Stream* s : impl_->streams) {
      if (s->queued.size() >= kMaxQueued) {
        s->closed = true;
      } else {
        s->queued.push_back(message);
      }
    }
  }
  impl_->changed.notify_all();
}

}  // namespace tavrel
