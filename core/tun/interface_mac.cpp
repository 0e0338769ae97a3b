// macOS: utun, made by connecting a kernel-control socket; the interface lives as long as
// the socket (so also goes when the process dies). Every packet read or written begins with
// its address family (utun_frame.h). utun has no offloads: `offload` is ignored and packets
// come one per MTU without a virtio-net header.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <sys/sockio.h>
#include <unistd.h>

#if __has_include(<sys/sys_domain.h>)
#include <sys/sys_domain.h>
#endif
#if __has_include(<net/if_utun.h>)
#include <net/if_utun.h>
#endif

#include <cstring>
#include <utility>

#include "core/net/errors.h"
#include "core/tun/interface.h"
#include "core/tun/utun.h"

namespace tavrel::core::tun {
namespace {

// From sys/sys_domain.h and net/if_utun.h, which not every copy of the SDK's headers has.
constexpr int kSysprotoControl = 2;  // SYSPROTO_CONTROL
constexpr int kAfSysControl = 2;     // AF_SYS_CONTROL
constexpr int kUtunOptIfname = 2;    // UTUN_OPT_IFNAME
constexpr char kUtunControl[] = "com.apple.net.utun_control";
#ifdef SYSPROTO_CONTROL
// Where the SDK does define these names, the build stops if our copies differ.
static_assert(kSysprotoControl == SYSPROTO_CONTROL && kAfSysControl == AF_SYS_CONTROL);
#endif
#ifdef UTUN_OPT_IFNAME
static_assert(kUtunOptIfname == UTUN_OPT_IFNAME);
#endif

// Closes the descriptor unless released.
struct Fd {
  explicit Fd(int f) : fd(f) {}
  // Moving leaves -1 in the source, so the descriptor is closed once.
  Fd(Fd&& o) noexcept : fd(o.release()) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
  int fd;
};

// Takes errno as it is at the call. In a return statement the error is built before the local Fd
// closes its descriptor, so that close cannot disturb it.
std::unexpected<Error> sysFail(const std::string& what) {
  return std::unexpected(osError(what, {errno, std::system_category()}));
}

sockaddr_in inet(uint32_t hostOrder) {
  sockaddr_in a{};
  a.sin_len = sizeof a;
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(hostOrder);
  return a;
}

// Interface settings are ioctls that need some socket to be issued on; this one carries no
// traffic.
Result<Fd> ioctlSocket() {
  Fd s{::socket(AF_INET, SOCK_DGRAM, 0)};
  if (s.fd < 0) return sysFail("tun: socket for the interface's settings");
  return s;
}

// Leaves room for the ending zero, which the callers' zeroed request structures supply.
bool fitsName(const std::string& ifname) { return !ifname.empty() && ifname.size() < IFNAMSIZ; }

}  // namespace

Result<Interface> openInterface(const std::string& name, bool /*offload: none on utun*/) {
  auto unit = utunUnit(name);
  if (!unit) return std::unexpected(unit.error());
  Fd s{::socket(PF_SYSTEM, SOCK_DGRAM, kSysprotoControl)};
  if (s.fd < 0) return sysFail("tun: kernel control socket");
  ctl_info info{};
  // sizeof counts the literal's ending zero, so the copied name is terminated.
  std::memcpy(info.ctl_name, kUtunControl, sizeof kUtunControl);
  // The control's id is assigned at run time, so it is looked up by name.
  if (::ioctl(s.fd, CTLIOCGINFO, &info) != 0) return sysFail("tun: utun control");
  sockaddr_ctl addr{};
  addr.sc_len = sizeof addr;
  addr.sc_family = AF_SYSTEM;
  addr.ss_sysaddr = kAfSysControl;
  addr.sc_id = info.ctl_id;
  // Unit 0 lets the kernel choose the next free interface.
  addr.sc_unit = *unit;
  // The interface exists once this succeeds; a later failing return closes s and so removes it
  // again.
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return sysFail(*unit ? "tun: create " + name : std::string("tun: create a utun interface"));
  }
  char ifname[IFNAMSIZ] = {};
  socklen_t len = sizeof ifname;
  if (::getsockopt(s.fd, kSysprotoControl, kUtunOptIfname, ifname, &len) != 0) return sysFail("tun: utun name");
  // macOS has no socket() flags for these two, so they are set afterwards.
  if (::fcntl(s.fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(s.fd, F_SETFL, O_NONBLOCK) != 0) {
    return sysFail("tun: utun descriptor flags");
  }
  // The descriptor stays with s until nothing can fail any more, so it has one owner throughout.
  // vnetHeader is false whatever was asked for.
  Interface i{-1, std::string(ifname, strnlen(ifname, sizeof ifname)), 0, false};
  i.index = static_cast<int>(::if_nametoindex(i.name.c_str()));
  if (i.index == 0) return sysFail("tun: index of " + i.name);
  i.fd = s.release();
  return i;
}

Status setUtunAddress(const std::string& ifname, uint32_t local, uint32_t peer, uint8_t prefixLen) {
  if (!fitsName(ifname) || prefixLen > 32) return fail("tun: bad interface address request for " + ifname);
  auto s = ioctlSocket();
  if (!s) return std::unexpected(s.error());
  ifaliasreq req{};
  std::memcpy(req.ifra_name, ifname.data(), ifname.size());
  // A /24 gives ~0 << 8, which is 255.255.255.0. Prefix 0 is handled apart because shifting a
  // 32-bit value by 32 is undefined.
  const sockaddr_in a = inet(local), d = inet(peer),
                    m = inet(prefixLen == 0 ? 0 : ~uint32_t{0} << (32 - prefixLen));
  static_assert(sizeof req.ifra_addr == sizeof a);
  // The request's fields are generic sockaddr, so the IPv4 ones are copied in as bytes; the
  // assertion above keeps the sizes equal.
  std::memcpy(&req.ifra_addr, &a, sizeof a);
  std::memcpy(&req.ifra_broadaddr, &d, sizeof d);  // the destination of a point-to-point link
  std::memcpy(&req.ifra_mask, &m, sizeof m);
  if (::ioctl(s->fd, SIOCAIFADDR, &req) != 0) return sysFail("tun: address of " + ifname);
  return {};
}

Status setUtunMtu(const std::string& ifname, uint32_t mtu) {
  if (!fitsName(ifname)) return fail("tun: bad interface name " + ifname);
  auto s = ioctlSocket();
  if (!s) return std::unexpected(s.error());
  ifreq req{};
  std::memcpy(req.ifr_name, ifname.data(), ifname.size());
  req.ifr_mtu = static_cast<int>(mtu);
  // The range of the MTU is left to the kernel, whose refusal is reported with the value and the
  // interface.
  if (::ioctl(s->fd, SIOCSIFMTU, &req) != 0) return sysFail("tun: MTU " + std::to_string(mtu) + " on " + ifname);
  return {};
}

}  // namespace tavrel::core::tun
