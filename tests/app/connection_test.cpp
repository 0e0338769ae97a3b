// The connect path end to end, without a window: the service signs in against the local
// account service, connects through the real core to the official Hysteria2 server, and
// carries traffic to a local web server; only the shell and the macOS tools are stand-ins.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "devservice/devservice.h"
#include "platform/logfile.h"
#include "service.h"
#include "shell/methods.h"
#include "support/fake_runner.h"
#include "support/fake_shell.h"
#include "support/hy2_peer.h"
#include "support/impair_relay.h"
#include "support/eventually.h"
#include "support/manual_clock.h"
#include "support/tempdir.h"
#include "support/test_pki.h"
#include "support/threads.h"

using namespace tavrel;
using tavrel::testing::FakeRunner;
using tavrel::testing::FakeShell;
using tavrel::testing::RunCall;
using tavrel::testing::TempDir;

namespace {

const char* kServices = "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n*Off\nUSB LAN\n";
const std::string kBody(200000, 'x');

// Fetches `url` through the proxy at `proxy` ("socks5h://..." or "http://..."); curl's
// result and the body. `arrived`, when given, follows the body's length as it comes.
std::pair<CURLcode, std::string> fetch(const std::string& proxy, const std::string& url,
                                       std::atomic<size_t>* arrived = nullptr) {
  struct Sink {
    std::string body;
    std::atomic<size_t>* arrived;
  } sink{{}, arrived};
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t, size_t n, void* ud) {
    auto* sink = static_cast<Sink*>(ud);
    sink->body.append(p, n);
    if (sink->arrived) *sink->arrived = sink->body.size();
    return n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  return {rc, std::move(sink.body)};
}

// The body, which must come without error.
std::string fetchVia(const std::string& proxy, const std::string& url) {
  auto [rc, body] = fetch(proxy, url);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " via " << proxy;
  return body;
}

struct ConnectEndToEnd : ::testing::Test {
  TempDir dir;
  test::TestPki pki = test::makeTestPki({"hy2.test"});
  test::Hy2Peer peer{test::Hy2PeerSettings{pki.certFile, pki.keyFile, "s3cret:pass@word"}};
  std::unique_ptr<dev::DevService> account = dev::DevService::start();
  httplib::Server web;
  std::thread webThread;
  int webPort = 0;
  // "/stalled" sends 64 KiB, then nothing until released (or 30 s).
  std::atomic<bool> stallStarted{false};
  std::mutex stallMu;
  std::condition_variable stallCv;
  bool stallRelease = false;

  std::unique_ptr<Store> store = Store::openIn(dir / "korvane");
  FakeRunner runner;
  EventTable events;
  FakeShell shell{events};
  tavrel::testing::ManualClock clock;  // drives the speed report
  std::unique_ptr<AppService> svc;
  uid_t euid = 501;  // 0: the program runs with administrator rights

  void SetUp() override {
    ASSERT_EQ(peer.start(), "");
    ASSERT_TRUE(account);
    web.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(kBody, "text/plain"); });
    web.Get("/stalled", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        if (!stallStarted.exchange(true)) return sink.write(kBody.data(), 65536);
        std::unique_lock lock(stallMu);
        stallCv.wait_for(lock, std::chrono::seconds(30), [this] { return stallRelease; });
        return false;
      });
    });
    webPort = web.bind_to_any_port("127.0.0.1");
    webThread = std::thread([this] { web.listen_after_bind(); });

    account->setAccount("me@example.test", "pw", "token-1");
    account->setSubscription({{"plan_id", 1}, {"transfer_enable", 0}, {"expired_at", 0}});
    auto node = [&](const char* name) {
      dev::ServerEntry n;
      n.host = "127.0.0.1";
      n.port = peer.port();
      n.password = "s3cret:pass@word";
      n.name = name;
      n.sni = "hy2.test";
      n.pin = pki.leafPin;
      return dev::nodeURI(n);
    };
    account->setDocument(node("东京 01") + "\n" + node("东京 02") + "\n", true);

    runner.respond = [](const RunCall& c) -> Result<RunResult> {
      if (c.args == std::vector<std::string>{"-listallnetworkservices"}) return RunResult{0, kServices, ""};
      return RunResult{0, "", ""};
    };
    AppService::registerEvents(events);
    makeService();
  }
  // A new service over the same settings file, as a new start of the program would make.
  // Signed in, the servers fetched, connected and carrying a page, the log in a file.
  void connectLogged(std::string& logPath) {
    auto sink = RotatingFileSink::open(dir / "logs");
    ASSERT_TRUE(sink.has_value()) << sink.error().text();
    logPath = (*sink)->path();
    makeService(*sink);
    ASSERT_TRUE(svc->Login("me@example.test", "pw").has_value());
    ASSERT_TRUE(svc->Refresh().has_value());
    ASSERT_TRUE(svc->Connect().has_value());
    EXPECT_EQ(fetchVia("socks5h://127.0.0.1:17890", target()), kBody);
  }

  void makeService(std::shared_ptr<core::LogSink> log = nullptr) {
    svc.reset();
    ProcessFacts facts;
    facts.euid = euid;
    facts.home = dir / "home";
    Endpoints ep = Endpoints::forOrigin(account->origin(), "www.example.test");
    svc = std::make_unique<AppService>(*store, facts, ep, runner, clock, std::move(log), darwinPlatform(runner, facts));
    svc->setApp(&shell);
  }
  void release() {
    {
      std::lock_guard lock(stallMu);
      stallRelease = true;
    }
    stallCv.notify_all();
  }
  void TearDown() override {
    release();
    svc.reset();
    web.stop();
    if (webThread.joinable()) webThread.join();
  }

  std::string target() const { return "http://site.test:" + std::to_string(webPort) + "/"; }
  std::vector<nlohmann::ordered_json> states() const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& e : shell.eventsNamed("state")) out.push_back(e.data);
    return out;
  }
  std::vector<std::vector<std::string>> networksetupCalls() const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : runner.calls()) {
      if (c.path == "/usr/sbin/networksetup" && c.args.front() != "-listallnetworkservices") out.push_back(c.args);
    }
    return out;
  }
  // Once the `loops` speed loops alive are all waiting, advances the clock by one tick and
  // waits for each to report.
  void tickSpeed(size_t loops = 1) {
    ASSERT_TRUE(clock.waitForSleepers(loops));
    const size_t before = shell.eventsNamed("speed").size();
    clock.advance(ConnectionControl::kSpeedTick);
    ASSERT_TRUE(shell.waitForCount("speed", before + loops));
  }
  // The sums of every "speed" report so far.
  std::pair<int64_t, int64_t> speedTotals() const {
    int64_t up = 0, down = 0;
    for (auto& e : shell.eventsNamed("speed")) {
      up += e.data["up"].get<int64_t>();
      down += e.data["down"].get<int64_t>();
    }
    return {up, down};
  }
};

}  // namespace

