/*
 * Drives the application service through its public calls, with its settings in a temporary
 * directory, a fake runner for external commands and a recording shell in place of the window.
 * Settings are stored first, the fixture then builds the service, and the returned snapshot is
 * compared with the events the shell has recorded. The shell checks each payload against the event
 * table, so the event types must be registered before anything is emitted. Further tests emit from
 * several threads, quit in the middle of a request, and compare error codes.
 */
#include "service.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <future>
#include <thread>

#include "account_fixture.h"
#include "support/fake_runner.h"
#include "support/fake_shell.h"
#include "support/tempdir.h"

using namespace tavrel;
using tavrel::testing::FakeRunner;
using tavrel::testing::FakeShell;
using tavrel::testing::TempDir;

namespace {

struct ServiceFixture : ::testing::Test {
  TempDir dir;
  std::unique_ptr<Store> store = Store::openIn(dir / "korvane");
  FakeRunner runner;
  EventTable events;
  FakeShell shell{events};

  // The home directory lies under the temporary one, so the login-item lookup finds just what a
  // test writes there. Effective user 501 is not root, in line with the isAdmin false expected
  // below.
  ProcessFacts facts() {
    ProcessFacts f;
    f.euid = 501;
    f.pid = 4242;
    f.home = dir / "home";
    f.tmpDir = dir.path();
    return f;
  }
  std::unique_ptr<AppService> make(const std::string& origin = "http://127.0.0.1:1") {
    AppService::registerEvents(events);
    auto svc = std::make_unique<AppService>(*store, facts(), Endpoints::forOrigin(origin, "w.invalid"),
                                            runner, Clock::system(), nullptr, darwinPlatform(runner, facts()));
    svc->setApp(&shell);
    return svc;
  }
};

}  // namespace

// ordered_json keeps keys in the order they were added, so this fixes the order of the fields as
// well as their names and defaults.
TEST_F(ServiceFixture, SignedOutStateHasExactJson) {
  auto svc = make();
  EXPECT_EQ(nlohmann::ordered_json(svc->GetState()).dump(),
            R"({"loggedIn":false,"email":"","connected":false,"connecting":false,"node":"",)"
            R"("nodes":[],"mode":"smart","autostart":false,"proxyAddr":"","tun":false,)"
            R"("tunActive":false,"isAdmin":false,"version":"2.2.0","platform":"darwin","problem":false})");
}

TEST_F(ServiceFixture, StateFollowsSettingsAndLoginItem) {
  store->update([](Settings& s) {
    s.Email = "me@x";
    s.Auth = "t";
    s.TUN = true;
  });
  auto svc = make();
  State st = svc->GetState();
  EXPECT_TRUE(st.LoggedIn);
  EXPECT_TRUE(st.TUN);
  EXPECT_FALSE(st.TUNActive);
  EXPECT_FALSE(st.IsAdmin);
  EXPECT_FALSE(st.Autostart);

  // The login item is looked up anew for every snapshot.
  tavrel::testing::writeFile(dir / "home/Library/LaunchAgents/com.brisel.vpn.plist", "<plist/>");
  EXPECT_TRUE(svc->GetState().Autostart);
  std::filesystem::remove(dir / "home/Library/LaunchAgents/com.brisel.vpn.plist");
  EXPECT_FALSE(svc->GetState().Autostart);
}

TEST_F(ServiceFixture, EmitSendsStateThenCallsOnChangeWithoutTheLock) {
  auto svc = make();
  std::vector<std::string> order;
  svc->setOnChange([&](const State& st) {
    // The state event was delivered before the callback runs.
    order.push_back("onChange:" + std::to_string(shell.eventsNamed("state").size()));
    // Re-entering the service would deadlock if emit held mu.
    EXPECT_EQ(svc->GetState(), st);
  });
  // Joining the thread orders the callback's writes to the vector before the reads below, so the
  // vector needs no lock.
  std::thread t([&] { svc->emit(); });
  t.join();
  // The number is how many state events the shell held when the callback ran; onChange:0 would
  // mean the callback came before the event.
  ASSERT_EQ(order, std::vector<std::string>{"onChange:1"});
  ASSERT_EQ(shell.eventsNamed("state").size(), 1u);
  EXPECT_EQ(shell.eventsNamed("state")[0].data, nlohmann::ordered_json(svc->GetState()));
}

