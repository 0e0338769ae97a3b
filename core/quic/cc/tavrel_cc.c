#include "tavrel_cc.h"

#include <string.h>

#include "ngtcp2_conn.h"
#include "ngtcp2_conn_stat.h"
#include "ngtcp2_macro.h"
#include "tavrel_cc_api.h"

/* A loss-gate window is a smoothed round trip that carried at least this many packets: a
 * burst of drops within one round trip (a queue overflowing for a moment) is diluted, loss
 * that lasts a few round trips is not. */
#define WINDOW_MIN_PKTS 16
/* Each closed window moves the smoothed ratio a quarter of the way. */
#define SMOOTHING_SHIFT 2
#define SLOT_NS (250 * NGTCP2_MILLISECONDS)
/* Fewer packets than this in the fixed-rate window: too few to trust a ratio. */
#define RATIO_MIN_PKTS 32
#define MIN_CWND_PKTS 10

static tavrel_cc *of(ngtcp2_cc *cc) { return ngtcp2_struct_of(cc, tavrel_cc, cc); }

/* ---- the adaptive mode's loss gate */

/* Drops what BBR learnt from losses it was shown: its bounds, and the loss still noted for
 * the current round. Left set, that note makes BBR draw the lower bounds again at the round's
 * end (from the window of that moment), and with loss hidden afterwards nothing would ever
 * lift them until its next bandwidth probe, seconds later. */
static void forget_loss_bounds(tavrel_cc *t) {
  t->bbr.inflight_hi = UINT64_MAX;
  t->bbr.inflight_lo = UINT64_MAX;
  t->bbr.bw_lo = UINT64_MAX;
  t->bbr.loss_in_round = 0;
  t->bbr.bytes_lost_in_round = 0;
  t->bbr.loss_events_in_round = 0;
}

static void gate_reset(tavrel_cc *t) {
  t->window_start = UINT64_MAX;
  t->window_acked = 0;
  t->window_lost = 0;
  t->loss_ratio = 0;
  t->recent_next = 0;
  t->recent_filled = 0;
  t->loss_floor = 0;
  t->congested = 0;
  t->congested_clean = 0;
  t->startup_end = UINT64_MAX;
  t->floor_from = UINT64_MAX;
}

/* Whether the last large windows show a path without random loss. */
static int path_clean(const tavrel_cc *t) {
  return t->recent_filled == TAVREL_CC_FLOOR_WINDOWS && t->loss_floor < TAVREL_CC_CLEAN_FLOOR;
}

/* Startup doubles the window each round trip, so with a shallow buffer its last rounds
 * overflow it into heavy loss. The gate may let BBR see that burst (BBR then leaves startup
 * early, which keeps the overshoot small), but once startup and drain are over the burst is
 * history: forget it, with the bounds BBR drew from it, and ignore losses detected later of
 * packets sent before. Kept, it would hold a path with random loss above the gate's exit
 * threshold, and BBR at its cut window, for most of a short transfer. */
static void note_startup_end(tavrel_cc *t, ngtcp2_tstamp ts) {
  if (t->startup_end != UINT64_MAX || t->bbr.state == NGTCP2_BBR_STATE_STARTUP ||
      t->bbr.state == NGTCP2_BBR_STATE_DRAIN) {
    return;
  }
  t->startup_end = ts;
  t->window_start = ts;
  t->window_acked = 0;
  t->window_lost = 0;
  t->loss_ratio = 0;
  /* Losses of packets sent before now are ignored, which leaves the next round trips looking
   * cleaner than the path is: the floor is measured again from two round trips on. */
  t->recent_filled = 0;
  t->floor_from = t->bbr.min_rtt == UINT64_MAX ? ts : ts + 2 * t->bbr.min_rtt;
  t->congested = 0;
  forget_loss_bounds(t);
}

