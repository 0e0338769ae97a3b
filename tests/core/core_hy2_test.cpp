// The client's path end to end: an application speaks SOCKS5 or HTTP to the mixed listener,
// the router sends it to the "proxy" outbound, which carries it to the official Hysteria2
// server and on to a local target; the tracker counts the proxied bytes. A wrong pin fails
// cleanly. Plain HTTP forwarding meets clients and origins that use both directions at once.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "core/core.h"
#include "core/inbound/socks.h"
#include "support/eventually.h"
#include "support/hy2_fixture.h"
#include "proxy_fixture.h"
#include "scripted_origin.h"
#include "support/tempdir.h"

namespace tavrel::test {
namespace {

using namespace tavrel::core;

class CoreThroughHy2 : public Hy2Test {
 protected:
  void SetUp() override {
    Hy2Test::SetUp();
    startPeer();
  }
  void TearDown() override {
    if (inst_) inst_->close();
    Hy2Test::TearDown();
  }

  void startCore(const std::string& pin) {
    port_ = core::testing::freePort();
    const std::string doc = R"({
      "log": {"level": "warn", "timestamp": true},
      "inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": )" +
                            std::to_string(port_) + R"(}],
      "outbounds": [
        {"type": "hysteria2", "tag": "proxy", "server": "127.0.0.1", "server_port": )" +
                            std::to_string(peer_->port()) + R"(, "password": ")" + kPassword + R"(",
         "tls": {"enabled": true, "server_name": ")" + kName + R"(", "insecure": true,
                 "certificate_pin_sha256": ")" + pin + R"("}},
        {"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}],
      "route": {"rules": [{"action": "sniff"}], "final": "proxy"}
    })";
    auto ctx = Context::withRegistry(Context::background(), standardRegistry());
    auto o = readOptions(*ctx, doc);
    ASSERT_TRUE(o) << o.error().text;
    auto inst = Instance::create(ctx, *o);
    ASSERT_TRUE(inst) << inst.error().text;
    inst_ = std::move(*inst);
    tracker_ = std::make_shared<core::testing::RecordingTracker>("proxy");
    inst_->addTracker(tracker_);
    auto st = inst_->start();
    ASSERT_TRUE(st) << st.error().text;
  }

  uint16_t port_ = 0;
  std::unique_ptr<Instance> inst_;
  std::shared_ptr<core::testing::RecordingTracker> tracker_;
};

TEST_F(CoreThroughHy2, SocksToTheProxyOutboundIsCounted) {
  startCore(pki_->leafPin);
  core::testing::SocksClient socks(port_);
  ASSERT_EQ(socks.request(1, Destination{"127.0.0.1", tcpPort()}).first, 0);
  // 'E': the target echoes. Varied bytes, several of the relay's buffers long, so that a
  // chunk lost, repeated or out of order on the way shows.
  std::string payload = "E";
  for (size_t i = 0; i < 3'000'000; ++i) payload.push_back(static_cast<char>((i * 7 + i / 251) % 256));
  asio::write(socks.socket(), asio::buffer(payload));
  std::string back(payload.size() - 1, '\0');
  asio::read(socks.socket(), asio::buffer(back));
  EXPECT_EQ(back, payload.substr(1));
  socks.socket().close();
  // A write is counted when it completes, which may be just after the client has the bytes.
  EXPECT_TRUE(eventually([&] { return tracker_->down.load() >= static_cast<int64_t>(back.size()); }));
  EXPECT_EQ(tracker_->up.load(), static_cast<int64_t>(payload.size()));
  EXPECT_EQ(tracker_->down.load(), static_cast<int64_t>(back.size()));
  ASSERT_EQ(tracker_->calls().size(), 1u);
  EXPECT_EQ(tracker_->calls()[0].outbound, "proxy");
}

