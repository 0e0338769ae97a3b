/* The QUIC stack's congestion controller of ours, compiled into our copy of ngtcp2 with its
 * internal headers (the connection holds it in its controller union).
 *
 * Two modes:
 * - adaptive (no rate given): ngtcp2's BBR model behind a loss gate. Loss at a low, steady
 *   ratio (a lossy radio or a long path's random drops) is kept from BBR; BBR's own loss
 *   response runs again once the smoothed loss ratio passes a threshold that a queue
 *   overflowing under us produces. BBR's bandwidth and round-trip model stay as they are.
 * - fixed rate: paces at the rate the user says the path has, raised by the measured share of
 *   packets that arrive, with a window of two rate-round trips; loss does not slow it down.
 */
#ifndef TAVREL_CC_H
#define TAVREL_CC_H

#include "ngtcp2_bbr.h"
#include "ngtcp2_cc.h"
#include "ngtcp2_rst.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Loss ratios are fixed point: 1 << TAVREL_CC_RATIO_BITS is the whole. */
#define TAVREL_CC_RATIO_BITS 16
#define TAVREL_CC_RATIO_ONE ((uint64_t)1 << TAVREL_CC_RATIO_BITS)
/* Adaptive mode: smoothed loss above this is congestion; it ends below the lower mark. */
#define TAVREL_CC_LOSS_ENTER (TAVREL_CC_RATIO_ONE * 15 / 100)
#define TAVREL_CC_LOSS_LEAVE (TAVREL_CC_RATIO_ONE / 10)
/* On a clean path (under CLEAN_FLOOR in one of the last FLOOR_WINDOWS windows of at least
 * FLOOR_MIN_PKTS packets each) loss is a queue overflowing, and it is congestion from a lower
 * mark. Random loss shows in every large window, and keeps the gate at the marks above. */
#define TAVREL_CC_FLOOR_WINDOWS 8
#define TAVREL_CC_FLOOR_MIN_PKTS 256
#define TAVREL_CC_CLEAN_FLOOR (TAVREL_CC_RATIO_ONE / 500)
#define TAVREL_CC_CLEAN_ENTER (TAVREL_CC_RATIO_ONE * 3 / 100)
#define TAVREL_CC_CLEAN_LEAVE (TAVREL_CC_RATIO_ONE * 3 / 200)
/* Fixed-rate mode: the share of packets that arrive is taken as at least this. */
#define TAVREL_CC_ACK_RATIO_FLOOR (TAVREL_CC_RATIO_ONE * 8 / 10)
#define TAVREL_CC_SLOTS 4

typedef struct tavrel_cc_slot {
  uint64_t epoch; /* which slot-length period of time it counts */
  uint64_t acked;
  uint64_t lost;
} tavrel_cc_slot;

typedef struct tavrel_cc {
  ngtcp2_cc cc; /* first: the connection calls through it */
  ngtcp2_cc_bbr bbr;
  ngtcp2_rst *rst;
  /* Bytes per second to send at; 0: adaptive. */
  uint64_t rate;

  /* Adaptive mode's loss gate: a measuring window, and the smoothed ratio of its past ones. */
  ngtcp2_tstamp window_start;
  uint64_t window_acked;
  uint64_t window_lost;
  uint64_t loss_ratio;
  /* The last large windows' own ratios, and their least once all are filled. */
  uint64_t recent[TAVREL_CC_FLOOR_WINDOWS];
  size_t recent_next, recent_filled;
  uint64_t loss_floor;
  ngtcp2_tstamp floor_from; /* windows that start before this do not count for the floor */
  int congested;
  /* This episode began on a clean path: BBR keeps what it learns from it. */
  int congested_clean;
  /* When BBR left Startup and Drain; UINT64_MAX until then. Loss of packets sent before it is
   * startup's overshoot, not the path's. */
  ngtcp2_tstamp startup_end;

  /* Fixed-rate mode: delivered and lost bytes over the last few slots of time. */
  tavrel_cc_slot slots[TAVREL_CC_SLOTS];
} tavrel_cc;

void tavrel_cc_init(tavrel_cc *cc, ngtcp2_log *log, ngtcp2_conn_stat *cstat, ngtcp2_rst *rst,
                    ngtcp2_tstamp initial_ts, ngtcp2_rand rand, const ngtcp2_rand_ctx *rand_ctx);

/* Switches mode: `rate` bytes per second, or 0 for the adaptive mode. */
void tavrel_cc_set_rate(tavrel_cc *cc, ngtcp2_conn_stat *cstat, uint64_t rate, ngtcp2_tstamp ts);

/* Share of packets delivered in the fixed-rate mode's window, in TAVREL_CC_RATIO_ONE units,
 * before the floor. */
uint64_t tavrel_cc_ack_ratio(const tavrel_cc *cc, ngtcp2_tstamp ts);

#ifdef __cplusplus
}
#endif

#endif
