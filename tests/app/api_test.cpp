/*
 * Checks how answers of the account service become results or error texts, and how the HTTP client
 * beneath behaves when an answer stalls or never comes. Most tests plant a reply or an account in
 * a local DevService, make a call against its base address, then compare the outcome or the
 * requests it recorded; the planting has to come before the call. Stalls need raw sockets instead:
 * SilentListener takes connections without answering, and ScriptedServer sends fixed bytes and
 * falls silent. Error texts are compared exactly, so rewording one in the program means changing
 * it here too.
 */
#include "account/api.h"

#include "account/subscription.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "account_fixture.h"

using namespace tavrel;
using tavrel::dev::DevService;
using tavrel::dev::Reply;

namespace {

// The target is built from the address of the running service, so dev must stay declared before
// api. Each test gets a new service, and its list of requests starts empty.
struct ApiFixture : ::testing::Test {
  std::unique_ptr<DevService> dev = tavrel::testing::startDevService();
  ApiTarget api{httpClient::shared(), dev->apiBase()};
};

}  // namespace

// How a status and a body become the call's outcome, in order of precedence.
TEST_F(ApiFixture, DecisionOrder) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string token;
    bool authExpired;      // errAuthExpired, recognised by its code
    std::string error;     // otherwise this text, or success when empty
    bool readerCalled;
  };
  // With a token, 401 and 403 mean an expired sign-in before the body is looked at, even if it
  // holds data. Otherwise only 200 can succeed; another status gives the message from the body, or
  // the status text if there is no usable string, as with 201 and an empty body. Under 200, null
  // data is success without a reader call, while missing data and a body that is not JSON give the
  // same error.
  const Case cases[] = {
      {"401 with a token", 401, R"({"message":"token invalid"})", "t", true, "", false},
      {"403 with a token, whatever the body", 403, R"({"data":{"x":1}})", "t", true, "", false},
      {"401 without a token: the message", 401, R"({"message":"邮箱或密码错误"})", "", false, "邮箱或密码错误", false},
      {"403 without a token or message", 403, "", "", false, "服务器错误（403）", false},
      {"200 with data", 200, R"({"data":{"x":1},"message":"ok"})", "t", false, "", true},
      {"200 with null data", 200, R"({"data":null})", "t", false, "", false},
      {"200 without data", 200, R"({"message":"ok"})", "t", false, "json: \"data\": missing", false},
      {"200 with a body that is not JSON", 200, "<html>", "t", false, "json: \"data\": missing", false},
      {"201 with an empty body", 201, "", "t", false, "服务器错误（201）", false},
      {"500 with a body that is not JSON", 500, "Internal Server Error", "t", false, "服务器错误（500）", false},
      {"500 with a message", 500, R"({"message":"维护中"})", "t", false, "维护中", false},
      {"500 with a message of the wrong type", 500, R"({"message":5,"data":{}})", "t", false, "服务器错误（500）", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is filed under the full path, while apiCall gets only the part after the base
    // address, which already ends in /api/v1.
    dev->setReply("/api/v1/call", Reply(c.status, c.body));
    bool called = false;
    auto st = apiCall(api, "GET", "/call", c.token, std::nullopt, [&](const nlohmann::json& d) -> Status {
      called = true;
      EXPECT_EQ(d, nlohmann::json({{"x", 1}}));
      return {};
    });
    // Checked for the failures too: the reader must not see the data of an answer that counts as
    // an error.
    EXPECT_EQ(called, c.readerCalled);
    if (c.authExpired) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().is(ErrorCode::AuthExpired));
    } else if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      // A refused login without a token must not look like an expired session, although its status
      // is also 401.
      EXPECT_FALSE(st.error().is(ErrorCode::AuthExpired));
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

TEST_F(ApiFixture, RequestHeadersAndBody) {
  // The blanks around the password must be sent untrimmed, and the quote in the token must survive
  // JSON in the login answer and then the header unescaped.
  dev->setAccount("a@b.c", " pw ", "tok\"en");
  auto token = apiLogin(api, "a@b.c", " pw ");
  ASSERT_TRUE(token.has_value()) << token.error().text();
  EXPECT_EQ(*token, "tok\"en");
  auto info = apiGetSubscribe(api, *token);
  ASSERT_TRUE(info.has_value()) << info.error().text();

  const auto seen = dev->requests();
  // The checks below go by position, login first; the exact count also rules out a repeated or
  // extra request.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, DevService::kLoginPath);
  EXPECT_EQ(seen[0].body, R"({"email":"a@b.c","password":" pw "})");
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, DevService::kSubscribePath);
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].header("Authorization"), "tok\"en");  // the token itself, no scheme word
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

