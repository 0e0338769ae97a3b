// Puts a tunnel into connection control's slot, for tests of what happens while connected
// that do not need a real connection.
#pragma once

#include "connection/control.h"
#include "connection/tunnel.h"

namespace tavrel {

struct ConnectionControlTestAccess {
  static void setTunnel(ConnectionControl& c, std::shared_ptr<tunnel> t) {
    std::lock_guard lock(c.mu_);
    c.tunnel_ = std::move(t);
  }
};

}  // namespace tavrel
