// The program's HTTP client. Every request goes straight to the network: never through a
// proxy (the system proxy points at our own listener while connected), and only over http
// or https, also across redirects, since some addresses come from outside.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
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
  // Two different bounds on the answer's body, both counted after decompression:
  //  - maxBody: the answer must fit. A larger body is an error (TooLarge) and is not kept.
  //  - readAtMost: only the first bytes are wanted. Reading stops once that many have come
  //    and the answer succeeds with them, however long the body would have been; maxBody
  //    then matters only if it is the smaller of the two.
  size_t maxBody = kDefaultMaxBody;
  std::optional<size_t> readAtMost{};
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
    Cancelled,   // the caller asked the download, or the client, to stop
    Sink,        // a download's sink refused the body, or it or the progress callback threw;
                 // the text is theirs
  };
  Kind kind = Kind::Transport;
  std::string text;
  int status = 0;  // TooLarge: the answer's status, which came before the body
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// A body handed on piece by piece instead of kept in memory, for files of any size.
struct HttpDownload {
  // Takes the body in order. An error stops the download, which fails as Sink with its text.
  using Sink = std::function<std::expected<void, std::string>(std::string_view piece)>;
  // Bytes the sink has taken so far, and the body's length once the server announced it.
  using Progress = std::function<void(uint64_t received, std::optional<uint64_t> total)>;

  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  Sink sink;
  Progress progress;  // optional; runs on the downloading thread, like the sink
  // A stop request ends the download promptly, also while the server sends nothing, and the
  // result is Cancelled.
  std::stop_token cancel;
  // A longer body fails as TooLarge (checked against the announced length before any of it
  // is taken, when there is one).
  uint64_t maxBody = std::numeric_limits<uint64_t>::max();
  // A download may take as long as it needs; what is bounded is reaching the server
  // (connection and TLS) and silence: no byte for about stallTimeout is a Transport error.
  std::chrono::milliseconds connectTimeout{15000};
  std::chrono::seconds stallTimeout{30};
};

struct HttpDownloaded {
  int status = 0;
  uint64_t bytes = 0;  // what the sink took
};

using HttpDownloadResult = std::expected<HttpDownloaded, HttpError>;

// Safe for concurrent use: every request runs on its own handle on the caller's thread.
class httpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{15000};

  // `timeout` bounds send()'s whole exchange: connecting, sending, headers and the whole
  // body. `caFile` (PEM) is the only authority trusted for https when given; by default the
  // system's are. Certificates and host names are always verified. `keepHttps`: a request
  // to an https address follows redirects only to https. A stop request on `cancel` (the
  // program quitting) ends send()'s exchanges under way within about a second and fails
  // later ones at once, as Cancelled.
  explicit httpClient(std::chrono::milliseconds timeout = kDefaultTimeout, std::string caFile = {},
                      bool keepHttps = false, std::stop_token cancel = {});

  // The one client the program shares.
  static const httpClient& shared();

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Sends the request and reads the whole answer; follows at most 10 redirects. Headers the
  // request does not set are not added (no Accept, no User-Agent) except Accept-Encoding.
  // A body larger than req.maxBody is not kept: the answer is a TooLarge error.
  HttpResult send(const HttpRequest& req) const;

  // GETs the address and hands the body to d.sink as it arrives; follows at most 10
  // redirects. Only a 2xx answer's body reaches the sink: for any other the download ends at
  // the headers and the result carries the status with no bytes. Nothing is asked to be
  // compressed, so the bytes counted are the bytes announced. A failure after part of the
  // body is still a failure; what the sink took is the caller's to discard.
  HttpDownloadResult download(const HttpDownload& d) const;

 private:
  std::chrono::milliseconds timeout_;
  std::string caFile_;
  bool keepHttps_ = false;
  std::stop_token cancel_;
};

}  // namespace tavrel