TEST_F(ApiFixture, LoginWithoutToken) {
  // Null data, an empty token and a missing one all end in the same login error, whereas a token
  // of the wrong type, further down, keeps the text of the JSON reader.
  for (const char* body : {R"({"data":null})", R"({"data":{"auth_data":""}})", R"({"data":{}})"}) {
    dev->setReply(DevService::kLoginPath, Reply(200, body));
    auto token = apiLogin(api, "a@b.c", "pw");
    ASSERT_FALSE(token.has_value()) << body;
    EXPECT_EQ(token.error().text(), "登录失败");
  }
  dev->setReply(DevService::kLoginPath, Reply(200, R"({"data":{"auth_data":7}})"));
  auto token = apiLogin(api, "a@b.c", "pw");
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().text(), "json: \"auth_data\": want a string, got number");
}

TEST_F(ApiFixture, SubscriptionRecord) {
  dev->setAccount("a@b.c", "pw", "t");
  struct Case {
    const char* name;
    // A braced list of pairs that start with a string becomes a JSON object, any other list an
    // array; so {1, 2} in the last case is an array.
    nlohmann::json data;
    std::string error;  // empty: read
  };
  // The first two entries are read again by index after the loop, so they must keep their places.
  // Unknown members such as extra are ignored, and an error names only the innermost key: "name",
  // not "plan". The number in d is 2^64 - 1, which exceeds the largest signed 64-bit value.
  const Case cases[] = {
      {"every member",
       {{"plan_id", 7}, {"expired_at", 1700000000}, {"u", 1}, {"d", 2}, {"transfer_enable", 3},
        {"email", "a@b.c"}, {"subscribe_url", "http://s"}, {"reset_day", 4}, {"plan", {{"name", "年付"}}},
        {"extra", {1, 2}}},
       ""},
      {"nulls", {{"plan_id", nullptr}, {"plan", nullptr}, {"expired_at", nullptr}, {"subscribe_url", ""}}, ""},
      {"string for a number", {{"u", "12"}}, "json: \"u\": want an integer, got string"},
      {"fraction", {{"transfer_enable", 1.5}}, "json: \"transfer_enable\": want an integer, got a fraction"},
      {"beyond 64 bits", {{"d", 18446744073709551615ull}}, "json: \"d\": integer out of range"},
      {"number for a string", {{"email", 5}}, "json: \"email\": want a string, got number"},
      {"plan not a record", {{"plan", "gold"}}, "json: \"plan\": want an object, got string"},
      {"plan name of the wrong type", {{"plan", {{"name", true}}}}, "json: \"name\": want a string, got boolean"},
      {"data not a record", {1, 2}, "json: \"data\": want an object, got array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dev->setSubscription(c.data);
    auto info = apiGetSubscribe(api, "t");
    if (!c.error.empty()) {
      ASSERT_FALSE(info.has_value());
      EXPECT_EQ(info.error().text(), c.error);
    } else {
      ASSERT_TRUE(info.has_value()) << info.error().text();
    }
  }

  // The loop only shows that the record is accepted; this second call checks the values, with u
  // and d giving 1 + 2 = 3.
  dev->setSubscription(cases[0].data);
  auto full = apiGetSubscribe(api, "t");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->PlanID, 7);
  EXPECT_EQ(full->ExpiredAt, 1700000000);
  EXPECT_EQ(full->U + full->D, 3);
  EXPECT_EQ(full->TransferEnable, 3);
  EXPECT_EQ(full->Email, "a@b.c");
  EXPECT_EQ(full->SubscribeURL, "http://s");
  EXPECT_EQ(full->ResetDay, 4);
  EXPECT_EQ(full->PlanName, "年付");

  dev->setSubscription(cases[1].data);
  auto empty = apiGetSubscribe(api, "t");
  ASSERT_TRUE(empty.has_value());
  // Null must stay distinguishable from zero, so these members come back without a value.
  EXPECT_EQ(empty->PlanID, std::nullopt);
  EXPECT_EQ(empty->PlanName, std::nullopt);
  EXPECT_EQ(empty->ExpiredAt, std::nullopt);
}

TEST_F(ApiFixture, NoAnswer) {
  // Nothing normally listens on port 1, so the connection is refused at once and no timeout is
  // waited for.
  const ApiTarget nowhere{httpClient::shared(), "http://127.0.0.1:1/api/v1"};
  auto token = apiLogin(nowhere, "a@b.c", "pw");
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().text(), "无法连接服务器，请检查网络");
}

