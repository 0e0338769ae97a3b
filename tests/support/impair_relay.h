// A userspace UDP relay that makes a loopback path look like a real one (this kernel has no
// netem): per direction random loss, a fixed delay with jitter, reordering, duplication and
// a rate cap, all drawn from a seeded generator so that runs repeat. It serves one client:
// packets from the latest source on its port go to the server, the server's go back there.
// It runs on a thread of its own and counts its own CPU time, so that a benchmark can show
// the relay was not the bottleneck.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

namespace tavrel::test {

struct Impairment {
  double lossPct = 0;
  std::chrono::microseconds delay{0};
  std::chrono::microseconds jitter{0};  // each packet's delay is delay ± up to jitter
  // Share of packets held back by `reorderBy` beyond their turn, so that later ones overtake.
  double reorderPct = 0;
  std::chrono::microseconds reorderBy{5'000};
  double duplicatePct = 0;
  uint64_t rateBytesPerSec = 0;  // 0: no cap
  // Bytes a capped direction may queue before it drops, as a router's buffer would.
  uint64_t queueBytes = 4u << 20;
};

struct RelayCounters {
  uint64_t received = 0;    // packets that arrived
  uint64_t receivedBytes = 0;  // their UDP payload
  uint64_t dropped = 0;     // lost on purpose: loss, the rate cap's queue, the black hole
  uint64_t duplicated = 0;  // extra copies made
  uint64_t sent = 0;        // packets handed to the kernel
  uint64_t sendFailed = 0;  // the kernel would not take them (socket full)
};

class ImpairRelay {
 public:
  // Relays between 127.0.0.1:listenPort (0: any) and `server`; `up` applies to packets
  // towards the server, `down` to those back.
  ImpairRelay(asio::ip::udp::endpoint server, Impairment up, Impairment down, uint64_t seed = 1,
              uint16_t listenPort = 0);
  ~ImpairRelay();
  ImpairRelay(const ImpairRelay&) = delete;
  ImpairRelay& operator=(const ImpairRelay&) = delete;

  uint16_t port() const { return port_; }
  // While on, every packet either way is dropped (and counted): the server seems gone.
  void setBlackhole(bool on) { blackhole_.store(on); }
  RelayCounters upCounters() const;
  RelayCounters downCounters() const;
  // CPU seconds the relay's thread used so far.
  double cpuSeconds() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> blackhole_{false};
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace tavrel::test