TEST_F(CoreThroughHy2, AWrongPinRefusesTheServer) {
  startCore(std::string(64, '0'));
  core::testing::SocksClient socks(port_);
  ASSERT_EQ(socks.request(1, Destination{"127.0.0.1", tcpPort()}).first, 0);
  asio::write(socks.socket(), asio::buffer(std::string("Ehello")));
  std::string sink(16, '\0');
  std::error_code ec;
  socks.socket().read_some(asio::buffer(sink), ec);
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  EXPECT_EQ(tracker_->down.load(), 0);
}


// Downloads whose readers have stopped hold only their own stream's credit: a fourth download
// on the same QUIC connection still runs (with fixed 8 MiB stream windows and 20 MiB for the
// connection, three stalled streams took it all and every new stream waited).
TEST_F(CoreThroughHy2, StalledDownloadsLeaveCreditForAnother) {
  startCore(pki_->leafPin);
  auto download = [&](core::testing::SocksClient& c, uint64_t n, uint64_t seed) {
    ASSERT_EQ(c.request(1, Destination{"127.0.0.1", tcpPort()}).first, 0);
    asio::write(c.socket(), asio::buffer(downloadRequest(n, seed)));
  };
  std::vector<std::unique_ptr<core::testing::SocksClient>> stalled;
  for (int i = 0; i < 3; ++i) {
    auto c = std::make_unique<core::testing::SocksClient>(port_);
    c->socket().set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    download(*c, 1ull << 30, i);
    uint8_t first = 0;
    asio::read(c->socket(), asio::buffer(&first, 1));  // flowing; from here on nobody reads
    stalled.push_back(std::move(c));
  }
  // Stalled: what reaches the clients stops growing once their buffers and the streams'
  // credit are full.
  int64_t last = -1;
  ASSERT_TRUE(eventually([&] {
    const int64_t now = tracker_->down.load();
    const bool still = now == last;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return still;
  }, std::chrono::seconds(60)));

  core::testing::SocksClient fourth(port_);
  const uint64_t size = 24u << 20;
  download(fourth, size, 9);
  std::vector<uint8_t> got(size);
  // Bounded: on failure the read would wait for the server's time-out, minutes away.
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  std::thread guard([&, fd = fourth.socket().native_handle()] {
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) ::shutdown(fd, SHUT_RDWR);
  });
  std::error_code rec;
  const size_t n = asio::read(fourth.socket(), asio::buffer(got), rec);
  done = true;
  guard.join();
  std::cout << "[ measure ] 24 MiB beside three stalled downloads in "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() << " s\n";
  ASSERT_EQ(n, size) << rec.message();
  EXPECT_TRUE(got == patternBytes(0, size, 9)) << "the download's bytes differ";
  for (auto& c : stalled) c->socket().close();
}

// What an HTTP proxy client sees: curl, with the proxy in -x.
struct CurlRun {
  int status = -1;
  std::string code;  // the final answer's status
  std::string body;
};

CurlRun curlThrough(uint16_t proxyPort, std::vector<std::string> args, const std::string& url) {
  tavrel::testing::TempDir dir;
  const std::vector<std::string> common = {"-sS", "--max-time", "30", "-x", "http://127.0.0.1:" + std::to_string(proxyPort),
                                           "-o", dir / "body", "-w", "%{http_code}"};
  args.insert(args.begin(), common.begin(), common.end());
  args.push_back(url);
  CurlRun r;
  r.code = core::testing::runCurl(args, r.status);
  r.body = tavrel::testing::readFile(dir / "body");
  return r;
}