static void gate_update(tavrel_cc *t, const ngtcp2_conn_stat *cstat, ngtcp2_tstamp ts) {
  uint64_t mss = cstat->max_tx_udp_payload_size ? cstat->max_tx_udp_payload_size : 1200;
  uint64_t total = t->window_acked + t->window_lost;
  uint64_t sample;

  if (t->window_start == UINT64_MAX) {
    t->window_start = ts;
  }
  if (total < WINDOW_MIN_PKTS * mss || ts - t->window_start < cstat->smoothed_rtt) {
    return;
  }

  sample = t->window_lost * TAVREL_CC_RATIO_ONE / total;
  t->loss_ratio = t->loss_ratio - (t->loss_ratio >> SMOOTHING_SHIFT) + (sample >> SMOOTHING_SHIFT);
  if (t->floor_from != UINT64_MAX && t->window_start < t->floor_from) {
    /* not yet */
  } else if (total >= TAVREL_CC_FLOOR_MIN_PKTS * mss) {
    size_t i;
    t->recent[t->recent_next] = sample;
    t->recent_next = (t->recent_next + 1) % TAVREL_CC_FLOOR_WINDOWS;
    if (t->recent_filled < TAVREL_CC_FLOOR_WINDOWS) {
      ++t->recent_filled;
    }
    t->loss_floor = sample;
    for (i = 0; i < t->recent_filled; ++i) {
      t->loss_floor = ngtcp2_min_uint64(t->loss_floor, t->recent[i]);
    }
  } else {
    t->recent_filled = 0; /* too few packets to tell: measure again */
  }
  if (t->congested) {
    /* Random loss that appears during an episode (every large window lossy again) makes it an
     * episode on a lossy path, judged and ended as such. */
    t->congested_clean = t->congested_clean && path_clean(t);
    t->congested = t->loss_ratio >= (t->congested_clean ? TAVREL_CC_CLEAN_LEAVE : TAVREL_CC_LOSS_LEAVE);
    if (!t->congested && !t->congested_clean) {
      /* The episode is over: drop the bounds BBR learnt from it rather than keep the path
       * at their level until its next probe, as random loss would keep it there. On a clean
       * path they are BBR's own answer to a queue: kept. */
      forget_loss_bounds(t);
    }
  } else {
    t->congested_clean = path_clean(t) && t->loss_ratio > TAVREL_CC_CLEAN_ENTER;
    t->congested = t->congested_clean || t->loss_ratio > TAVREL_CC_LOSS_ENTER;
  }
  t->window_start = ts;
  t->window_acked = 0;
  t->window_lost = 0;
}

static void adaptive_on_ack_recv(tavrel_cc *t, ngtcp2_conn_stat *cstat, const ngtcp2_cc_ack *ack,
                                 ngtcp2_tstamp ts) {
  ngtcp2_cc *bbr = &t->bbr.cc;
  ngtcp2_cc_ack quiet;
  uint64_t rs_lost, rate;

  t->window_acked += ack->bytes_delivered;
  gate_update(t, cstat, ts);

  if (t->congested) {
    bbr->on_ack_recv(bbr, cstat, ack, ts);
    return;
  }
  /* BBR reads this acknowledgement's loss from the rate sample too: hide it for the call.
   * And a delivery rate net of random loss would pull BBR's bandwidth down by the loss
   * ratio every filter period, compounding: show it the rate that went out instead. */
  quiet = *ack;
  quiet.bytes_lost = 0;
  rs_lost = t->rst->rs.lost;
  rate = cstat->delivery_rate_sec;
  t->rst->rs.lost = 0;
  cstat->delivery_rate_sec = rate * TAVREL_CC_RATIO_ONE / (TAVREL_CC_RATIO_ONE - t->loss_ratio);
  bbr->on_ack_recv(bbr, cstat, &quiet, ts);
  t->rst->rs.lost = rs_lost;
  cstat->delivery_rate_sec = rate;
  note_startup_end(t, ts);
}

/* ---- the fixed-rate mode */

static tavrel_cc_slot *slot_at(tavrel_cc *t, ngtcp2_tstamp ts) {
  uint64_t epoch = ts / SLOT_NS;
  tavrel_cc_slot *s = &t->slots[epoch % TAVREL_CC_SLOTS];

  if (s->epoch != epoch) {
    s->epoch = epoch;
    s->acked = 0;
    s->lost = 0;
  }
  return s;
}

