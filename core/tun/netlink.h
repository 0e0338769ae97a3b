// rtnetlink, spoken directly: links, addresses, routes and policy rules. Requests are
// acknowledged one by one; an error carries the kernel's own text ("operation not
// permitted", "file exists").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace tavrel::core::tun {

// A message as the kernel sent it in a dump, kept whole so it can be sent back to delete.
using NetlinkMessage = std::vector<uint8_t>;

struct RouteSpec {
  int family = 0;  // AF_INET, AF_INET6
  uint32_t table = 0;
  uint8_t dstLen = 0;  // 0: default route
  uint8_t dst[16] = {};
  int ifindex = 0;        // the route's device; 0 with `unreachable`
  bool unreachable = false;
  uint32_t metric = 0;
};

struct RuleSpec {
  int family = 0;
  uint32_t priority = 0;
  uint32_t table = 0;
  uint32_t mark = 0, markMask = 0;  // 0: any packet
  int suppressPrefixLen = -1;       // -1: none
};

struct RuleInfo {
  uint32_t priority = 0;
  uint32_t table = 0;
  NetlinkMessage raw;
};

class Netlink {
 public:
  static Result<Netlink> open();
  Netlink(Netlink&& o) noexcept : fd_(o.fd_), seq_(o.seq_) { o.fd_ = -1; }
  Netlink& operator=(Netlink&&) = delete;
  ~Netlink();

  Status setLink(int ifindex, uint32_t mtu, bool up);
  Status addAddress4(int ifindex, uint32_t addr, uint8_t prefixLen);
  Status addRoute(const RouteSpec& r);
  Status addRule(const RuleSpec& r);
  Status delRule(const RuleSpec& r);
  // Every rule of `family`, with its priority and table.
  Result<std::vector<RuleInfo>> rules(int family);
  // The routes of `table` in `family`, as dumped.
  Result<std::vector<NetlinkMessage>> routes(int family, uint32_t table);
  // Sends a dumped route or rule back as a delete.
  Status deleteDumped(const NetlinkMessage& m);

 private:
  explicit Netlink(int fd) : fd_(fd) {}
  // Numbers `msg` as the next request, with `flags`, and sends it to the kernel.
  Status send(std::vector<uint8_t>& msg, uint16_t flags, const char* what);
  Status request(std::vector<uint8_t>& msg, const char* what);
  Status dump(std::vector<uint8_t>& msg, const std::function<void(const uint8_t*, std::size_t)>& each);
  Status sendRule(uint16_t type, uint16_t flags, const RuleSpec& r);
  int fd_ = -1;
  uint32_t seq_ = 0;
};

}  // namespace tavrel::core::tun
