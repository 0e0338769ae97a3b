// Name resolution as outbounds and the router see it, and the transport a DNS server is
// reached by.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "core/stream.h"

namespace tavrel::core {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Addresses for `host` in the order to try them; an IP literal comes back as itself.
  virtual asio::awaitable<Result<std::vector<asio::ip::address>>> lookup(std::string host) = 0;
};

class DnsTransport {
 public:
  virtual ~DnsTransport() = default;
  // One query message in wire form to one response message.
  virtual asio::awaitable<Result<std::string>> exchange(std::string query) = 0;
  virtual void close() {}
};

}  // namespace tavrel::core
