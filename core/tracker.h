// Connection trackers: the router calls every tracker for every connection, packet connection
// and flow it routes, and carries on with what the tracker returns. Trackers run on the
// instance's thread; they must not block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/outbound.h"
#include "core/stream.h"

namespace tavrel::core {

class Rule;

// What the inbound knew about a connection, plus what sniffing found.
struct InboundMetadata {
  std::string inbound;      // tag of the inbound
  std::string inboundType;  // "mixed", "direct", ...
  std::string network;      // "tcp" or "udp"
  Destination source;
  Destination destination;
  std::string domain;    // sniffed server name, if any
  std::string protocol;  // sniffed: "tls", "http", "dns"
  bool sniffed = false;
};

// Per-flow counting for flows forwarded at packet level (no stream object).
class FlowTracker {
 public:
  virtual ~FlowTracker() = default;
  virtual void attachFlow(uint64_t /*flow*/) {}
  virtual void countForward(uint64_t bytes) = 0;
  virtual void countReverse(uint64_t bytes) = 0;
  virtual void flowEstablished() {}
  virtual void closeFlow(const std::string& /*reason*/) {}
};

class ConnectionTracker {
 public:
  virtual ~ConnectionTracker() = default;
  // `conn` faces the local application: bytes read from it are its upload. `rule` is null
  // when the final outbound was taken; `outbound` is null when nothing was dialed.
  virtual std::unique_ptr<Stream> routedConnection(std::unique_ptr<Stream> conn,
                                                   const InboundMetadata& md, const Rule* rule,
                                                   const Outbound* outbound) = 0;
  virtual std::unique_ptr<PacketConn> routedPacketConnection(std::unique_ptr<PacketConn> conn,
                                                             const InboundMetadata& md,
                                                             const Rule* rule,
                                                             const Outbound* outbound) = 0;
  virtual std::shared_ptr<FlowTracker> routedFlow(const InboundMetadata& /*md*/,
                                                  const Rule* /*rule*/,
                                                  const Outbound* /*outbound*/) {
    return nullptr;
  }
};

}  // namespace tavrel::core
