// The TLS stream under each way of accepting the server's certificate; the QUIC handshake
// shares the same set-up and check (quic_tls_test runs it against the official server).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "core/net/tcp_stream.h"
#include "core/net/tls_stream.h"
#include "secure_dns_servers.h"

namespace tavrel::core {
namespace {

// Runs one handshake per case against the same server and compares the error text. Success is the
// empty string, and an unset `err` means that no result came at all.
TEST(TlsClient, StreamAcceptsTheCertificateAsItsOptionsSay) {
  const auto pki = test::makeTestPki({"dns.test"});
  // The table is empty because no case sends a query; only the handshake matters.
  testing::SecureDnsServer srv(testing::SecureDnsServer::Mode::Framed, pki, {});
  struct Case {
    const char* name;
    std::string serverName;
    std::string caFile;  // empty: the system's roots
    bool insecure;
    std::string pin;
    const char* error;  // part of the expected error; empty: accepted
  };
  std::string wrongPin = pki.leafPin;
  // Always a real change: 'a' becomes 'b' and anything else becomes 'a', while the length stays
  // the same.
  wrongPin[3] = wrongPin[3] == 'a' ? 'b' : 'a';
  const Case cases[] = {
      {"our CA, its name", "dns.test", pki.caFile, false, "", ""},
      {"our CA, another name", "other.test", pki.caFile, false, "", "certificate verification failed"},
      {"system roots only", "dns.test", "", false, "", "certificate verification failed"},
      {"insecure", "other.test", "", true, "", ""},
      {"pinned, neither name nor CA", "other.test", "", false, pki.leafPin, ""},
      {"pinned wrongly", "dns.test", pki.caFile, false, wrongPin, "pinned fingerprint"},
      {"a wrong pin beats insecure", "dns.test", "", true, wrongPin, "pinned fingerprint"},
      {"CA file missing", "dns.test", pki.dir + "/absent.pem", false, "", "trusted certificates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClientOptions o;
    o.serverName = c.serverName;
    o.caFile = c.caFile;
    o.insecure = c.insecure;
    o.pin = c.pin;
    // A fresh context per case, so no pending work or stopped state carries over.
    asio::io_context io;
    std::optional<std::string> err;
    auto attempt = [&]() -> asio::awaitable<std::string> {
      // Lives in the coroutine's frame, so the one-element span over it stays valid while the dial
      // is suspended.
      const asio::ip::address loopback = asio::ip::make_address("127.0.0.1");
      auto tcp = co_await dialTcpAddrs({&loopback, 1}, srv.port(), std::chrono::seconds(10));
      if (!tcp) co_return "dial: " + tcp.error().text;
      auto tls = co_await TlsStream::connect(std::move(*tcp), o);
      if (!tls) co_return tls.error().text;
      (*tls)->close();
      co_return std::string();
    };
    asio::co_spawn(io, attempt(), [&](std::exception_ptr, std::string e) { err = std::move(e); });
    // Returns as soon as the work is done; the minute only bounds a hang and leaves room for the
    // ten-second dial limit.
    io.run_for(std::chrono::seconds(60));
    ASSERT_TRUE(err) << "no result in time";
    if (*c.error == '\0') {
      EXPECT_EQ(*err, "");
    } else {
      EXPECT_NE(err->find(c.error), std::string::npos) << *err;
    }
  }
  // The error_code overload keeps a failed clean-up from throwing out of the test.
  std::error_code ec;
  std::filesystem::remove_all(pki.dir, ec);
}

}  // namespace
}  // namespace tavrel::core