TEST_F(ServiceFixture, TypedEventsRefuseWrongPayloads) {
  // The returned service is dropped at once. The call is made for the event types it registers in
  // the fixture's table, which stay there.
  make();
  struct Case {
    const char* name;
    EventPayload payload;
    bool delivered;
  };
  const Case cases[] = {
      {"speed", Speed{3, 4}, true},
      {"speed", std::string("fast"), false},
      {"speed", State{}, false},
      {"state", Speed{}, false},
      {"error", std::string("失败"), true},
      {"error", nlohmann::ordered_json{{"message", "x"}}, false},
      {"update-available", UpdateInfo{}, true},
      {"update-available", UpdateProgress{}, false},
      {"update-progress", UpdateProgress{1, 2, "downloading", ""}, true},
      {"expiring", Info{}, true},                          // untyped: anything goes
      {"expired", nlohmann::ordered_json("raw"), true},    // untyped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(c.payload.index()));
    const size_t before = shell.events().size();
    EXPECT_EQ(shell.emitEvent(c.name, c.payload), c.delivered);
    EXPECT_EQ(shell.events().size(), before + (c.delivered ? 1 : 0));
  }
  EXPECT_EQ(shell.eventsNamed("speed")[0].data.dump(), R"({"up":3,"down":4})");
  EXPECT_EQ(shell.eventsNamed("update-progress")[0].data.dump(),
            R"({"done":1,"total":2,"stage":"downloading","error":""})");
}

TEST_F(ServiceFixture, ConcurrentEmitsAndSettingChanges) {
  auto svc = make();
  std::atomic<int> changes{0};
  svc->setOnChange([&](const State&) { changes++; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        store->update([&](Settings& s) { s.Node = std::to_string(t); });
        svc->emit();
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads times 25 emits make 100, so emits are neither merged nor lost under contention.
  EXPECT_EQ(changes.load(), 100);
  EXPECT_EQ(shell.eventsNamed("state").size(), 100u);
}

// Quitting while a connect waits on an account service that never answers: the wait ends
// at once instead of at the request's time-out, nothing connects, and no later request
// goes out.
TEST_F(ServiceFixture, QuittingEndsAConnectWaitingOnTheService) {
  tavrel::testing::SilentListener silent;
  store->update([](Settings& s) {
    s.Email = "me@x";
    s.Auth = "t";
  });
  auto svc = make("http://127.0.0.1:" + std::to_string(silent.port()));
  // The future is declared after the service, and the destructor of a future from std::async waits
  // for its task. A failed assertion below therefore still lets Connect return before the service
  // is destroyed.
  auto connect = std::async(std::launch::async, [&] { return svc->Connect(); });
  pollfd p{silent.fd(), POLLIN, 0};
  // The listener turns readable once a client connects. Quitting before that could stop the
  // connect ahead of its request, and the wait under test would not take place.
  ASSERT_EQ(::poll(&p, 1, 60'000), 1) << "the connect never reached the service";
  svc->beginQuit();
  ASSERT_EQ(connect.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the connect still waits 10 s after quitting began (its request's own time-out is 15 s)";
  (void)connect.get();
  EXPECT_FALSE(svc->GetState().Connected);
  for (const auto& c : runner.calls()) EXPECT_EQ(c.path.find("networksetup"), std::string::npos) << c.path;
  // Runs until no connection is left to report, so a true result after Refresh can only come from
  // a new one.
  while (silent.connected()) {
  }
  EXPECT_FALSE(svc->Refresh().has_value());
  EXPECT_FALSE(silent.connected()) << "a request went out after quitting began";
}

TEST(Errors, RecognisedByCodeNotByText) {
  EXPECT_TRUE(errAuthExpired().is(ErrorCode::AuthExpired));
  EXPECT_EQ(errAuthExpired().text(), "登录已过期，请重新登录");
  // The same text without the code is not recognised, and an error without a code does not match
  // None either.
  EXPECT_FALSE(Error("登录已过期，请重新登录").is(ErrorCode::AuthExpired));
  EXPECT_FALSE(Error("x").is(ErrorCode::None));
  const Error wrapped = errNeedAdmin().wrapped("启动失败：");
  EXPECT_EQ(wrapped.text(), "启动失败：NEED_ADMIN");
  EXPECT_TRUE(wrapped.is(ErrorCode::NeedAdmin));
  EXPECT_EQ(errExpired().text(), "EXPIRED");
}
