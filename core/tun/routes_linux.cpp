#include <sys/socket.h>

#include "core/tun/routes.h"

namespace tavrel::core::tun {

Status RouteSet::removeStale(Netlink& nl) {
  for (const int family : {AF_INET, AF_INET6}) {
    auto rules = nl.rules(family);
    if (!rules) return std::unexpected(rules.error());
    for (const auto& r : *rules) {
      if (r.priority >= kPrioMarked && r.priority <= kPrioTun) {
        if (auto st = nl.deleteDumped(r.raw); !st) return st;
      }
    }
    auto routes = nl.routes(family, kRouteTable);
    if (!routes) return std::unexpected(routes.error());
    for (const auto& m : *routes) {
      if (auto st = nl.deleteDumped(m); !st) return st;
    }
  }
  return {};
}

Status RouteSet::install(Netlink& nl, int ifindex, bool strict) {
  nl_ = &nl;
  routes_ = true;
  RouteSpec def{AF_INET, kRouteTable};
  def.ifindex = ifindex;
  Status st = nl.addRoute(def);
  if (st && strict) {
    // IPv6 goes into the interface too, where it is refused. A route through the device
    // vanishes with it, so a crash cannot leave the machine's IPv6 cut off.
    RouteSpec v6{AF_INET6, kRouteTable};
    v6.ifindex = ifindex;
    st = nl.addRoute(v6);
  }
  std::vector<RuleSpec> want{
      {AF_INET, kPrioMarked, 254, kSocketMark, kSocketMark, -1},
      {AF_INET, kPrioMain, 254, 0, 0, 0},
      {AF_INET, kPrioTun, kRouteTable, 0, 0, -1},
  };
  if (strict) {
    want.push_back({AF_INET6, kPrioMarked, 254, kSocketMark, kSocketMark, -1});
    want.push_back({AF_INET6, kPrioTun, kRouteTable, 0, 0, -1});
  }
  for (const auto& r : want) {
    if (!st) break;
    st = nl.addRule(r);
    if (st) rules_.push_back(r);
  }
  if (!st) remove();
  return st;
}

void RouteSet::remove() {
  if (!nl_) return;
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) (void)nl_->delRule(*it);
  rules_.clear();
  if (routes_) {
    // Routes through the interface vanish with it; the unreachable ones are ours to delete.
    for (const int family : {AF_INET, AF_INET6}) {
      if (auto rs = nl_->routes(family, kRouteTable)) {
        for (const auto& m : *rs) (void)nl_->deleteDumped(m);
      }
    }
    routes_ = false;
  }
  nl_ = nullptr;
}

}  // namespace tavrel::core::tun
