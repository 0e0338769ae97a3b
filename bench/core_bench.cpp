// The core's hot paths: the route decision against the client's smart document (whole block
// list), direct-path throughput through the mixed listener against a plain loopback copy, and
// heap memory per idle proxied connection. Figures are ratios within one run.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>

#include <asio.hpp>
#include <thread>

#include "core/core.h"
#include "core/inbound/socks.h"
#include "core/route/router.h"
#include "connection/coreconfig.h"

namespace {

using namespace tavrel;
using namespace tavrel::core;

// Goes through the same steps as a real start, from node to document to options to instance, but
// never calls start, so the route benchmarks use the router without any listener running.
std::unique_ptr<Instance> smartInstance() {
  Node node;
  node.Host = "203.0.113.9";
  node.Port = "443";
  node.SNI = "hy.example.net";
  auto ctx = Context::withRegistry(Context::background(), standardRegistry());
  auto doc = buildCoreConfig(node, false, false, "127.0.0.1:17890");
  auto o = readOptions(*ctx, *doc);
  return std::move(*Instance::create(ctx, *o));
}

// The metadata is built before the timed loop, so only match is measured. The index walks round
// the hosts, which averages the figure over all of them.
void routeBench(benchmark::State& state, std::vector<std::string> hosts) {
  auto inst = smartInstance();
  std::vector<InboundMetadata> mds;
  for (auto& h : hosts) {
    InboundMetadata md;
    md.network = "tcp";
    md.destination = {h, 443};
    md.sniffed = true;
    mds.push_back(md);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto d = inst->router().match(mds[i++ % mds.size()]);
    // Keeps the compiler from dropping a decision that nothing reads.
    benchmark::DoNotOptimize(d);
  }
}

void BM_RouteIp(benchmark::State& state) {
  const auto blocks = chinaCIDRs();
  std::vector<std::string> hosts;
  // Samples the list at an even step, using the address in front of each slash. With 6400 blocks
  // the step is 100 and 64 addresses are taken.
  for (std::size_t i = 0; i < blocks.size(); i += blocks.size() / 64) hosts.push_back(blocks[i].substr(0, blocks[i].find('/')));
  for (const char* h : {"8.8.4.4", "93.184.216.34", "151.101.1.1", "104.16.0.1"}) hosts.push_back(h);
  routeBench(state, hosts);
}
BENCHMARK(BM_RouteIp)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RouteDomain(benchmark::State& state) {
  routeBench(state, {"www.google.com", "i.ytimg.com", "news.baidu.com", "example.org",
                     "a.b.c.example.cn", "static.example.net", "api.github.com", "www.qq.com"});
}
BENCHMARK(BM_RouteDomain)->Repetitions(5)->ReportAggregatesOnly(true);

// A sink in a child process, so its memory and CPU are not the benchmark's.
struct Sink {
  // The acceptor is bound and listening before the fork, so the parent knows the port and
  // connections made before the child reaches accept wait in the backlog. The child never leaves
  // its accept loop; the parent's own copy of the acceptor closes when the constructor returns.
  Sink() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
    pid = fork();
    if (pid == 0) {
      std::vector<std::thread> threads;
      for (;;) {
        auto s = std::make_shared<asio::ip::tcp::socket>(a.accept());
        // Each connection gets a thread that reads and discards until an error or end of stream.
        // The captured shared_ptr keeps the socket open for exactly that long.
        std::thread([s] {
          std::vector<char> buf(256 * 1024);
          std::error_code ec;
          while (!ec) s->read_some(asio::buffer(buf), ec);
        }).detach();
      }
    }
  }
  ~Sink() {
    // The child has no way out of its loop, so it is killed, and waitpid then reaps it so that no
    // zombie stays behind.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  uint16_t port = 0;
  pid_t pid = 0;
};

struct Core {
  explicit Core() {
    // Binding to port 0 lets the system choose a free port. The temporary acceptor closes when the
    // lambda returns, which frees the number for the core's own listener.
    port = [] {
      asio::io_context io;
      asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
      return a.local_endpoint().port();
    }();
    auto ctx = Context::withRegistry(Context::background(), standardRegistry());
    auto o = readOptions(*ctx, R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":)" +
                                   std::to_string(port) + R"(}],"outbounds":[{"type":"direct","tag":"direct"}]})");
    inst = std::move(*Instance::create(ctx, *o));
    (void)inst->start();
  }
  uint16_t port;
  std::unique_ptr<Instance> inst;
};

asio::ip::tcp::socket socksConnect(asio::io_context& io, uint16_t proxy, uint16_t target) {
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), proxy});
  // The greeting (version 5, one method, no authentication) and the start of the CONNECT request
  // go out together, without waiting for the method reply. The length 6 is given because the
  // literal contains zero bytes.
  std::string req("\x05\x01\x00\x05\x01\x00", 6);
  appendSocksAddr(req, Destination{"127.0.0.1", target});
  asio::write(s, asio::buffer(req));
  // Two bytes of method choice plus ten bytes of CONNECT reply with an IPv4 address. Reading all
  // twelve leaves the socket at the start of the payload.
  char reply[12];
  asio::read(s, asio::buffer(reply));
  return s;
}

// Times the writes until the last chunk is handed to the socket, not until the peer has read it.
// The result is in decimal megabytes: 268435456 bytes in 0.1 s give about 2684.
double sendMBps(asio::ip::tcp::socket& s, std::size_t total) {
  std::vector<char> chunk(256 * 1024, 'x');
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) asio::write(s, asio::buffer(chunk));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return total / secs / 1e6;
}

// Plain loopback copy and the same through the mixed listener, alternating in one run.
void BM_DirectThroughput(benchmark::State& state) {
  // The sink comes first so that its fork happens before the core is started. Destruction runs the
  // other way, core first.
  Sink sink;
  Core core;
  asio::io_context io;
  constexpr std::size_t kTotal = 256 * 1024 * 1024;
  double plain = 0, proxied = 0;
  int rounds = 0;
  for (auto _ : state) {
    asio::ip::tcp::socket direct(io);
    direct.connect({asio::ip::make_address("127.0.0.1"), sink.port});
    plain += sendMBps(direct, kTotal);
    auto viaCore = socksConnect(io, core.port, sink.port);
    proxied += sendMBps(viaCore, kTotal);
    ++rounds;
  }
  state.counters["plain_MBps"] = plain / rounds;
  state.counters["proxied_MBps"] = proxied / rounds;
  // Both sums cover the same number of rounds, so their quotient equals the ratio of the two
  // averages.
  state.counters["ratio"] = proxied / plain;
}
BENCHMARK(BM_DirectThroughput)->Iterations(3)->Unit(benchmark::kMillisecond);

// Heap growth of the whole process per idle connection through the core (client sockets
// are plain sockets; the sink lives in another process).
void BM_IdleConnectionMemory(benchmark::State& state) {
  Sink sink;
  Core core;
  asio::io_context io;
  constexpr int kConns = 500;
  for (auto _ : state) {
    std::vector<asio::ip::tcp::socket> conns;
    // Reserved before the first heap reading, so the vector's own storage is not counted as
    // connection memory.
    conns.reserve(kConns);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto before = mallinfo2().uordblks;
    for (int i = 0; i < kConns; ++i) conns.push_back(socksConnect(io, core.port, sink.port));
    // Gives the core time to finish its work on the last connections before the second reading.
    // Growth of 5000000 bytes over 500 connections would be reported as 10000 each.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto after = mallinfo2().uordblks;
    state.counters["bytes_per_conn"] = static_cast<double>(after - before) / kConns;
  }
}
BENCHMARK(BM_IdleConnectionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
