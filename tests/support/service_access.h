// Puts a tunnel into connection control's slot, for tests of what happens while connected
// that do not need a real connection.
#pragma once

#include "connection/control.h"
#include "connection/tunnel.h"

namespace tavrel {

struct ConnectionControlTestAccess {
  static int speedLoopsParked(ConnectionControl& c) {
    std::lock_guard lock(c.mu_);
    return c.speedParked_;
  }
  static void setTunnel(ConnectionControl& c, std::shared_ptr<tunnel> t) {
    std::lock_guard lock(c.mu_);
    c.tunnel_ = std::move(t);
    c.speedWake_.notify_all();
  }
};

}  // namespace tavrel
