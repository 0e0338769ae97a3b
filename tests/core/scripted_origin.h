// An HTTP origin on 127.0.0.1 whose connections each run a script on a thread of their own,
// for what a stock server will not do on demand: 100 Continue, an answer before the body
// was read, echoing while still reading, closing a keep-alive connection at a chosen moment.
// And curl, run as the user would run it.
#pragma once

#include <sys/socket.h>
#include <sys/wait.h>

#include <asio.hpp>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrel::core::testing {

class ScriptedOrigin {
 public:
  // One accepted connection, as its script sees it.
  class Conn {
   public:
    Conn(ScriptedOrigin& origin, asio::ip::tcp::socket& sock, int index)
        : index(index), origin_(origin), sock_(sock) {}

    // The next head, up to and including its empty line; empty at the end of the stream.
    std::string readHead() {
      std::error_code ec;
      const std::size_t n = asio::read_until(sock_, asio::dynamic_buffer(buf_), "\r\n\r\n", ec);
      if (ec) return {};
      std::string head = buf_.substr(0, n);
      buf_.erase(0, n);
      return head;
    }
    // Up to `n` body bytes as they come (at least one); empty at the end or on failure.
    std::string readSome(std::size_t n) {
      if (buf_.empty()) {
        char chunk[64 * 1024];
        std::error_code ec;
        const std::size_t got = sock_.read_some(asio::buffer(chunk, std::min(n, sizeof chunk)), ec);
        if (ec) return {};
        buf_.assign(chunk, got);
      }
      std::string out = buf_.substr(0, n);
      buf_.erase(0, out.size());
      return out;
    }
    std::string readExactly(std::size_t n) {
      std::string out;
      while (out.size() < n) {
        const std::string part = readSome(n - out.size());
        if (part.empty()) break;
        out += part;
      }
      return out;
    }
    // Until the peer ends the connection; true when it did (rather than the wait running out).
    bool waitForEnd() {
      char chunk[4096];
      for (;;) {
        std::error_code ec;
        sock_.read_some(asio::buffer(chunk), ec);
        if (ec) return ec != asio::error::would_block && ec != asio::error::try_again && ec != asio::error::timed_out;
      }
    }
    bool write(const std::string& bytes) {
      std::error_code ec;
      asio::write(sock_, asio::buffer(bytes), ec);
      return !ec;
    }
    // An end with a FIN, as an origin whose keep-alive ran out.
    void shutdown() {
      std::error_code ec;
      sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    }
    // A plain close, unread input and all (the kernel answers with a reset).
    void close() {
      std::lock_guard lock(origin_.mu_);
      std::error_code ec;
      sock_.close(ec);
    }

    const int index;  // 0 for the first connection

   private:
    ScriptedOrigin& origin_;
    asio::ip::tcp::socket& sock_;
    std::string buf_;
  };

  using Script = std::function<void(Conn&)>;

  explicit ScriptedOrigin(Script script)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), script_(std::move(script)) {
    port_ = acceptor_.local_endpoint().port();
    acceptor_thread_ = std::thread([this] { acceptAll(); });
  }
  ~ScriptedOrigin() {
    stopping_ = true;
    {
      asio::ip::tcp::socket wake(io_);
      std::error_code ec;
      wake.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    }
    acceptor_thread_.join();
    {
      // A script still waiting on its peer ends here.
      std::lock_guard lock(mu_);
      for (auto& s : socks_) {
        if (s->is_open()) ::shutdown(s->native_handle(), SHUT_RDWR);
      }
    }
    for (auto& t : threads_) t.join();
  }
  ScriptedOrigin(const ScriptedOrigin&) = delete;
  ScriptedOrigin& operator=(const ScriptedOrigin&) = delete;

  uint16_t port() const { return port_; }
  int connections() const { return accepted_.load(); }

 private:
  void acceptAll() {
    for (int i = 0;; ++i) {
      auto sock = std::make_shared<asio::ip::tcp::socket>(io_);
      std::error_code ec;
      acceptor_.accept(*sock, ec);
      if (ec || stopping_) return;
      ++accepted_;
      // A script that waits for a peer that never comes fails the test instead of hanging it.
      const timeval bound{60, 0};
      ::setsockopt(sock->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      std::lock_guard lock(mu_);
      socks_.push_back(sock);
      threads_.emplace_back([this, sock, i] {
        Conn c(*this, *sock, i);
        script_(c);
      });
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  Script script_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> socks_;
  std::vector<std::thread> threads_;
  std::thread acceptor_thread_;
};

// The value of a header in `head` (names compared without case), or empty.
inline std::string headerOf(const std::string& head, std::string name) {
  std::string lower = head;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  std::size_t from = at + 3 + name.size();
  while (from < head.size() && head[from] == ' ') ++from;
  return head.substr(from, head.find("\r\n", from) - from);
}

// A single wake-up between threads: the test waits, a script (or the test) sets it.
class Flag {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Runs /usr/bin/curl with `args` (each quoted for the shell here) and returns what it wrote
// on standard output; `status` gets its exit status.
inline std::string runCurl(const std::vector<std::string>& args, int& status) {
  std::string cmd = "/usr/bin/curl";
  for (const auto& a : args) {
    std::string quoted = "'";
    for (char c : a) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += " " + quoted + "'";
  }
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    status = -1;
    return out;
  }
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int raw = ::pclose(p);
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

}  // namespace tavrel::core::testing
