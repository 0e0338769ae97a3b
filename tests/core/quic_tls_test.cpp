// The QUIC handshake against the official server under each way of accepting its
// certificate, and the errors a refused one gives.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/hy2_fixture.h"

namespace tavrel::test {
namespace {

// A second CA that issued a certificate for the same name.
const TestPki& otherCa() {
  // Built on first use and shared by later calls; its directory is removed at program exit. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  static const struct Owned {
    TestPki pki = makeTestPki({"hy2.test"});
    ~Owned() {
      std::error_code ec;
      std::filesystem::remove_all(pki.dir, ec);
    }
  } owned;
  return owned.pki;
}

class QuicTls : public Hy2Test {
 protected:
  void SetUp() override {
    Hy2Test::SetUp();
    startPeer();
  }

  // Dials the echo target once; the error text, empty when an echo came back.
  std::string dialEcho(core::hy2::Options o) {
    // A new outbound for each call, so every case makes its own handshake under its own options.
    auto out = outbound(std::move(o));
    return run([&]() -> asio::awaitable<std::string> {
      const core::Destination target{"127.0.0.1", tcpPort()};
      auto s = co_await out->dialTcp(target);
      if (!s) co_return s.error().text;
      std::error_code ec;
      const char hello[] = "Ehello";
      // Six bytes without the terminating zero; the leading E is not echoed, so five are expected
      // back.
      co_await (*s)->write(asio::buffer(hello, 6), ec);
      char back[5];
      size_t got = 0;
      while (!ec && got < 5) got += co_await (*s)->read(asio::buffer(back + got, 5 - got), ec);
      // A failed write also ends up here, since it keeps the read loop from starting.
      if (ec) co_return "echo failed: " + ec.message();
      co_return std::string(back, 5) == "hello" ? "" : "echo differs";
    }(), std::chrono::seconds(30));
  }
};

TEST_F(QuicTls, CertificateModes) {
  struct Case {
    const char* name;
    void (*tweak)(core::hy2::Options&, const TestPki&);
    const char* error;  // part of the expected error; empty: accepted
  };
  // The "pinned" row has no CA file and a wrong name yet is accepted, so a matching pin is enough.
  // "pinned wrongly" keeps the good CA and name and is still refused.
  const Case cases[] = {
      {"verified against the CA under its name", [](auto&, auto&) {}, ""},
      {"verified by IP address", [](auto& o, auto&) { o.sni = "127.0.0.1"; }, ""},
      {"another name", [](auto& o, auto&) { o.sni = "other.test"; }, "does not match"},
      {"another CA", [](auto& o, auto&) { o.caFile = otherCa().caFile; }, "NOT trusted"},
      {"system roots only", [](auto& o, auto&) { o.caFile.clear(); }, "NOT trusted"},
      {"insecure", [](auto& o, auto&) { o.caFile.clear(), o.insecure = true, o.sni = "other.test"; }, ""},
      {"pinned", [](auto& o, auto& p) { o.caFile.clear(), o.pin = p.leafPin, o.sni = "other.test"; }, ""},
      {"pinned wrongly",
       [](auto& o, auto& p) {
         o.pin = p.leafPin;
         // Changes one digit to another valid one, so the pin keeps its length and form and fails
         // only by not matching.
         o.pin[10] = o.pin[10] == 'a' ? 'b' : 'a';
       },
       "does not match the pinned fingerprint"},
      {"pin beats insecure", [](auto& o, auto&) { o.insecure = true, o.pin = std::string(64, '0'); },
       "pinned fingerprint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh options each time, so one case's tweak does not carry over to the next.
    auto o = options();
    c.tweak(o, *pki_);
    // Warnings pile up over the loop, so each case compares against the count just before its
    // dial.
    const auto before = warnings().size();
    std::string err = dialEcho(o);
    if (*c.error == '\0') {
      EXPECT_EQ(err, "");
      EXPECT_EQ(warnings().size(), before);
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
      // A refusal must log exactly one warning with the same text as the error. ASSERT also guards
      // the back() call below.
      ASSERT_EQ(warnings().size(), before + 1);
      EXPECT_NE(warnings().back().find(c.error), std::string::npos) << warnings().back();
    }
  }
}

}  // namespace
}  // namespace tavrel::test
