/*
 * Tests the pieces around a running connection: choosing the local listen address, turning start
 * errors into messages for the user, tidying a certificate pin, reporting traffic speed, and the
 * set of types the core accepts. Most tests call one function with plain values. The speed test
 * runs the service's real loop against a tunnel object whose counters it raises itself, and the
 * last test starts a real core on a taken port to tie its error text to the user's message.
 */
#include "connection/tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/fake_runner.h"
#include "support/fake_shell.h"
#include "support/service_access.h"
#include "support/tempdir.h"

using namespace tavrel;

TEST(PickListen, PrefersTheUsualPortElseAFreeOne) {
  auto first = pickListen();
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(*first, "127.0.0.1:17890");

  // Another program holds 17890.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(17890);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // This bind would fail if the first pickListen had kept its port open: it returns an address and
  // holds no socket.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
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
  // The administrator message needs both the tun flag and a matching text, and it is tried before
  // the port message: the text with both causes gives the first with tun on and the second with it
  // off. Matching is case-sensitive, so "Permission" falls through to the general message, which
  // keeps the original text.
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(friendlyErr(c.text, c.tun).text(), c.want) << c.text << " tun=" << c.tun;
  }
}

TEST(NormalizePin, DropsSeparatorsAndLowers) {
  // Only the colons and hyphens go and the letters are lowered, leaving six characters; a blank,
  // as in the last case, stays.
  EXPECT_EQ(normalizePin("AB:cd-EF"), "abcdef");
  EXPECT_EQ(normalizePin(":-::--"), "");
  EXPECT_EQ(normalizePin(""), "");
  EXPECT_EQ(normalizePin("Zz 1"), "zz 1");  // nothing else is checked
}

TEST(SpeedLoop, ReportsEveryByteOnceThenOneZero) {
  tavrel::testing::TempDir dir;
  auto store = Store::openIn(dir / "korvane");
  tavrel::testing::FakeRunner runner;
  EventTable events;
  AppService::registerEvents(events);
  tavrel::testing::FakeShell shell(events);
  ProcessFacts facts;
  AppService svc(*store, facts, Endpoints::forOrigin("http://127.0.0.1:1", "w.invalid"), runner);
  svc.setApp(&shell);
  // A short tick keeps the test quick and lets several reports fall within the writing below.
  AppServiceTestAccess::setSpeedTick(svc, std::chrono::milliseconds(20));

  auto t = std::make_shared<tunnel>("127.0.0.1:17890", false);
  t->up += 1000;  // counted before the loop starts: the first tick reports it
  t->down += 7;
  // The tunnel has to be the current one before its loop starts, since the loop ends once that is
  // no longer so.
  AppServiceTestAccess::setTunnel(svc, t);
  svc.startSpeedLoop(t);

  auto speeds = [&] { return shell.eventsNamed("speed"); };
  auto waitFor = [&](size_t n) {
    // Gives up after 500 waits of 5 ms, about 2.5 seconds, so a loop that never reports fails the
    // test instead of hanging it.
    for (int i = 0; i < 500 && speeds().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return speeds().size() >= n;
  };
  ASSERT_TRUE(waitFor(1));
  EXPECT_EQ(speeds()[0].data.dump(), R"({"up":1000,"down":7})");

  // Bytes added from another thread while ticks run are each reported exactly once.
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      // Relaxed order is enough: only the totals matter, and an atomic add loses nothing.
      t->up.fetch_add(3, std::memory_order_relaxed);
      t->down.fetch_add(5, std::memory_order_relaxed);
      // 200 pauses of 300 microseconds take at least 60 ms, so at a 20 ms tick the reports overlap
      // the writes.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  writer.join();
  const size_t before = speeds().size();
  // The last bytes need a tick of their own before the tunnel is dropped, because the closing
  // event carries zeros.
  ASSERT_TRUE(waitFor(before + 1));  // one more tick after the last write

  AppServiceTestAccess::setTunnel(svc, nullptr);  // disconnected
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto all = speeds();
  EXPECT_EQ(all.back().data.dump(), R"({"up":0,"down":0})");
  int64_t up = 0, down = 0;
  for (auto& e : all) {
    up += e.data["up"].get<int64_t>();
    down += e.data["down"].get<int64_t>();
  }
  // Each event holds the bytes since the one before, so the sums must give 1600 up and 1007 down;
  // a lost or repeated byte would shift them.
  EXPECT_EQ(up, 1000 + 200 * 3);
  EXPECT_EQ(down, 7 + 200 * 5);
  // Exactly one event after the tunnel stopped being current, then the loop is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Another 100 ms is five ticks' time, enough for a loop still running to show itself.
  EXPECT_EQ(speeds().size(), all.size());
}

#include "core/core.h"
#include "connection/coreconfig.h"
#include "core/registry.h"

TEST(CoreContext, RegistersExactlyTheClientsTypes) {
  auto ctx = core::Context::withRegistry(core::Context::background(), core::standardRegistry());
  const core::Registry* r = ctx->registry();
  ASSERT_NE(r, nullptr);
  // The three kinds are looked up apart, so "direct" can be both an inbound and an outbound. A
  // type that is not registered gives null.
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
  // The port was left at 0, so the system picks a free one; getsockname then reads it back for the
  // listen address.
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
  // Creating the core must succeed although the port is taken: the clash may only show when it
  // starts.
  auto inst = core::Instance::create(ctx, *options);
  ASSERT_TRUE(inst.has_value()) << inst.error().text;
  auto st = (*inst)->start();
  (*inst)->close();
  ::close(fd);
  // Checked after both closes, because a failed ASSERT leaves the test at once and would skip
  // them.
  ASSERT_FALSE(st.has_value());
  // With tun false the administrator rule cannot apply, so this passes only if the core's text
  // still holds the words the port rule looks for.
  EXPECT_EQ(friendlyErr(st.error().text, false).text(), "本地端口被占用，请关闭其他代理软件后重试")
      << st.error().text;
}
