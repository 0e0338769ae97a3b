// Plain HTTP through the mixed inbound, written by hand so the bodies' framing is ours to
// choose: pipelined requests with chunked and sized bodies and a HEAD must each reach the
// server whole and come back in order; ambiguous framing is answered 400; HTTP/1.0
// keep-alive and the end of a finished session are what the client made them.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "proxy_fixture.h"
#include "scripted_origin.h"

namespace tavrel::core {
namespace {

using testing::ProxyTest;

// Sends `bytes` to the proxy and reads until it closes the connection.
std::string sendToProxy(uint16_t proxyPort, const std::string& bytes) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), proxyPort});
  // A proxy that never closes fails the test instead of hanging it.
  const timeval bound{30, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  asio::write(sock, asio::buffer(bytes));
  std::string out;
  std::error_code ec;
  char buf[4096];
  while (!ec) {
    const std::size_t n = sock.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
  }
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
  return out;
}

// The answers' bodies, split at each status line (no body here holds one).
std::vector<std::string> bodies(const std::string& answers) {
  std::vector<std::string> out;
  for (std::size_t at = answers.find("HTTP/1.1 "); at != std::string::npos;) {
    const std::size_t next = answers.find("HTTP/1.1 ", at + 1);
    const std::string one = answers.substr(at, next - at);
    const std::size_t end = one.find("\r\n\r\n");
    out.push_back(end == std::string::npos ? "<no head end>" : one.substr(end + 4));
    at = next;
  }
  return out;
}

TEST_F(ProxyTest, PipelinedRequestsKeepTheirBodiesAndOrder) {
  startCore();
  testing::WebServer web;
  const std::string origin = "http://web.test:" + std::to_string(web.port());
  const std::string requests =
      "POST " + origin + "/echo HTTP/1.1\r\nHost: web.test\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n"
      "HEAD " + origin + "/hello HTTP/1.1\r\nHost: web.test\r\n\r\n"
      "POST " + origin + "/echo HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
      "GET " + origin + "/hello HTTP/1.1\r\nProxy-Connection: close\r\n\r\n";
  const std::string answers = sendToProxy(port_, requests);
  EXPECT_EQ(bodies(answers), (std::vector<std::string>{"hello world", "", "abc", "hello"})) << answers;
  // The HEAD's answer keeps its Content-Length, and the proxy did not wait for that body.
  EXPECT_NE(answers.find("Content-Length: 5\r\n"), std::string::npos) << answers;
}

TEST_F(ProxyTest, AmbiguousFramingIsABadRequest) {
  startCore();
  testing::WebServer web;
  const std::string origin = "http://web.test:" + std::to_string(web.port());
  const std::string cases[] = {
      "POST " + origin + "/echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "POST " + origin + "/echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "GET " + origin + "/hello HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(sendToProxy(port_, c).starts_with("HTTP/1.1 400 "));
  }
  // Nothing reached the server.
  EXPECT_TRUE(tracker_->calls().empty());
  // The second request on a connection is held to the same rules.
  const std::string answers = sendToProxy(
      port_, "GET " + origin + "/hello HTTP/1.1\r\n\r\n" + "POST " + origin +
                 "/echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab");
  EXPECT_TRUE(answers.starts_with("HTTP/1.1 200 ")) << answers;
  EXPECT_NE(answers.find("HTTP/1.1 400 "), std::string::npos) << answers;
}

