// Plain HTTP through the mixed inbound, written by hand so the bodies' framing is ours to
// choose: pipelined requests with chunked and sized bodies and a HEAD must each reach the
// server whole and come back in order; ambiguous framing is answered 400.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "proxy_fixture.h"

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

}  // namespace
}  // namespace tavrel::core