// Calls go straight to the service whatever proxy the environment names.
TEST_F(ApiFixture, ProxyEnvironmentIgnored) {
  // Stands in as the proxy: the kernel completes a connection by itself, so even a client that
  // gave up would leave a trace for connected() to find.
  tavrel::testing::SilentListener proxy;
  const std::string dead = "http://127.0.0.1:" + std::to_string(proxy.port());
  const char* names[] = {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"};
  for (const char* n : names) setenv(n, dead.c_str(), 1);
  // Names a host that is not used here, so that an exemption for loopback already in the
  // environment cannot hide a call through the proxy.
  setenv("no_proxy", "example.invalid", 1);
  setenv("NO_PROXY", "example.invalid", 1);

  dev->setAccount("a@b.c", "pw", "t");
  dev->setDocument("hy2://p@h#n", false);
  auto token = apiLogin(api, "a@b.c", "pw");
  auto nodes = fetchNodes(httpClient::shared(), dev->documentURL());

  // The environment belongs to the whole process, so the names are removed before other tests run.
  for (const char* n : names) unsetenv(n);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  EXPECT_TRUE(token.has_value()) << token.error().text();
  EXPECT_TRUE(nodes.has_value()) << nodes.error().text();
  EXPECT_FALSE(proxy.connected());
}

TEST_F(ApiFixture, ConcurrentCalls) {
  dev->setAccount("a@b.c", "pw", "t");
  dev->setSubscription({{"u", 5}});
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // Four threads make five calls each through the same client and target, so 20 good answers are
  // due. They are counted in an atomic and checked after the join.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        auto info = apiGetSubscribe(api, "t");
        if (info && info->U == 5) ok++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 20);
}

namespace {

// Answers the first connection with fixed bytes, then says nothing more on any connection.
class ScriptedServer {
 public:
  // The thread uses the listener, script and stop flag, so it starts in the constructor body, when
  // all of them are ready.
  explicit ScriptedServer(std::string script) : script_(std::move(script)) {
    thread_ = std::thread([this] {
      std::vector<int> conns;
      while (!stop_) {
        pollfd p{fd(), POLLIN, 0};
        // Waits at most 10ms at a time, so that the stop flag is noticed soon even if nobody
        // connects.
        if (::poll(&p, 1, 10) <= 0) continue;
        int c = ::accept(fd(), nullptr, nullptr);
        if (c < 0) continue;
        // Later connections get nothing, so a client that follows the redirect on a new one meets
        // silence as well.
        if (conns.empty()) (void)!::write(c, script_.data(), script_.size());
        // Kept open until the end: closing would give the client an end of file instead of a
        // stall.
        conns.push_back(c);
      }
      for (int c : conns) ::close(c);
    });
  }
  ~ScriptedServer() {
    // The thread must have ended before the listener is destroyed, since it polls that descriptor.
    stop_ = true;
    thread_.join();
  }
  int port() const { return listener_.port(); }

 private:
  int fd() const { return listener_.fd(); }
  tavrel::testing::SilentListener listener_;
  std::string script_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// A failure while the body is read keeps what arrived; before the final headers it is a
// failure of the exchange.
TEST(HttpClient, StallAfterTheHeadersKeepsThePartialBody) {
  struct Case {
    const char* name;
    std::string script;
    bool answered;
    std::string body;
  };
  // The first body promises 100 bytes and delivers 7, which are kept. A redirect and a 100
  // Continue have complete headers but are not the final answer, so a stall after them counts as
  // no answer at all.
  const Case cases[] = {
      {"stall in the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\"", true, "{\"data\""},
      {"stall in the headers", "HTTP/1.1 200 OK\r\nContent-Len", false, ""},
      {"stall after a redirect", "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n", false, ""},
      {"stall after an interim answer", "HTTP/1.1 100 Continue\r\n\r\n", false, ""},
  };
  // A short limit ends each stall after 300ms rather than the 15 seconds of the shared client.
  const httpClient quick(std::chrono::milliseconds(300));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    auto resp = quick.send({"GET", "http://127.0.0.1:" + std::to_string(server.port()) + "/", {}, std::nullopt});
    ASSERT_EQ(resp.has_value(), c.answered);
    if (resp) {
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->body, c.body);
    } else {
      EXPECT_EQ(resp.error().kind, HttpError::Kind::Transport);
    }
  }
}

// The whole exchange is bounded by the client's 15 seconds, also when the server accepts
// the connection and then says nothing.
TEST(HttpClientHeavy, SilentServerTimesOutAfterFifteenSeconds) {
  // The connection itself succeeds, so a limit on connecting alone would not end this call.
  tavrel::testing::SilentListener silent;
  const ApiTarget api{httpClient::shared(), "http://127.0.0.1:" + std::to_string(silent.port()) + "/api/v1"};
  const auto start = std::chrono::steady_clock::now();
  auto info = apiGetSubscribe(api, "t");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().text(), "无法连接服务器，请检查网络");
  // The lower bound shows that the limit ended the call and not an early refusal; the upper one
  // leaves ten seconds for a slow machine.
  EXPECT_GE(took, std::chrono::seconds(15));
  EXPECT_LT(took, std::chrono::seconds(25));
}
