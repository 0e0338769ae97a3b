/*
 * Passes UDP packets between one client and a server, with a lane of settings, random draws and
 * counters for each direction. A packet read from a socket goes through arrive(), which drops it
 * or gives it a due time and queues it; arm() sets the lane's timer for the earliest one, and
 * release() sends what is due. Sockets and timers run on the relay's one thread, while the mutex
 * guards the counters that other threads read.
 */
#include "support/impair_relay.h"

#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <mutex>
#include <queue>
#include <random>
#include <vector>

namespace tavrel::test {

using Clock = std::chrono::steady_clock;

namespace {

// Above the largest UDP payload over IPv4, 65,507 bytes, so no packet is cut short.
constexpr size_t kMaxPacket = 65536;
// Bounds one lane's batch so that the other lane and the timers, on the same thread, get their
// turn.
constexpr int kReadsPerWake = 64;
constexpr int kSocketBuffer = 8 << 20;

struct Held {
  Clock::time_point due;
  uint64_t seq;  // keeps packets due at the same moment in arrival order
  std::vector<uint8_t> data;
  bool operator>(const Held& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};

}  // namespace

struct ImpairRelay::Impl {
  // One direction: what arrives on `in` leaves through `out` towards `to()`.
  struct Lane {
    Lane(asio::io_context& io, Impairment imp, uint64_t seed) : imp(imp), rng(seed), timer(io) {}
    Impairment imp;
    std::mt19937_64 rng;
    std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
    asio::steady_timer timer;
    // The deadline the timer is set for; max() means none is pending.
    Clock::time_point armedFor = Clock::time_point::max();
    Clock::time_point lastDue{};   // keeps order when jitter would not
    Clock::time_point wireFree{};  // when the capped link has sent what it holds
    uint64_t seq = 0;
    RelayCounters counters;
  };

