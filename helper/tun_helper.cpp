// tavrel-tun-helper: the one part of the program that holds CAP_NET_ADMIN, and nothing else.
//
// The program starts it for one tunnel with its end of a socket pair on a descriptor
// (--socket N) and asks, in order: create the interface (its descriptor comes back), install
// the routes and rules, and mark this socket so it goes around the tunnel. Each request is an
// entry of a short table, checked again here, and answered with the least that does: a
// descriptor or a yes. Anything else, from anyone but the user who started it, ends the
// conversation. When the conversation ends, for whatever reason (the program closed the
// tunnel or died), the rules and routes it installed are removed and it exits; a helper that
// died itself leaves rules that the next one removes before installing its own.
//
// The interface and its rules carry every user's traffic, so a user other than root is served
// only when polkit allows the action "com.tavrel.tun" for the program's process (the package's
// policy asks for an administrator's password and remembers it for a while): the helper
// runs /usr/bin/pkcheck for that, with no right passed on. It reads no environment, runs
// nothing else, and opens no path but /dev/net/tun and /proc/PID/stat of the program.
#include <fcntl.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/tun/helper_protocol.h"
#include "core/tun/helper_socket.h"
#include "core/tun/interface.h"
#include "core/tun/netlink.h"
#include "core/tun/routes.h"

namespace tavrel::tunhelper {
namespace {

using namespace tavrel::core;
using namespace tavrel::core::tun;
namespace proto = tavrel::core::tun::helper;

constexpr const char* kPkcheck = "/usr/bin/pkcheck";
constexpr const char* kAction = "com.tavrel.tun";

// What one conversation has set up, and with whom.
struct Session {
  pid_t peerPid = 0;
  uid_t peerUid = 0;
  std::optional<Netlink> nl;
  int ifindex = 0;
  RouteSet routes;  // removed when the session ends
  bool opened = false, routed = false;
};

struct Answer {
  Status status;
  proto::Reply reply;
  int fd = -1;  // sent with the reply, then closed here
};

Answer refuse(std::string why) { return Answer{fail(std::move(why)), {}, -1}; }

// The process's start time as polkit names a process (field 22 of /proc/PID/stat).
std::string startTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');  // the command name may hold blanks and parentheses
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  for (int k = 3; k <= 22 && (fields >> f); ++k) {
  }
  return f;
}

// Whether polkit lets the peer's process have the action; it may ask for a password first.
Status authorized(const Session& s) {
  if (::getuid() == 0) return {};  // root needs nobody's leave
  const std::string start = startTime(s.peerPid);
  if (start.empty()) return fail("the program's process is gone");
  const std::string subject = std::to_string(s.peerPid) + "," + start + "," + std::to_string(s.peerUid);
  const char* argv[] = {kPkcheck, "--action-id", kAction, "--process", subject.c_str(), "--allow-user-interaction",
                        nullptr};
  char* envp[] = {nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rv = ::posix_spawn(&pid, kPkcheck, &fa, nullptr, const_cast<char**>(argv), envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rv != 0) return fail(std::string("cannot ask polkit (") + kPkcheck + ": " + std::strerror(rv) + ")");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return fail("the password dialog was dismissed");
  return fail("polkit does not allow " + std::string(kAction) + " for this user");
}

Answer openDevice(Session& s, const proto::Message& m, int) {
  const auto& r = std::get<proto::OpenDevice>(m);
  if (auto st = authorized(s); !st) return refuse(st.error().text);
  // Checked when it was read; checked again before anything is done with it.
  if (auto st = proto::checkName(r.name); !st) return refuse(st.error().text);
  if (auto st = proto::checkMtu(r.mtu); !st) return refuse(st.error().text);
  if (auto st = proto::checkAddress(r.address, r.prefixLen); !st) return refuse(st.error().text);
  auto nl = Netlink::open();
  if (!nl) return refuse(nl.error().text);
  s.nl.emplace(std::move(*nl));
  auto i = openInterface(r.name, r.offload);
  if (!i) return refuse(i.error().text);
  Status st = s.nl->setLink(i->index, r.mtu, true);
  if (st) st = s.nl->addAddress4(i->index, r.address, r.prefixLen);
  if (!st) {
    ::close(i->fd);  // the interface goes with its only descriptor
    return refuse(st.error().text);
  }
  s.ifindex = i->index;
  s.opened = true;
  proto::Reply ok{true, {}, static_cast<uint32_t>(i->index), i->name};
  return Answer{{}, ok, i->fd};
}

Answer installRoutes(Session& s, const proto::Message& m, int) {
  const auto& r = std::get<proto::InstallRoutes>(m);
  // What a helper that died with its routes up left behind.
  if (auto st = RouteSet::removeStale(*s.nl); !st) return refuse(st.error().text);
  if (auto st = s.routes.install(*s.nl, s.ifindex, r.strict); !st) return refuse(st.error().text);
  s.routed = true;
  return Answer{{}, proto::Reply{true, {}, 0, {}}, -1};
}

Answer markSocket(Session&, const proto::Message&, int fd) {
  struct stat st{};
  int domain = 0;
  socklen_t len = sizeof domain;
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
      ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || (domain != AF_INET && domain != AF_INET6)) {
    return refuse("only an internet socket can be marked");
  }
  const uint32_t mark = kSocketMark;
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return refuse(std::string("mark: ") + std::strerror(errno));
  }
  return Answer{{}, proto::Reply{true, {}, 0, {}}, -1};
}