TEST_F(ConnectEndToEnd, SignInConnectCarryTrafficReconnectDisconnect) {
  ASSERT_TRUE(svc->Login("me@example.test", "pw").has_value());
  auto info = svc->Refresh();
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(svc->GetState().Nodes, (std::vector<std::string>{"东京 01", "东京 02"}));

  const size_t statesBefore = states().size();
  auto st = svc->Connect();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  State s = svc->GetState();
  ASSERT_TRUE(s.Connected);
  EXPECT_EQ(s.ProxyAddr, "127.0.0.1:17890");
  EXPECT_EQ(s.Node, "东京 01");
  EXPECT_TRUE(store->get().ProxySet);
  {
    // Connecting first, connected last; the refresh inside the attempt may push one between.
    auto all = states();
    ASSERT_GE(all.size(), statesBefore + 2);
    EXPECT_TRUE(all[statesBefore]["connecting"].get<bool>());
    EXPECT_FALSE(all[statesBefore]["connected"].get<bool>());
    EXPECT_FALSE(all.back()["connecting"].get<bool>());
    EXPECT_TRUE(all.back()["connected"].get<bool>());
  }

  // Through the server, by name (the server resolves it), with SOCKS5 and as an HTTP proxy.
  EXPECT_EQ(fetchVia("socks5h://127.0.0.1:17890", target()), kBody);
  EXPECT_EQ(fetchVia("http://127.0.0.1:17890", target()), kBody);
  tickSpeed();
  auto [up, down] = speedTotals();
  EXPECT_GE(down, 2 * static_cast<int64_t>(kBody.size()));
  EXPECT_LT(down, 2 * static_cast<int64_t>(kBody.size()) + 4096) << "only the two responses";
  EXPECT_GT(up, 0);

  // A private address goes direct and is not counted.
  const auto beforeDirect = speedTotals();
  EXPECT_EQ(fetchVia("socks5h://127.0.0.1:17890", "http://127.0.0.1:" + std::to_string(webPort) + "/"), kBody);
  tickSpeed();
  EXPECT_EQ(speedTotals(), beforeDirect);

  // The system proxy was pointed at the listener on both enabled services.
  auto set = networksetupCalls();
  ASSERT_EQ(set.size(), 14u);
  EXPECT_EQ(set[0], (std::vector<std::string>{"-setwebproxy", "Wi-Fi", "127.0.0.1", "17890"}));
  EXPECT_EQ(set[13], (std::vector<std::string>{"-setsocksfirewallproxystate", "USB LAN", "on"}));

  // Another server and another mode rebuild the connection.
  ASSERT_TRUE(svc->SelectNode("东京 02").has_value());
  EXPECT_EQ(svc->GetState().Node, "东京 02");
  EXPECT_TRUE(svc->GetState().Connected);
  ASSERT_TRUE(svc->SetMode("global").has_value());
  EXPECT_EQ(svc->GetState().Mode, "global");
  EXPECT_EQ(fetchVia("socks5h://127.0.0.1:17890", target()), kBody);

  // One tick: the loops of the two tunnels that the reconnects replaced say zero and end, the
  // current one reports.
  tickSpeed(3);
  // Disconnect: the proxy is switched off, and exactly one zero "speed" follows.
  svc->Disconnect();
  const size_t speedsAtStop = shell.eventsNamed("speed").size();
  EXPECT_FALSE(svc->GetState().Connected);
  EXPECT_FALSE(store->get().ProxySet);
  tickSpeed();
  auto speeds = shell.eventsNamed("speed");
  ASSERT_EQ(speeds.size(), speedsAtStop + 1);
  EXPECT_EQ(speeds.back().data.dump(), R"({"up":0,"down":0})");
  EXPECT_EQ(clock.nextWake(), std::nullopt) << "a speed loop outlived its tunnel";
  auto calls = networksetupCalls();
  EXPECT_EQ(calls.back(), (std::vector<std::string>{"-setsocksfirewallproxystate", "USB LAN", "off"}));

  // Three attempts (connect, two reconnects), each opened by "connecting" true and closed by
  // a state with it false and the connection standing.
  int attempts = 0;
  bool inAttempt = false;
  for (auto& st : states()) {
    const bool c = st["connecting"].get<bool>();
    if (inAttempt && !c) {
      ++attempts;
      EXPECT_TRUE(st["connected"].get<bool>());
    }
    inAttempt = c;
  }
  EXPECT_EQ(attempts, 3);
  EXPECT_FALSE(inAttempt);
  EXPECT_FALSE(states().back()["connected"].get<bool>());
}

