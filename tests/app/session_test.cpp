/*
 * Signs in, refreshes, picks a server and runs account checks against a local account service
 * whose answers each test sets. Results are read from three places: the returned value or error,
 * the store, and the events recorded by the shell. Those events and the recorded requests add up
 * over a test, so a check that nothing happened compares a count taken before with one taken
 * after. Time comes from a settable clock, and a pass of the account check is run either directly
 * with tick() or by the background loop.
 */
#include <gtest/gtest.h>

#include "account_fixture.h"
#include "shell/methods.h"

using namespace tavrel;
using tavrel::dev::DevService;
using tavrel::dev::Reply;
using tavrel::testing::AccountFixture;

namespace {

const std::string kTwoNodes = "hy2://p@a.example#A\nhy2://p@b.example#B\n";

struct Session : AccountFixture {
  std::vector<std::string> listed() { return svc->GetState().Nodes; }
  size_t stateEvents() { return shell.eventsNamed(event::kState).size(); }
};

}  // namespace

TEST_F(Session, LoginTrimsStoresAndEmits) {
  dev->setAccount(kEmail, "   ", kToken);  // a password of blanks is a password
  // The email loses blanks at both ends, including the tab, the newline and the ideographic space
  // U+3000, while the password is sent untouched.
  ASSERT_TRUE(svc->Login(" \t" + std::string(kEmail) + "\u3000\n", "   ").has_value());
  EXPECT_EQ(dev->requests(DevService::kLoginPath).at(0).body,
            R"({"email":"me@example.test","password":"   "})");
  EXPECT_EQ(store->get().Email, kEmail);
  EXPECT_EQ(store->get().Auth, kToken);
  ASSERT_EQ(stateEvents(), 1u);
  EXPECT_EQ(shell.eventsNamed(event::kState)[0].data["loggedIn"], true);
  EXPECT_TRUE(dev->requests(DevService::kSubscribePath).empty());  // sign-in fetches nothing more
}

TEST_F(Session, LoginFailuresStoreNothing) {
  struct Case {
    std::string email, password, error;
  };
  // The first two rows fail before any request: an email of blanks trims to nothing and gets the
  // same message as a missing password. The third gets its error after asking the service.
  const Case cases[] = {
      {"  ", "pw", "请输入邮箱和密码"},
      {kEmail, "", "请输入邮箱和密码"},
      {kEmail, "wrong", "邮箱或密码错误"},
  };
  for (const auto& c : cases) {
    auto st = svc->Login(c.email, c.password);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.error);
  }
  EXPECT_EQ(dev->requests().size(), 1u);  // only the wrong password reached the service
  EXPECT_EQ(store->get().Email, "");
  EXPECT_EQ(store->get().Auth, "");
  EXPECT_EQ(stateEvents(), 0u);
}

