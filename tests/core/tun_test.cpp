// The TUN inbound in a topology of its own (tun_topology.h): software that knows nothing of
// the proxy (curl, plain sockets) is carried by rule, DNS is hijacked, IPv6 cannot leak, and
// the machine's routing is as before after a close and after a crash.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include "core/core.h"
#include "proxy_fixture.h"
#include "support/eventually.h"
#include "support/hy2_peer.h"
#include "support/tempdir.h"
#include "support/test_pki.h"
#include "tun_topology.h"
#include "support/paths.h"

namespace tavrel::test {
namespace {

using namespace tavrel::core;

std::string document(uint16_t hy2Port, const std::string& pin, const std::string& helper = {},
                     bool offload = true) {
  return R"({
    "log": {"level": "warn"},
    "dns": {"servers": [{"type": "udp", "tag": "local", "server": "10.200.0.2"}],
            "final": "local", "strategy": "ipv4_only"},
    "inbounds": [
      {"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 17890},
      {"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"], "mtu": 9000,
       "auto_route": true, "strict_route": true, "stack": "mixed", "offload": )" +
         std::string(offload ? "true" : "false") +
         (helper.empty() ? std::string() : ", \"helper\": \"" + helper + "\"") + R"(}],
    "outbounds": [
      {"type": "hysteria2", "tag": "proxy", "server": "10.200.0.2", "server_port": )" +
         std::to_string(hy2Port) + R"(, "password": "correct horse",
       "tls": {"enabled": true, "server_name": "hy2.test", "insecure": true,
               "certificate_pin_sha256": ")" + pin + R"("}},
      {"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}],
    "route": {"rules": [{"action": "sniff"}, {"protocol": "dns", "action": "hijack-dns"},
                        {"ip_is_private": true, "outbound": "direct"},
                        {"ip_cidr": ["1.0.1.0/24"], "outbound": "direct"}],
              "final": "proxy", "auto_detect_interface": true, "default_domain_resolver": "local"}
  })";
}

// A plain UDP socket in this namespace: no mark, so the machine's routes decide. Returns the
// answer, or empty after `limit` without one.
std::string udpExchange(const char* addr, uint16_t port, const std::string& msg, int limitSeconds = 20) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{limitSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  std::string out(65536, '\0');
  ssize_t n = -1;
  if (sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) >= 0) {
    n = recv(fd, out.data(), out.size(), 0);
  }
  ::close(fd);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::string dnsQuery(uint16_t id) {
  std::string q{static_cast<char>(id >> 8), static_cast<char>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  q += std::string("\3www\7example\4test\0", 18);
  q += std::string("\0\1\0\1", 4);
  return q;
}

std::string curl(const std::string& url) {
  return commandOutput("curl -sS --noproxy '*' --max-time 60 " + url + " 2>&1");
}

// Posts kBig bytes to `host`'s "/count"; its answer (the length that arrived).
std::string upload(const std::string& host) {
  tavrel::testing::TempDir dir;
  tavrel::testing::writeFile(dir / "big", std::string(ServerNamespace::kBig, 'u'));
  return curl("-H 'Content-Type: application/octet-stream' --data-binary @" + dir / "big" + " http://" + host + "/count");
}

class TunTopology : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = makeTestPki({"hy2.test"});
    Hy2PeerSettings s;
    s.certFile = pki_.certFile;
    s.keyFile = pki_.keyFile;
    s.host = "10.200.0.2";
    s.allow = "10.200.0.0/24,198.51.100.0/24,1.0.1.0/24";
    peer_.emplace(s);
    std::string err;
    net_.inServer([&] { err = peer_->start(); });
    ASSERT_EQ(err, "");
    before_ = routingSnapshot();
  }

  void TearDown() override {
    if (inst_) inst_->close();
  }

  void startCore(bool offload = true) {
    auto ctx = Context::withRegistry(Context::background(), standardRegistry());
    auto o = readOptions(*ctx, document(peer_->port(), pki_.leafPin, {}, offload));
    ASSERT_TRUE(o) << o.error().text;
    auto inst = Instance::create(ctx, *o);
    ASSERT_TRUE(inst) << inst.error().text;
    inst_ = std::move(*inst);
    tracker_ = std::make_shared<core::testing::RecordingTracker>("proxy");
    inst_->addTracker(tracker_);
    auto st = inst_->start();
    ASSERT_TRUE(st) << st.error().text;
  }

  std::string outboundFor(const std::string& host, uint16_t port) {
    for (const auto& c : tracker_->calls()) {
      if (c.destination.host == host && c.destination.port == port) return c.outbound;
    }
    return "(not routed)";
  }