namespace {

// Signed in with the server list loaded; the attempts below need no second refresh.
struct Control : ConnectEndToEnd {
  void SetUp() override {
    ConnectEndToEnd::SetUp();
    ASSERT_TRUE(svc->Login("me@example.test", "pw").has_value());
    ASSERT_TRUE(svc->Refresh().has_value());
  }
  size_t stateCount() const { return states().size(); }
};

struct ControlAsAdministrator : Control {
  ControlAsAdministrator() { euid = 0; }
};

// What `ip` prints for `args`, run for real in the test's own network namespace.
std::string ip(std::vector<std::string> args) {
  ProcessRunner runner;
  auto r = runner.run("/usr/sbin/ip", args);
  return r && r->exitCode == 0 ? r->out : "ip failed";
}

bool portFree(int port) {
  httplib::Server probe;
  bool ok = probe.bind_to_port("127.0.0.1", port);
  probe.stop();
  return ok;
}

}  // namespace

TEST_F(Control, ConcurrentConnectsMakeOneTunnel) {
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] { ok += svc->Connect().has_value() ? 1 : 0; });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 4);  // the late callers succeed at once
  EXPECT_TRUE(svc->GetState().Connected);
  EXPECT_EQ(networksetupCalls().size(), 14u) << "the system proxy was set once";
  // Toggle while connected disconnects.
  EXPECT_TRUE(svc->Toggle().has_value());
  EXPECT_FALSE(svc->GetState().Connected);
}

TEST_F(Control, ChangesWhileDisconnectedOnlyPushTheState) {
  const size_t before = stateCount();
  svc->Disconnect();
  EXPECT_EQ(stateCount(), before) << "no event for a disconnect without a tunnel";
  EXPECT_TRUE(networksetupCalls().empty());

  ASSERT_TRUE(svc->SetMode("Global").has_value());
  EXPECT_EQ(store->get().Mode, "smart");
  ASSERT_TRUE(svc->SetMode("global").has_value());
  EXPECT_EQ(store->get().Mode, "global");
  ASSERT_TRUE(svc->SelectNode("已下线的节点").has_value());
  EXPECT_EQ(svc->GetState().Node, "已下线的节点");
  EXPECT_EQ(stateCount(), before + 3);
  EXPECT_TRUE(networksetupCalls().empty());

  // The next connection falls back to the first server and stores its name.
  ASSERT_TRUE(svc->Connect().has_value());
  EXPECT_EQ(store->get().Node, "东京 01");
  svc->Disconnect();
}

TEST_F(Control, TunWithoutAdministratorRights) {
  // Wanted but not allowed: nothing starts.
  store->update([](Settings& s) { s.TUN = true; });
  auto st = svc->Connect();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(ErrorCode::NeedAdmin));
  EXPECT_EQ(st.error().text(), "NEED_ADMIN");
  EXPECT_FALSE(svc->GetState().Connected);
  EXPECT_FALSE(svc->GetState().Connecting);
  EXPECT_TRUE(networksetupCalls().empty());

  // The automatic connection goes ahead without TUN, and only that once.
  ASSERT_TRUE(svc->ConnectAuto().has_value());
  State s = svc->GetState();
  EXPECT_TRUE(s.Connected);
  EXPECT_TRUE(s.TUN);
  EXPECT_FALSE(s.TUNActive);

  // Switching TUN on while connected: saved, state pushed, connection left alone.
  const size_t before = stateCount();
  auto again = svc->SetTUN(true);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(ErrorCode::NeedAdmin));
  EXPECT_EQ(stateCount(), before + 1);
  EXPECT_TRUE(svc->GetState().Connected);

  svc->Disconnect();
  EXPECT_TRUE(svc->Connect().error().is(ErrorCode::NeedAdmin)) << "noElevate was left set";

  // Switching it off connects normally.
  ASSERT_TRUE(svc->SetTUN(false).has_value());
  ASSERT_TRUE(svc->Connect().has_value());
  EXPECT_TRUE(svc->GetState().Connected);
  svc->Disconnect();
}

// With the rights, the switch brings the machine's traffic through the interface (device,
// routes and rules up, the listener still serving), and Disconnect takes all of it down.
TEST_F(ControlAsAdministrator, TunSwitchRoutesThroughTheInterfaceAndDisconnectCleansUp) {
  const std::string rulesBefore = ip({"rule"});
  const std::string routesBefore = ip({"route", "show", "table", "all"});
  const std::string linksBefore = ip({"-o", "link"});
  ASSERT_NE(rulesBefore, "ip failed");

  ASSERT_TRUE(svc->SetTUN(true).has_value());
  ASSERT_TRUE(svc->Connect().has_value());
  State s = svc->GetState();
  EXPECT_TRUE(s.Connected);
  EXPECT_TRUE(s.TUNActive);
  EXPECT_NE(ip({"-o", "link"}), linksBefore) << "no interface came up";
  EXPECT_NE(ip({"-4", "-o", "addr"}).find("172.19.0.1/30"), std::string::npos);
  EXPECT_NE(ip({"rule"}), rulesBefore) << "no policy rules";
  EXPECT_NE(ip({"route", "show", "table", "all"}), routesBefore) << "no routes of our own";
  EXPECT_EQ(fetchVia("socks5h://" + s.ProxyAddr, target()), kBody) << "the listener serves beside the interface";

  svc->Disconnect();
  EXPECT_FALSE(svc->GetState().TUNActive);
  EXPECT_EQ(ip({"rule"}), rulesBefore);
  EXPECT_EQ(ip({"route", "show", "table", "all"}), routesBefore);
  EXPECT_EQ(ip({"-o", "link"}), linksBefore);
}

