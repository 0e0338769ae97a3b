// TCP through the kernel's own stack: a connection's packets from the TUN are rewritten to
// a listener on the interface address (from a spare address of the interface's prefix and a
// port that names the flow), and the listener's answers are rewritten back. The kernel does
// the handshakes, retransmission, windows and congestion; we only translate addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/tun/packet.h"

namespace tavrel::core::tun {

struct FlowKey {
  uint32_t src = 0, dst = 0;
  uint16_t sport = 0, dport = 0;
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const noexcept {
    uint64_t h = (uint64_t{k.src} << 32 | k.dst) * 0x9e3779b97f4a7c15ull;
    h ^= (uint64_t{k.sport} << 16 | k.dport) * 0xc2b2ae3d27d4eb4full;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

class TcpNat {
 public:
  using Clock = std::chrono::steady_clock;

  TcpNat(uint32_t tunAddr, uint32_t spareAddr) : tunAddr_(tunAddr), spareAddr_(spareAddr), byPort_(65536) {}
  void setListenPort(uint16_t p) { listenPort_ = p; }

  // Rewrites a TCP packet read from the device in place; false: drop it (no flow, no port).
  bool translate(Ipv4View& ip, Clock::time_point now);
  // The flow behind a connection the listener accepted from the spare address and `port`.
  std::optional<FlowKey> flowFor(uint16_t port) const;
  // Forgets flows that ended (reset, or closed both ways) a while ago, or went idle.
  void sweep(Clock::time_point now, Clock::duration idle);
  std::size_t size() const { return flows_.size(); }

 private:
  struct Entry {
    FlowKey key;
    uint16_t port = 0;
    Clock::time_point seen;
    uint8_t fins = 0;  // bit 0: from the application, bit 1: from the listener
    bool reset = false;
  };
  Entry* allocate(const FlowKey& k, Clock::time_point now);

  uint32_t tunAddr_, spareAddr_;
  uint16_t listenPort_ = 0;
  uint16_t nextPort_ = 10000;
  std::unordered_map<FlowKey, Entry, FlowKeyHash> flows_;
  std::vector<Entry*> byPort_;
};

}  // namespace tavrel::core::tun
