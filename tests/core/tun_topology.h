// Two network namespaces for the TUN tests: the test's own (scripts/netns made it; the
// "client", where the core and the other software run) and a "server" namespace made here,
// joined by a veth pair. The client's default route points at the server, which holds:
//   10.200.0.2        the veth end: the Hysteria2 server, the DNS responder (port 53)
//   198.51.100.10     on its loopback: a web server (port 80), a UDP echo (port 7)
//   1.0.1.1           a China-block address on its loopback: the web server, a UDP source
//                     that answers any datagram with kBigReply bytes (port 9)
//   2001:db8:1::2     the veth end's IPv6: the web server
// The web server answers "/" with the address the request came from, "/big" with kBig bytes,
// a POST to "/count" with the length of what was posted.
// Nothing here touches the machine's own namespace.
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tavrel::test {

inline std::string commandOutput(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

inline int shell(const std::string& cmd) { return std::system(cmd.c_str()); }

// What the TUN may change and must put back: every rule and every route of both families.
inline std::string routingSnapshot() {
  return commandOutput("ip rule; ip -6 rule; ip route show table all; ip -6 route show table all");
}

class ServerNamespace {
 public:
  static constexpr std::size_t kBig = 16u << 20;
  static constexpr std::size_t kBigReply = 20000;

  ServerNamespace() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The holder keeps the namespace alive and ends when its stdin closes (with us).
    const char* argv[] = {"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c", "echo up; exec cat >/dev/null", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const int rv = posix_spawn(&holder_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    holderIn_ = in[1];
    char c;
    const bool up = rv == 0 && ::read(out[0], &c, 1) == 1;  // written once unshare has run
    ::close(out[0]);
    if (!up) throw std::runtime_error("cannot make the server namespace");
    const std::string pid = std::to_string(holder_);
    ns_ = ::open(("/proc/" + pid + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int rc =
        shell("ip link add tc0 type veth peer name ts0 netns " + pid +
              " && ip addr add 10.200.0.1/24 dev tc0 && ip -6 addr add 2001:db8:1::1/64 dev tc0 nodad"
              " && ip link set tc0 up && ip route add default via 10.200.0.2");
    if (rc == 0)
      rc = inServerShell(
            "ip link set lo up && ip link set ts0 up && ip addr add 10.200.0.2/24 dev ts0"
            " && ip -6 addr add 2001:db8:1::2/64 dev ts0 nodad"
            " && ip addr add 198.51.100.10/32 dev lo && ip addr add 1.0.1.1/32 dev lo");
    if (rc != 0) throw std::runtime_error("cannot build the topology");
    stop_ = eventfd(0, EFD_CLOEXEC);
    inServer([this] {
      startWeb(web4_, "0.0.0.0");
      startWeb(web6_, "2001:db8:1::2");
      udp_ = std::thread([this] { serveUdp(); });
    });
  }

  ~ServerNamespace() {
    for (auto* w : {&web4_, &web6_}) w->server.stop();
    for (auto* w : {&web4_, &web6_}) {
      if (w->thread.joinable()) w->thread.join();
    }
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    if (udp_.joinable()) udp_.join();
    ::close(stop_);
    ::close(holderIn_);
    waitpid(holder_, nullptr, 0);
    ::close(ns_);
    ::close(own_);
  }

  // Runs `f` on this thread inside the server namespace: the sockets it makes and the
  // processes and threads it starts stay there.
  template <class F>
  void inServer(F&& f) {
    setns(ns_, CLONE_NEWNET);
    f();
    setns(own_, CLONE_NEWNET);
  }
  int inServerShell(const std::string& cmd) {
    return shell("nsenter -t " + std::to_string(holder_) + " -n sh -c '" + cmd + "'");
  }

  int dnsQueries() const { return dnsQueries_.load(); }
  // The process that holds the namespace (for `ip link set ... netns PID`).
  pid_t pid() const { return holder_; }

 private:
  struct Web {
    httplib::Server server;
    std::thread thread;
  };

  void startWeb(Web& w, const char* host) {
    w.server.Get("/", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.remote_addr, "text/plain");
    });
    w.server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kBig, 'x'), "application/octet-stream");
    });
    w.server.set_payload_max_length(2 * kBig);
    w.server.Post("/count", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    if (!w.server.bind_to_port(host, 80)) throw std::runtime_error(std::string("cannot listen on ") + host);
    w.thread = std::thread([&w] { w.server.listen_after_bind(); });
  }

  static int udpSocket(const char* addr, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("udp bind");
    return fd;
  }

  // A DNS answer to an A query: the question, then 198.51.100.10.
  static std::size_t dnsAnswer(const uint8_t* q, std::size_t n, uint8_t* out) {
    std::size_t at = 12;
    while (at < n && q[at] != 0) at += q[at] + 1;
    at += 5;  // the root label, type, class
    if (at > n) return 0;
    std::memcpy(out, q, at);
    out[2] = 0x81, out[3] = 0x80;
    out[6] = 0, out[7] = 1, out[8] = 0, out[9] = 0, out[10] = 0, out[11] = 0;
    const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 198, 51, 100, 10};
    std::memcpy(out + at, rr, sizeof rr);
    return at + sizeof rr;
  }

  void serveUdp() {
    const std::array<int, 3> fds{udpSocket("10.200.0.2", 53), udpSocket("198.51.100.10", 7),
                                 udpSocket("1.0.1.1", 9)};
    std::vector<uint8_t> buf(65536), out(65536);
    for (;;) {
      pollfd p[4] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {fds[2], POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(p, 4, -1) < 0 || p[3].revents) break;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!p[i].revents) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fds[i], buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        std::size_t m = 0;
        if (i == 0) {
          ++dnsQueries_;
          m = dnsAnswer(buf.data(), static_cast<std::size_t>(n), out.data());
        } else if (i == 1) {
          m = static_cast<std::size_t>(n);
          std::memcpy(out.data(), buf.data(), m);
        } else {
          m = kBigReply;
          for (std::size_t k = 0; k < m; ++k) out[k] = static_cast<uint8_t>(k * 7);
        }
        sendto(fds[i], out.data(), m, 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
    for (int fd : fds) ::close(fd);
  }

  pid_t holder_ = -1;
  int holderIn_ = -1, ns_ = -1, own_ = -1, stop_ = -1;
  Web web4_, web6_;
  std::thread udp_;
  std::atomic<int> dnsQueries_{0};
};

}  // namespace tavrel::test
