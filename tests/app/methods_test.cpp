#include "shell/methods.h"

#include <gtest/gtest.h>

#include "service.h"
#include "support/fake_runner.h"
#include "support/tempdir.h"

using namespace tavrel;

TEST(MethodTable, CallsByNameAndRejectsBadCalls) {
  tavrel::testing::TempDir dir;
  auto store = Store::openIn(dir / "korvane");
  tavrel::testing::FakeRunner runner;
  ProcessFacts facts;
  facts.euid = 501;
  AppService svc(*store, facts, Endpoints::forOrigin("http://127.0.0.1:1", "w.invalid"), runner);
  MethodTable table(svc);

  auto st = table.call("GetState", nlohmann::json::array());
  ASSERT_TRUE(st.has_value()) << st.error();
  EXPECT_EQ(*st, nlohmann::ordered_json(svc.GetState()));

  struct Case {
    const char* method;
    nlohmann::json args;
    const char* error;
  };
  const Case bad[] = {
      {"NoSuchMethod", nlohmann::json::array(), "未知方法：NoSuchMethod"},
      {"getState", nlohmann::json::array(), "未知方法：getState"},  // names are case-sensitive
      {"GetState", nlohmann::json::array({1}), "参数错误：方法需要 0 个参数"},
      {"GetState", nlohmann::json::object(), "参数错误：方法需要 0 个参数"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.method);
    auto r = table.call(c.method, c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}