// 100 Continue reaches the client while it waits to send (curl waits far longer than the
// test's bound here), and an answer that comes before the body went up reaches it as it is.
TEST_F(CoreThroughHy2, CurlGetsInterimAndEarlyAnswersThroughTheHttpProxy) {
  startCore(pki_->leafPin);
  // /echo: 100 Continue when asked, then the body back. /small: 413 at once, then the body
  // is read and dropped before closing, as careful servers do.
  core::testing::ScriptedOrigin origin([](core::testing::ScriptedOrigin::Conn& c) {
    for (;;) {
      const std::string head = c.readHead();
      if (head.empty()) return;
      if (head.starts_with("POST /small ")) {
        c.write("HTTP/1.1 413 Content Too Large\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntoo large");
        c.waitForEnd();
        return;
      }
      if (core::testing::headerOf(head, "Expect") == "100-continue") c.write("HTTP/1.1 100 Continue\r\n\r\n");
      const std::string body = c.readExactly(std::stoul(core::testing::headerOf(head, "Content-Length")));
      c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  });
  tavrel::testing::TempDir dir;
  tavrel::testing::writeFile(dir / "upload", std::string(3 * 1024 * 1024, 'u'));
  const std::string site = "http://127.0.0.1:" + std::to_string(origin.port());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string path;
    std::string code;
    std::string body;
  };
  const Case cases[] = {
      {"100 Continue, then the body", {"--expect100-timeout", "60", "-H", "Expect: 100-continue", "--data-binary", "hello"},
       "/echo", "200", "hello"},
      {"413 instead of 100 Continue", {"--expect100-timeout", "60", "-H", "Expect: 100-continue", "--data-binary", "@" + (dir / "upload")},
       "/small", "413", "too large"},
      {"413 while the body goes up", {"-H", "Expect:", "--data-binary", "@" + (dir / "upload")}, "/small", "413", "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CurlRun r = curlThrough(port_, c.args, site + c.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.body, c.body);
  }
}

// An origin that streams its answer while it still reads the request: the client gets the
// first of the echo before it sends the rest of the body (with `pauseAt`), and all of it.
void echoWhileUploading(uint16_t proxyPort, std::size_t total, std::size_t pauseAt) {
  core::testing::ScriptedOrigin origin([](core::testing::ScriptedOrigin::Conn& c) {
    const std::string head = c.readHead();
    if (head.empty()) return;
    const std::size_t n = std::stoul(core::testing::headerOf(head, "Content-Length"));
    if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n")) return;
    for (std::size_t done = 0; done < n;) {
      const std::string part = c.readSome(n - done);
      if (part.empty() || !c.write(part)) return;
      done += part.size();
    }
    c.waitForEnd();
  });
  std::string body(total, '\0');
  for (std::size_t i = 0; i < total; ++i) body[i] = static_cast<char>(patternByte(i, 3));
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), proxyPort});
  const timeval bound{60, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  core::testing::Flag firstEcho;
  std::string back;
  std::thread reader([&] {
    std::string got;
    std::error_code ec;
    char chunk[64 * 1024];
    std::size_t headEnd = std::string::npos;
    while (!ec) {
      const std::size_t n = sock.read_some(asio::buffer(chunk), ec);
      got.append(chunk, n);
      if (headEnd == std::string::npos) headEnd = got.find("\r\n\r\n");
      if (headEnd != std::string::npos && got.size() - headEnd - 4 >= std::min(pauseAt, total)) firstEcho.set();
      if (headEnd != std::string::npos && got.size() - headEnd - 4 >= total) break;
    }
    back = std::move(got);
  });
  const std::string head = "POST http://127.0.0.1:" + std::to_string(origin.port()) +
                           "/stream HTTP/1.1\r\nHost: echo.test\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";
  std::error_code ec;
  asio::write(sock, asio::buffer(head), ec);
  asio::write(sock, asio::buffer(body.data(), pauseAt), ec);
  EXPECT_TRUE(firstEcho.waitFor(std::chrono::seconds(30))) << "no echo came back while the body was going up";
  asio::write(sock, asio::buffer(body.data() + pauseAt, total - pauseAt), ec);
  EXPECT_FALSE(ec) << ec.message();
  reader.join();
  ASSERT_TRUE(back.starts_with("HTTP/1.1 200 ")) << back.substr(0, 200);
  const std::size_t at = back.find("\r\n\r\n") + 4;
  EXPECT_EQ(back.size() - at, total);
  EXPECT_TRUE(back.compare(at, std::string::npos, body) == 0) << "the echo differs";
}

