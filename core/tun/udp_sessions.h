// UDP in user space: one session per 5-tuple, each a packet connection the router routes
// like a mixed inbound's UDP association. Datagrams from the application wait in a small
// ring per session (a full ring drops, as a network would); answers go back as packets from
// the address the application sent to.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "core/net/signal.h"
#include "core/stream.h"
#include "core/tun/packet.h"
#include "core/tun/tcp_nat.h"

namespace tavrel::core::tun {

// Writes a UDP datagram into the device as packets from src:sport to dst:dport.
using UdpWriter = std::function<void(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                                     std::span<const uint8_t> payload)>;

class UdpSessions {
 public:
  // `open` receives each new session's connection, with the source and destination it is for.
  using Open = std::function<void(std::unique_ptr<PacketConn>, const FlowKey&)>;

  UdpSessions(UdpWriter write, Open open) : write_(std::move(write)), open_(std::move(open)) {}
  ~UdpSessions() { closeAll(); }

  // A UDP packet read from the device (not a fragment).
  void onPacket(const Ipv4View& ip);
  void closeAll();
  std::size_t size() const { return sessions_.size(); }

  struct Session;

 private:
  friend struct Session;
  UdpWriter write_;
  Open open_;
  std::unordered_map<FlowKey, std::shared_ptr<Session>, FlowKeyHash> sessions_;
};

}  // namespace tavrel::core::tun
