// The policy routing that sends the machine's traffic into the TUN: a table of our own with
// the default route through the interface, rules in front of the main table, and the mark
// that lets the core's own sockets bypass it all. Everything is recognisable by our table
// and priorities, so what a dead process left is found and removed on the next start.
#pragma once

#include <cstdint>
#include <vector>

#include "core/result.h"
#include "core/tun/netlink.h"

namespace tavrel::core::tun {

constexpr uint32_t kRouteTable = 7170;
constexpr uint32_t kSocketMark = 0x7170;
// Marked sockets (the core's own) -> main; unmarked -> main without its default route (LAN
// and other specific routes stay direct) -> our table.
constexpr uint32_t kPrioMarked = 9070;
constexpr uint32_t kPrioMain = 9071;
constexpr uint32_t kPrioTun = 9072;

class RouteSet {
 public:
  RouteSet() = default;
  RouteSet(const RouteSet&) = delete;
  RouteSet& operator=(const RouteSet&) = delete;
  ~RouteSet() { remove(); }

  // Removes rules with our priorities and routes in our table: the remains of a process that
  // did not close.
  static Status removeStale(Netlink& nl);

  // Adds the routes and rules. On failure removes what it added and returns the error.
  // `strict`: IPv6, which the interface does not carry, is sent into it as well (and refused
  // there), so nothing leaks around an IPv4-only tunnel. Nothing here outlives the device
  // but the rules, and rules pointing at an empty table change nothing.
  Status install(Netlink& nl, int ifindex, bool strict);
  // Idempotent; errors are ignored (the interface may be gone already).
  void remove();

 private:
  Netlink* nl_ = nullptr;
  std::vector<RuleSpec> rules_;
  bool routes_ = false;
};

}  // namespace tavrel::core::tun
