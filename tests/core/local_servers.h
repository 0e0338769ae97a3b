// Servers the core tests talk to, all on 127.0.0.1 and run on a thread of their own: a DNS
// responder (names under .test are 127.0.0.1), a TCP echo, a UDP echo, an HTTP/1.1 server.
// The echoes may sit on another loopback address or a given port.
#pragma once

#include <httplib.h>

#include <asio.hpp>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "core/dns/message.h"
#include "support/eventually.h"

namespace tavrel::core::testing {

// Each asio server binds its socket while being constructed, queues its coroutine and then starts
// its own loop thread, so its port is known and reachable once the constructor returns.
// Destructors stop and join that thread before the socket goes away. WebServer follows the same
// pattern with a blocking server on a plain thread. The descriptor count includes the one opened
// to list the directory, so compare two counts rather than reading one as exact.
inline std::size_t openFds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Port 0 lets the system choose. The acceptor closes on return, so the number is not reserved and
// should be bound soon.
inline uint16_t freePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class LoopThread {
 public:
  // The guard keeps run() from returning while no operation is pending.
  LoopThread() : work_(io_.get_executor()) {}
  ~LoopThread() { stop(); }
  void run() {
    thread_ = std::thread([this] { io_.run(); });
  }
  // May be called twice: the servers call it from their destructors and ~LoopThread does so again,
  // when the thread is no longer joinable. It must not run on the loop's own thread, which cannot
  // join itself.
  void stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  // Declared before the guard, which takes its executor from it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

class DnsResponder {
 public:
  explicit DnsResponder(uint16_t port = 0) : sock_(loop_.io(), {asio::ip::make_address("127.0.0.1"), port}) {
    asio::co_spawn(loop_.io(), serve(), asio::detached);
    loop_.run();
  }
  // Members are destroyed in reverse order, so sock_ goes before loop_. Without this explicit stop
  // the loop thread could still be using the socket while it is destroyed.
  ~DnsResponder() { loop_.stop(); }
  uint16_t port() const { return sock_.local_endpoint().port(); }
  int queries() const { return queries_; }

 private:
  asio::awaitable<void> serve() {
    std::string buf(4096, '\0');
    for (;;) {
      asio::ip::udp::endpoint from;
      std::error_code ec;
      const std::size_t n = co_await sock_.async_receive_from(asio::buffer(buf), from,
                                                             asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto q = dns::parseMessage(std::string_view(buf.data(), n));
      // An unreadable query gets no reply and is not counted; the client just waits.
      if (!q || q->questions.empty()) continue;
      ++queries_;
      const std::string& name = q->questions[0].name;
      // Only the first question decides. Other names get NXDOMAIN with no addresses.
      const bool ours = name.ends_with(".test");
      const std::vector<asio::ip::address> addrs{asio::ip::make_address("127.0.0.1")};
      const std::string resp = dns::buildResponse(*q, ours ? dns::kRcodeNoError : dns::kRcodeNxDomain,
                                                  ours ? addrs : std::vector<asio::ip::address>{}, 300);
      co_await sock_.async_send_to(asio::buffer(resp), from, asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  LoopThread loop_;
  asio::ip::udp::socket sock_;
  // Atomic because the loop thread counts while the test thread reads.
  std::atomic<int> queries_{0};
};

// Echoes every byte; passes the client's half-close back.
class TcpEcho {
 public:
  explicit TcpEcho(const std::string& host = "127.0.0.1", uint16_t port = 0)
      : acceptor_(loop_.io(), {asio::ip::make_address(host), port}) {
    asio::co_spawn(loop_.io(), accept(), asio::detached);
    loop_.run();
  }
  ~TcpEcho() { loop_.stop(); }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      std::error_code ec;
      auto s = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // A coroutine per client, so one that stalls does not hold up the next accept.
      asio::co_spawn(loop_.io(), echo(std::move(s)), asio::detached);
    }
  }
  // Takes the socket by value: the coroutine owns it and closes it on finishing.
  static asio::awaitable<void> echo(asio::ip::tcp::socket s) {
    std::vector<char> buf(64 * 1024);
    std::error_code ec;
    for (;;) {
      const std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // The next read waits for this write, since both use the same buffer. A client that stops
      // reading therefore stalls only its own echo.
      co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    // At end of input everything read has already been written, so the half-close follows the last
    // echoed byte. Passing ec keeps a lost connection from throwing.
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

  LoopThread loop_;
  asio::ip::tcp::acceptor acceptor_;
};

class UdpEcho {
 public:
  explicit UdpEcho(const std::string& host = "127.0.0.1", uint16_t port = 0)
      : sock_(loop_.io(), {asio::ip::make_address(host), port}) {
    asio::co_spawn(loop_.io(), serve(), asio::detached);
    loop_.run();
  }
  ~UdpEcho() { loop_.stop(); }
  uint16_t port() const { return sock_.local_endpoint().port(); }

 private:
  asio::awaitable<void> serve() {
    // Larger than any UDP payload over IPv4, so no datagram is cut short.
    std::string buf(65536, '\0');
    for (;;) {
      asio::ip::udp::endpoint from;
      std::error_code ec;
      const std::size_t n = co_await sock_.async_receive_from(asio::buffer(buf), from,
                                                             asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      co_await sock_.async_send_to(asio::buffer(buf.data(), n), from, asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  LoopThread loop_;
  asio::ip::udp::socket sock_;
};

// HTTP/1.1 with keep-alive: GET /hello, GET /big?n=BYTES, POST /echo.
class WebServer {
 public:
  WebServer() {
    server_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    server_.Get("/big", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t n = std::stoul(req.get_param_value("n"));
      res.set_content(std::string(n, 'x'), "application/octet-stream");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/octet-stream");
    });
    // Binding here rather than on the thread makes the port known before the constructor returns.
    port_ = static_cast<uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~WebServer() {
    // The socket listens from the bind on; only stop() needs the loop running, or it does
    // nothing and the loop never ends.
    test::eventually([this] { return server_.is_running(); });
    server_.stop();
    // The thread uses server_, so it must end before the members are destroyed; destroying a
    // joinable std::thread would also terminate the program.
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  httplib::Server server_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace tavrel::core::testing
