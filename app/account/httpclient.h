// The program's HTTP client. Every request goes straight to the network: never through a
// proxy (the system proxy points at our own listener while connected), and only over http
// or https, also across redirects, since some addresses come from outside.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrel {

struct HttpRequest {
  // Answers are read whole into memory, so each request bounds its body. The service's JSON
  // answers are a few KB; 1 MiB leaves ample room without letting a broken or hostile
  // server make the program hold whatever it sends.
  static constexpr size_t kDefaultMaxBody = size_t{1} << 20;

  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;                          // none: no body at all
  size_t maxBody = kDefaultMaxBody;  // largest answer body taken, counted after decompression
};

struct HttpResponse {
  int status = 0;
  std::string body;  // decoded; a failure while reading it keeps what arrived
};

struct HttpError {
  enum class Kind {
    BadRequest,  // the request could not be built (a malformed address, another scheme)
    Transport,   // no answer: connection, name lookup, TLS, time-out
    TooLarge,    // the answer's body is larger than the request allows; the text says by how
                 // much, to be put after the caller's own words ("服务器错误（...）")
  };
  Kind kind = Kind::Transport;
  std::string text;
  int status = 0;  // TooLarge: the answer's status, which came before the body
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// Safe for concurrent use: every request runs on its own handle on the caller's thread.
class httpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{15000};

  // `timeout` bounds the whole exchange: connecting, sending, headers and the whole body.
  explicit httpClient(std::chrono::milliseconds timeout = kDefaultTimeout);

  // The one client the program shares.
  static const httpClient& shared();

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Sends the request and reads the whole answer; follows at most 10 redirects. Headers the
  // request does not set are not added (no Accept, no User-Agent) except Accept-Encoding.
  // A body larger than req.maxBody is not kept: the answer is a TooLarge error.
  HttpResult send(const HttpRequest& req) const;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace tavrel
