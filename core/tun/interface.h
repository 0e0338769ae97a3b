// Creating the TUN interface itself: what needs CAP_NET_ADMIN, apart from the device's
// reading and writing. The TUN helper calls it, and the core when it holds the right itself.
#pragma once

#include <string>

#include "core/result.h"

namespace tavrel::core::tun {

struct Interface {
  int fd = -1;  // non-blocking, close-on-exec
  std::string name;
  int index = 0;
};

// /dev/net/tun as a layer-3 interface without packet information. `name` may hold a "%d"
// for the kernel to number; empty: "tavrel%d".
Result<Interface> openInterface(const std::string& name);

}  // namespace tavrel::core::tun
