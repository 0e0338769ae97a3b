// Reaches into AppService for tests that must set up a state the public methods reach only
// through the network (a running tunnel) or must shorten a fixed period.
#pragma once

#include "connection/tunnel.h"
#include "service.h"

namespace tavrel {

struct AppServiceTestAccess {
  static void setTunnel(AppService& s, std::shared_ptr<tunnel> t) {
    std::lock_guard lock(s.mu);
    s.tun = std::move(t);
  }
  static void setSpeedTick(AppService& s, std::chrono::steady_clock::duration d) { s.speedTick = d; }
  static void setAccountTiming(AppService& s, std::chrono::steady_clock::duration first,
                               std::chrono::steady_clock::duration period) {
    s.accountFirstDelay = first;
    s.accountPeriod = period;
  }
  static void setClock(AppService& s, std::function<int64_t()> now) { s.clock = std::move(now); }
};

}  // namespace tavrel
