// The TUN helper as the program meets it: a separate process holding CAP_NET_ADMIN that
// answers a short list of requests for the user who started it, refuses everything else and
// ends the conversation, and leaves the machine's routing as it found it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "core/tun/helper_client.h"
#include "core/tun/helper_protocol.h"
#include "core/tun/helper_socket.h"
#include "core/tun/routes.h"
#include "support/eventually.h"
#include "support/paths.h"
#include "tun_topology.h"

namespace tavrel::test {
namespace {

namespace proto = core::tun::helper;
using core::tun::HelperClient;

std::string helperPath() { return binaryPath("helper/tavrel-tun-helper"); }

uint32_t ipv4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// The helper started on `theirs` (one end of a packet socket pair); its exit status.
class RawHelper {
 public:
  // Starts the helper with `theirs` as its descriptor 3 and an empty environment. The caller keeps
  // its own copy and must close it, or the other end will not see the conversation close when the
  // helper exits.
  explicit RawHelper(int theirs) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copy made by dup2 does not inherit close-on-exec, so it survives into the helper
    // although the original is marked to close.
    posix_spawn_file_actions_adddup2(&fa, theirs, 3);
    const std::string path = helperPath();
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("--socket"), const_cast<char*>("3"), nullptr};
    char* envp[] = {nullptr};
    // With pid_ at -1 after a failed spawn, exitStatus() reports -1 and the destructor has nothing
    // to kill.
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Blocks until the helper ends. Death by signal is reported as 128 plus its number, so SIGKILL
  // gives 137. The pid is given up before waiting, so a second call returns -1 and the destructor
  // cannot signal a number that may since belong to another process.
  int exitStatus() {
    int st = 0;
    if (pid_ <= 0 || waitpid(std::exchange(pid_, -1), &st, 0) < 0) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  ~RawHelper() {
    // Reached with a live pid when a test leaves early on a failed assertion; without this the
    // helper would outlive it.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (const int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// Each case talks to a fresh helper: the steps before the last bring it into the state under test,
// and the last must be refused with the given text, after which the helper has to exit by itself.
TEST(TunHelper, RefusesWhatItCannotCheckAndEndsTheConversation) {
  const std::string before = routingSnapshot();
  // Also compared with each step's bytes below, to recognise a device request.
  const auto open = proto::encode(proto::OpenDevice{"", 1500, ipv4("172.19.0.1"), 30});
  const auto routes = proto::encode(proto::InstallRoutes{true});
  const auto mark = proto::encode(proto::MarkSocket{});
  enum Attach { None, DevNull, UnixSocket, UdpSocket };
  struct Step {
    std::vector<uint8_t> request;
    Attach attach = None;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // all but the last are answered yes
    const char* refusal;
  };
  const Case cases[] = {
      {"unknown request", {{bytes({9})}}, "unknown request"},
      {"empty request", {{bytes({1})}}, "malformed"},
      {"truncated device request", {{bytes({1, 0, 0, 5})}}, "malformed"},
      {"an offload flag out of shape", {{bytes({1, 0, 0, 5, 220, 172, 19, 0, 1, 30, 2})}}, "malformed"},
      {"not our interface name",
       {{proto::encode(proto::OpenDevice{"eth0", 1500, ipv4("172.19.0.1"), 30})}},
       "not one of ours"},
      {"a public address", {{proto::encode(proto::OpenDevice{"", 1500, ipv4("8.8.8.1"), 24})}}, "private range"},
      {"a prefix covering a whole private range",
       {{proto::encode(proto::OpenDevice{"", 1500, ipv4("10.0.0.1"), 8})}},
       "/24 to /30"},
      {"the network's own address", {{proto::encode(proto::OpenDevice{"", 1500, ipv4("172.19.0.0"), 30})}},
       "not a host address"},
      {"an mtu below the minimum", {{proto::encode(proto::OpenDevice{"", 100, ipv4("172.19.0.1"), 30})}}, "mtu"},
      {"routes before the interface", {{routes}}, "no interface yet"},
      {"a second interface", {{open}, {open}}, "already answered"},
      {"routes twice", {{open}, {routes}, {routes}}, "already answered"},
      {"routes with a table of their choosing", {{open}, {bytes({2, 1, 0, 0, 0x1c, 0x02})}}, "malformed"},
      {"a descriptor beside a request that takes none", {{open, DevNull}}, "unexpected descriptor"},
      {"a mark without a socket", {{open}, {mark}}, "missing"},
      {"a mark on a file", {{open}, {mark, DevNull}}, "internet socket"},
      {"a mark on a local socket", {{open}, {mark, UnixSocket}}, "internet socket"},
      {"a mark with something after it", {{open}, {mark, UdpSocket}, {bytes({3, 0}), UdpSocket}}, "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SOCK_SEQPACKET keeps message boundaries, so each request and each reply is one receive.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    RawHelper helper(pair[1]);
    ::close(pair[1]);
    std::optional<proto::Received> last;
    int device = -1;
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      const Step& step = c.steps[k];
      int fd = -1;
      if (step.attach == DevNull) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (step.attach == UnixSocket) fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (step.attach == UdpSocket) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_TRUE(proto::sendMessage(pair[0], step.request, fd));
      // The message carries its own reference to the open file, so this copy can go at once.
      if (fd >= 0) ::close(fd);
      auto got = proto::receiveMessage(pair[0]);
      ASSERT_TRUE(got) << got.error().text;
      ASSERT_FALSE(got->closed) << "step " << k;
      const bool isLast = k + 1 == c.steps.size();
      // True only for a device request that should succeed. In "a second interface" the first step
      // decodes with true and the repeated one, being last, with false.
      auto r = proto::decodeReply(got->bytes, !isLast && step.request == open);
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->ok, !isLast) << "step " << k << ": " << r->text;
      // Kept open until the helper has exited, then closed before the routing is compared: a TUN
      // interface that is not persistent lasts as long as a descriptor to it.
      if (got->fd >= 0) device = got->fd;
      if (isLast) {
        EXPECT_NE(r->text.find(c.refusal), std::string::npos) << r->text;
        EXPECT_LT(got->fd, 0);
      }
    }
    // Nothing more is heard: the conversation is over, and so is the helper.
    auto after = proto::receiveMessage(pair[0]);
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->closed);
    // Status 1 is the helper's own exit after a refusal; a crash would show as 128 or more.
    EXPECT_EQ(helper.exitStatus(), 1);
    if (device >= 0) ::close(device);
    ::close(pair[0]);
    // Checked per case, so routes installed by earlier, accepted steps must be gone as well.
    EXPECT_EQ(routingSnapshot(), before);
  }
}

// Credentials of a socket pair are its maker's: a pair made by another user is that user's
// request, whoever hands it over.
TEST(TunHelper, ServesOnlyTheUserWhoStartedIt) {
  // Brings both ends of the child's pair back to this process.
  int carrier[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, carrier), 0);
  const pid_t child = fork();
  if (child == 0) {
    int pair[2];
    // The group goes first, because after giving up user 0 the process may no longer change it.
    // The pair is made last, so that it carries the new user's credentials.
    const bool ok = setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0 &&
                    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) == 0;
    // A byte of data to travel with each descriptor.
    const uint8_t b = 0;
    if (ok) {
      (void)proto::sendMessage(carrier[1], {&b, 1}, pair[0]);
      (void)proto::sendMessage(carrier[1], {&b, 1}, pair[1]);
    }
    // Skips the exit handlers and buffered output that the child inherited from the test program.
    _exit(ok ? 0 : 1);
  }
  ::close(carrier[1]);
  // Arrives in sending order: pair[0], then pair[1]. This process has already closed its copy of
  // carrier[1], so if the child fails, the receive reports the end instead of blocking.
  auto mine = proto::receiveMessage(carrier[0]);
  auto theirs = proto::receiveMessage(carrier[0]);
  int st = 0;
  waitpid(child, &st, 0);
  ::close(carrier[0]);
  ASSERT_TRUE(mine && theirs && mine->fd >= 0 && theirs->fd >= 0) << "the other user's pair did not arrive";

