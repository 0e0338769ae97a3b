// The page bridge over real loopback HTTP: who gets in, what a call and an event look like
// on the wire, and calls that run side by side.
#include "shell/bridge.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavrel::testing {
namespace {

using namespace std::chrono_literals;

const EmbeddedFile kPage[] = {{"/index.html", "<p>page</p>"}, {"/style.css", "p{}"}};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge = std::make_unique<Bridge>(
        [this](const std::string& name, const nlohmann::json& args) -> MethodResult {
          calls.fetch_add(1);
          if (name == "Fail") return std::unexpected(std::string("未登录"));
          if (name == "Meet") return meet();
          return nlohmann::ordered_json{{"name", name}, {"args", args}};
        },
        kPage, "/* script */");
    ASSERT_TRUE(bridge->start());
    self = "127.0.0.1:" + std::to_string(bridge->port());
    cookie = signIn();
  }
  void TearDown() override { bridge->stop(); }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", bridge->port());
    c.set_read_timeout(60s);
    return c;
  }

  // Opens the one-time address; returns the "name=value" of the cookie it hands out, if any.
  std::string signIn(const std::string& address = {}) {
    const std::string url = address.empty() ? bridge->oneTimeAddress() : address;
    auto res = client().Get(url.substr(url.find("/auth")));
    if (!res || res->status != 303) return {};
    EXPECT_EQ(res->get_header_value("Location"), "/");
    const std::string set = res->get_header_value("Set-Cookie");
    EXPECT_NE(set.find("HttpOnly"), std::string::npos);
    EXPECT_NE(set.find("SameSite=Strict"), std::string::npos);
    return set.substr(0, set.find(';'));
  }

  // Holds each caller until `kTogether` calls are inside at once.
  static constexpr int kTogether = 4;
  MethodResult meet() {
    std::unique_lock lock(mu);
    ++inside;
    met.notify_all();
    if (!met.wait_for(lock, 60s, [&] { return inside >= kTogether; })) return std::unexpected(std::string("alone"));
    return nlohmann::ordered_json(inside);
  }

  std::unique_ptr<Bridge> bridge;
  std::string self, cookie;
  std::atomic<int> calls{0};
  std::mutex mu;
  std::condition_variable met;
  int inside = 0;
};

