// What the TUN inbound needs of the system, one form per system (tun_system_linux.cpp,
// tun_system_mac.cpp): the interface up with its address, the routes that send the
// machine's traffic into it, and their removal. The packets are tun.cpp's on both.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>

#include "core/registry.h"
#include "core/result.h"
#include "core/tun/device.h"

namespace tavrel::core {

class TunSystem {
 public:
  virtual ~TunSystem() = default;
  // The device, up, with `addr` in a prefix of `len` bits (host byte order); `peer` is the
  // address inside it that stands for the flows' far ends.
  virtual Result<tun::Device> open(uint32_t addr, uint32_t peer, uint8_t len) = 0;
  // With auto_route: the machine's traffic into the device opened.
  virtual Status installRoutes() = 0;
  // Idempotent: the routes first, then whatever else was set up for them. Closing the
  // device is the inbound's.
  virtual void remove() = 0;
};

std::unique_ptr<TunSystem> makeTunSystem(const TunInboundOptions& o, const InboundEnv& env);

}  // namespace tavrel::core