struct Entry {
  proto::Request type;
  bool once;         // disabled after its first use
  bool needsDevice;  // only after the interface exists
  bool takesFd;      // comes with exactly one descriptor; the others with none
  Answer (*handle)(Session&, const proto::Message&, int fd);
};

constexpr Entry kTable[] = {
    {proto::Request::OpenDevice, true, false, false, openDevice},
    {proto::Request::InstallRoutes, true, true, false, installRoutes},
    {proto::Request::MarkSocket, false, true, true, markSocket},
};

void reply(int sock, const Answer& a, bool withDevice) {
  proto::Reply r = a.status ? a.reply : proto::Reply{false, a.status.error().text, 0, {}};
  (void)proto::sendMessage(sock, proto::encodeReply(r, withDevice && a.status), a.status ? a.fd : -1);
}

// Keeps CAP_NET_ADMIN alone, whatever the helper was started with, and lets nothing it could
// start gain more. False when it does not have it at all.
bool keepOnlyNetAdmin() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &hdr, data) != 0 || !(data[0].permitted & (1u << CAP_NET_ADMIN))) return false;
  data[0] = {1u << CAP_NET_ADMIN, 1u << CAP_NET_ADMIN, 0};
  data[1] = {0, 0, 0};
  if (::syscall(SYS_capset, &hdr, data) != 0) return false;
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
}

// Why the peer may not be served, or empty; who it is.
std::string peerRefused(int sock, Session& s) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) {
    return "not a packet socket";
  }
  ucred peer{};
  len = sizeof peer;
  if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return "the peer is unknown";
  if (peer.uid != ::getuid()) {
    return "this helper serves only user " + std::to_string(::getuid()) + ", not user " + std::to_string(peer.uid);
  }
  s.peerPid = peer.pid;
  s.peerUid = peer.uid;
  return {};
}

// Refusals are answered after the request was read: a request left unread when the socket
// closes would reach the program as a reset instead of the reason.
int converse(int sock) {
  Session s;
  const std::string stranger = peerRefused(sock, s);
  const bool rights = stranger.empty() && keepOnlyNetAdmin();
  bool used[std::size(kTable)] = {};
  for (;;) {
    auto got = proto::receiveMessage(sock);
    if (!got) {
      reply(sock, refuse(got.error().text), false);
      return 1;
    }
    if (got->closed) return 0;
    const int fd = got->fd;
    auto m = proto::decode(got->bytes);
    const Entry* e = nullptr;
    std::string why = stranger;
    if (why.empty() && !m) {
      why = m.error().text;
    } else if (why.empty()) {
      // Decoded, so its first byte names one of the requests.
      const auto type = static_cast<proto::Request>(got->bytes[0]);
      for (const Entry& candidate : kTable) {
        if (candidate.type == type) e = &candidate;
      }
      if (!e) why = "unknown request";
      else if (!rights) why = "the helper does not hold CAP_NET_ADMIN: install it with its capability";
      else if (e->once && used[e - kTable]) why = "this request was already answered";
      else if (e->needsDevice && !s.opened) why = "no interface yet";
      else if (e->takesFd != (fd >= 0)) why = e->takesFd ? "a socket to mark is missing" : "an unexpected descriptor";
    }
    if (!why.empty()) {
      if (fd >= 0) ::close(fd);
      reply(sock, refuse(why), false);
      return 1;
    }
    used[e - kTable] = true;
    Answer a = e->handle(s, *m, fd);
    if (fd >= 0) ::close(fd);
    reply(sock, a, e->type == proto::Request::OpenDevice);
    if (a.fd >= 0) ::close(a.fd);  // the program holds the interface now
    if (!a.status) return 1;
  }
}

}  // namespace
}  // namespace tavrel::tunhelper

int main(int argc, char** argv) {
  int sock = -1;
  if (argc == 3 && std::strcmp(argv[1], "--socket") == 0) {
    char* end = nullptr;
    const long n = std::strtol(argv[2], &end, 10);
    if (end && *end == '\0' && n >= 3 && n < 1024) sock = static_cast<int>(n);
  }
  if (sock < 0) {
    std::fprintf(stderr, "usage: tavrel-tun-helper --socket FD\n"
                         "Started by the program for one tunnel; it is not meant to be run by hand.\n");
    return 2;
  }
  const int rc = tavrel::tunhelper::converse(sock);
  ::close(sock);
  return rc;  // the session's routes and rules are removed as it ends
}
