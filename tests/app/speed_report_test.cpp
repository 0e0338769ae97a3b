// The speed report of a running tunnel, driven tick by tick on a manual clock; while the
// window is hidden it neither reports nor ticks.
#include <gtest/gtest.h>

#include <thread>

#include "connection/tunnel.h"
#include "service.h"
#include "support/fake_runner.h"
#include "support/fake_shell.h"
#include "support/manual_clock.h"
#include "support/service_access.h"
#include "support/tempdir.h"
#include "support/eventually.h"
#include "support/threads.h"

using namespace tavrel;

namespace {

// A service on a manual clock with a recording shell; the tests put a tunnel in by hand.
struct SpeedReport : ::testing::Test {
  tavrel::testing::TempDir dir;
  std::unique_ptr<Store> store = Store::openIn(dir / "korvane");
  tavrel::testing::FakeRunner runner;
  tavrel::testing::ManualClock clock;
  EventTable events;
  tavrel::testing::FakeShell shell{events};
  AppService svc{*store, ProcessFacts{}, Endpoints::forOrigin("http://127.0.0.1:1", "w.invalid"), runner, clock};
  ConnectionControl& control = svc.connectionControl();

  void SetUp() override {
    AppService::registerEvents(events);
    svc.setApp(&shell);
  }
};

}  // namespace

TEST_F(SpeedReport, ReportsEveryByteOnceThenOneZero) {

  auto t = std::make_shared<tunnel>("127.0.0.1:17890", false);
  t->up += 1000;  // counted before the loop starts: the first tick reports it
  t->down += 7;
  ConnectionControlTestAccess::setTunnel(control, t);
  control.startSpeedLoop(t);

  auto speeds = [&] { return shell.eventsNamed("speed"); };
  // The n-th tick, once the loop is back asleep after the one before. A tick without traffic
  // after one without reports nothing.
  auto tick = [&](size_t n) {
    ASSERT_TRUE(clock.waitForSleep(static_cast<int>(n))) << "tick " << n;
    EXPECT_EQ(clock.nextWake(), ConnectionControl::kSpeedTick);
    clock.advance(ConnectionControl::kSpeedTick);
  };
  tick(1);
  ASSERT_TRUE(shell.waitForCount("speed", 1));
  EXPECT_EQ(speeds()[0].data.dump(), R"({"up":1000,"down":7})");

  // Bytes added from another thread while ticks run are each reported exactly once.
  std::atomic<bool> written{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      t->up.fetch_add(3, std::memory_order_relaxed);
      t->down.fetch_add(5, std::memory_order_relaxed);
      if (i % 100 == 0) std::this_thread::yield();
    }
    written = true;
  });
  size_t n = 1;
  while (!written) tick(++n);
  writer.join();
  tick(++n);  // one more tick after the last write

  ASSERT_TRUE(clock.waitForSleep(static_cast<int>(n) + 1));  // that tick is done
  ConnectionControlTestAccess::setTunnel(control, nullptr);  // disconnected
  tick(++n);
  EXPECT_TRUE(tavrel::testing::eventually([] { return tavrel::testing::threadsNamed("speed-report") == 0; }));
  auto all = speeds();
  ASSERT_LE(all.size(), n);
  EXPECT_EQ(all.back().data.dump(), R"({"up":0,"down":0})");
  int64_t up = 0, down = 0;
  for (auto& e : all) {
    up += e.data["up"].get<int64_t>();
    down += e.data["down"].get<int64_t>();
  }
  EXPECT_EQ(up, 1000 + 2000 * 3);
  EXPECT_EQ(down, 7 + 2000 * 5);
  // After the zero report the loop is gone: nothing sleeps on the clock, no thread is left.
  EXPECT_EQ(clock.nextWake(), std::nullopt);
}

