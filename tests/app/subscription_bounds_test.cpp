// Subscription bodies a broken or hostile server may send: too large, binary, half base64,
// very long lines. None may crash the program, hold unbounded memory or cost the user the
// servers already known.
#include <gtest/gtest.h>

#include "account_fixture.h"
#include "account/api.h"
#include "account/subscription.h"

using namespace tavrel;
using tavrel::dev::Reply;
using tavrel::testing::AccountFixture;

namespace {

constexpr size_t kDocumentLimit = size_t{4} << 20;

std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// The names, with long ones shortened so a failure prints something readable.
std::vector<std::string> names(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) {
    out.push_back(n.Name.size() > 64 ? "<" + std::to_string(n.Name.size()) + " bytes>" : n.Name);
  }
  return out;
}

struct Bounds : AccountFixture {
  std::vector<std::string> listed() { return svc->GetState().Nodes; }
  std::string documentPath() const { return "/sub/" + std::string(kToken); }
};

}  // namespace

// A body over the limit is an error whether its length is announced or only found while
// decompressing; Refresh then keeps the servers it had. A body of exactly the limit is read.
TEST_F(Bounds, OversizeDocumentKeepsTheList) {
  signIn();
  dev->setDocument("hy2://p@a.example#A\nhy2://p@b.example#B\n", true);
  ASSERT_TRUE(svc->Refresh().has_value());
  ASSERT_EQ(listed(), (std::vector<std::string>{"A", "B"}));

  const std::string line = "hy2://p@c.example#C";
  const std::string atLimit = line + std::string(kDocumentLimit - line.size(), '\n');
  struct Case {
    const char* name;
    std::string body;
    const char* contentType;  // the dev service compresses text, not octet streams
  };
  const Case over[] = {
      {"length announced", atLimit + "\n", "application/octet-stream"},
      {"compressed on the wire", atLimit + "\n", "text/plain"},
  };
  for (const auto& c : over) {
    SCOPED_TRACE(c.name);
    dev->setReply(documentPath(), Reply{200, c.body, c.contentType});
    auto nodes = fetchNodes(httpClient::shared(), dev->documentURL());
    ASSERT_FALSE(nodes.has_value());
    EXPECT_EQ(nodes.error().text(), "获取节点失败（响应内容超过 4 MB）");
    ASSERT_TRUE(svc->Refresh().has_value());
    EXPECT_EQ(listed(), (std::vector<std::string>{"A", "B"}));
  }

  for (const char* type : {"application/octet-stream", "text/plain"}) {
    SCOPED_TRACE(type);
    dev->setReply(documentPath(), Reply{200, atLimit, type});
    ASSERT_TRUE(svc->Refresh().has_value());
    EXPECT_EQ(listed(), std::vector<std::string>{"C"});
  }
}

TEST_F(Bounds, OversizeApiAnswer) {
  std::string big = R"({"data":{"auth_data":"t"},"pad":")" + std::string(1 << 20, 'x') + R"("})";
  dev->setReply(dev::DevService::kLoginPath, Reply{200, big});
  const ApiTarget api{httpClient::shared(), dev->apiBase()};
  auto token = apiLogin(api, kEmail, kPassword);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().text(), "服务器错误（响应内容超过 1 MB）");

  // A refused token is told apart by its status, whatever the size of the body after it.
  dev->setReply(dev::DevService::kSubscribePath, Reply{403, big});
  auto info = apiGetSubscribe(api, "expired-token");
  ASSERT_FALSE(info.has_value());
  EXPECT_TRUE(info.error().is(ErrorCode::AuthExpired)) << info.error().text();
}

// Odd bodies within the limit give the servers they hold, or none. Each large row would
// take minutes if any step were quadratic in the line or body length.
TEST(SubscriptionBodies, OddBodiesWithinTheLimit) {
  std::string binary;
  for (int round = 0; round < 64; ++round) {
    for (int b = 0; b < 256; ++b) binary.push_back(static_cast<char>((b * 7 + round) & 0xff));
  }
  const std::string doc = "hy2://p@h#one\nhy2://p@h#two";
  const std::string b64 = dev::base64Encode(doc);
  std::string broken = b64;
  broken[broken.size() / 2] = '*';

  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"binary bytes", binary, {}},
      {"binary around a server", binary + "\nhy2://p@h#ok\n" + binary, {"ok"}},
      {"base64 of binary bytes", dev::base64Encode(binary), {}},
      {"base64 with a foreign character", broken, {}},
      {"base64 ending in a lone sextet", b64.substr(0, b64.size() / 4 * 4 - 3), {}},
      {"padding only", "====", {}},
      {"padding in the middle", b64.substr(0, 8) + "==" + b64.substr(8), {}},
      {"a 1 MB name", "hy2://p@h#" + std::string(1 << 20, 'x') + "\nhy2://p@h#two", {"<1048576 bytes>", "two"}},
      {"a 1 MB query", "hy2://p@h/?" + repeat("a=1&", 1 << 18) + "sni=s#q", {"q"}},
      {"a 1 MB escaped path, in base64", dev::base64Encode("hy2://p@h/" + repeat("%41", 350000) + "#e"), {"e"}},
      {"a 1 MB line that is no server", std::string(1 << 20, 'h') + "\nhy2://p@h#after", {"after"}},
      {"a 1 MB host", "hy2://p@" + std::string(1 << 20, 'h') + ":1#big", {"big"}},
      {"many empty lines", "hy2://p@h#first" + repeat("\r\n", 1500000) + "hy2://p@h#last", {"first", "last"}},
      {"only line feeds", std::string(3 << 20, '\n'), {}},
      {"wide spaces", repeat("\u3000", 1 << 20), {}},
  };
  auto svc = tavrel::testing::startDevService();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.body.size(), kDocumentLimit);
    svc->setReply("/doc", Reply{200, c.body, "text/plain"});
    auto nodes = fetchNodes(httpClient::shared(), svc->origin() + "/doc");
    ASSERT_TRUE(nodes.has_value()) << nodes.error().text();
    EXPECT_EQ(names(*nodes), c.want);
  }
}