  ServerNamespace net_;
  TestPki pki_;
  std::optional<Hy2Peer> peer_;
  std::string before_;
  std::unique_ptr<Instance> inst_;
  std::shared_ptr<core::testing::RecordingTracker> tracker_;
};

// TCP from software that was told nothing goes by the document's rules: through the
// Hysteria2 server (the web server sees that server, not us) or direct (it sees our veth).
TEST_F(TunTopology, TcpGoesByRuleThroughTheKernelPath) {
  ASSERT_NO_FATAL_FAILURE(startCore());
  EXPECT_EQ(curl("http://1.0.1.1/"), "10.200.0.1");
  EXPECT_EQ(outboundFor("1.0.1.1", 80), "direct");

  const std::string viaProxy = curl("http://198.51.100.10/");
  EXPECT_NE(viaProxy, "10.200.0.1");
  EXPECT_FALSE(viaProxy.empty());
  EXPECT_EQ(outboundFor("198.51.100.10", 80), "proxy");
  // A bulk transfer leans on the kernel's windows and retransmission through the translation.
  EXPECT_EQ(curl("-o /dev/null -w '%{size_download}' http://198.51.100.10/big"),
            std::to_string(ServerNamespace::kBig));
  // The relay counts a chunk once its write is done, which may be just after curl has it all.
  EXPECT_TRUE(eventually([&] { return tracker_->down.load() > static_cast<int64_t>(ServerNamespace::kBig); }))
      << tracker_->down.load();
  // And the other way, where the application's segments are the large ones.
  EXPECT_EQ(upload("198.51.100.10"), std::to_string(ServerNamespace::kBig));
  EXPECT_EQ(upload("1.0.1.1"), std::to_string(ServerNamespace::kBig));
}

// The device without the kernel's offloads (older kernels; the form the Mac's utun has):
// one packet per MTU, every checksum whole, and the same traffic arrives whole.
TEST_F(TunTopology, WithoutTheOffloadsThePacketPathCarriesTheSame) {
  ASSERT_NO_FATAL_FAILURE(startCore(false));
  EXPECT_EQ(curl("http://1.0.1.1/"), "10.200.0.1");
  EXPECT_EQ(curl("-o /dev/null -w '%{size_download}' http://198.51.100.10/big"),
            std::to_string(ServerNamespace::kBig));
  EXPECT_EQ(curl("-o /dev/null -w '%{size_download}' http://1.0.1.1/big"), std::to_string(ServerNamespace::kBig));
  EXPECT_EQ(upload("1.0.1.1"), std::to_string(ServerNamespace::kBig));
  const std::string ping(1000, 'u');
  EXPECT_EQ(udpExchange("198.51.100.10", 7, ping), ping);
}

TEST_F(TunTopology, UdpAndDnsAreCarried) {
  ASSERT_NO_FATAL_FAILURE(startCore());
  // DNS to an address that exists nowhere is answered by the core's resolver, which asks the
  // document's server around the TUN.
  const std::string answer = udpExchange("192.0.2.53", 53, dnsQuery(0x4242));
  ASSERT_GE(answer.size(), 16u);
  EXPECT_EQ(answer.substr(0, 2), "\x42\x42");
  EXPECT_NE(answer.find("\xc6\x33\x64\x0a"), std::string::npos);  // 198.51.100.10
  EXPECT_GE(net_.dnsQueries(), 1);

  // Other UDP through the proxy, answered from the address it was sent to.
  const std::string ping(1000, 'u');
  EXPECT_EQ(udpExchange("198.51.100.10", 7, ping), ping);
  EXPECT_EQ(outboundFor("198.51.100.10", 7), "proxy");

  // An answer larger than the MTU reaches the application whole, in fragments.
  const std::string big = udpExchange("1.0.1.1", 9, "?");
  ASSERT_EQ(big.size(), ServerNamespace::kBigReply);
  for (std::size_t k = 0; k < big.size(); ++k) {
    ASSERT_EQ(static_cast<uint8_t>(big[k]), static_cast<uint8_t>(k * 7)) << "at " << k;
  }
}

// Connects over IPv6 with a bound; the error number (0: connected).
int connect6(const char* addr, uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  inet_pton(AF_INET6, addr, &a.sin6_addr);
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

TEST_F(TunTopology, StrictRouteKeepsIpv6FromLeaking) {
  ASSERT_EQ(connect6("2001:db8:1::2", 80), 0);  // reachable without the TUN
  ASSERT_NO_FATAL_FAILURE(startCore());
  const int err = connect6("2001:db8:1::2", 80);
  EXPECT_NE(err, 0);
  EXPECT_NE(err, EINPROGRESS) << "timed out instead of being refused";
  EXPECT_NE(commandOutput("ip -6 route get 2001:db8:1::2").find("dev tavrel"), std::string::npos);
  inst_->close();
  EXPECT_EQ(connect6("2001:db8:1::2", 80), 0);  // and back after close
}

TEST_F(TunTopology, RoutingIsRestoredAfterCloseAndAfterACrash) {
  ASSERT_NO_FATAL_FAILURE(startCore());
  EXPECT_NE(routingSnapshot(), before_);
  inst_->close();
  inst_.reset();
  EXPECT_EQ(routingSnapshot(), before_);

  // A core that dies with its routes up leaves its rules behind ...
  tavrel::testing::TempDir dir;
  std::ofstream(dir / "doc.json") << document(peer_->port(), pki_.leafPin);
  const std::string core = binaryPath("core/tavrel-core");  // no allocation after fork
  const pid_t pid = fork();
  if (pid == 0) {
    execl(core.c_str(), "tavrel-core", "run", "-c", (dir / "doc.json").c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  const bool up = eventually([] { return commandOutput("ip rule").find("lookup 7170") != std::string::npos; });
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(up) << "the core did not bring its routes up";
  EXPECT_NE(routingSnapshot(), before_);
  // ... which the next start clears, and its close leaves nothing.
  ASSERT_NO_FATAL_FAILURE(startCore());
  inst_->close();
  inst_.reset();
  EXPECT_EQ(routingSnapshot(), before_);
}

// The program as an ordinary user with no right of its own: the helper (holding
// CAP_NET_ADMIN on its file, as the package installs it) asks polkit, then makes the
// interface and the routes and marks the core's sockets, so direct and proxied traffic both
// find their way. When the program dies, the helper puts the routing back; when polkit says
// no, nothing is set up and the core says why.
TEST_F(TunTopology, AnOrdinaryUserGetsTheTunnelThroughTheHelper) {
  tavrel::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string helper = dir / "tavrel-tun-helper";
  const std::string core = dir / "tavrel-core";
  ASSERT_EQ(shell("cp " + binaryPath("helper/tavrel-tun-helper") + " " + helper + " && cp " +
                  binaryPath("core/tavrel-core") + " " + core + " && /usr/sbin/setcap cap_net_admin+ep " + helper +
                  " && mkdir -m 0777 " + dir / "out"),
            0);
  std::ofstream(dir / "doc.json") << document(peer_->port(), pki_.leafPin, helper);
  ASSERT_EQ(::chmod((dir / "doc.json").c_str(), 0644), 0);

  // A private mount for the core and its helper: a desktop's /dev/net/tun is open to everyone
  // (the right is checked when the interface is made), a container's may be root's alone; and
  // polkit's pkcheck is a stand-in that notes what it was asked and answers `verdict`. No
  // capability survives the change of user: the core holds none.
  const auto startAsNobody = [&](int verdict) {
    tavrel::testing::writeFile(dir / "pkcheck",
                               "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir / "out/asked" + "\nexit " +
                                   std::to_string(verdict) + "\n");
    ::chmod((dir / "pkcheck").c_str(), 0755);
    const std::string script =
        "mknod -m 0666 " + dir / "tun" + " c 10 200 && mount --bind " + dir / "tun" + " /dev/net/tun && mount --bind " +
        dir / "pkcheck" + " /usr/bin/pkcheck && exec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups "
        "--inh-caps=-all -- " + core + " run -c " + dir / "doc.json" + " 2> " + dir / "out/core.err";
    ::unlink((dir / "tun").c_str());
    const char* argv[] = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                          script.c_str(), nullptr};
    pid_t pid = -1;
    char* envp[] = {nullptr};
    return posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), envp) == 0 ? pid : -1;
  };

  pid_t pid = startAsNobody(0);
  ASSERT_GT(pid, 0);
  const bool up = eventually([] { return commandOutput("ip rule").find("lookup 7170") != std::string::npos; });
  const std::string status = tavrel::testing::readFile("/proc/" + std::to_string(pid) + "/status");
  if (up) {
    EXPECT_NE(status.find("CapEff:\t0000000000000000"), std::string::npos) << status;
    EXPECT_NE(status.find("Uid:\t65534"), std::string::npos);
    const std::string asked = tavrel::testing::readFile(dir / "out/asked");
    EXPECT_EQ(asked.rfind("--action-id\ncom.tavrel.tun\n--process\n" + std::to_string(pid) + ",", 0), 0u) << asked;
    EXPECT_NE(asked.find(",65534\n--allow-user-interaction\n"), std::string::npos) << asked;
    EXPECT_EQ(curl("http://1.0.1.1/"), "10.200.0.1");  // direct, around the tunnel by its mark
    const std::string viaProxy = curl("http://198.51.100.10/");
    EXPECT_NE(viaProxy, "10.200.0.1");
    EXPECT_FALSE(viaProxy.empty());
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(up) << "the core did not bring its routes up: " << tavrel::testing::readFile(dir / "out/core.err");
  EXPECT_TRUE(eventually([&] { return routingSnapshot() == before_; })) << routingSnapshot();

  // Polkit says no: the core does not start, and says why.
  pid = startAsNobody(1);
  ASSERT_GT(pid, 0);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) != 0) << st;
  EXPECT_NE(tavrel::testing::readFile(dir / "out/core.err").find("polkit does not allow com.tavrel.tun"),
            std::string::npos)
      << tavrel::testing::readFile(dir / "out/core.err");
  EXPECT_EQ(routingSnapshot(), before_);
}

}  // namespace
}  // namespace tavrel::test
