/*
 * Speaks rtnetlink over one blocking socket to change links, addresses, routes and policy rules
 * and to list the last two. Methods build a message from a fixed header and attributes, then pass
 * it to request, which waits for the acknowledgement, or to dump, which hands each listed entry to
 * a callback. Both number the message through send and skip replies with another number. Nothing
 * here locks, so one exchange must end before the next begins on the same object.
 */
#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/net/errors.h"
#include "core/tun/netlink.h"

namespace tavrel::core::tun {
namespace {

std::error_code sysErr(int e) { return {e, std::system_category()}; }

// Builds one message: the netlink header, a fixed family header, then attributes.
class Msg {
 public:
  Msg(uint16_t type, uint16_t flags, const void* body, std::size_t len) {
    // resize fills with zeros, so padding goes out as zeros. nlmsg_len below leaves the body's
    // padding out, and attr aligns the length before it appends.
    buf_.resize(NLMSG_SPACE(len));
    auto* h = hdr();
    h->nlmsg_type = type;
    h->nlmsg_flags = flags;
    std::memcpy(NLMSG_DATA(h), body, len);
    h->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(len));
  }
  void attr(uint16_t type, const void* data, std::size_t len) {
    // After a 12-byte rtmsg the length is 16 + 12 = 28; a u32 attribute starts there, takes 4
    // bytes of header and 4 of data, and brings nlmsg_len to 36.
    const std::size_t at = NLMSG_ALIGN(hdr()->nlmsg_len);
    buf_.resize(at + RTA_SPACE(len));
    auto* a = reinterpret_cast<rtattr*>(buf_.data() + at);
    a->rta_type = type;
    a->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
    // hdr() is called again because the resize above may have moved the buffer.
    hdr()->nlmsg_len = static_cast<uint32_t>(at + RTA_ALIGN(a->rta_len));
  }
  void u32(uint16_t type, uint32_t v) { attr(type, &v, sizeof v); }
  std::vector<uint8_t>& bytes() {
    // Drops padding that the constructor reserved but nlmsg_len does not count. The reference is
    // good only as long as this Msg lives.
    buf_.resize(hdr()->nlmsg_len);
    return buf_;
  }

 private:
  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  std::vector<uint8_t> buf_;
};

// Walks the attributes that follow a family header of `fixed` bytes.
template <class F>
void eachAttr(const uint8_t* msg, std::size_t fixed, F&& f) {
  const auto* h = reinterpret_cast<const nlmsghdr*>(msg);
  const std::size_t start = NLMSG_LENGTH(NLMSG_ALIGN(fixed));
  // A message too short for its family header has no attributes; without this check the unsigned
  // subtraction below would wrap.
  if (h->nlmsg_len < start) return;
  // Signed, because RTA_NEXT takes off the aligned size and may go below zero after the last
  // attribute, which RTA_OK then sees as the end.
  int len = static_cast<int>(h->nlmsg_len - start);
  for (auto* a = reinterpret_cast<const rtattr*>(msg + start); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    f(a->rta_type, static_cast<const uint8_t*>(RTA_DATA(a)), RTA_PAYLOAD(a));
  }
}

uint32_t attrU32(const uint8_t* p, std::size_t n) {
  // A payload of fewer than four bytes reads as 0.
  uint32_t v = 0;
  if (n >= sizeof v) std::memcpy(&v, p, sizeof v);
  return v;
}

// NLMSG_OK, without its comparison of the kernel's unsigned length with a signed one (an
// error under clang): the header fits in what is left, and so does the whole message.
bool messageFits(const nlmsghdr* r, int left) {
  return left >= static_cast<int>(sizeof(nlmsghdr)) && r->nlmsg_len >= sizeof(nlmsghdr) &&
         r->nlmsg_len <= static_cast<unsigned>(left);
}

}  // namespace

Result<Netlink> Netlink::open() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(osError("netlink socket", sysErr(errno)));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // nl_pid is left at 0, so the kernel gives this socket an address of its own.
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    const auto ec = sysErr(errno);
    ::close(fd);
    return std::unexpected(osError("netlink bind", ec));
  }
  // The kernel need not echo our requests in its error messages.
  const int one = 1;
  // The result can be ignored: the option only shortens error messages, and the error code read
  // from them is there either way.
  setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  return Netlink(fd);
}

Netlink::~Netlink() {
  if (fd_ >= 0) ::close(fd_);
}