  Impl(asio::ip::udp::endpoint server, Impairment up, Impairment down, uint64_t seed, uint16_t listenPort,
       std::atomic<bool>& blackhole)
      : front(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), listenPort)),
        back(io, asio::ip::udp::endpoint(server.protocol(), 0)),
        server(server),
        upLane(io, up, seed * 2 + 1),
        downLane(io, down, seed * 2 + 2),
        blackhole(blackhole) {
    // A connected socket takes packets only from the server and lets send() go without an address.
    back.connect(server);
    for (auto* s : {&front, &back}) {
      s->non_blocking(true);
      setsockopt(s->native_handle(), SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
      setsockopt(s->native_handle(), SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    }
    buf.resize(kMaxPacket);
  }

  void start() {
    waitRead(front, upLane);
    waitRead(back, downLane);
  }

  void waitRead(asio::ip::udp::socket& s, Lane& lane) {
    s.async_wait(asio::socket_base::wait_read, [this, &s, &lane](const std::error_code& ec) {
      if (ec) return;
      for (int i = 0; i < kReadsPerWake; ++i) {
        std::error_code rec;
        asio::ip::udp::endpoint from;
        const size_t n = s.receive_from(asio::buffer(buf), from, 0, rec);
        if (rec) break;
        if (&s == &front) {
          // The lock ends with this block because arrive() takes the same mutex, which is not
          // recursive.
          std::lock_guard lock(mu);
          client = from;
          haveClient = true;
        }
        arrive(lane, n);
      }
      waitRead(s, lane);
    });
  }

  double uniform(Lane& lane) { return std::uniform_real_distribution<double>(0, 100)(lane.rng); }

  void arrive(Lane& lane, size_t n) {
    std::lock_guard lock(mu);
    ++lane.counters.received;
    lane.counters.receivedBytes += n;
    const Impairment& imp = lane.imp;
    // Every draw happens for every packet, so a seed gives the same pattern whatever the
    // settings that do not use it.
    const double lossDraw = uniform(lane), reorderDraw = uniform(lane), dupDraw = uniform(lane);
    const double jitterDraw = std::uniform_real_distribution<double>(-1, 1)(lane.rng);
    if (blackhole.load() || lossDraw < imp.lossPct) {
      ++lane.counters.dropped;
      return;
    }
    const auto now = Clock::now();
    auto leaves = now;
    if (imp.rateBytesPerSec > 0) {
      // An idle link starts at now, so unused time earns no credit. At 1,000,000 bytes per second,
      // a wireFree 3 ms ahead is a backlog of 3,000 bytes; a 1,000-byte packet then needs
      // queueBytes of at least 4,000 and moves wireFree on by 1 ms.
      const auto start = std::max(now, lane.wireFree);
      const auto backlog = std::chrono::duration<double>(start - now).count() * static_cast<double>(imp.rateBytesPerSec);
      if (backlog + static_cast<double>(n) > static_cast<double>(imp.queueBytes)) {
        ++lane.counters.dropped;
        return;
      }
      lane.wireFree = start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(imp.rateBytesPerSec)));
      leaves = lane.wireFree;
    }
    auto due = leaves + imp.delay +
               std::chrono::duration_cast<Clock::duration>(imp.jitter * jitterDraw);
    // Jitter may exceed the delay: 10 ms of delay with -15 ms of jitter would be due before the
    // packet left the link.
    due = std::max(due, leaves);
    if (reorderDraw < imp.reorderPct) {
      due += imp.reorderBy;  // others may pass it; it does not hold them back
    } else {
      // A packet due at 20 ms behind one due at 25 ms waits until 25 ms, where seq keeps it
      // second.
      due = std::max(due, lane.lastDue);
      lane.lastDue = due;
    }
    std::vector<uint8_t> data(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    // The copy shares the due time, takes the seq just before and is not charged to the rate cap.
    if (dupDraw < imp.duplicatePct) {
      ++lane.counters.duplicated;
      lane.held.push({due, lane.seq++, data});
    }
    lane.held.push({due, lane.seq++, std::move(data)});
    arm(lane);
  }

  // Called with mu held.
  void arm(Lane& lane) {
    if (lane.held.empty()) return;
    const auto due = lane.held.top().due;
    // A timer set for the same time or earlier is enough, since release() arms again for what is
    // left.
    if (due >= lane.armedFor) return;
    lane.armedFor = due;
    // Moving the expiry cancels the wait in progress, whose handler then gets an error and
    // returns.
    lane.timer.expires_at(due);
    lane.timer.async_wait([this, &lane](const std::error_code& ec) {
      if (ec) return;
      release(lane);
    });
  }

  void release(Lane& lane) {
    std::lock_guard lock(mu);
    // This wait is spent; without the reset arm() would take the old deadline for a pending one
    // and set no timer.
    lane.armedFor = Clock::time_point::max();
    const auto now = Clock::now();
    const bool up = &lane == &upLane;
    while (!lane.held.empty() && lane.held.top().due <= now) {
      const Held& h = lane.held.top();
      std::error_code ec;
      if (up) {
        back.send(asio::buffer(h.data), 0, ec);
      } else if (haveClient) {
        front.send_to(asio::buffer(h.data), client, 0, ec);
      } else {
        ec = asio::error::not_connected;
      }
      ++(ec ? lane.counters.sendFailed : lane.counters.sent);
      lane.held.pop();
    }
    arm(lane);
  }

  asio::io_context io;
  asio::ip::udp::socket front, back;
  asio::ip::udp::endpoint server, client;
  bool haveClient = false;
  Lane upLane, downLane;
  std::atomic<bool>& blackhole;
  std::vector<uint8_t> buf;
  mutable std::mutex mu;  // the counters are read from other threads
  clockid_t cpuClock{};
  std::atomic<bool> cpuClockSet{false};
};

ImpairRelay::ImpairRelay(asio::ip::udp::endpoint server, Impairment up, Impairment down, uint64_t seed,
                         uint16_t listenPort)
    : impl_(std::make_unique<Impl>(server, up, down, seed, listenPort, blackhole_)) {
  port_ = impl_->front.local_endpoint().port();
  impl_->start();
  thread_ = std::thread([impl = impl_.get()] { impl->io.run(); });
  clockid_t cid;
  if (pthread_getcpuclockid(thread_.native_handle(), &cid) == 0) {
    impl_->cpuClock = cid;
    // Set after cpuClock, so a thread that sees the flag also sees the clock id.
    impl_->cpuClockSet = true;
  }
}

ImpairRelay::~ImpairRelay() {
  // The waits keep renewing themselves, so run() has to be told to return; the join comes before
  // impl_ is destroyed because the thread uses it.
  impl_->io.stop();
  if (thread_.joinable()) thread_.join();
}

RelayCounters ImpairRelay::upCounters() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upLane.counters;
}

RelayCounters ImpairRelay::downCounters() const {
  std::lock_guard lock(impl_->mu);
  return impl_->downLane.counters;
}

double ImpairRelay::cpuSeconds() const {
  if (!impl_->cpuClockSet) return 0;
  timespec ts{};
  if (clock_gettime(impl_->cpuClock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace tavrel::test