// A server for one request that records the bytes it got: the head, then a chunked body up
// to its last chunk or a sized one, then answers `response` and closes.
class CaptureServer {
 public:
  explicit CaptureServer(std::string response)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        thread_([this, response = std::move(response)] { serve(response); }) {}
  ~CaptureServer() { join(); }
  uint16_t port() { return acceptor_.local_endpoint().port(); }
  // What arrived, once the exchange is over.
  std::string received() {
    join();
    return got_;
  }

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  void serve(const std::string& response) {
    asio::ip::tcp::socket s(io_);
    std::error_code ec;
    acceptor_.accept(s, ec);
    if (ec) return;
    const timeval bound{30, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    asio::read_until(s, asio::dynamic_buffer(got_), "\r\n\r\n", ec);
    if (ec) return;
    const std::size_t headEnd = got_.find("\r\n\r\n") + 4;
    if (got_.find("Transfer-Encoding: chunked") < headEnd) {
      asio::read_until(s, asio::dynamic_buffer(got_), "0\r\n\r\n", ec);
    } else if (const auto cl = got_.find("Content-Length: "); cl < headEnd) {
      const std::size_t want = headEnd + std::stoul(got_.substr(cl + 16));
      if (got_.size() < want) asio::read(s, asio::dynamic_buffer(got_), asio::transfer_exactly(want - got_.size()), ec);
    }
    if (ec) return;
    asio::write(s, asio::buffer(response), ec);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string got_;
  std::thread thread_;
};

// Headers about the connection stay on their hop, both ways; what Connection lists goes
// too, but never the framing.
TEST_F(ProxyTest, HopByHopHeadersStayOnTheirHop) {
  startCore();
  CaptureServer server(
      "HTTP/1.1 200 OK\r\nConnection: X-Internal\r\nX-Internal: 1\r\nKeep-Alive: timeout=9\r\n"
      "Content-Length: 2\r\n\r\nok");
  const std::string answers = sendToProxy(
      port_, "POST http://127.0.0.1:" + std::to_string(server.port()) + "/ HTTP/1.1\r\nHost: a.test\r\n"
             "Connection: keep-alive, X-Hop, Content-Length\r\nX-Hop: secret\r\nKeep-Alive: timeout=5\r\n"
             "TE: trailers\r\nTrailer: X-T\r\nUpgrade: h2c\r\nProxy-Connection: close\r\nX-End: 1\r\n"
             "Content-Length: 3\r\n\r\nabc");
  const std::string got = server.received();
  for (const char* gone : {"Connection", "X-Hop", "Keep-Alive", "TE:", "Trailer", "Upgrade"}) {
    EXPECT_EQ(got.find(gone), std::string::npos) << gone << " reached the server:\n" << got;
  }
  EXPECT_NE(got.find("X-End: 1\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("Content-Length: 3\r\n\r\nabc")) << got;
  EXPECT_EQ(answers.find("X-Internal"), std::string::npos) << answers;
  EXPECT_EQ(answers.find("Keep-Alive"), std::string::npos) << answers;
  EXPECT_TRUE(answers.ends_with("\r\n\r\nok")) << answers;
}

// Chunked bodies go on in chunks of our own: extensions and trailers stay behind, and a
// chunk size that is not plain hex or overflows is refused before any of it goes on.
TEST_F(ProxyTest, ChunkSizesAreCheckedBeforeAnythingGoesOn) {
  startCore();
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  {
    CaptureServer server(ok);
    const std::string answers = sendToProxy(
        port_, "POST http://127.0.0.1:" + std::to_string(server.port()) + "/ HTTP/1.1\r\n"
               "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
               "5;ext=1\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n");
    EXPECT_TRUE(answers.starts_with("HTTP/1.1 200 ")) << answers;
    const std::string got = server.received();
    EXPECT_TRUE(got.ends_with("\r\n\r\n5\r\nhello\r\n0\r\n\r\n")) << got;
  }
  const char* badSizes[] = {"0x5", "ffffffffffffffff1", "-1", "5 5", ""};
  for (const char* size : badSizes) {
    SCOPED_TRACE(size);
    CaptureServer server(ok);
    const std::string answers = sendToProxy(
        port_, "POST http://127.0.0.1:" + std::to_string(server.port()) + "/ HTTP/1.1\r\n"
               "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\nhello\r\n0\r\n\r\n");
    EXPECT_TRUE(answers.starts_with("HTTP/1.1 400 ")) << answers;
    const std::string got = server.received();
    EXPECT_TRUE(got.ends_with("\r\n\r\n")) << "body bytes reached the server:\n" << got;
  }
}

// Heads over the limit are answered 431, whether one huge line or many.
TEST_F(ProxyTest, OversizeHeadsAreRefused) {
  startCore();
  const std::string cases[] = {
      "GET http://a.test/" + std::string(40'000, 'a') + " HTTP/1.1\r\n\r\n",
      "GET http://a.test/ HTTP/1.1\r\n" + [] {
        std::string many;
        for (int i = 0; i < 2000; ++i) many += "X-" + std::to_string(i) + ": " + std::string(20, 'v') + "\r\n";
        return many;
      }() + "\r\n",
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(sendToProxy(port_, c).starts_with("HTTP/1.1 431 "));
  }
  EXPECT_TRUE(tracker_->calls().empty());
}


// An HTTP/1.0 client that asks for keep-alive keeps its connection, and so does the origin
// (1.0 closes unless asked), and a client that then closes cleanly is logged as such.
TEST_F(ProxyTest, Http10KeepAliveIsKeptAndACleanCloseLoggedAsOne) {
  auto sink = std::make_shared<testing::CaptureSink>();
  logSink_ = sink;
  logLevel_ = "debug";
  startCore();
  // Keeps the connection only when asked, as 1.0 origins do.
  testing::ScriptedOrigin origin([](testing::ScriptedOrigin::Conn& c) {
    for (;;) {
      const std::string head = c.readHead();
      if (head.empty()) return;
      const bool keep = testing::headerOf(head, "Connection") == "keep-alive";
      c.write(std::string("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n") + (keep ? "Connection: keep-alive\r\n" : "") + "\r\nok");
      if (!keep) return c.shutdown();
    }
  });
  const std::string request = "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                              "/ HTTP/1.0\r\nHost: old.test\r\nConnection: keep-alive\r\n\r\n";
  {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), port_});
    const timeval bound{30, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      std::error_code ec;
      asio::write(sock, asio::buffer(request), ec);
      std::string answer;
      const std::size_t headLen = asio::read_until(sock, asio::dynamic_buffer(answer), "\r\n\r\n", ec);
      ASSERT_FALSE(ec) << ec.message();
      if (answer.size() < headLen + 2) asio::read(sock, asio::dynamic_buffer(answer), asio::transfer_exactly(headLen + 2 - answer.size()), ec);
      EXPECT_TRUE(answer.starts_with("HTTP/1.0 200 ")) << answer;
      EXPECT_EQ(testing::headerOf(answer, "Connection"), "keep-alive") << answer;
      EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
    }
  }
  EXPECT_EQ(origin.connections(), 1);
  const std::string line = sink->waitFor({"connection tcp", "destination=127.0.0.1:" + std::to_string(origin.port())},
                                         std::chrono::seconds(30));
  EXPECT_NE(line.find(" end=done"), std::string::npos) << line;
}

}  // namespace
}  // namespace tavrel::core
