/*
 * Steers traffic into the interface with routes narrower than the default one, over a routing
 * socket opened for each call. install builds the whole list first, then sends it in order and
 * records in added_ what the kernel accepted; remove replays that record backwards as deletions.
 * removeStale has no record and goes by the flags in the kernel's table.
 */
#include <cerrno>

#include "core/tun/route_socket.h"
#include "core/tun/routes_mac.h"

namespace tavrel::core::tun {
namespace {

// The /1 halves carry kOurs too; the host flag is what keeps them out of the deletion.
bool isOurHostRoute(const rtmsg::Reply& r) {
  constexpr int want = UtunRoutes::kOurs | rtmsg::kHost;
  return (r.flags & want) == want && r.dst && !r.dst->v6;
}

rtmsg::Request half(uint32_t dst, uint16_t ifindex) {
  return {rtmsg::kAdd, rtmsg::ipv4(dst), 1, std::nullopt, ifindex, UtunRoutes::kOurs};
}

rtmsg::Request half6(uint8_t first, uint16_t ifindex) {
  rtmsg::Request r{rtmsg::kAdd, {}, 1, std::nullopt, ifindex, UtunRoutes::kOurs};
  r.dst.v6 = true;
  r.dst.bytes[0] = first;
  return r;
}

}  // namespace

Status UtunRoutes::removeStale() {
  auto left = RouteSocket::routesWith(kOurs);
  if (!left) return std::unexpected(left.error());
  auto s = RouteSocket::open();
  if (!s) return std::unexpected(s.error());
  for (const auto& r : *left) {
    if (!isOurHostRoute(r)) continue;
    rtmsg::Request del{rtmsg::kDelete, *r.dst, 32, std::nullopt, 0, kOurs};
    auto st = s->change(del);
    // Gone in the meantime is as good as removed.
    if (!st && st.error().code != std::errc::no_such_process) return st;
  }
  return {};
}

Status UtunRoutes::install(uint16_t ifindex, bool strict, const std::vector<rtmsg::Ip>& servers) {
  auto s = RouteSocket::open();
  if (!s) return std::unexpected(s.error());
  std::vector<rtmsg::Request> want;
  bool anyV4 = false;
  for (const auto& ip : servers) anyV4 |= !ip.v6;
  if (anyV4) {
    auto def = s->defaultRoute(false);
    if (!def) return std::unexpected(Error{"tun: the default route, for the servers' routes: " + def.error().text});
    for (const auto& ip : servers) {
      if (ip.v6) continue;
      // With a gateway the interface index stays 0; without one the route names the gateway's
      // interface or, failing that, the default route's own.
      rtmsg::Request r{rtmsg::kAdd, ip, 32, def->gateway, def->gateway ? uint16_t{0} : def->gatewayIfindex, kOurs};
      if (!r.gateway && !r.ifindex) r.ifindex = def->ifindex;
      want.push_back(r);
    }
  }
  // The halves come after the host routes, so the servers already have their way around the tunnel
  // when it starts taking traffic.
  want.push_back(half(0x00000000, ifindex));
  want.push_back(half(0x80000000, ifindex));
  if (strict) {
    want.push_back(half6(0x00, ifindex));
    want.push_back(half6(0x80, ifindex));
  }
  for (const auto& r : want) {
    auto st = s->change(r);
    // A host route somebody else keeps to a server is left as it is, and not ours to remove.
    if (!st && r.prefixLen == 32 && st.error().code == std::errc::file_exists) continue;
    if (!st) {
      remove();
      return st;
    }
    added_.push_back(r);
  }
  return {};
}

void UtunRoutes::remove() {
  if (added_.empty()) return;
  auto s = RouteSocket::open();
  // Backwards, so the halves go before the host routes.
  for (auto it = added_.rbegin(); s && it != added_.rend(); ++it) {
    auto del = *it;
    del.type = rtmsg::kDelete;
    (void)s->change(del);
  }
  added_.clear();
}

}  // namespace tavrel::core::tun