TEST_F(Session, RefreshReplacesTheList) {
  signIn();
  // Used traffic is the sum of both directions: u 10 and d 20 give the 30 expected below.
  dev->setSubscription({{"plan_id", 2}, {"plan", {{"name", "月付"}}}, {"u", 10}, {"d", 20},
                        {"transfer_enable", 100}, {"expired_at", 1900000000}, {"reset_day", 9}});
  dev->setDocument(kTwoNodes, true);
  auto info = svc->Refresh();
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(nlohmann::ordered_json(*info).dump(),
            R"({"hasPlan":true,"planName":"月付","used":30,"total":100,"expiredAt":1900000000,"resetDay":9})");
  EXPECT_EQ(listed(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(stateEvents(), 1u);

  // A failed fetch keeps the list; no subscription address leaves it alone; an empty
  // document empties it.
  dev->setReply("/sub/" + std::string(kToken), Reply(500));
  // Only the document path answers 500. The account record still arrives, so Refresh succeeds and
  // returns the plan while the old list stays.
  ASSERT_TRUE(svc->Refresh().has_value());
  EXPECT_EQ(listed(), (std::vector<std::string>{"A", "B"}));
  dev->clearReply("/sub/" + std::string(kToken));

  dev->setSubscription({{"subscribe_url", ""}});
  dev->setDocument("", false);
  // The document is already empty here, so a fetch would clear the list. The unchanged count shows
  // that a blank address stops the fetch itself, and the unchanged list sends no second state
  // event.
  const size_t fetches = dev->requests("/sub/" + std::string(kToken)).size();
  ASSERT_TRUE(svc->Refresh().has_value());
  EXPECT_EQ(listed(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(dev->requests("/sub/" + std::string(kToken)).size(), fetches);
  EXPECT_EQ(stateEvents(), 1u);

  // This record no longer blanks the address, so the empty document set above takes effect: the
  // list goes from A, B to nothing, and that change is the second state event.
  dev->setSubscription(nlohmann::json::object());
  ASSERT_TRUE(svc->Refresh().has_value());
  EXPECT_EQ(listed(), std::vector<std::string>{});
  EXPECT_EQ(stateEvents(), 2u);
}

// Either sign of a plan is enough: a plan id other than null and 0, or a transfer quota above 0.
// With both missing there is no plan.
TEST_F(Session, HasPlan) {
  signIn();
  struct Case {
    nlohmann::json record;
    bool hasPlan;
  };
  const Case cases[] = {
      {{{"plan_id", nullptr}, {"transfer_enable", 0}}, false},
      {{{"plan_id", nullptr}, {"transfer_enable", 1}}, true},
      {{{"plan_id", 0}, {"transfer_enable", 0}}, false},
      {{{"plan_id", 3}, {"transfer_enable", 0}}, true},
      {nlohmann::json::object(), false},
  };
  for (const auto& c : cases) {
    nlohmann::json r = c.record;
    // A blank address keeps the server list out of it, so each row tests the account record alone.
    r["subscribe_url"] = "";
    dev->setSubscription(r);
    auto info = svc->Refresh();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->HasPlan, c.hasPlan) << c.record.dump();
  }
}

TEST_F(Session, RejectedTokenSignsOut) {
  signIn();
  dev->setDocument(kTwoNodes, false);
  ASSERT_TRUE(svc->Refresh().has_value());
  // The list has to be filled first, or finding it empty after the sign-out would prove nothing.
  ASSERT_EQ(listed().size(), 2u);

  dev->setAccount(kEmail, kPassword, "token-2");  // the service no longer knows ours
  auto info = svc->Refresh();
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().is(ErrorCode::AuthExpired));
  EXPECT_EQ(store->get().Auth, "");
  EXPECT_EQ(store->get().Email, kEmail);
  const State st = svc->GetState();
  EXPECT_FALSE(st.LoggedIn);
  EXPECT_TRUE(st.Nodes.empty());
  EXPECT_EQ(shell.eventsNamed(event::kState).back().data["loggedIn"], false);
  // The sign-in form is told why, once.
  auto why = shell.eventsNamed(event::kSignedOut);
  ASSERT_EQ(why.size(), 1u);
  EXPECT_EQ(why[0].data, "登录已过期，请重新登录");
  EXPECT_TRUE(store->get().Kept.empty()) << "the servers of an account signed out are not kept";

  // Signed out, nothing is asked of the service.
  const size_t asked = dev->requests().size();
  info = svc->Refresh();
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().is(ErrorCode::AuthExpired));
  EXPECT_EQ(dev->requests().size(), asked);
  EXPECT_EQ(shell.eventsNamed(event::kSignedOut).size(), 1u) << "a user's own sign-out is not the service's";
}

// A plan ends at its expiry second, not one later, and an expiry of 0 means it has none. Traffic
// ends it once used reaches total, so 100 of 100 is over and 99 of 100 is not; a total of 0 sets
// no limit, however much was used.
TEST_F(Session, PlanEnd) {
  const int64_t now = 1'800'000'000;
  struct Case {
    int64_t expiredAt, used, total;
    bool ended;
  };
  const Case cases[] = {
      {now, 0, 0, true},       {now - 1, 0, 0, true}, {now + 1, 0, 0, false},
      {0, 0, 0, false},        {0, 100, 100, true},   {0, 101, 100, true},
      {0, 99, 100, false},     {0, 1'000'000, 0, false},
  };
  for (const auto& c : cases) {
    Info i;
    i.ExpiredAt = c.expiredAt;
    i.Used = c.used;
    i.Total = c.total;
    EXPECT_EQ(planEnded(i, now), c.ended) << c.expiredAt - now << " " << c.used << "/" << c.total;
  }
}

TEST_F(Session, CheckAccount) {
  const int64_t now = 1'800'000'000;
  setClock(now);
  // Signed out: connecting goes on, pickNode reports the missing login.
  EXPECT_TRUE(session().checkAccount().has_value());

  signIn();
  dev->setSubscription({{"expired_at", now}, {"subscribe_url", ""}});
  auto st = session().checkAccount();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(ErrorCode::Expired));
  EXPECT_EQ(st.error().text(), "EXPIRED");

  dev->setSubscription({{"expired_at", now + 1}, {"subscribe_url", ""}});
  EXPECT_TRUE(session().checkAccount().has_value());
  // An account service that fails does not block connecting; only an answer saying the plan is
  // over does.
  dev->setReply(DevService::kSubscribePath, Reply(500));
  EXPECT_TRUE(session().checkAccount().has_value());
}

