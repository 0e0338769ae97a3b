// macOS: the routing socket (PF_ROUTE) for one batch of requests, each answered before the
// next, and the table dump by flags. The messages' bytes are route_msg.h's.
#pragma once

#include <vector>

#include "core/result.h"
#include "core/tun/route_msg.h"

namespace tavrel::core::tun {

class RouteSocket {
 public:
  static Result<RouteSocket> open();
  RouteSocket(RouteSocket&& o) noexcept : fd_(o.fd_), seq_(o.seq_) { o.fd_ = -1; }
  RouteSocket& operator=(RouteSocket&&) = delete;
  ~RouteSocket();

  // Adds or deletes `r` (numbered here); a refusal carries the kernel's reason ("file
  // exists", "no such process" for a route that is not there) in its code.
  Status change(rtmsg::Request r);
  // The default route of IPv4 or IPv6 itself (not the longest match, which with our routes
  // up is the TUN's half): its gateway, if any, and its interface.
  Result<rtmsg::Reply> defaultRoute(bool v6);
  // Every route that carries all of `flags`.
  static Result<std::vector<rtmsg::Reply>> routesWith(int flags);

 private:
  explicit RouteSocket(int fd) : fd_(fd) {}
  Status send(rtmsg::Request& r);
  int fd_ = -1;
  int seq_ = 0;
};

}  // namespace tavrel::core::tun