TEST_F(CoreThroughHy2, HttpProxyAnswersWhileTheBodyIsStillGoingUp) {
  startCore(pki_->leafPin);
  echoWhileUploading(port_, 8 * 1024 * 1024, 64 * 1024);
}

TEST_F(CoreThroughHy2, HttpProxyEchoesAHundredMegabytesHeavy) {
  startCore(pki_->leafPin);
  echoWhileUploading(port_, 100 * 1024 * 1024, 1024 * 1024);
}

// An origin ends a keep-alive connection the client still uses: right after an answer (the
// proxy sees the end before the next request), or as the next request arrives (nothing comes
// back). curl reuses its connection to the proxy for three requests and gets three answers.
TEST_F(CoreThroughHy2, ReuseAcrossTheOriginsIdleCloseIsAnswered) {
  startCore(pki_->leafPin);
  enum class Ends { AfterAnswer, OnNextRequest };
  struct Case {
    const char* name;
    Ends ends;
    std::vector<std::string> method;
    bool proxyKeepsTheClient;  // false: the proxy closes, and curl sends again by itself
  };
  const Case cases[] = {
      {"GET, origin closes after answering", Ends::AfterAnswer, {}, true},
      {"GET, origin closes on the next request", Ends::OnNextRequest, {}, true},
      {"POST, origin closes on the next request", Ends::OnNextRequest, {"--data-binary", "posted"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::testing::ScriptedOrigin origin([ends = c.ends](core::testing::ScriptedOrigin::Conn& conn) {
      for (int served = 0;; ++served) {
        const std::string head = conn.readHead();
        if (head.empty()) return;
        if (served == 1 && ends == Ends::OnNextRequest) return conn.shutdown();
        const std::string body = conn.readExactly(std::stoul("0" + core::testing::headerOf(head, "Content-Length")));
        conn.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        if (ends == Ends::AfterAnswer) return conn.shutdown();
      }
    });
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/";
    std::vector<std::string> args = {"-sS", "--max-time", "30", "-x", "http://127.0.0.1:" + std::to_string(port_),
                                     "-w", " %{http_code} %{num_connects}\n"};
    args.insert(args.end(), c.method.begin(), c.method.end());
    for (int i = 0; i < 3; ++i) args.push_back(url);
    int status = -1;
    const std::string out = core::testing::runCurl(args, status);
    EXPECT_EQ(status, 0);
    if (c.proxyKeepsTheClient) {
      EXPECT_EQ(out, "ok 200 1\nok 200 0\nok 200 0\n");
    } else {
      EXPECT_EQ(out, "ok 200 1\nok 200 1\nok 200 1\n") << "a new connection for each, none answered 502";
    }
  }
}

// A client that gives up while its answer is pending ends its session and the stream to the
// server at once, not when the idle time runs out: the origin sees its connection end.
TEST_F(CoreThroughHy2, AClientGivingUpEndsItsUpstream) {
  startCore(pki_->leafPin);
  core::testing::Flag asked, ended;
  core::testing::ScriptedOrigin origin([&](core::testing::ScriptedOrigin::Conn& c) {
    if (c.readHead().empty()) return;
    asked.set();
    if (c.waitForEnd()) ended.set();
  });
  {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port_});
    asio::write(sock, asio::buffer("GET http://127.0.0.1:" + std::to_string(origin.port()) + "/slow HTTP/1.1\r\nHost: slow.test\r\n\r\n"));
    ASSERT_TRUE(asked.waitFor(std::chrono::seconds(30)));
  }
  EXPECT_TRUE(ended.waitFor(std::chrono::seconds(30))) << "the upstream outlived its client";
}

}  // namespace
}  // namespace tavrel::test