TEST_F(BridgeTest, RefusesWhatLacksTheCookieOrComesFromElsewhereAndCallsNothing) {
  ASSERT_FALSE(cookie.empty());
  const std::string body = R"({"args":[]})";
  struct Case {
    const char* what;
    std::string method, path;
    httplib::Headers headers;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"call without cookie", "POST", "/api/call/GetState", {}, body, 403},
      {"call with a wrong cookie", "POST", "/api/call/GetState", {{"Cookie", "tavrel_session=00"}}, body, 403},
      {"events without cookie", "GET", "/api/events", {}, "", 403},
      {"page without cookie", "GET", "/", {}, "", 403},
      {"rebinding name on the right port", "POST", "/api/call/GetState",
       {{"Cookie", cookie}, {"Host", "rebind.example:" + std::to_string(bridge->port())}}, body, 403},
      {"foreign origin", "POST", "/api/call/GetState", {{"Cookie", cookie}, {"Origin", "http://evil.example"}}, body, 403},
      {"loopback origin on another port", "POST", "/api/call/GetState",
       {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:1"}}, body, 403},
      {"body over 1 MiB", "POST", "/api/call/GetState", {{"Cookie", cookie}},
       R"({"args":[")" + std::string(Bridge::kMaxBody, 'x') + R"("]})", 413},
      {"body that is no argument list", "POST", "/api/call/GetState", {{"Cookie", cookie}}, R"({"args":{}})", 400},
      {"one-time address used again", "GET", bridge->oneTimeAddress().substr(bridge->oneTimeAddress().find("/auth")),
       {}, "", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto cl = client();
    auto res = c.method == "GET" ? cl.Get(c.path, c.headers) : cl.Post(c.path, c.headers, c.body, "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Set-Cookie"), "");
  }
  EXPECT_EQ(calls.load(), 0);

  // A wrong guess does not burn a fresh address; nor does it get in.
  Bridge other([](const std::string&, const nlohmann::json&) -> MethodResult { return nullptr; }, kPage, "");
  ASSERT_TRUE(other.start());
  const std::string address = other.oneTimeAddress();
  httplib::Client oc("127.0.0.1", other.port());
  const std::string otherHost = "127.0.0.1:" + std::to_string(other.port());
  auto guess = oc.Get("/auth?t=" + std::string(64, '0'), {{"Host", otherHost}});
  ASSERT_TRUE(guess);
  EXPECT_EQ(guess->status, 403);
  auto first = oc.Get(address.substr(address.find("/auth")), {{"Host", otherHost}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 303);
  other.stop();
}

TEST_F(BridgeTest, ServesThePageAndAnswersCallsWithResultOrError) {
  auto cl = client();
  const httplib::Headers h{{"Cookie", cookie}, {"Origin", "http://" + self}};
  struct Case {
    std::string path;
    std::string body;
    std::string type;
  };
  for (const auto& [path, body, type] : {Case{"/", "<p>page</p>", "text/html"}, Case{"/style.css", "p{}", "text/css"},
                                         Case{"/tavrel-bridge.js", "/* script */", "text/javascript"}}) {
    auto res = cl.Get(path, h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->body, body);
    EXPECT_EQ(res->get_header_value("Content-Type").rfind(type, 0), 0u) << path;
  }
  auto missing = cl.Get("/nothing.js", h);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  auto ok = cl.Post("/api/call/Echo", h, R"({"args":["a",true]})", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(nlohmann::json::parse(ok->body), nlohmann::json::parse(R"({"result":{"name":"Echo","args":["a",true]}})"));
  auto bad = cl.Post("/api/call/Fail", h, R"({"args":[]})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 200);
  EXPECT_EQ(nlohmann::json::parse(bad->body), nlohmann::json::parse(R"({"error":"未登录"})"));
}

TEST_F(BridgeTest, EventsReachAnOpenStreamAsNamedMessages) {
  std::mutex smu;
  std::condition_variable arrived;
  std::string received;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    auto cl = client();
    cl.Get("/api/events", {{"Cookie", cookie}}, [&](const char* data, size_t n) {
      {
        std::lock_guard lock(smu);
        received.append(data, n);
      }
      arrived.notify_all();
      return !done.load();
    });
  });
  auto waitFor = [&](const std::string& text) {
    std::unique_lock lock(smu);
    return arrived.wait_for(lock, 60s, [&] { return received.find(text) != std::string::npos; });
  };
  ASSERT_TRUE(waitFor(": open"));
  bridge->publish("state", nlohmann::ordered_json{{"connected", true}, {"node", "东京 01"}});
  bridge->publish("bad\nname", "forged");
  bridge->publish("error", "连接失败");
  EXPECT_TRUE(waitFor("event: error\ndata: \"连接失败\"\n\n"));
  done = true;
  bridge->publish("speed", nlohmann::ordered_json{{"up", 1}, {"down", 2}});  // lets the reader return
  reader.join();
  EXPECT_NE(received.find("event: state\ndata: {\"connected\":true,\"node\":\"东京 01\"}\n\n"), std::string::npos);
  EXPECT_EQ(received.find("forged"), std::string::npos);
}

// A hidden page closes its stream and later opens one after the last event it saw: the
// bridge begins it with the kept events after that one (the latest 64), in order. A stream
// opened without asking gets only what comes next.
TEST_F(BridgeTest, ANewStreamBeginsAfterTheLastEventItsPageSaw) {
  for (int i = 1; i <= 70; ++i) bridge->publish("n", i);  // numbered 1 to 70
  const auto open = [&](const std::string& path, const std::string& until) {
    std::mutex smu;
    std::condition_variable arrived;
    std::string received;
    std::thread reader([&] {
      auto cl = client();
      cl.Get(path, {{"Cookie", cookie}}, [&](const char* data, size_t n) {
        std::lock_guard lock(smu);
        received.append(data, n);
        arrived.notify_all();
        return received.find(until) == std::string::npos;
      });
    });
    {
      std::unique_lock lock(smu);
      EXPECT_TRUE(arrived.wait_for(lock, 60s, [&] { return received.find(until) != std::string::npos; })) << received;
    }
    reader.join();
    return received;
  };
  const std::string after60 = open("/api/events?since=60", "data: 70\n");
  EXPECT_EQ(after60.find("data: 60\n"), std::string::npos);
  EXPECT_NE(after60.find("id: 61\nevent: n\ndata: 61\n\n"), std::string::npos);
  EXPECT_LT(after60.find("data: 61\n"), after60.find("data: 70\n"));

  const std::string afterOld = open("/api/events?since=1", "data: 70\n");
  EXPECT_EQ(afterOld.find("data: 6\n"), std::string::npos) << "more than the latest 64 were kept";
  EXPECT_NE(afterOld.find("data: 7\n"), std::string::npos);

  const std::string fresh = open("/api/events", ": open");
  EXPECT_EQ(fresh.find("data: 70\n"), std::string::npos);
}

TEST_F(BridgeTest, CallsRunSideBySide) {
  std::vector<std::thread> callers;
  std::vector<std::string> answers(kTogether);
  for (int i = 0; i < kTogether; ++i) {
    callers.emplace_back([&, i] {
      auto res = client().Post("/api/call/Meet", {{"Cookie", cookie}}, R"({"args":[]})", "application/json");
      if (res) answers[i] = res->body;
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& a : answers) EXPECT_EQ(nlohmann::json::parse(a, nullptr, false)["result"], kTogether) << a;
}

}  // namespace
}  // namespace tavrel::testing