uint64_t tavrel_cc_ack_ratio(const tavrel_cc *t, ngtcp2_tstamp ts) {
  uint64_t epoch = ts / SLOT_NS;
  uint64_t acked = 0, lost = 0;
  size_t i;

  for (i = 0; i < TAVREL_CC_SLOTS; ++i) {
    const tavrel_cc_slot *s = &t->slots[i];
    if (s->epoch + TAVREL_CC_SLOTS > epoch && s->epoch <= epoch) {
      acked += s->acked;
      lost += s->lost;
    }
  }
  if (acked + lost < RATIO_MIN_PKTS * 1200) {
    return TAVREL_CC_RATIO_ONE;
  }
  return acked * TAVREL_CC_RATIO_ONE / (acked + lost);
}

static void fixed_apply(tavrel_cc *t, ngtcp2_conn_stat *cstat, ngtcp2_tstamp ts) {
  uint64_t ratio = ngtcp2_max_uint64(tavrel_cc_ack_ratio(t, ts), TAVREL_CC_ACK_RATIO_FLOOR);
  uint64_t mss = cstat->max_tx_udp_payload_size;
  /* Bytes per second on the wire, so that about `rate` arrives. */
  uint64_t wire = t->rate * TAVREL_CC_RATIO_ONE / ratio;
  uint64_t bdp = wire * cstat->smoothed_rtt / NGTCP2_SECONDS;

  cstat->cwnd = ngtcp2_max_uint64(2 * bdp, MIN_CWND_PKTS * mss);
  cstat->pacing_interval = ngtcp2_max_uint64(NGTCP2_SECONDS / wire, 1);
  cstat->send_quantum =
    (size_t)ngtcp2_min_uint64(ngtcp2_max_uint64(wire / 1000, 2 * mss), 64 * 1024);
}

/* ---- callbacks */

static void cc_on_pkt_acked(ngtcp2_cc *cc, ngtcp2_conn_stat *cstat, const ngtcp2_cc_pkt *pkt,
                            ngtcp2_tstamp ts) {
  tavrel_cc *t = of(cc);

  if (!t->rate && t->bbr.cc.on_pkt_acked) {
    t->bbr.cc.on_pkt_acked(&t->bbr.cc, cstat, pkt, ts);
  }
}

static void cc_on_pkt_lost(ngtcp2_cc *cc, ngtcp2_conn_stat *cstat, const ngtcp2_cc_pkt *pkt,
                           ngtcp2_tstamp ts) {
  tavrel_cc *t = of(cc);

  if (t->rate) {
    slot_at(t, ts)->lost += pkt->pktlen;
    return;
  }
  if (t->startup_end != UINT64_MAX && pkt->sent_ts < t->startup_end) {
    return;
  }
  t->window_lost += pkt->pktlen;
  if (t->congested) {
    t->bbr.cc.on_pkt_lost(&t->bbr.cc, cstat, pkt, ts);
  }
}

static void cc_congestion_event(ngtcp2_cc *cc, ngtcp2_conn_stat *cstat, ngtcp2_tstamp sent_ts,
                                uint64_t bytes_lost, ngtcp2_tstamp ts) {
  tavrel_cc *t = of(cc);

  if (!t->rate && t->congested) {
    t->bbr.cc.congestion_event(&t->bbr.cc, cstat, sent_ts, bytes_lost, ts);
  }
}

static void cc_on_spurious_congestion(ngtcp2_cc *cc, ngtcp2_conn_stat *cstat, ngtcp2_tstamp ts) {
  tavrel_cc *t = of(cc);

  if (!t->rate) {
    t->bbr.cc.on_spurious_congestion(&t->bbr.cc, cstat, ts);
  }
}

/* Nothing at all got through for a while: not random loss, whatever the ratio says. */
static void cc_on_persistent_congestion(ngtcp2_cc *cc, ngtcp2_conn_stat *cstat, ngtcp2_tstamp ts) {
  tavrel_cc *t = of(cc);

  if (!t->rate) {
    t->bbr.cc.on_persistent_congestion(&t->bbr.cc, cstat, ts);
  }
}