TEST_F(Control, FailedSystemProxyClosesTheTunnel) {
  // Every direct run is refused, and the password dialog is cancelled.
  runner.respond = [](const RunCall& c) -> Result<RunResult> {
    if (c.args == std::vector<std::string>{"-listallnetworkservices"}) return RunResult{0, kServices, ""};
    if (c.path == "/usr/bin/osascript") return RunResult{1, "execution error: User canceled. (-128)", ""};
    return RunResult{1, "", "denied"};
  };
  auto st = svc->Connect();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "设置系统代理失败：已取消授权");
  EXPECT_FALSE(svc->GetState().Connected);
  EXPECT_FALSE(store->get().ProxySet);
  EXPECT_TRUE(portFree(17890)) << "the core was left running";
}

TEST_F(Control, EndedPlanStopsTheAttempt) {
  account->setSubscription({{"plan_id", 1}, {"expired_at", 1000}});
  auto st = svc->Connect();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "EXPIRED");
  EXPECT_FALSE(svc->GetState().Connecting);
  EXPECT_TRUE(networksetupCalls().empty());
}

TEST_F(Control, TakenUsualPortMeansAFreeOne) {
  httplib::Server squatter;
  ASSERT_TRUE(squatter.bind_to_port("127.0.0.1", 17890));
  auto st = svc->Connect();
  squatter.stop();
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_NE(svc->GetState().ProxyAddr, "127.0.0.1:17890");
  svc->Disconnect();
}

TEST_F(Control, AccountCheckCutsTheConnectionWhenThePlanEnds) {
  ASSERT_TRUE(svc->Connect().has_value());
  account->setSubscription({{"plan_id", 1}, {"transfer_enable", 100}, {"u", 60}, {"d", 40}});
  svc->accountSession().tick();
  EXPECT_FALSE(svc->GetState().Connected);
  EXPECT_FALSE(store->get().ProxySet);
  auto expired = shell.eventsNamed("expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].data["used"], 100);
}

namespace {

size_t entriesIn(const char* dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// What this process's descriptors point at ("socket:[inode]", paths): unlike their count or
// numbers, these tell a descriptor left open from one that closed while another opened.
std::set<std::string> openFiles() {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec) out.insert(target.string());
  }
  return out;
}

// The files in `now` that `before` lacks.
std::vector<std::string> added(const std::set<std::string>& before, const std::set<std::string>& now) {
  std::vector<std::string> out;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(out));
  return out;
}

}  // namespace

TEST_F(Control, DisconnectLeavesNothingOfTheTunnelRunning) {
  // Warm up once so that lazily made process-wide things (resolver state, curl) exist.
  ASSERT_TRUE(svc->Connect().has_value());
  EXPECT_EQ(fetchVia("socks5h://127.0.0.1:17890", target()), kBody);
  svc->Disconnect();
  tickSpeed();  // the speed loop's zero report; its thread ends after it
  ASSERT_TRUE(tavrel::testing::eventually([] { return tavrel::testing::threadsNamed("speed-report") == 0; }));
  const size_t threads = entriesIn("/proc/self/task");
  const auto files = openFiles();

  ASSERT_TRUE(svc->Connect().has_value());
  EXPECT_EQ(fetchVia("socks5h://127.0.0.1:17890", target()), kBody);
  EXPECT_GT(entriesIn("/proc/self/task"), threads) << "the tunnel runs threads of its own";
  svc->Disconnect();
  tickSpeed();
  // Threads end a moment after they are told to, so wait for the count to come down.
  EXPECT_TRUE(tavrel::testing::eventually([&] { return entriesIn("/proc/self/task") == threads; }))
      << entriesIn("/proc/self/task") << " threads, " << threads << " before";
  // Nothing the tunnel opened stays open. (What the warm-up left closing may close meanwhile.)
  EXPECT_TRUE(tavrel::testing::eventually([&] { return added(files, openFiles()).empty(); }))
      << ::testing::PrintToString(added(files, openFiles()));
  EXPECT_TRUE(portFree(17890));
}

