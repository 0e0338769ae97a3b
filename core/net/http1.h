// HTTP/1.1 messages over byte spans, on llhttp: request and response heads, and bodies
// delimited by Content-Length, chunked coding or the end of the stream. No sockets here: the
// caller reads, feeds what it has and consumes what was used.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/stream.h"

namespace tavrel::core::http1 {

inline constexpr std::size_t kMaxHead = 64 * 1024;

struct Head {
  std::string method;  // requests
  std::string target;  // requests, as sent
  int status = 0;      // responses
  std::string reason;  // responses
  int minor = 1;       // HTTP/1.<minor>
  // In order of arrival; values without the whitespace around them.
  std::vector<std::pair<std::string, std::string>> headers;
  // Another message may follow on the connection: the version's default, Connection and
  // Proxy-Connection, and whether the body runs to the end of the stream.
  bool keepAlive = true;

  std::string_view version() const { return minor == 0 ? "HTTP/1.0" : "HTTP/1.1"; }
  const std::string* header(std::string_view name) const;  // case-insensitive
  void remove(std::string_view name);
  bool hasToken(std::string_view name, std::string_view token) const;  // in a comma list
};

// One message, fed in pieces. A message whose framing is ambiguous (two Content-Lengths,
// Content-Length beside Transfer-Encoding, a request coding other than chunked), a folded
// header line, a version other than 1.0/1.1 or a head over the limit is an error.
class Parser {
 public:
  enum class Type { Request, Response };
  explicit Parser(Type type, std::size_t headLimit = kMaxHead);
  ~Parser();
  Parser(Parser&&) noexcept;
  Parser& operator=(Parser&&) noexcept;

  // The answer to a HEAD request: no body, whatever its head says.
  void expectNoBody();

  // Parses the start of `bytes` and returns how many bytes it used. It stops after the head
  // (headDone(): the body, if any, starts at the next byte) and after the end of the
  // message (done(): what follows belongs to the next one). The body's payload, chunk
  // framing removed, is appended to `payload` when one is given.
  Result<std::size_t> feed(std::string_view bytes, std::string* payload = nullptr);
  // The stream ended: fine only for a body that runs to the end of the stream.
  Status finish();

  bool headDone() const;
  bool done() const;
  // After the head: the body comes in chunked coding (not for a message without a body).
  bool chunkedBody() const;
  // The message was refused for a head over the limit.
  bool headTooLarge() const;
  Head& head();
  const Head& head() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A whole head held in memory, "\r\n\r\n" included; anything after it is ignored.
Result<Head> parseRequestHead(std::string_view bytes);
Result<Head> parseResponseHead(std::string_view bytes);

// Wire forms, ending with the empty line.
std::string formatRequestHead(const Head& h);
std::string formatResponseHead(const Head& h);

// Targets are ours to split: llhttp hands them over whole. "host:port" (a CONNECT target,
// an IPv6 host in brackets), the port `defaultPort` when absent; and an absolute-form target
// "http://host[:port]/path" as its destination and origin-form path.
Result<Destination> parseAuthority(std::string_view authority, uint16_t defaultPort);
Result<std::pair<Destination, std::string>> parseAbsoluteTarget(std::string_view target);

}  // namespace tavrel::core::http1
