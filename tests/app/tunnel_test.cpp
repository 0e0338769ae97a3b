/*
 * Checks how the tunnel picks its local port, words its errors, and starts the core with a limited
 * set of types. The first tests work on plain text and port numbers; the StartErrors tests provoke
 * real failures from the system and follow the error text through to the message the user reads.
 * They use real sockets, processes and thread capabilities, so the state of the machine matters.
 */
#include "connection/tunnel.h"
#include "connection/coreconfig.h"

#include <arpa/inet.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/fake_runner.h"
#include "support/fake_shell.h"
#include "support/tempdir.h"

using namespace tavrel;

TEST(PickListen, PrefersTheUsualPortElseAFreeOne) {
  // Port 17890 must be free on the machine when this runs. pickListen only names an address and
  // does not keep the port, which is why the bind below can take it.
  auto first = pickListen();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(*first, "127.0.0.1:17890");

  // Another program holds 17890.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(17890);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // The pick has to happen while fd is still open, or 17890 would be free again.
  auto second = pickListen();
  ::close(fd);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->starts_with("127.0.0.1:"));
  EXPECT_NE(*second, "127.0.0.1:17890");
  EXPECT_GT(std::stoi(second->substr(10)), 0);
}

TEST(FriendlyErr, RulesInOrder) {
  struct Case {
    const char* text;
    bool tun;
    const char* want;
  };
  const char* admin = "开启虚拟网卡需要管理员权限，请在提示中点击\"是\"";
  const char* port = "本地端口被占用，请关闭其他代理软件后重试";
  // The administrator rule needs tun to be true and is tried before the port rule. Text holding
  // both "permission denied" and "address already in use" therefore gives the administrator
  // message with tun and the port message without it. Text that fits no rule is shown whole after
  // a prefix.
  const Case cases[] = {
      {"open tun: operation not permitted (permission)", true, admin},
      {"configure tun: access denied", true, admin},
      {"wintun: missing", true, admin},
      {"open tun: permission denied", false, "启动失败：open tun: permission denied"},
      {"permission denied; bind: address already in use", true, admin},
      {"permission denied; bind: address already in use", false, port},
      {"listen tcp 127.0.0.1:17890: bind: address already in use", false, port},
      {"Only one usage of each socket address", false, port},
      {"Address Already In Use", false, "启动失败：Address Already In Use"},  // case-sensitive
      {"Permission", true, "启动失败：Permission"},
      {"inbound tun-in: create tun interface tavrel%d: operation not permitted", true, admin},
      {"add rule: operation not permitted", false, "启动失败：add rule: operation not permitted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(friendlyErr(c.text, c.tun).text(), c.want) << c.text << " tun=" << c.tun;
  }
}

TEST(NormalizePin, DropsSeparatorsAndLowers) {
  EXPECT_EQ(normalizePin("AB:cd-EF"), "abcdef");
  EXPECT_EQ(normalizePin(":-::--"), "");
  EXPECT_EQ(normalizePin(""), "");
  EXPECT_EQ(normalizePin("Zz 1"), "zz 1");  // nothing else is checked
}

#include "core/core.h"
#include "connection/coreconfig.h"
#include "core/registry.h"

TEST(CoreContext, RegistersExactlyTheClientsTypes) {
  // The registry travels inside the context, and readOptions below looks types up through that
  // same context.
  auto ctx = core::Context::withRegistry(core::Context::background(), core::standardRegistry());
  const core::Registry* r = ctx->registry();
  ASSERT_NE(r, nullptr);
  for (auto t : {"tun", "mixed", "direct"}) EXPECT_NE(r->inbound(t), nullptr) << t;
  for (auto t : {"direct", "block", "selector", "urltest", "hysteria2"}) EXPECT_NE(r->outbound(t), nullptr) << t;
  for (auto t : {"tcp", "udp", "tls", "https", "local"}) EXPECT_NE(r->dnsTransport(t), nullptr) << t;
  EXPECT_EQ(r->inbound("http"), nullptr);
  EXPECT_EQ(r->outbound("http"), nullptr);
  EXPECT_EQ(r->dnsTransport("quic"), nullptr);

  // A document naming a type outside the table is refused when it is read.
  auto doc = R"({"log":{"level":"warn"},"inbounds":[{"type":"redirect","tag":"r","listen":"127.0.0.1","listen_port":1}],)"
             R"("outbounds":[{"type":"direct","tag":"direct"}],"route":{"final":"direct"}})";
  EXPECT_FALSE(core::readOptions(*ctx, doc).has_value());
}

// The core's start error for a taken port must keep the system's text, or the user never
// sees the port message.
TEST(StartErrors, TakenPortReadsAsPortInUse) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still zero here, so the kernel picks a free port; getsockname then writes the
  // chosen number back into a.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string listen = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  Node n{"n", "127.0.0.1", "443", "pw", "hy2.test", false, ""};
  auto doc = buildCoreConfig(n, false, false, listen, {"a.test", "b.test"});
  ASSERT_TRUE(doc.has_value());
  auto ctx = core::Context::withRegistry(core::Context::background(), core::standardRegistry());
  auto options = core::readOptions(*ctx, *doc);
  ASSERT_TRUE(options.has_value()) << options.error().text;
  // Reading and creating must both succeed while the port is taken, so that the error under test
  // can come only from start().
  auto inst = core::Instance::create(ctx, *options);
  ASSERT_TRUE(inst.has_value()) << inst.error().text;
  auto st = (*inst)->start();
  (*inst)->close();
  ::close(fd);
  // Checked after both closes, because a failed ASSERT leaves the test at once and would skip
  // them.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(friendlyErr(st.error().text, false).text(), "本地端口被占用，请关闭其他代理软件后重试")
      << st.error().text;
}

// Without CAP_NET_ADMIN (as a user who did not elevate) the TUN cannot be made: the user is
// told to grant administrator rights, and nothing of the attempt stays behind.
TEST(StartErrors, TunWithoutNetAdminAsksForAdministrator) {
  // Takes the routing rules and network links as one text, to be compared before and after the
  // attempt. If popen returns null the loop ends at once and the text is empty.
  const auto links = [] {
    std::string out;
    FILE* f = popen("ip rule; ip link", "r");
    char buf[4096];
    for (std::size_t n; f && (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    if (f) pclose(f);
    return out;
  };
  const std::string before = links();
  // Starts out as a failure so that the thread has an object to assign to; it is read only after
  // join().
  Result<std::shared_ptr<tunnel>> r = fail("not run");
  // Capabilities belong to a thread: this one gives CAP_NET_ADMIN up, the test keeps it.
  std::thread([&] {
    // Pid 0 means the calling thread. Version 3 of this interface splits the capabilities over two
    // 32-bit words, so d needs two elements; CAP_NET_ADMIN is bit 12 and lies in d[0].
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2]{};
    // The current sets are read first, so that the write back clears this one effective bit and
    // leaves the others as they were.
    syscall(SYS_capget, &h, d);
    d[0].effective &= ~(1u << CAP_NET_ADMIN);
    syscall(SYS_capset, &h, d);
    Node n{"n", "127.0.0.1", "443", "pw", "hy2.test", false, ""};
    r = startTunnel(false, true, n, {"a.test"});
  }).join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "开启虚拟网卡需要管理员权限，请在提示中点击\"是\"");
  EXPECT_EQ(links(), before);
}