Status Netlink::send(std::vector<uint8_t>& msg, uint16_t flags, const char* what) {
  auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
  // Added to the flags the message was built with, so NLM_F_CREATE and its like stay set.
  h->nlmsg_flags |= NLM_F_REQUEST | flags;
  h->nlmsg_seq = ++seq_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::unexpected(osError(what, sysErr(errno)));
  }
  return {};
}

Status Netlink::request(std::vector<uint8_t>& msg, const char* what) {
  if (auto st = send(msg, NLM_F_ACK, what); !st) return st;
  alignas(nlmsghdr) uint8_t buf[8192];
  for (;;) {
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError(what, sysErr(errno)));
    }
    int left = static_cast<int>(n);
    for (auto* r = reinterpret_cast<nlmsghdr*>(buf); messageFits(r, left); r = NLMSG_NEXT(r, left)) {
      // Replies to an earlier request, such as the rest of a dump that failed midway, carry an
      // older number and are passed over.
      if (r->nlmsg_seq != seq_ || r->nlmsg_type != NLMSG_ERROR) continue;
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(r));
      // An acknowledgement is an NLMSG_ERROR with error 0. A failure holds a negative errno: -17
      // becomes 17, EEXIST, "file exists".
      if (e->error == 0) return {};
      return std::unexpected(osError(what, sysErr(-e->error)));
    }
  }
}

Status Netlink::dump(std::vector<uint8_t>& msg, const std::function<void(const uint8_t*, std::size_t)>& each) {
  if (auto st = send(msg, NLM_F_DUMP, "netlink dump"); !st) return st;
  std::vector<uint8_t> buf(32768);
  // A listing may span many datagrams, so reading goes on until NLMSG_DONE or an error with our
  // number.
  for (;;) {
    const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError("netlink dump", sysErr(errno)));
    }
    int left = static_cast<int>(n);
    for (auto* r = reinterpret_cast<nlmsghdr*>(buf.data()); messageFits(r, left); r = NLMSG_NEXT(r, left)) {
      if (r->nlmsg_seq != seq_) continue;
      if (r->nlmsg_type == NLMSG_DONE) return {};
      if (r->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(r));
        if (e->error == 0) return {};
        return std::unexpected(osError("netlink dump", sysErr(-e->error)));
      }
      // The pointer leads into buf, which the next recv overwrites, so the callback must copy what
      // it keeps.
      each(reinterpret_cast<const uint8_t*>(r), r->nlmsg_len);
    }
  }
}

Status Netlink::setLink(int ifindex, uint32_t mtu, bool up) {
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = ifindex;
  // ifi_change is the mask of flags to alter, so the link's other flags stay as they are.
  ifi.ifi_change = IFF_UP;
  ifi.ifi_flags = up ? IFF_UP : 0;
  Msg m(RTM_NEWLINK, 0, &ifi, sizeof ifi);
  m.u32(IFLA_MTU, mtu);
  // The default queue (500 packets) toward our reader overflows in a burst of new flows.
  m.u32(IFLA_TXQLEN, 8192);
  return request(m.bytes(), "set tun link");
}

Status Netlink::addAddress4(int ifindex, uint32_t addr, uint8_t prefixLen) {
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET;
  ifa.ifa_prefixlen = prefixLen;
  ifa.ifa_index = static_cast<uint32_t>(ifindex);
  Msg m(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, &ifa, sizeof ifa);
  // addr is in host order, the attributes in network order. Giving the same value as local and
  // peer address means there is no separate peer.
  const uint32_t be = htonl(addr);
  m.attr(IFA_LOCAL, &be, 4);
  m.attr(IFA_ADDRESS, &be, 4);
  return request(m.bytes(), "add tun address");
}

Status Netlink::addRoute(const RouteSpec& r) {
  rtmsg rt{};
  rt.rtm_family = static_cast<uint8_t>(r.family);
  rt.rtm_dst_len = r.dstLen;
  // This field is one byte. Table 1000, for example, is sent as RT_TABLE_UNSPEC here and in full
  // in RTA_TABLE below.
  rt.rtm_table = static_cast<uint8_t>(r.table < 256 ? r.table : uint32_t{RT_TABLE_UNSPEC});
  rt.rtm_protocol = RTPROT_STATIC;
  rt.rtm_scope = r.unreachable ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  rt.rtm_type = r.unreachable ? RTN_UNREACHABLE : RTN_UNICAST;
  // With NLM_F_REPLACE, adding a route that is already there succeeds instead of failing with
  // "file exists".
  Msg m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, &rt, sizeof rt);
  m.u32(RTA_TABLE, r.table);
  // A default route is told by dstLen 0 and has no destination attribute.
  if (r.dstLen) m.attr(RTA_DST, r.dst, r.family == AF_INET ? 4 : 16);
  if (!r.unreachable) m.u32(RTA_OIF, static_cast<uint32_t>(r.ifindex));
  if (r.metric) m.u32(RTA_PRIORITY, r.metric);
  return request(m.bytes(), "add route");
}

