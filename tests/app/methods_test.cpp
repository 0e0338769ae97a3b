/*
 * Calls the service the way the page does, by method name with JSON arguments, and checks what
 * comes back and what is saved. The table turns a call into a service call and hands back null, a
 * value or an error text. Good calls are judged by the answer and by the settings left in the
 * store. Bad ones must be refused with an exact message and leave those settings untouched.
 */
#include "shell/methods.h"

#include <gtest/gtest.h>

#include "service.h"
#include "support/fake_runner.h"
#include "support/tempdir.h"

using namespace tavrel;

namespace {

// The order of the fields matters: the service is built from the store, facts and runner above it,
// and the table from the service.
struct Methods : ::testing::Test {
  tavrel::testing::TempDir dir;
  std::unique_ptr<Store> store = Store::openIn(dir / "korvane");
  tavrel::testing::FakeRunner runner;
  ProcessFacts facts = [] {
    ProcessFacts f;
    f.euid = 501;
    return f;
  }();
  AppService svc{*store, facts, Endpoints::forOrigin("http://127.0.0.1:1", "w.invalid"), runner};
  MethodTable table{svc};
};

}  // namespace

TEST_F(Methods, EveryPageMethodByName) {
  // The list is compared whole and in order, so a method added to or dropped from the table must
  // be changed here too.
  EXPECT_EQ(table.names(),
            (std::vector<std::string>{"CheckUpdate", "Connect", "ConnectAuto", "Disconnect", "GetState",
                                      "InstallUpdate", "Login", "Logout", "MeasureNodes", "OpenWebsite", "Refresh",
                                      "RestartAsAdmin", "SelectNode", "SetAutostart", "SetMode", "SetTUN",
                                      "Toggle"}));
  auto st = table.call("GetState", nlohmann::json::array());
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(*st, nlohmann::ordered_json(svc.GetState()));

  // Calls that reach the service: answers are null, a value, or the service's own text.
  ASSERT_TRUE(table.call("SetMode", nlohmann::json::array({"global"})).has_value());
  EXPECT_EQ(store->get().Mode, "global");
  ASSERT_TRUE(table.call("SelectNode", nlohmann::json::array({"东京 01"})).has_value());
  EXPECT_EQ(store->get().Node, "东京 01");
  auto tun = table.call("SetTUN", nlohmann::json::array({true}));
  ASSERT_FALSE(tun.has_value());
  EXPECT_EQ(tun.error(), "NEED_ADMIN");
  // The choice is saved although the call fails for want of rights, so the wish outlives the
  // refusal.
  EXPECT_TRUE(store->get().TUN);
  auto login = table.call("Login", nlohmann::json::array({"", "pw"}));
  ASSERT_FALSE(login.has_value());
  EXPECT_EQ(login.error(), "请输入邮箱和密码");
  auto refresh = table.call("Refresh", nlohmann::json::array());
  ASSERT_FALSE(refresh.has_value());
  EXPECT_EQ(refresh.error(), "登录已过期，请重新登录");
  auto disconnect = table.call("Disconnect", nlohmann::json::array());
  ASSERT_TRUE(disconnect.has_value());
  EXPECT_TRUE(disconnect->is_null());
}

TEST_F(Methods, BadCallsAreRefusedWithAReasonAndChangeNothing) {
  struct Case {
    const char* method;
    nlohmann::json args;
    const char* error;
  };
  // Arguments must be an array: an empty object is refused even where no arguments are needed, and
  // a bare string counts as a wrong number of them. Types are not converted, so 1 and "true" are
  // no booleans. Positions count from 1, and with two wrong arguments the first is named.
  const Case bad[] = {
      {"NoSuchMethod", nlohmann::json::array(), "未知方法：NoSuchMethod"},
      {"getState", nlohmann::json::array(), "未知方法：getState"},  // names are case-sensitive
      {"GetState", nlohmann::json::array({1}), "参数错误：方法需要 0 个参数"},
      {"GetState", nlohmann::json::object(), "参数错误：方法需要 0 个参数"},
      {"Connect", nullptr, "参数错误：方法需要 0 个参数"},
      {"Login", nlohmann::json::array({"me@example.test"}), "参数错误：方法需要 2 个参数"},
      {"Login", nlohmann::json::array({"me@example.test", "pw", "x"}), "参数错误：方法需要 2 个参数"},
      {"Login", nlohmann::json::array({"me@example.test", 42}), "参数错误：第 2 个参数应为文本"},
      {"Login", nlohmann::json::array({nullptr, nullptr}), "参数错误：第 1 个参数应为文本"},
      {"SelectNode", nlohmann::json::array({nlohmann::json::array({"a"})}), "参数错误：第 1 个参数应为文本"},
      {"SetMode", "global", "参数错误：方法需要 1 个参数"},
      {"SetTUN", nlohmann::json::array({"true"}), "参数错误：第 1 个参数应为布尔值"},
      {"SetTUN", nlohmann::json::array({1}), "参数错误：第 1 个参数应为布尔值"},
      {"OpenWebsite", nlohmann::json::array(), "参数错误：方法需要 1 个参数"},
  };
  // A full copy, so a change to whichever setting shows up after the loop.
  const Settings before = store->get();
  for (const auto& c : bad) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    auto r = table.call(c.method, c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(store->get(), before);
}
