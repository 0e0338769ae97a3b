/*
 * Plays an account service over HTTP: sign-in, a subscription record, its document, and fixed
 * answers set per path. Requests of the five routed methods go through one handler, which records
 * the request, then looks for a fixed answer, then tries the built-in paths, and otherwise answers
 * 404. Setters and handlers run on different threads and share the account data under one mutex,
 * so tests may change it while the server runs. Shutdown wakes delayed answers before it stops the
 * server and joins its thread.
 */
#include "devservice/devservice.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tavrel::dev {

namespace {

// Folds ASCII letters only, whatever the locale, which is enough for comparing header names.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string envelope(const nlohmann::json& data) { return nlohmann::json{{"data", data}}.dump(); }
std::string message(const std::string& text) { return nlohmann::json{{"message", text}}.dump(); }

// Escapes everything but unreserved characters.
std::string escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: UTF-8 bytes above 127 would be negative as a signed char and index
  // before the hex table. A space becomes %20.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> SeenRequest::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [n, v] : headers) {
    if (lower(n) == want) return v;
  }
  return std::nullopt;
}

struct DevService::Impl {
  httplib::Server server;
  std::thread thread;
  std::string host;
  int port = 0;

  // Guards the fields below it. host and port need no lock, since start sets them before the
  // server thread exists and they do not change afterwards.
  mutable std::mutex mu;
  std::condition_variable stopped;  // wakes delayed answers when the service ends
  bool stopping = false;
  std::string email, password, token;
  nlohmann::json record = nlohmann::json::object();
  std::string document;
  bool documentBase64 = false;
  std::map<std::string, Reply> replies;
  std::vector<SeenRequest> seen;

  std::string origin() const { return "http://" + host + ":" + std::to_string(port); }
  // Takes mu, which is not recursive, so calling it with mu held would deadlock. subscription
  // holds mu and therefore builds the same path itself; origin takes no lock and may be called
  // there.
  std::string documentPath() const {
    std::lock_guard lock(mu);
    return "/sub/" + token;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    SeenRequest s{req.method, req.path, req.body, {}};
    for (const auto& [n, v] : req.headers) s.headers.emplace_back(n, v);
    std::optional<Reply> fixed;
    {
      std::lock_guard lock(mu);
      seen.push_back(std::move(s));
      // The reply is copied, so setReply and clearReply may change the map while this request
      // waits. The match is on the path alone, whatever the method.
      if (auto it = replies.find(req.path); it != replies.end()) fixed = it->second;
    }
    if (fixed) {
      std::unique_lock lock(mu);
      // The wait releases mu, so other requests and setters go on during a delay. When the service
      // ends, the wait stops early and the reply is still filled in.
      stopped.wait_for(lock, fixed->delay, [this] { return stopping; });
      res.status = fixed->status;
      for (const auto& [n, v] : fixed->headers) res.set_header(n.c_str(), v);
      res.set_content(fixed->body, fixed->contentType.c_str());
      return;
    }
    if (req.path == kLoginPath) return login(req, res);
    if (req.path == kSubscribePath) return subscription(req, res);
    if (req.path == documentPath()) return serveDocument(res);
    res.status = 404;
    res.set_content(message("not found"), "application/json");
  }

  void login(const httplib::Request& req, httplib::Response& res) {
    // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
    // ends in the 400 answer.
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    std::lock_guard lock(mu);
    // The object check must come first, because value() throws on other types. A missing member
    // reads as null and matches no string. The last test refuses sign-in until an account is set,
    // even for empty credentials.
    const bool ok = body.is_object() && body.value("email", nlohmann::json()) == email &&
                    body.value("password", nlohmann::json()) == password && !email.empty();
    if (!ok) {
      res.status = 400;
      res.set_content(message("邮箱或密码错误"), "application/json");
      return;
    }
    res.set_content(envelope({{"token", token}, {"auth_data", token}}), "application/json");
  }

  void subscription(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // The header must equal the token exactly, with no "Bearer " in front. The empty test is
    // needed because a missing header also reads as an empty string.
    if (token.empty() || req.get_header_value("Authorization") != token) {
      res.status = 403;
      res.set_content(message("未登录或登陆已过期"), "application/json");
      return;
    }
    // Works on a copy, so the added address is not stored and follows a later change of token.
    nlohmann::json data = record;
    if (data.is_object() && !data.contains("subscribe_url")) data["subscribe_url"] = origin() + "/sub/" + token;
    res.set_content(envelope(data), "application/json");
  }

  void serveDocument(httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(documentBase64 ? base64Encode(document) : document, "text/plain; charset=utf-8");
  }
};