  RawHelper helper(theirs->fd);
  ::close(theirs->fd);
  // The same request is accepted in the test above, so the refusal can only come from who made the
  // pair.
  ASSERT_TRUE(proto::sendMessage(mine->fd, proto::encode(proto::OpenDevice{"", 1500, ipv4("172.19.0.1"), 30})));
  auto got = proto::receiveMessage(mine->fd);
  ASSERT_TRUE(got);
  auto r = proto::decodeReply(got->bytes, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  // Expects the test itself to run as user 0, which changing to user 65534 in the child needs too.
  EXPECT_NE(r->text.find("serves only user 0, not user 65534"), std::string::npos) << r->text;
  EXPECT_LT(got->fd, 0);
  EXPECT_EQ(helper.exitStatus(), 1);
  EXPECT_EQ(commandOutput("ip -o link show").find("tavrel"), std::string::npos);
  ::close(mine->fd);
}

// Stays 0, the value of an unmarked socket, if the option cannot be read.
uint32_t markOf(int fd) {
  uint32_t mark = 0;
  socklen_t len = sizeof mark;
  getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len);
  return mark;
}

// Each way a tunnel ends: the program closes it, or the helper itself dies and the next one
// finds its rules.
TEST(TunHelper, SetsUpAndLeavesNothingBehind) {
  const std::string before = routingSnapshot();
  {
    // The client lives only inside this block; leaving it ends the tunnel, and the snapshot after
    // it checks what remains.
    auto h = HelperClient::start(helperPath());
    ASSERT_TRUE(h) << h.error().text;
    // The kernel fills in the number for "%d", so the checks below use the name that came back.
    auto dev = (*h)->openDevice("tavrel%d", 1500, ipv4("172.19.0.1"), 30, true);
    ASSERT_TRUE(dev) << dev.error().text;
    EXPECT_NE(commandOutput("ip -o addr show dev " + dev->name).find("172.19.0.1/30"), std::string::npos);
    ASSERT_TRUE((*h)->installRoutes(true));
    EXPECT_NE(commandOutput("ip rule").find("lookup 7170"), std::string::npos);
    EXPECT_NE(commandOutput("ip -6 rule").find("lookup 7170"), std::string::npos);
    const int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // markSocket returns an error, so false means that it worked.
    EXPECT_FALSE((*h)->markSocket(s));
    // The helper's descriptor and this one refer to the same socket, so a mark set over there is
    // visible here.
    EXPECT_EQ(markOf(s), core::tun::kSocketMark);
    ::close(s);
    ::close(dev->fd);
  }
  EXPECT_EQ(routingSnapshot(), before);

  {
    auto h = HelperClient::start(helperPath());
    ASSERT_TRUE(h) << h.error().text;
    auto dev = (*h)->openDevice("", 1500, ipv4("172.19.0.1"), 30, false);
    ASSERT_TRUE(dev) << dev.error().text;
    ASSERT_TRUE((*h)->installRoutes(false));
    // SIGKILL cannot be caught, so the helper gets no chance to remove its rules.
    kill((*h)->pid(), SIGKILL);
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_TRUE((*h)->markSocket(s)) << "a dead helper marked a socket";
    ::close(s);
    ::close(dev->fd);
  }
  // The leftover rules are what the next block needs: without them it would not show that a new
  // helper clears up after a dead one.
  EXPECT_NE(commandOutput("ip rule").find("lookup 7170"), std::string::npos) << "a killed helper cleaned up";
  {
    auto h = HelperClient::start(helperPath());
    ASSERT_TRUE(h) << h.error().text;
    auto dev = (*h)->openDevice("", 1500, ipv4("172.19.0.1"), 30, false);
    ASSERT_TRUE(dev) << dev.error().text;
    // Installs over the dead helper's rules; the final snapshot matches only if both sets are
    // gone.
    ASSERT_TRUE((*h)->installRoutes(false));
    ::close(dev->fd);
  }
  EXPECT_EQ(routingSnapshot(), before);
}

}  // namespace
}  // namespace tavrel::test