static void cc_on_ack_recv(ngtcp2_cc *cc, ngtcp2_conn_stat *cstat, const ngtcp2_cc_ack *ack,
                           ngtcp2_tstamp ts) {
  tavrel_cc *t = of(cc);

  if (t->rate) {
    slot_at(t, ts)->acked += ack->bytes_delivered;
    fixed_apply(t, cstat, ts);
    return;
  }
  adaptive_on_ack_recv(t, cstat, ack, ts);
}

static void cc_on_pkt_sent(ngtcp2_cc *cc, ngtcp2_conn_stat *cstat, const ngtcp2_cc_pkt *pkt) {
  tavrel_cc *t = of(cc);

  if (!t->rate) {
    t->bbr.cc.on_pkt_sent(&t->bbr.cc, cstat, pkt);
  }
}

static void cc_new_rtt_sample(ngtcp2_cc *cc, ngtcp2_conn_stat *cstat, ngtcp2_tstamp ts) {
  tavrel_cc *t = of(cc);

  if (!t->rate && t->bbr.cc.new_rtt_sample) {
    t->bbr.cc.new_rtt_sample(&t->bbr.cc, cstat, ts);
  }
}

static void cc_reset(ngtcp2_cc *cc, ngtcp2_conn_stat *cstat, ngtcp2_tstamp ts) {
  tavrel_cc *t = of(cc);

  gate_reset(t);
  memset(t->slots, 0, sizeof(t->slots));
  t->bbr.cc.reset(&t->bbr.cc, cstat, ts);
  if (t->rate) {
    fixed_apply(t, cstat, ts);
  }
}

static void cc_event(ngtcp2_cc *cc, ngtcp2_conn_stat *cstat, ngtcp2_cc_event_type event,
                     ngtcp2_tstamp ts) {
  tavrel_cc *t = of(cc);

  if (!t->rate && t->bbr.cc.event) {
    t->bbr.cc.event(&t->bbr.cc, cstat, event, ts);
  }
}

void tavrel_cc_init(tavrel_cc *t, ngtcp2_log *log, ngtcp2_conn_stat *cstat, ngtcp2_rst *rst,
                    ngtcp2_tstamp initial_ts, ngtcp2_rand rand, const ngtcp2_rand_ctx *rand_ctx) {
  memset(t, 0, sizeof(*t));
  t->cc.log = log;
  t->cc.on_pkt_acked = cc_on_pkt_acked;
  t->cc.on_pkt_lost = cc_on_pkt_lost;
  t->cc.congestion_event = cc_congestion_event;
  t->cc.on_spurious_congestion = cc_on_spurious_congestion;
  t->cc.on_persistent_congestion = cc_on_persistent_congestion;
  t->cc.on_ack_recv = cc_on_ack_recv;
  t->cc.on_pkt_sent = cc_on_pkt_sent;
  t->cc.new_rtt_sample = cc_new_rtt_sample;
  t->cc.reset = cc_reset;
  t->cc.event = cc_event;
  t->rst = rst;
  gate_reset(t);
  ngtcp2_cc_bbr_init(&t->bbr, log, cstat, rst, initial_ts, rand, rand_ctx);
}

void tavrel_cc_set_rate(tavrel_cc *t, ngtcp2_conn_stat *cstat, uint64_t rate, ngtcp2_tstamp ts) {
  if (rate == t->rate) {
    return;
  }
  if (!rate) {
    /* Back to measuring the path: BBR starts over from what it sees now. */
    t->rate = 0;
    gate_reset(t);
    t->bbr.cc.reset(&t->bbr.cc, cstat, ts);
    return;
  }
  t->rate = rate;
  fixed_apply(t, cstat, ts);
}

void tavrel_conn_set_send_rate(ngtcp2_conn *conn, uint64_t rate, ngtcp2_tstamp ts) {
  if (conn->cc_algo != NGTCP2_CC_ALGO_TAVREL) {
    return;
  }
  tavrel_cc_set_rate(&conn->tavrel, &conn->cstat, rate, ts);
}