std::unique_ptr<DevService> DevService::start(const std::string& host, int port) {
  auto impl = std::make_unique<Impl>();
  // The handlers keep this raw pointer. It stays valid when the unique_ptr moves into the
  // DevService, because the Impl itself does not move.
  Impl* self = impl.get();
  const httplib::Server::Handler handler = [self](const httplib::Request& req,
                                                  httplib::Response& res) { self->handle(req, res); };
  self->server.Get(".*", handler);
  self->server.Post(".*", handler);
  self->server.Put(".*", handler);
  self->server.Delete(".*", handler);
  self->server.Patch(".*", handler);
  self->host = host;
  if (port == 0) {
    self->port = self->server.bind_to_any_port(host);
  } else if (self->server.bind_to_port(host, port)) {
    self->port = port;
  } else {
    self->port = -1;
  }
  if (self->port <= 0) return nullptr;
  self->thread = std::thread([self] { self->server.listen_after_bind(); });
  // stop() is a no-op until the loop runs, so wait for it before handing the service out.
  while (!self->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<DevService>(new DevService(std::move(impl)));
}

DevService::DevService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// stopping is set under mu so that a handler about to wait cannot miss the wake-up. Without it,
// the join could last as long as the longest delay.
DevService::~DevService() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int DevService::port() const { return impl_->port; }
std::string DevService::origin() const { return impl_->origin(); }
std::string DevService::apiBase() const { return origin() + "/api/v1"; }
std::string DevService::documentURL() const { return origin() + impl_->documentPath(); }

void DevService::setAccount(std::string email, std::string password, std::string token) {
  std::lock_guard lock(impl_->mu);
  impl_->email = std::move(email);
  impl_->password = std::move(password);
  impl_->token = std::move(token);
}

std::string DevService::offerUpdate(const std::string& version, const std::string& archive,
                                    const std::string& notes, const std::string& archiveOrigin) {
  unsigned char digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, archive.data(), archive.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string sha;
  for (unsigned char c : digest) sha += {hex[c >> 4], hex[c & 15]};
  const std::string path = "/update/Tavrel-" + version + ".zip";
  // The ordered type keeps the members as written, and the string served is the one returned, so a
  // signature over it matches byte for byte. archiveOrigin changes only the address; the archive
  // is still served here.
  const nlohmann::ordered_json manifest{
      {"macos-amd64",
       {{"version", version},
        {"url", (archiveOrigin.empty() ? origin() : archiveOrigin) + path},
        {"sha256", sha},
        {"size", archive.size()},
        {"notes", notes}}}};
  const std::string body = manifest.dump(2) + "\n";
  setReply(kManifestPath, Reply(200, body));
  setReply(path, Reply(200, archive, "application/zip"));
  return body;
}

void DevService::setSubscription(nlohmann::json record) {
  std::lock_guard lock(impl_->mu);
  impl_->record = std::move(record);
}

void DevService::setDocument(std::string text, bool base64) {
  std::lock_guard lock(impl_->mu);
  impl_->document = std::move(text);
  impl_->documentBase64 = base64;
}

void DevService::setReply(const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->replies[path] = std::move(reply);
}

void DevService::clearReply(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->replies.erase(path);
}

std::vector<SeenRequest> DevService::requests(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<SeenRequest> out;
  for (const auto& r : impl_->seen) {
    if (path.empty() || r.path == path) out.push_back(r);
  }
  return out;
}

std::string base64Encode(std::string_view data) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Comparing i + 2 avoids the unsigned wrap that size() - 2 would have on short input. "Man" is
  // 0x4D616E, split into 19, 22, 5, 46: "TWFu". A lone "M" gives 19 and 16, then padding: "TQ==".
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
  }
  if (data.size() - i == 1) {
    uint32_t v = uint8_t(data[i]) << 16;
    out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
  } else if (data.size() - i == 2) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
  }
  return out;
}

std::string nodeURI(const ServerEntry& n) {
  const bool v6 = n.host.find(':') != std::string::npos;
  std::string uri = "hysteria2://" + escape(n.password) + "@" + (v6 ? "[" + n.host + "]" : n.host) +
                    ":" + std::to_string(n.port) + "/";
  std::string query;
  auto add = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    query += (query.empty() ? "?" : "&") + std::string(key) + "=" + escape(value);
  };
  add("sni", n.sni);
  add("pinSHA256", n.pin);
  add("insecure", n.insecure ? "1" : "");
  uri += query;
  if (!n.name.empty()) uri += "#" + escape(n.name);
  return uri;
}

}  // namespace tavrel::dev
