// A local account service for development and tests: sign-in, the subscription record in
// the service's envelope, and the subscription document. Tests choose statuses, bodies and
// delays per path. Plain HTTP; meant for loopback only.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::dev {

// A fixed answer that replaces the normal handling of one path.
struct Reply {
  explicit Reply(int status = 200, std::string body = "",
                 std::string contentType = "application/json")
      : status(status), body(std::move(body)), contentType(std::move(contentType)) {}
  static Reply redirect(std::string location) {
    Reply r(302, "", "text/plain");
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }

  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // such as Location
  std::chrono::milliseconds delay{0};                        // before answering
};

struct SeenRequest {
  std::string method;
  std::string path;  // without the query
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of header `name` (any case); none when it was not sent.
  std::optional<std::string> header(std::string_view name) const;
};

class DevService {
 public:
  static constexpr const char* kLoginPath = "/api/v1/passport/auth/login";
  static constexpr const char* kSubscribePath = "/api/v1/user/getSubscribe";

  // Listens on host:port (port 0: one the system chooses). Null when it cannot listen.
  static std::unique_ptr<DevService> start(const std::string& host = "127.0.0.1", int port = 0);
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  int port() const;
  std::string origin() const;       // "http://host:port"
  std::string apiBase() const;      // origin + "/api/v1"
  std::string documentURL() const;  // where the account's subscription document is served

  // The one account: sign-in with email and password answers `token`.
  void setAccount(std::string email, std::string password, std::string token);
  // The "data" of the subscription call. "subscribe_url" is set to documentURL() unless
  // the record has that member.
  void setSubscription(nlohmann::json record);
  // The subscription document, served as it is or base64-encoded.
  void setDocument(std::string text, bool base64);

  // Offers an update of the program: the manifest at kManifestPath names `version` for
  // "macos-amd64", with the archive served at /update/ and its SHA-256 and size. The
  // archive's address starts with `archiveOrigin` (the service's own origin when empty).
  // Returns the manifest's exact bytes, for a signature at kManifestPath + ".sig".
  static constexpr const char* kManifestPath = "/update/version.json";
  std::string offerUpdate(const std::string& version, const std::string& archive,
                          const std::string& notes = "", const std::string& archiveOrigin = "");

  void setReply(const std::string& path, Reply reply);
  void clearReply(const std::string& path);

  // The requests seen so far, oldest first; only those to `path` when it is not empty.
  std::vector<SeenRequest> requests(const std::string& path = "") const;

 private:
  struct Impl;
  explicit DevService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

std::string base64Encode(std::string_view data);

// A hysteria2 URI for one server, with the password and the name escaped.
struct ServerEntry {
  std::string host = "127.0.0.1";
  int port = 443;
  std::string password;
  std::string name;
  std::string sni;
  std::string pin;  // hex SHA-256 of the server certificate
  bool insecure = false;
};
std::string nodeURI(const ServerEntry& n);

}  // namespace tavrel::dev
