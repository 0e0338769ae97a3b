// Linux: rtnetlink's multicast groups for links, addresses and routes.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/net/netwatch.h"

namespace tavrel::core {
namespace {

// The table a route message is about (RTA_TABLE carries ids above 255).
uint32_t routeTable(const nlmsghdr* h) {
  // The caller must have checked that the message is long enough to hold an rtmsg; the attributes
  // follow it.
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
  // The header's own field is the fallback; an RTA_TABLE attribute, when present, overrides it.
  uint32_t table = rt->rtm_table;
  int len = static_cast<int>(RTM_PAYLOAD(h));
  for (const rtattr* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(uint32_t)) table = *static_cast<const uint32_t*>(RTA_DATA(a));
  }
  return table;
}

}  // namespace

int NetworkWatch::openChangeSocket(std::error_code& ec) {
  // Non-blocking because readLoop reads until recv finds nothing more.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) {
    ec = {errno, std::system_category()};
    return -1;
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  // A bit mask of the groups to join. nl_pid stays 0, which lets the kernel choose the socket's
  // address.
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved before close(), which may overwrite errno.
    ec = {errno, std::system_category()};
    ::close(fd);
    return -1;
  }
  return fd;
}

// One read can carry several messages back to back, so this walks them by their lengths and stops
// at the first that counts.
bool NetworkWatch::isChange(const uint8_t* bytes, size_t size) {
  for (size_t at = 0; size - at >= sizeof(nlmsghdr);) {
    const auto* h = reinterpret_cast<const nlmsghdr*>(bytes + at);
    // A length below the header's own size could leave `at` where it is and loop forever; one
    // beyond the rest would read past the buffer.
    if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - at) break;
    switch (h->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK:
      case RTM_NEWADDR:
      case RTM_DELADDR:
        return true;
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        // Policy tables (the TUN's among them) do not move the machine's own path.
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg)) && routeTable(h) == RT_TABLE_MAIN) return true;
        break;
      default:
        break;
    }
    at += NLMSG_ALIGN(h->nlmsg_len);
  }
  return false;
}

}  // namespace tavrel::core