// Idle, the page hears "0, 0" once, not every second: each report wakes the web engine.
TEST_F(SpeedReport, AnIdleConnectionSaysZeroOnce) {
  auto t = std::make_shared<tunnel>("127.0.0.1:17890", false);
  ConnectionControlTestAccess::setTunnel(control, t);
  control.startSpeedLoop(t);
  // Per tick: the traffic before it, and the reports the page has after it.
  const struct {
    int64_t down;
    size_t reports;
  } ticks[] = {{0, 1}, {0, 1}, {0, 1}, {300, 2}, {300, 3}, {0, 4}, {0, 4}, {0, 4}};
  int n = 0;
  for (const auto& k : ticks) {
    ASSERT_TRUE(clock.waitForSleep(++n));
    t->down += k.down;
    clock.advance(ConnectionControl::kSpeedTick);
    // Back asleep: whatever this tick sends has been sent.
    ASSERT_TRUE(clock.waitForSleep(n + 1));
    ASSERT_EQ(shell.eventsNamed("speed").size(), k.reports) << "after tick " << n;
  }
  const auto speeds = shell.eventsNamed("speed");
  EXPECT_EQ(speeds[0].data.dump(), R"({"up":0,"down":0})");
  EXPECT_EQ(speeds[2].data.dump(), R"({"up":0,"down":300})");
  EXPECT_EQ(speeds[3].data.dump(), R"({"up":0,"down":0})");
  ConnectionControlTestAccess::setTunnel(control, nullptr);
  clock.advance(ConnectionControl::kSpeedTick);
  ASSERT_TRUE(shell.waitForCount("speed", 5));  // the loop's last word is always a zero
  EXPECT_TRUE(tavrel::testing::eventually([] { return tavrel::testing::threadsNamed("speed-report") == 0; }));
}

TEST_F(SpeedReport, HiddenPageGetsNoReportsAndNoTicks) {

  auto t = std::make_shared<tunnel>("127.0.0.1:17890", false);
  ConnectionControlTestAccess::setTunnel(control, t);
  control.startSpeedLoop(t);
  ASSERT_TRUE(clock.waitForSleep(1));
  control.setPageShown(false);
  clock.advance(ConnectionControl::kSpeedTick);  // the tick under way still reports
  ASSERT_TRUE(shell.waitForCount("speed", 1));
  // Then the loop waits for the window, and nothing sleeps on the clock.
  ASSERT_TRUE(tavrel::testing::eventually([&] { return ConnectionControlTestAccess::speedLoopsParked(control) == 1; }));
  EXPECT_FALSE(clock.nextWake().has_value());
  t->down += 5'000'000;  // traffic while hidden
  clock.advance(std::chrono::seconds(30));

  control.setPageShown(true);
  ASSERT_TRUE(clock.waitForSleep(2));
  t->down += 42;
  clock.advance(ConnectionControl::kSpeedTick);
  ASSERT_TRUE(shell.waitForCount("speed", 2));
  auto speeds = shell.eventsNamed("speed");
  ASSERT_EQ(speeds.size(), 2u) << "reports were sent while hidden";
  EXPECT_EQ(speeds[1].data.dump(), R"({"up":0,"down":42})") << "the hidden traffic came as one burst";

  // Hidden again, then disconnected: the loop still ends with its zero report.
  ASSERT_TRUE(clock.waitForSleep(3));
  control.setPageShown(false);
  clock.advance(ConnectionControl::kSpeedTick);
  ASSERT_TRUE(shell.waitForCount("speed", 3));
  ASSERT_TRUE(tavrel::testing::eventually([&] { return ConnectionControlTestAccess::speedLoopsParked(control) == 1; }));
  ConnectionControlTestAccess::setTunnel(control, nullptr);
  ASSERT_TRUE(shell.waitForCount("speed", 4));
  EXPECT_EQ(shell.eventsNamed("speed").back().data.dump(), R"({"up":0,"down":0})");
  EXPECT_TRUE(tavrel::testing::eventually([] { return tavrel::testing::threadsNamed("speed-report") == 0; }));
}
