// Our QUIC congestion controller on a simulated path (tests/quic_cc_sim/sim.c): what random
// loss, real congestion and a fixed rate do to it, in figures of the simulated clock.
#include <gtest/gtest.h>

#include <cstdio>

#include "quic_cc_sim/sim.h"

namespace {

constexpr uint64_t kMiB = 1 << 20;

cc_sim_result run(cc_sim_params p) {
  cc_sim_result r{};
  cc_sim_run(&p, &r);
  std::printf("controller %d rate %llu loss %u/1000 queue %llu: sent %.2f MiB/s, delivered %.2f MiB/s, "
              "lost %.3f, min cwnd %llu\n",
              p.controller, static_cast<unsigned long long>(p.fixed_rate), p.loss_permille,
              static_cast<unsigned long long>(p.queue_bytes), r.sent_rate / kMiB, r.delivered_rate / kMiB,
              r.loss_ratio, static_cast<unsigned long long>(r.min_cwnd));
  return r;
}

// 100 Mbit/s, 40 ms round trip, a buffer of one bandwidth-delay product.
cc_sim_params path(cc_sim_controller controller, uint32_t lossPermille) {
  cc_sim_params p{};
  p.controller = controller;
  p.bottleneck = 12'500'000;
  p.rtt_ms = 40;
  p.queue_bytes = 500'000;
  p.loss_permille = lossPermille;
  p.seconds = 20;
  p.seed = 7;
  return p;
}

TEST(QuicController, RandomLossDoesNotHoldItBack) {
  for (uint32_t loss : {10u, 50u}) {
    SCOPED_TRACE(loss);
    auto ours = run(path(CC_SIM_OURS, loss));
    auto bbr = run(path(CC_SIM_NGTCP2_BBR, loss));
    EXPECT_GT(ours.delivered_rate, 0.7 * 12'500'000);
    // The path is one where a controller that takes each loss for congestion falls behind.
    EXPECT_GT(ours.delivered_rate, 1.5 * bbr.delivered_rate);
  }
}

TEST(QuicController, BacksOffFromSustainedHeavyLoss) {
  auto light = run(path(CC_SIM_OURS, 50));
  for (uint32_t loss : {200u, 300u}) {
    SCOPED_TRACE(loss);
    EXPECT_LT(run(path(CC_SIM_OURS, loss)).sent_rate, 0.5 * light.sent_rate);
  }
}

// Loss it causes itself in a shallow buffer, taken for random, stays below the level at which
// it would answer it as congestion.
TEST(QuicController, KeepsTheLossItCausesBelowItsThreshold) {
  auto p = path(CC_SIM_OURS, 0);
  p.queue_bytes = 60'000;  // an eighth of the path's product: overflow is the only loss
  auto r = run(p);
  EXPECT_LT(r.loss_ratio, 0.1);
  EXPECT_GT(r.delivered_rate, 0.7 * 12'500'000);
}

// On a path with no random loss, a queue that overflows is congestion even below the random
// loss threshold: answered as such, the loss it causes stays small (taken for random, 5-11 %
// of all packets went again), and the path stays as full.
TEST(QuicController, OnACleanPathAnOverflowingQueueIsCongestion) {
  struct Case {
    uint64_t bottleneck, queue;
  } cases[] = {{12'500'000, 30'000}, {60'000'000, 60'000}, {60'000'000, 200'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bottleneck << " B/s, queue " << c.queue);
    auto p = path(CC_SIM_OURS, 0);
    p.bottleneck = c.bottleneck;
    p.queue_bytes = c.queue;
    const auto r = run(p);
    EXPECT_LT(r.loss_ratio, 0.03);
    EXPECT_GT(r.delivered_rate, 0.9 * static_cast<double>(c.bottleneck));
  }
}

// Random loss that begins once the path has been seen clean is first taken for a queue, but
// not for long: with every window lossy the path is no longer clean, and the episode ends at
// the random-loss marks.
TEST(QuicController, RandomLossOnAPathSeenCleanIsNotHeldForCongestion) {
  for (uint32_t loss : {10u, 50u}) {
    SCOPED_TRACE(loss);
    auto p = path(CC_SIM_OURS, loss);
    p.loss_from_ms = 4000;
    EXPECT_GT(run(p).delivered_rate, 0.7 * 12'500'000);  // 10 s to 20 s
  }
}

// Startup overshoots a shallow buffer into heavy loss for a round trip or two; on a path that
// also drops at random, that burst must not cost a short transfer its first seconds (as ending
// startup on the first lossy round trip does, before the bandwidth is found).
TEST(QuicController, StartupOvershootDoesNotCostTheFirstSeconds) {
  for (uint32_t loss : {10u, 50u}) {
    SCOPED_TRACE(loss);
    auto p = path(CC_SIM_OURS, loss);
    p.queue_bytes = 60'000;
    p.seconds = 3;  // figures cover 1.5 s to 3 s: right after startup
    EXPECT_GT(run(p).delivered_rate, 0.7 * 12'500'000);
  }
}

// Once startup is over, the controller forgets the loss burst it showed BBR, and BBR must not
// draw its lower bounds from that burst again at the end of the round: with random loss kept
// from it afterwards, nothing would lift them before its next bandwidth probe, seconds later,
// and the window would stay at what it was when the burst ended (about one path product, on
// the relay path a fifth less upload). Unbounded, BBR keeps two path products in flight.
TEST(QuicController, NoBoundOutlivesTheStartupBurst) {
  for (uint32_t loss : {10u, 50u}) {
    for (uint32_t seed : {1u, 2u, 3u, 4u}) {
      SCOPED_TRACE(testing::Message() << "loss " << loss << " seed " << seed);
      auto p = path(CC_SIM_OURS, loss);
      p.queue_bytes = 200'000;
      p.seconds = 3;  // figures cover 1.5 s to 3 s, before BBR's first probe
      p.seed = seed;
      const double bdp = 12'500'000 * 0.040;
      EXPECT_GT(static_cast<double>(run(p).min_cwnd), 1.75 * bdp);
    }
  }
}

TEST(QuicController, FixedRateSendsTheRateAndMakesUpForLoss) {
  struct Case {
    uint32_t lossPermille;
    double wireFactor;  // expected wire rate over the given rate
  };
  // Up to a fifth lost, the wire rate rises so that the given rate arrives; beyond, no further.
  for (const Case& c : {Case{0, 1.0}, Case{100, 1.0 / 0.9}, Case{400, 1.0 / 0.8}}) {
    SCOPED_TRACE(c.lossPermille);
    auto p = path(CC_SIM_OURS, c.lossPermille);
    p.fixed_rate = 5'000'000;
    auto r = run(p);
    EXPECT_NEAR(r.sent_rate, c.wireFactor * p.fixed_rate, 0.05 * p.fixed_rate);
  }
}

}  // namespace
