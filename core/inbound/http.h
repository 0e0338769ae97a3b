// The HTTP proxy side of the mixed inbound: CONNECT tunnels, and absolute-form requests
// forwarded with keep-alive. Each absolute-form upstream connection is routed like any
// other connection, through an in-memory pipe, so rules, trackers and counting apply alike.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/inbound/session.h"

namespace tavrel::core {

struct HttpHead {
  std::string method;  // or, in a response, empty
  std::string target;  // request target
  std::string version; // "HTTP/1.1"
  int status = 0;      // responses
  std::vector<std::pair<std::string, std::string>> headers;

  const std::string* header(std::string_view name) const;  // case-insensitive
  void remove(std::string_view name);
  bool hasToken(std::string_view name, std::string_view token) const;  // in a comma list
};

// `head` ends with the empty line. Requests: "GET http://a/ HTTP/1.1"; responses: "HTTP/1.1 200 OK".
Result<HttpHead> parseRequestHead(std::string_view head);
Result<HttpHead> parseResponseHead(std::string_view head);

// "host:port" of a CONNECT request, or the destination and origin-form path of an
// absolute-form target ("http://host[:port]/path").
Result<Destination> parseAuthority(std::string_view authority, uint16_t defaultPort);
Result<std::pair<Destination, std::string>> parseAbsoluteTarget(std::string_view target);

asio::awaitable<void> serveHttp(ClientSession& s);

}  // namespace tavrel::core