// Adding and deleting share this, so a rule is deleted by the same attributes it was added with.
Status Netlink::sendRule(uint16_t type, uint16_t flags, const RuleSpec& r) {
  fib_rule_hdr fr{};
  fr.family = static_cast<uint8_t>(r.family);
  fr.action = FR_ACT_TO_TBL;
  fr.table = static_cast<uint8_t>(r.table < 256 ? r.table : uint32_t{RT_TABLE_UNSPEC});
  Msg m(type, flags, &fr, sizeof fr);
  m.u32(FRA_PRIORITY, r.priority);
  m.u32(FRA_TABLE, r.table);
  if (r.markMask) {
    m.u32(FRA_FWMARK, r.mark);
    m.u32(FRA_FWMASK, r.markMask);
  }
  // 0 is a real value here, which makes the rule ignore default routes, so "none" has to be
  // negative.
  if (r.suppressPrefixLen >= 0) m.u32(FRA_SUPPRESS_PREFIXLEN, static_cast<uint32_t>(r.suppressPrefixLen));
  return request(m.bytes(), type == RTM_NEWRULE ? "add rule" : "delete rule");
}

// NLM_F_EXCL refuses a rule that already exists, where addRoute would replace.
Status Netlink::addRule(const RuleSpec& r) { return sendRule(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, r); }
Status Netlink::delRule(const RuleSpec& r) { return sendRule(RTM_DELRULE, 0, r); }

Result<std::vector<RuleInfo>> Netlink::rules(int family) {
  fib_rule_hdr fr{};
  fr.family = static_cast<uint8_t>(family);
  Msg m(RTM_GETRULE, 0, &fr, sizeof fr);
  std::vector<RuleInfo> out;
  auto st = dump(m.bytes(), [&](const uint8_t* p, std::size_t n) {
    const auto* h = reinterpret_cast<const fib_rule_hdr*>(NLMSG_DATA(reinterpret_cast<const nlmsghdr*>(p)));
    RuleInfo info;
    // The header's single byte serves until an FRA_TABLE attribute, which can hold larger numbers,
    // overrides it.
    info.table = h->table;
    eachAttr(p, sizeof(fib_rule_hdr), [&](uint16_t type, const uint8_t* d, std::size_t len) {
      if (type == FRA_PRIORITY) info.priority = attrU32(d, len);
      if (type == FRA_TABLE) info.table = attrU32(d, len);
    });
    info.raw.assign(p, p + n);
    out.push_back(std::move(info));
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<std::vector<NetlinkMessage>> Netlink::routes(int family, uint32_t table) {
  rtmsg rt{};
  rt.rtm_family = static_cast<uint8_t>(family);
  Msg m(RTM_GETROUTE, 0, &rt, sizeof rt);
  std::vector<NetlinkMessage> out;
  auto st = dump(m.bytes(), [&](const uint8_t* p, std::size_t n) {
    const auto* h = reinterpret_cast<const rtmsg*>(NLMSG_DATA(reinterpret_cast<const nlmsghdr*>(p)));
    uint32_t t = h->rtm_table;
    eachAttr(p, sizeof(rtmsg), [&](uint16_t type, const uint8_t* d, std::size_t len) {
      if (type == RTA_TABLE) t = attrU32(d, len);
    });
    // The request names only the family, so the choice of table is made here, on the full number
    // from RTA_TABLE when there is one.
    if (t == table) out.emplace_back(p, p + n);
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Status Netlink::deleteDumped(const NetlinkMessage& m) {
  std::vector<uint8_t> copy = m;
  auto* h = reinterpret_cast<nlmsghdr*>(copy.data());
  // Whatever is not a rule is taken for a route, so m must come from rules() or routes().
  h->nlmsg_type = h->nlmsg_type == RTM_NEWRULE ? RTM_DELRULE : RTM_DELROUTE;
  // Clears the flags the entry had in the dump; send then sets those of a request and replaces the
  // old sequence number.
  h->nlmsg_flags = 0;
  return request(copy, "delete stale entry");
}

}  // namespace tavrel::core::tun