TEST_F(Session, ExpiringOnceExpiredEveryPass) {
  const int64_t now = 1'800'000'000;
  setClock(now);
  auto tickWith = [&](int64_t expiredAt) {
    dev->setSubscription({{"expired_at", expiredAt}, {"subscribe_url", ""}});
    session().tick();
  };
  auto count = [&](const char* name) { return shell.eventsNamed(name).size(); };

  tickWith(now + 1);  // signed out: the pass is skipped
  EXPECT_TRUE(dev->requests().empty());
  EXPECT_EQ(count(event::kExpired), 0u);
  signIn();
  tickWith(now + 259200);  // exactly three days left: no warning
  EXPECT_EQ(count(event::kExpiring), 0u);
  // Three days are 3 * 86400 = 259200 seconds and the limit itself is outside, so 259199 is the
  // first value that warns.
  tickWith(now + 259199);
  ASSERT_EQ(count(event::kExpiring), 1u);
  EXPECT_EQ(shell.eventsNamed(event::kExpiring)[0].data["expiredAt"], now + 259199);
  tickWith(now + 10);
  EXPECT_EQ(count(event::kExpiring), 1u);  // once per run

  tickWith(now);
  tickWith(now - 5);
  ASSERT_EQ(count(event::kExpired), 2u);  // every pass while it lasts
  EXPECT_EQ(shell.eventsNamed(event::kExpired)[1].data["expiredAt"], now - 5);
  // No expiry date here, but 10 of 10 used: a spent quota is announced by the same event as a
  // passed date.
  dev->setSubscription({{"transfer_enable", 10}, {"u", 10}, {"subscribe_url", ""}});
  session().tick();
  EXPECT_EQ(count(event::kExpired), 3u);
  EXPECT_EQ(count(event::kExpiring), 1u);
}

TEST_F(Session, PickNode) {
  // Signed out with an empty list: the refresh's error, unchanged.
  auto picked = session().pickNode();
  ASSERT_FALSE(picked.has_value());
  EXPECT_TRUE(picked.error().is(ErrorCode::AuthExpired));

  signIn();
  dev->setDocument("", false);
  picked = session().pickNode();
  ASSERT_FALSE(picked.has_value());
  EXPECT_EQ(picked.error().text(), "没有可用节点，请先购买或续费套餐");

  dev->setDocument("hy2://p@a1#A\nhy2://p@b#B\nhy2://p@a2#A\n", false);
  struct Case {
    std::string chosen, wantHost;
  };
  // Names are compared exactly and the first match wins, so A gives a1 rather than a2. A name that
  // is not in the list, an empty one, or b in the wrong case falls back to the first server, a1.
  const Case cases[] = {{"B", "b"}, {"A", "a1"}, {"gone", "a1"}, {"", "a1"}, {"b", "a1"}};
  // Only the first row finds the list empty and refreshes. With the fetch of the empty document
  // above, that makes the 2 requests counted after the loop.
  for (const auto& c : cases) {
    store->update([&](Settings& s) { s.Node = c.chosen; });
    picked = session().pickNode();
    ASSERT_TRUE(picked.has_value()) << picked.error().text();
    EXPECT_EQ(picked->Host, c.wantHost) << c.chosen;
    // Falling back does not overwrite the user's choice, so a server that comes back into the list
    // is picked again.
    EXPECT_EQ(store->get().Node, c.chosen);
  }
  // The list was fetched once, when it was empty.
  EXPECT_EQ(dev->requests("/sub/" + std::string(kToken)).size(), 2u);
}

