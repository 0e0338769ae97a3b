// urltest with http and https test addresses: the address is read with the scheme's port,
// an https measurement checks the server's certificate against the address's host, and the
// group moves to the member whose measurement works.
#include <gtest/gtest.h>

#include <optional>

#include "core/dns/resolver.h"
#include "core/outbound/basic.h"
#include "core/outbound/group.h"
#include "core/sessions.h"
#include "proxy_fixture.h"
#include "secure_dns_servers.h"
#include "support/eventually.h"

namespace tavrel::core {
namespace {

using testing::ProxyTest;

// Each address goes through parseTestUrl, and the parts it returns are compared one by one. The
// cases marked not ok must come back as an error rather than a guessed destination.
TEST(UrlTest, TestAddressesTakeTheSchemesPort) {
  struct Case {
    std::string url;
    bool ok;
    bool tls;
    Destination to;
    std::string path;
    std::string host;
  };
  const Case cases[] = {
      {"http://a.test/generate_204", true, false, {"a.test", 80}, "/generate_204", "a.test"},
      {"https://a.test", true, true, {"a.test", 443}, "/", "a.test"},
      {"HTTPS://a.test:8443/p?q=1#frag", true, true, {"a.test", 8443}, "/p?q=1", "a.test:8443"},
      {"https://user@[::1]:443/x", true, true, {"::1", 443}, "/x", "[::1]"},
      {"http://127.0.0.1:443/", true, false, {"127.0.0.1", 443}, "/", "127.0.0.1:443"},
      {"ftp://a.test/", false, false, {}, "", ""},
      {"https://", false, false, {}, "", ""},
      {"https://a.test:99999/", false, false, {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parseTestUrl(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << (u ? "" : u.error().text);
    // A rejected address holds no value, so the reads below would be invalid for it.
    if (!c.ok) continue;
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->to, c.to);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->host, c.host);
  }
}

// Every name is 127.0.0.1.
class LoopbackResolver final : public Resolver {
 public:
  // Sends web.test to the local test server without real DNS, while the certificate is still
  // checked against the name in the address.
  asio::awaitable<Result<std::vector<asio::ip::address>>> lookup(std::string) override {
    co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
  }
};

TEST(UrlTest, HttpsMeasurementChecksTheCertificate) {
  struct Case {
    const char* name;
    std::string certName;
    bool ourCa;  // else the system's roots
    bool ok;
  };
  // Only the first case meets both conditions; each of the others breaks exactly one, so a failure
  // points at either the name check or the CA check.
  const Case cases[] = {
      {"trusted, names the host", "web.test", true, true},
      {"names another host", "other.test", true, false},
      {"CA not trusted", "web.test", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pki = test::makeTestPki({c.certName});
    testing::SecureDnsServer srv(testing::SecureDnsServer::Mode::Http, pki, {});
    asio::io_context io;
    Sessions sessions;
    Tuning tuning;
    tuning.caFile = c.ourCa ? pki.caFile : "";
    LoopbackResolver resolver;
    OutboundOptions d;
    d.type = d.tag = "direct";
    // env keeps pointers to these locals, so they must outlive io.run().
    OutboundEnv env{io.get_executor(), &resolver, nullptr, &sessions, &tuning};
    auto direct = *makeDirectOutbound(d, env);
    auto url = parseTestUrl("https://web.test:" + std::to_string(srv.port()) + "/probe");
    ASSERT_TRUE(url);

    std::optional<Result<std::chrono::milliseconds>> out;
    // This only queues the measurement; it runs inside io.run(), and the handler stores the result
    // in `out`.
    asio::co_spawn(io, measureDelay(*direct, *url, env),
                   [&](std::exception_ptr, Result<std::chrono::milliseconds> r) { out = std::move(r); });
    io.run();
    // The optional tells whether the handler ran at all; the Result inside it tells whether the
    // measurement worked.
    ASSERT_TRUE(out);
    if (c.ok) {
      ASSERT_TRUE(*out) << out->error().text;
      EXPECT_EQ(srv.requests(), std::vector<std::string>{"GET /probe HTTP/1.1 "});
    } else {
      ASSERT_FALSE(*out);
      EXPECT_NE(out->error().text.find("certificate verification failed"), std::string::npos) << out->error().text;
      // The refusal must come before the server answers any request.
      EXPECT_EQ(srv.answered(), 0);
    }
    // Success or failure, the measurement may leave no session registered.
    EXPECT_EQ(sessions.size(), 0u);
  }
}

// The first member (block) fails; the group moves to the one that answers over https.
TEST_F(ProxyTest, UrlTestPicksTheMemberThatAnswersOverHttps) {
  const auto pki = test::makeTestPki({"web.test"});
  testing::SecureDnsServer srv(testing::SecureDnsServer::Mode::Http, pki, {});
  Tuning tuning = fastTuning();
  tuning.caFile = pki.caFile;
  const std::string url = "https://web.test:" + std::to_string(srv.port()) + "/probe";
  // The one-hour interval keeps a second periodic round out of the test, so the single request
  // expected below belongs to the first.
  startCore("", tuning,
            R"(, {"type": "urltest", "tag": "auto", "outbounds": ["block", "direct"], "url": ")" + url +
                R"(", "interval": "1h"})",
            "auto");
  Outbound* group = inst_->outbound("auto");
  ASSERT_NE(group, nullptr);
  // The choice changes only once a measurement has finished in the running core, so the test polls
  // for it.
  EXPECT_TRUE(test::eventually([&] { return selectedMember(*group)->tag() == "direct"; }))
      << selectedMember(*group)->tag();
  EXPECT_EQ(srv.requests(), std::vector<std::string>{"GET /probe HTTP/1.1 "});
}

}  // namespace
}  // namespace tavrel::core