TEST_F(Control, ServerLostDuringADownloadFailsItAndTheNextRequestWorks) {
  // A download that has started and then waits for the site: nothing flows when the server
  // dies, so only the tunnel's own probing can notice.
  ASSERT_TRUE(svc->Connect().has_value());
  const std::string stalled = "http://site.test:" + std::to_string(webPort) + "/stalled";
  std::atomic<size_t> arrived{0};
  auto download = std::async(std::launch::async, [&] { return fetch("socks5h://127.0.0.1:17890", stalled, &arrived); });
  ASSERT_TRUE(tavrel::testing::eventually([&] { return arrived == 65536; })) << "the first 64 KiB did not come";

  // Nothing flows now. The download must end with an error of the tunnel's, well before
  // curl's own 20 s time-out would end it.
  peer.kill();
  ASSERT_EQ(download.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the download hangs";
  auto [rc, body] = download.get();
  release();
  EXPECT_NE(rc, CURLE_OK) << "a cut download must not look complete";
  EXPECT_NE(rc, CURLE_OPERATION_TIMEDOUT) << "only curl's own time-out ended it";
  EXPECT_EQ(body.size(), 65536u);

  // The server comes back; the tunnel, still connected, carries the next request.
  ASSERT_EQ(peer.start(), "");
  auto [rc2, body2] = fetch("socks5h://127.0.0.1:17890", target());
  EXPECT_EQ(rc2, CURLE_OK) << curl_easy_strerror(rc2);
  EXPECT_EQ(body2.size(), kBody.size());
  EXPECT_TRUE(svc->GetState().Connected);
}

TEST_F(ConnectEndToEnd, ServerNamesThatAreNotUtf8AreShownReplacedAndConnect) {
  // Older panels send names in a legacy encoding, escaped or raw; the rest of the line is fine.
  auto line = [&](const std::string& fragment) {
    dev::ServerEntry n;
    n.host = "127.0.0.1";
    n.port = peer.port();
    n.password = "s3cret:pass@word";
    n.sni = "hy2.test";
    n.pin = pki.leafPin;
    return dev::nodeURI(n) + "#" + fragment;
  };
  account->setDocument(line("%FF%FE") + "\n" + line("\xB6\xAB\xBE\xA9 02") + "\n", true);
  const std::string replaced1 = "\uFFFD\uFFFD", replaced2 = "\uFFFD\uFFFD\uFFFD\uFFFD 02";

  ASSERT_TRUE(svc->Login("me@example.test", "pw").has_value());
  ASSERT_TRUE(svc->Refresh().has_value());
  EXPECT_EQ(svc->GetState().Nodes, (std::vector<std::string>{replaced1, replaced2}));
  MethodTable table(*svc);
  auto state = table.call("GetState", nlohmann::json::array());
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_NO_THROW((void)state->dump());

  ASSERT_TRUE(table.call("SelectNode", nlohmann::json::array({replaced2})).has_value());
  auto connected = table.call("Connect", nlohmann::json::array());
  ASSERT_TRUE(connected.has_value()) << connected.error();
  EXPECT_TRUE(svc->GetState().Connected);
  EXPECT_EQ(fetchVia("socks5h://127.0.0.1:17890", target()), kBody);

  // The settings file holds the replaced name and the proxy flag, and reads back.
  std::ifstream in(store->path());
  const auto saved = nlohmann::json::parse(in);
  EXPECT_EQ(saved["node"], replaced2);
  EXPECT_EQ(saved["proxySet"], true);
  for (const auto& e : shell.events()) EXPECT_NO_THROW((void)e.data.dump()) << e.name;

  svc->Disconnect();
  EXPECT_FALSE(store->get().ProxySet);
}

namespace {

// Holds the attempt where it has started its tunnel and is setting the system proxy: the
// first "-setwebproxy" waits until released.
struct HeldAttempt {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;

  void install(FakeRunner& runner) {
    runner.respond = [this](const RunCall& c) -> Result<RunResult> {
      if (c.args == std::vector<std::string>{"-listallnetworkservices"}) return RunResult{0, kServices, ""};
      if (!c.args.empty() && c.args[0] == "-setwebproxy") {
        std::unique_lock lock(mu);
        if (!held) {
          held = true;
          cv.notify_all();
          cv.wait_for(lock, std::chrono::seconds(60), [this] { return released; });
        }
      }
      return RunResult{0, "", ""};
    };
  }
  bool waitHeld() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [this] { return held; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

}  // namespace

TEST_F(Control, SignOutEndedPlanOrQuitDuringAnAttemptLeaveNothingRunning) {
  struct Case {
    const char* name;
    std::function<void()> cause;
  };
  shell.onShutdown([this] { svc->Disconnect(); });
  const Case cases[] = {
      {"sign-out", [this] { svc->Logout(); }},
      {"plan ended",
       [this] {
         account->setSubscription({{"plan_id", 1}, {"expired_at", 1000}});
         svc->accountSession().tick();
       }},
      {"quit", [this] { shell.quit(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldAttempt hold;
    hold.install(runner);
    const size_t callsBefore = networksetupCalls().size();
    auto attempt = std::async(std::launch::async, [this] { return svc->Connect(); });
    ASSERT_TRUE(hold.waitHeld());
    EXPECT_TRUE(svc->GetState().Connecting);
    c.cause();
    hold.release();
    ASSERT_EQ(attempt.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto st = attempt.get();
    EXPECT_TRUE(st.has_value()) << "a cancel the user caused is no error: " << st.error().text();

    const State s = svc->GetState();
    EXPECT_FALSE(s.Connected);
    EXPECT_FALSE(s.Connecting);
    EXPECT_FALSE(states().back()["connected"].get<bool>());
    EXPECT_FALSE(states().back()["connecting"].get<bool>());
    EXPECT_FALSE(store->get().ProxySet);
    // The proxy the attempt set is switched off again, and the core is gone.
    auto calls = networksetupCalls();
    ASSERT_GT(calls.size(), callsBefore);
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"-setsocksfirewallproxystate", "USB LAN", "off"}));
    EXPECT_TRUE(portFree(17890)) << "the tunnel was left running";

    // Ready for the next round: signed in, a plan that runs.
    account->setSubscription({{"plan_id", 1}, {"transfer_enable", 0}, {"expired_at", 0}});
    if (!svc->GetState().LoggedIn) {
      ASSERT_TRUE(svc->Login("me@example.test", "pw").has_value());
      ASSERT_TRUE(svc->Refresh().has_value());
    }
  }
  EXPECT_EQ(shell.eventsNamed("expired").size(), 1u);
  // Outside that race nothing changed: the next attempt connects.
  runner.respond = [](const RunCall& c) -> Result<RunResult> {
    if (c.args == std::vector<std::string>{"-listallnetworkservices"}) return RunResult{0, kServices, ""};
    return RunResult{0, "", ""};
  };
  ASSERT_TRUE(svc->Connect().has_value());
  EXPECT_TRUE(svc->GetState().Connected);
  svc->Disconnect();
}

TEST_F(Control, AnUnexpectedFailureMidAttemptIsATextAndUndoesTheAttempt) {
  // The settings write after the proxy is set fails in a way nobody planned for.
  store->setBeforeReplaceHook([]() -> bool { throw std::runtime_error("disk gone"); });
  MethodTable table(*svc);
  auto r = table.call("Connect", nlohmann::json::array());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "内部错误：disk gone");
  store->setBeforeReplaceHook(nullptr);

  const State s = svc->GetState();
  EXPECT_FALSE(s.Connecting) << "a stuck attempt would turn every later Connect into a no-op";
  EXPECT_FALSE(s.Connected);
  EXPECT_FALSE(store->get().ProxySet);
  EXPECT_EQ(networksetupCalls().back(), (std::vector<std::string>{"-setsocksfirewallproxystate", "USB LAN", "off"}));
  EXPECT_TRUE(portFree(17890)) << "the tunnel was left running";

  ASSERT_TRUE(table.call("Connect", nlohmann::json::array()).has_value());
  EXPECT_TRUE(svc->GetState().Connected);
  svc->Disconnect();
}

TEST_F(ConnectEndToEnd, TheLogFileTellsTheConnectionAndKeepsSecretsOut) {
  auto sink = RotatingFileSink::open(dir / "logs");
  ASSERT_TRUE(sink.has_value()) << sink.error().text();
  svc.reset();
  ProcessFacts facts;
  facts.euid = 501;
  facts.home = dir / "home";
  svc = std::make_unique<AppService>(*store, facts, Endpoints::forOrigin(account->origin(), "www.example.test"),
                                     runner, clock, *sink, darwinPlatform(runner, facts));
  svc->setApp(&shell);

  ASSERT_TRUE(svc->Login("me@example.test", "pw").has_value());
  ASSERT_TRUE(svc->Refresh().has_value());
  store->update([](Settings& s) { s.TUN = true; });
  EXPECT_FALSE(svc->Connect().has_value());  // TUN without the rights: a failed attempt
  store->update([](Settings& s) { s.TUN = false; });
  ASSERT_TRUE(svc->Connect().has_value());
  EXPECT_EQ(fetchVia("socks5h://127.0.0.1:17890", target()), kBody);
  svc->Disconnect();

  std::ifstream in((*sink)->path());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("WARN connect: NEED_ADMIN"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO connected: listening on 127.0.0.1:17890, smart"), std::string::npos) << text;
  EXPECT_NE(text.find("INFO disconnected"), std::string::npos) << text;
  for (const char* secret : {"s3cret", "token-1"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

namespace {

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Whether some "state" event so far satisfies `want`.
bool sawState(const FakeShell& shell, const std::function<bool(const nlohmann::ordered_json&)>& want,
              size_t from = 0) {
  auto all = shell.eventsNamed("state");
  for (size_t i = from; i < all.size(); ++i) {
    if (want(all[i].data)) return true;
  }
  return false;
}

// Waits for a "state" event after the first `from` that satisfies `want`.
bool waitForState(const FakeShell& shell, size_t from, const std::function<bool(const nlohmann::ordered_json&)>& want) {
  return shell.waitFor("state", [&](const std::vector<tavrel::testing::DeliveredEvent>& all) {
    for (size_t i = from; i < all.size(); ++i) {
      if (want(all[i].data)) return true;
    }
    return false;
  });
}

}  // namespace

// Connected means the server answered: a server that cannot be reached, refuses our password
// or shows another certificate fails the attempt with its cause, and nothing stays running.
TEST_F(Control, ConnectFailsWithTheServersCauseAndLeavesNothingRunning) {
  const std::string good = "s3cret:pass@word";
  auto document = [&](const std::string& password, const std::string& pin) {
    dev::ServerEntry n;
    n.host = "127.0.0.1";
    n.port = peer.port();
    n.password = password;
    n.name = "东京 01";
    n.sni = "hy2.test";
    n.pin = pin;
    return dev::nodeURI(n) + "\n";
  };
  std::string otherPin = pki.leafPin;
  otherPin[5] = otherPin[5] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* want;
  };
  const Case cases[] = {
      {"server down", [&] { peer.kill(); }, "无法连接到节点服务器，请检查网络或更换节点"},
      {"wrong password", [&] { account->setDocument(document("wrong", pki.leafPin), false); },
       "节点认证失败，请刷新套餐后重试"},
      {"other certificate", [&] { account->setDocument(document(good, otherPin), false); },
       "节点服务器证书校验失败，请更换节点或联系客服"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ASSERT_TRUE(svc->Refresh().has_value());
    const auto t0 = std::chrono::steady_clock::now();
    auto st = svc->Connect();
    std::cout << "[ measure ] connect with " << c.name << " failed after " << secondsSince(t0) << " s\n";
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.want);
    const State s = svc->GetState();
    EXPECT_FALSE(s.Connected);
    EXPECT_FALSE(s.Connecting);
    EXPECT_FALSE(states().back()["connected"].get<bool>());
    EXPECT_FALSE(states().back()["connecting"].get<bool>());
    EXPECT_TRUE(networksetupCalls().empty()) << "the system proxy was pointed at a dead tunnel";
    EXPECT_FALSE(store->get().ProxySet);
    EXPECT_TRUE(portFree(17890)) << "the tunnel was left running";
    // Put right for the next row.
    if (std::string(c.name) == "server down") {
      ASSERT_EQ(peer.start(), "");
    }
    account->setDocument(document(good, pki.leafPin), false);
  }
  ASSERT_TRUE(svc->Refresh().has_value());
  ASSERT_TRUE(svc->Connect().has_value());
  svc->Disconnect();
}

// The login item's connection keeps trying while the server is down, with a growing wait,
// and connects without a click once it answers; a Disconnect or a sign-out ends the tries.
TEST_F(Control, ConnectAtStartKeepsTryingUntilTheServerAnswers) {
  using namespace std::chrono_literals;
  const ConnectionControl::Retry fast{50ms, 200ms};
  struct Heard {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::optional<std::chrono::milliseconds>>> failures;
  };
  struct Case {
    const char* name;
    std::function<void()> endIt;  // after two failures
    bool connects;
  };
  const Case cases[] = {
      {"server returns", [&] { ASSERT_EQ(peer.start(), ""); }, true},
      {"user disconnects", [&] { svc->Disconnect(); }, false},
      {"signed out", [&] { svc->Logout(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(svc->Refresh().has_value());
    peer.kill();
    Heard heard;
    auto failed = [&](const Error& e, std::optional<std::chrono::milliseconds> next) {
      std::lock_guard lock(heard.mu);
      heard.failures.emplace_back(e.text(), next);
      heard.cv.notify_all();
    };
    std::optional<Status> result;
    std::jthread starter([&](std::stop_token st) { result = svc->connectionControl().ConnectAtStart(st, failed, fast); });
    {
      std::unique_lock lock(heard.mu);
      ASSERT_TRUE(heard.cv.wait_for(lock, 60s, [&] { return heard.failures.size() >= 3; }));
      EXPECT_EQ(heard.failures[0].first, "无法连接到节点服务器，请检查网络或更换节点");
      EXPECT_EQ(heard.failures[0].second, 50ms);
      EXPECT_EQ(heard.failures[1].second, 100ms);
      EXPECT_EQ(heard.failures[2].second, 200ms);
    }
    c.endIt();
    starter.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value()) << result->error().text();
    EXPECT_EQ(svc->GetState().Connected, c.connects);
    EXPECT_EQ(store->get().ProxySet, c.connects);
    // Put right for the next row.
    svc->Disconnect();
    if (!c.connects) {
      ASSERT_EQ(peer.start(), "");
    }
    if (store->get().Auth.empty()) {
      ASSERT_TRUE(svc->Login("me@example.test", "pw").has_value());
    }
  }
}

// Each server's latency is its QUIC handshake's duration: servers behind longer delays read
// longer, in the list's order, and one that does not answer reads as none ("超时").
TEST_F(Control, MeasureNodesReadsEachServersHandshakeInTheListsOrder) {
  using namespace std::chrono_literals;
  const asio::ip::udp::endpoint server(asio::ip::make_address("127.0.0.1"), peer.port());
  using tavrel::test::Impairment;
  using tavrel::test::ImpairRelay;
  auto delayed = [](std::chrono::milliseconds each) {
    Impairment i;
    i.delay = each;
    return i;
  };
  ImpairRelay near(server, delayed(20ms), delayed(20ms));
  ImpairRelay far(server, delayed(100ms), delayed(100ms));
  asio::io_context io;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto entry = [&](const std::string& name, uint16_t port) {
    dev::ServerEntry n;
    n.host = "127.0.0.1";
    n.port = port;
    n.password = "s3cret:pass@word";
    n.name = name;
    n.sni = "hy2.test";
    n.pin = pki.leafPin;
    return dev::nodeURI(n) + "\n";
  };
  account->setDocument(entry("远 03", far.port()) + entry("直连 01", peer.port()) + entry("静默 04", silent.local_endpoint().port()) +
                           entry("近 02", near.port()),
                       false);
  ASSERT_TRUE(svc->Refresh().has_value());
  MethodTable table(*svc);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = table.call("MeasureNodes", nlohmann::json::array());
  const double took = secondsSince(t0);
  ASSERT_TRUE(r.has_value()) << r.error();
  std::cout << "[ measure ] " << r->dump() << " in " << took << " s\n";
  ASSERT_EQ(r->size(), 4u);
  const std::vector<std::string> names{"远 03", "直连 01", "静默 04", "近 02"};
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ((*r)[i]["name"], names[i]);
  ASSERT_TRUE((*r)[0]["ms"].is_number());
  ASSERT_TRUE((*r)[1]["ms"].is_number());
  ASSERT_TRUE((*r)[3]["ms"].is_number());
  EXPECT_TRUE((*r)[2]["ms"].is_null()) << "a server that never answers";
  const int64_t direct = (*r)[1]["ms"], nearMs = (*r)[3]["ms"], farMs = (*r)[0]["ms"];
  // A handshake takes at least one round trip through the relay.
  EXPECT_GE(nearMs, 40);
  EXPECT_GE(farMs, 200);
  EXPECT_LT(direct, nearMs);
  EXPECT_LT(nearMs, farMs);
  // All at once, within the bound: the silent one does not make the others wait in turn.
  EXPECT_LT(took, 3.0 + 2.0);
}

// While connected, a server that stops answering shows as a problem (not as disconnected),
// with one "error" event and one log line, and the state comes back by itself.
TEST_F(ConnectEndToEnd, ServerOutageShowsAProblemAndClearsItself) {
  std::string logPath;
  ASSERT_NO_FATAL_FAILURE(connectLogged(logPath));
  EXPECT_FALSE(svc->GetState().Problem);

  const size_t statesBefore = states().size();
  peer.kill();
  const auto killedAt = std::chrono::steady_clock::now();
  // A page the user opens meanwhile fails; it is what makes the tunnel look.
  auto [rc, body] = fetch("socks5h://127.0.0.1:17890", target());
  EXPECT_NE(rc, CURLE_OK);
  ASSERT_TRUE(waitForState(shell, statesBefore, [](const nlohmann::ordered_json& s) { return s["problem"].get<bool>(); }));
  std::cout << "[ measure ] problem shown " << secondsSince(killedAt) << " s after the server died\n";
  State s = svc->GetState();
  EXPECT_TRUE(s.Connected) << "a problem is not a disconnect";
  EXPECT_TRUE(s.Problem);
  EXPECT_TRUE(store->get().ProxySet);
  auto errors = shell.eventsNamed("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].data.get<std::string>(), "无法连接到节点服务器，请检查网络或更换节点");
  // More failed pages during the outage say nothing more.
  (void)fetch("socks5h://127.0.0.1:17890", target());

  const size_t statesAtProblem = states().size();
  ASSERT_EQ(peer.start(), "");
  const auto backAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitForState(shell, statesAtProblem,
                           [](const nlohmann::ordered_json& s) { return !s["problem"].get<bool>() && s["connected"].get<bool>(); }));
  std::cout << "[ measure ] connected again " << secondsSince(backAt) << " s after the server returned\n";
  EXPECT_FALSE(svc->GetState().Problem);
  EXPECT_EQ(shell.eventsNamed("error").size(), 1u);
  EXPECT_EQ(fetchVia("socks5h://127.0.0.1:17890", target()), kBody);
  // No state in between claimed a disconnect.
  EXPECT_FALSE(sawState(shell, [](const nlohmann::ordered_json& s) { return !s["connected"].get<bool>(); }, statesBefore));
  svc->Disconnect();

  std::ifstream in(logPath);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("WARN hysteria2[proxy]"), 1u) << text;
  EXPECT_EQ(count("INFO connection: the server answers again after"), 1u) << text;
}

// The shell's word that the system woke reaches the running tunnel (whose core then dials
// the server again, as the core's own tests show) and pages work at once. (Whether the old
// connection heard of the restart first depends on an acknowledgement in flight, so the
// log's warnings are not asserted here.)
TEST_F(ConnectEndToEnd, WakeFromSleepDialsTheServerAgain) {
  std::string logPath;
  ASSERT_NO_FATAL_FAILURE(connectLogged(logPath));

  peer.kill();  // while the machine slept, the server forgot us
  ASSERT_EQ(peer.start(), "");
  svc->connectionControl().SystemWoke();
  EXPECT_EQ(fetchVia("socks5h://127.0.0.1:17890", target()), kBody);
  EXPECT_TRUE(svc->GetState().Connected);
  svc->Disconnect();

  std::ifstream in(logPath);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("INFO connection: the system woke from sleep"), std::string::npos) << text;
}

namespace {

// Signed in once with the service answering, so the settings keep its servers and plan.
struct SilentService : Control {
  // The subscription call answers only after `delay` (or when the service stops).
  void freeze(std::chrono::milliseconds delay, nlohmann::json record) {
    record["subscribe_url"] = account->documentURL();
    dev::Reply r(200, nlohmann::json{{"data", record}}.dump());
    r.delay = delay;
    account->setReply(dev::DevService::kSubscribePath, r);
  }
  static nlohmann::json runningPlan() { return {{"plan_id", 1}, {"transfer_enable", 0}, {"expired_at", 0}}; }
};

}  // namespace

TEST_F(SilentService, ConnectAndSwitchGoOnWithTheKeptServers) {
  freeze(std::chrono::seconds(10), runningPlan());
  // A new start: the list comes from the settings file.
  makeService();
  EXPECT_EQ(svc->GetState().Nodes, (std::vector<std::string>{"东京 01", "东京 02"}));

  auto t0 = std::chrono::steady_clock::now();
  auto st = svc->Connect();
  std::cout << "[ measure ] connect with the account service frozen: " << secondsSince(t0) << " s\n";
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(fetchVia("socks5h://" + svc->GetState().ProxyAddr, target()), kBody);

  // A switch keeps the old tunnel until the new one is ready: no state in between says
  // disconnected, and the system proxy is never switched off.
  const size_t statesBefore = states().size();
  const size_t callsBefore = networksetupCalls().size();
  t0 = std::chrono::steady_clock::now();
  st = svc->SetMode("global");
  std::cout << "[ measure ] mode switch with the account service frozen: " << secondsSince(t0) << " s\n";
  ASSERT_TRUE(st.has_value()) << st.error().text();
  const State s = svc->GetState();
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.Mode, "global");
  EXPECT_FALSE(sawState(shell, [](const nlohmann::ordered_json& s) { return !s["connected"].get<bool>(); }, statesBefore));
  auto calls = networksetupCalls();
  for (size_t i = callsBefore; i < calls.size(); ++i) {
    EXPECT_NE(calls[i].back(), "off") << "the system proxy went off during the switch";
  }
  ASSERT_GT(calls.size(), callsBefore);
  EXPECT_EQ(calls.back()[0], "-setsocksfirewallproxystate");
  EXPECT_EQ(fetchVia("socks5h://" + s.ProxyAddr, target()), kBody);
  svc->Disconnect();
}

TEST_F(SilentService, AnEndedPlanAnsweredLateStillStopsTheConnection) {
  freeze(std::chrono::seconds(6), {{"plan_id", 1}, {"expired_at", 1000}});
  ASSERT_TRUE(svc->Connect().has_value());
  // Whether the answer came before the attempt ended or after, the connection must not stand.
  ASSERT_TRUE(shell.waitForCount("expired", 1));
  EXPECT_TRUE(tavrel::testing::eventually([&] { return !svc->GetState().Connected; }));
  EXPECT_FALSE(store->get().ProxySet);
  EXPECT_TRUE(tavrel::testing::eventually([] { return portFree(17890); }));
}
