// An outbound: where the router sends a connection. Dials are lazy and may run concurrently.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "core/stream.h"

namespace tavrel::core {

class Outbound {
 public:
  virtual ~Outbound() = default;
  virtual const std::string& tag() const = 0;
  virtual const std::string& type() const = 0;  // "direct", "block", "hysteria2", ...

  virtual asio::awaitable<Result<std::unique_ptr<Stream>>> dialTcp(const Destination& to) = 0;
  virtual asio::awaitable<Result<std::unique_ptr<PacketConn>>> listenUdp(const Destination& to) = 0;

  // Releases connections and background work.
  virtual void close() {}
};

}  // namespace tavrel::core
