// macOS: the routes that send the machine's traffic into the utun interface, through the
// routing socket. 0.0.0.0/1 and 128.0.0.0/1 into the interface are more specific than the
// default route, which stays (the core's own sockets are bound to its interface, see
// net/bound_if.h); each server address gets a host route through the default route's
// gateway; with strict, ::/1 and 8000::/1 go into the interface too, where IPv6 is refused,
// so nothing leaks around an IPv4-only tunnel.
//
// What a dead process leaves: the routes into the interface go with it (the kernel removes
// an interface's routes when it detaches, and utun detaches when its socket closes), so
// only the server host routes remain. Every route added here carries RTF_STATIC and
// RTF_PROTO1, which the system's own routes do not use; an IPv4 host route with both is
// taken for ours and removed on the next start. Another program that marks its
// host routes the same way would lose them then.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"
#include "core/tun/route_msg.h"

namespace tavrel::core::tun {

class UtunRoutes {
 public:
  UtunRoutes() = default;
  UtunRoutes(const UtunRoutes&) = delete;
  UtunRoutes& operator=(const UtunRoutes&) = delete;
  ~UtunRoutes() { remove(); }

  static constexpr int kOurs = rtmsg::kStatic | rtmsg::kProto1;

  // Removes our host routes that a process which did not close left behind.
  static Status removeStale();
  // Adds the routes. On failure removes what it added and returns the error. IPv6 server
  // addresses get no host route (their sockets are bound off the tunnel all the same).
  Status install(uint16_t ifindex, bool strict, const std::vector<rtmsg::Ip>& servers);
  // Idempotent; errors are ignored (the interface may be gone already).
  void remove();

 private:
  std::vector<rtmsg::Request> added_;
};

}  // namespace tavrel::core::tun