// A page name is appended after /user/#/, while an empty one opens the bare origin.
TEST_F(Session, OpenWebsite) {
  svc->OpenWebsite("plan");
  svc->OpenWebsite("");
  svc->OpenWebsite("forgetpassword");
  EXPECT_EQ(shell.openedURLs(), (std::vector<std::string>{dev->origin() + "/user/#/plan", dev->origin(),
                                                          dev->origin() + "/user/#/forgetpassword"}));
}

TEST_F(Session, LoopRunsPassesAndShutdownWaitsForTheRunningOne) {
  signIn();
  setClock(1'800'000'000);
  dev->setSubscription({{"expired_at", 1}, {"subscribe_url", ""}});
  svc->startAccountLoop();
  // The first pass comes after the first delay, the next ones a period after each pass.
  for (int pass = 1; pass <= 3; ++pass) {
    // The clock may only be moved once the loop is asleep for the n-th time, otherwise the advance
    // could come before the sleep it is meant to end. By then the previous pass is finished, hence
    // pass - 1 events.
    ASSERT_TRUE(clock.waitForSleep(pass));
    EXPECT_EQ(shell.eventsNamed(event::kExpired).size(), static_cast<size_t>(pass - 1));
    const Clock::duration wait = pass == 1 ? AccountSession::kFirstCheck : AccountSession::kCheckPeriod;
    EXPECT_EQ(clock.nextWake(), wait);
    clock.advance(wait);
    ASSERT_TRUE(shell.waitForCount(event::kExpired, pass));
  }
  ASSERT_TRUE(clock.waitForSleep(4));

  // A pass caught in a slow answer finishes before the loop ends.
  Reply slow(200, R"({"data":{"expired_at":1}})");
  slow.delay = std::chrono::milliseconds(300);
  dev->setReply(DevService::kSubscribePath, slow);
  const size_t asked = dev->requests(DevService::kSubscribePath).size();
  clock.advance(AccountSession::kCheckPeriod);
  // Once the request is recorded the pass is under way, and the 300 ms delay holds back its answer
  // while the count is taken and the shutdown begins.
  ASSERT_TRUE(tavrel::testing::eventually(
      [&] { return dev->requests(DevService::kSubscribePath).size() > asked; }));
  const size_t before = shell.eventsNamed(event::kExpired).size();
  // The reset must not return before that pass is done: its event is counted straight afterwards,
  // without waiting. Abandoning the pass would leave the count at its old value.
  svc.reset();  // shutting down stops the loop
  EXPECT_EQ(shell.eventsNamed(event::kExpired).size(), before + 1);
}

// The page calls methods by name with a JSON array of arguments. Results come back as JSON, and an
// error arrives as its text alone, so the code used elsewhere to recognise it is not available
// here.
TEST_F(Session, PageMethods) {
  MethodTable table(*svc);
  auto r = table.call("Login", nlohmann::json::array({kEmail, kPassword}));
  ASSERT_TRUE(r.has_value()) << r.error();
  dev->setSubscription({{"transfer_enable", 5}, {"subscribe_url", ""}});
  r = table.call("Refresh", nlohmann::json::array());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["total"], 5);
  ASSERT_TRUE(table.call("OpenWebsite", nlohmann::json::array({"register"})).has_value());
  EXPECT_EQ(shell.openedURLs().back(), dev->origin() + "/user/#/register");
  ASSERT_TRUE(table.call("Disconnect", nlohmann::json::array()).has_value());
  ASSERT_TRUE(table.call("Logout", nlohmann::json::array()).has_value());
  EXPECT_FALSE(svc->GetState().LoggedIn);
  r = table.call("Refresh", nlohmann::json::array());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "登录已过期，请重新登录");
}
