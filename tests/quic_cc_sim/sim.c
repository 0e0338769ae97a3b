/*
 * Runs one bulk transfer as a discrete-event simulation. Each pass of the loop in cc_sim_run finds
 * the next acknowledgement and the next allowed send, moves the clock to the earlier one and
 * handles it. The fate of a packet is settled in send_one, which stores its acknowledgement time
 * or NEVER; the sender learns of a drop only later, through detect_lost. All state sits in one
 * sim, and the controller is reached only through its ngtcp2_cc callbacks, so both controllers
 * meet the same link.
 */
#include "sim.h"

#include <stdlib.h>
#include <string.h>

#include "ngtcp2_bbr.h"
#include "ngtcp2_conn_stat.h"
#include "ngtcp2_log.h"
#include "ngtcp2_rst.h"
#include "ngtcp2_rtb.h"
#include "tavrel_cc.h"

#define MSS 1200
#define RING 65536 /* packets outstanding at most: far above any window here */
#define NEVER UINT64_MAX

typedef struct packet {
  /* Holds what ngtcp2 keeps for a sent packet; the rate sampler and cc_pkt both work from it. */
  ngtcp2_rtb_entry ent;
  ngtcp2_tstamp ack_ts; /* NEVER: dropped */
  /* Set once the packet is acknowledged or declared lost, so its bytes leave bytes_in_flight
     exactly once. */
  int done;
} packet;

typedef struct sim {
  cc_sim_params p;
  ngtcp2_log log;
  ngtcp2_conn_stat cstat;
  ngtcp2_rst rst;
  tavrel_cc ours;
  ngtcp2_cc_bbr bbr;
  ngtcp2_cc *cc;
  packet *ring;
  /* Both only grow and are reduced modulo RING in at(), so a slot is reused only after head has
     passed it. */
  uint64_t head, tail; /* outstanding packets: [head, tail) */
  int64_t next_pkt_num;
  ngtcp2_tstamp link_free, pacing_next;
  uint32_t rand_state;
} sim;

static uint32_t next_rand(sim *s) {
  /* A linear congruential generator: the same seed gives the same losses on each run. The low
     eight bits are dropped because they repeat with short periods. */
  s->rand_state = s->rand_state * 1103515245u + 12345u;
  return (s->rand_state >> 8) & 0xffffff;
}

static void fill_rand(uint8_t *dest, size_t len, const ngtcp2_rand_ctx *ctx) {
  (void)ctx;
  /* Constant bytes in place of randomness keep the controller's own choices repeatable too. */
  memset(dest, 0x5a, len);
}

static packet *at(sim *s, uint64_t i) { return &s->ring[i % RING]; }

static ngtcp2_cc_pkt *cc_pkt(ngtcp2_cc_pkt *pkt, const ngtcp2_rtb_entry *ent) {
  return ngtcp2_cc_pkt_init(pkt, ent->hd.pkt_num, ent->pktlen, NGTCP2_PKTNS_ID_APPLICATION, ent->ts,
                            ent->rst.lost, ent->rst.tx_in_flight, ent->rst.is_app_limited);
}

static void send_one(sim *s, ngtcp2_tstamp now) {
  packet *pk = at(s, s->tail++);
  ngtcp2_cc_pkt pkt;
  /* Nanoseconds the link needs for one packet: at 1,250,000 bytes/s, 1200 bytes take 960,000 ns. */
  ngtcp2_tstamp serialise = (ngtcp2_tstamp)MSS * NGTCP2_SECONDS / s->p.bottleneck;
  ngtcp2_duration interval = s->cstat.pacing_interval;

  memset(pk, 0, sizeof(*pk));
  pk->ent.hd.pkt_num = s->next_pkt_num++;
  pk->ent.ts = now;
  pk->ent.pktlen = MSS;
  /* The sampler fills in the entry before cc_pkt copies the entry's rst fields for the controller. */
  ngtcp2_rst_on_pkt_sent(&s->rst, &pk->ent, &s->cstat);
  s->cstat.bytes_in_flight += MSS;
  s->cc->on_pkt_sent(s->cc, &s->cstat, cc_pkt(&pkt, &pk->ent));

  /* The bottleneck: a full buffer drops, then the path drops at random. */
  pk->ack_ts = NEVER;
  /* The time until the link is free, times its rate, is the backlog in bytes. With 9.6 ms left at
     1,250,000 bytes/s, 12,000 bytes wait, so a 13,000-byte queue drops this packet (13,200
     needed). */
  if (s->link_free > now && (s->link_free - now) * s->p.bottleneck / NGTCP2_SECONDS + MSS > s->p.queue_bytes) {
    /* tail drop */
  } else {
    /* Advanced before the random loss is drawn, so a packet lost at random still uses link time,
       while a tail-dropped one uses none. */
    s->link_free = (s->link_free > now ? s->link_free : now) + serialise;
    /* The clock starts at one second, hence the offset. A loss of 20 permille drops the draws 0 to
       19 of 1000. */
    const uint32_t loss = now >= NGTCP2_SECONDS + s->p.loss_from_ms * NGTCP2_MILLISECONDS ? s->p.loss_permille : 0;
    if (next_rand(s) % 1000 >= loss) {
      pk->ack_ts = s->link_free + s->p.rtt_ms * NGTCP2_MILLISECONDS;
    }
  }

  /* A controller that sets no pacing interval is paced at 1.25 windows per round trip. With 100 ms
     and a window of 120,000 bytes that is 666 ns per byte, about 0.8 ms per packet. */
  if (!interval) {
    interval = (s->cstat.first_rtt_sample_ts == NEVER ? NGTCP2_MILLISECONDS : s->cstat.smoothed_rtt) * 100 /
               125 / s->cstat.cwnd;
  }
  s->pacing_next = now + MSS * interval;
}

static void update_rtt(ngtcp2_conn_stat *c, ngtcp2_duration rtt, ngtcp2_tstamp now) {
  c->latest_rtt = rtt;
  if (c->first_rtt_sample_ts == NEVER) {
    c->first_rtt_sample_ts = now;
    c->min_rtt = c->smoothed_rtt = rtt;
    c->rttvar = rtt / 2;
    return;
  }
  if (rtt < c->min_rtt) {
    c->min_rtt = rtt;
  }
  /* The deviation is taken against the old smoothed value, so this must come before the next line.
     From 100 ms smoothed and 50 ms variance, a 120 ms sample gives 42.5 and 102.5 ms. */
  c->rttvar = (c->rttvar * 3 + (c->smoothed_rtt > rtt ? c->smoothed_rtt - rtt : rtt - c->smoothed_rtt)) / 4;
  c->smoothed_rtt = (c->smoothed_rtt * 7 + rtt) / 8;
}

/* Everything dropped before `largest` by the packet threshold is lost. */
static uint64_t detect_lost(sim *s, int64_t largest, ngtcp2_tstamp now, ngtcp2_tstamp *lost_sent_ts) {
  uint64_t bytes = 0, i;
  ngtcp2_cc_pkt pkt;

  for (i = s->head; i < s->tail; ++i) {
    packet *pk = at(s, i);
    /* Numbers rise along the ring, so the first packet too close to `largest` ends the scan. With
       10 acknowledged, 7 and below can be lost. */
    if (pk->ent.hd.pkt_num + 3 > largest) {
      break;
    }
    /* The link never reorders, so a packet with an acknowledgement time is still on its way and is
       not counted as lost. */
    if (pk->done || pk->ack_ts != NEVER) {
      continue;
    }
    pk->done = 1;
    s->cstat.bytes_in_flight -= pk->ent.pktlen;
    s->cc->on_pkt_lost(s->cc, &s->cstat, cc_pkt(&pkt, &pk->ent), now);
    bytes += pk->ent.pktlen;
    *lost_sent_ts = pk->ent.ts;
  }
  return bytes;
}

/* The order matters: bytes in flight are recorded before this packet leaves them, the round trip
   and rate sample are updated next, then losses are reported, and on_ack_recv comes last with the
   complete picture. */
static void on_ack(sim *s, packet *pk, ngtcp2_tstamp now) {
  ngtcp2_cc_ack ack;
  ngtcp2_tstamp lost_sent_ts = NEVER;

  memset(&ack, 0, sizeof(ack));
  ack.prior_bytes_in_flight = s->cstat.bytes_in_flight;
  ngtcp2_rst_update_rate_sample(&s->rst, &pk->ent, now);
  s->cstat.bytes_in_flight -= pk->ent.pktlen;
  pk->done = 1;
  update_rtt(&s->cstat, now - pk->ent.ts, now);
  ngtcp2_rst_on_ack_recv(&s->rst, &s->cstat);

  ack.bytes_lost = detect_lost(s, pk->ent.hd.pkt_num, now, &lost_sent_ts);
  if (ack.bytes_lost) {
    s->cc->congestion_event(s->cc, &s->cstat, lost_sent_ts, ack.bytes_lost, now);
  }
  s->rst.lost += ack.bytes_lost;
  ack.bytes_delivered = pk->ent.pktlen;
  ack.pkt_delivered = pk->ent.rst.delivered;
  ack.largest_pkt_sent_ts = pk->ent.ts;
  ack.rtt = now - pk->ent.ts;
  s->cc->on_ack_recv(s->cc, &s->cstat, &ack, now);
}

/* Nothing left to acknowledge and the window full: the probe time-out declares the rest. */
static void on_timeout(sim *s, ngtcp2_tstamp now) {
  ngtcp2_tstamp lost_sent_ts = NEVER;
  /* The raised number puts each outstanding packet below the threshold, so the scan reaches the
     tail. */
  uint64_t bytes = detect_lost(s, s->next_pkt_num + 3, now, &lost_sent_ts);

  if (bytes) {
    s->cc->congestion_event(s->cc, &s->cstat, lost_sent_ts, bytes, now);
    s->rst.lost += bytes;
  }
}

void cc_sim_run(const cc_sim_params *params, cc_sim_result *result) {
  sim *s = calloc(1, sizeof(*s));
  ngtcp2_rand_ctx rand_ctx = {0};
  ngtcp2_tstamp now = NGTCP2_SECONDS, end = now + params->seconds * NGTCP2_SECONDS;
  /* Figures start here, after the ramp-up: a 10-second run goes from 1 s to 11 s and is measured
     from 6 s. */
  ngtcp2_tstamp half = now + params->seconds * NGTCP2_SECONDS / 2;
  uint64_t sent = 0, sent_pkts = 0, lost_pkts = 0, delivered = 0, min_cwnd = NEVER;

  s->p = *params;
  s->ring = calloc(RING, sizeof(packet));
  s->rand_state = params->seed;
  ngtcp2_log_init(&s->log, NULL, NULL, now, NULL);
  s->cstat.min_rtt = NEVER;
  /* Stands until the first acknowledgement; a time-out before that moves the clock by 666 ms. */
  s->cstat.smoothed_rtt = 333 * NGTCP2_MILLISECONDS;
  s->cstat.rttvar = s->cstat.smoothed_rtt / 2;
  s->cstat.first_rtt_sample_ts = NEVER;
  s->cstat.max_tx_udp_payload_size = MSS;
  s->cstat.cwnd = ngtcp2_cc_compute_initcwnd(MSS);
  s->cstat.ssthresh = NEVER;
  s->cstat.congestion_recovery_start_ts = NEVER;
  s->cstat.send_quantum = 64 * 1024;
  ngtcp2_rst_init(&s->rst);
  if (params->controller == CC_SIM_OURS) {
    tavrel_cc_init(&s->ours, &s->log, &s->cstat, &s->rst, now, fill_rand, &rand_ctx);
    if (params->fixed_rate) {
      tavrel_cc_set_rate(&s->ours, &s->cstat, params->fixed_rate, now);
    }
    s->cc = &s->ours.cc;
  } else {
    ngtcp2_cc_bbr_init(&s->bbr, &s->log, &s->cstat, &s->rst, now, fill_rand, &rand_ctx);
    s->cc = &s->bbr.cc;
  }

  while (now < end) {
    ngtcp2_tstamp next_ack = NEVER, next_send = NEVER;
    packet *first = NULL;
    uint64_t i;

    while (s->head < s->tail && at(s, s->head)->done) {
      ++s->head;
    }
    /* Acknowledgement times never fall along the ring, because link_free only moves forward, so
       the first live packet found has the earliest one. */
    for (i = s->head; i < s->tail; ++i) {
      packet *pk = at(s, i);
      if (!pk->done && pk->ack_ts != NEVER) {
        first = pk;
        next_ack = pk->ack_ts;
        break;
      }
    }
    /* A whole packet must fit in the window, and the ring must have a free slot, or a live packet
       would be overwritten. */
    if (s->cstat.bytes_in_flight + MSS <= s->cstat.cwnd && s->tail - s->head < RING) {
      next_send = s->pacing_next > now ? s->pacing_next : now;
    }
    /* Only dropped packets are outstanding and the window is shut, so no event would ever move the
       clock; jump ahead and declare them lost. */
    if (next_ack == NEVER && next_send == NEVER) {
      now += 2 * s->cstat.smoothed_rtt;
      on_timeout(s, now);
      continue;
    }
    /* On a tie the acknowledgement goes first, so the send sees the updated window. */
    if (next_ack <= next_send) {
      now = next_ack;
      on_ack(s, first, now);
      if (now >= half) {
        /* Counted when the acknowledgement arrives, so packets sent late in the first half are
           included. */
        delivered += first->ent.pktlen;
      }
    } else {
      now = next_send;
      send_one(s, now);
      if (now >= half) {
        sent += MSS;
        ++sent_pkts;
        /* Taken from the fate decided at sending, so tail drops and random losses both count at
           once, detected or not. */
        lost_pkts += at(s, s->tail - 1)->ack_ts == NEVER;
      }
    }
    if (now >= half && s->cstat.cwnd < min_cwnd) {
      min_cwnd = s->cstat.cwnd;
    }
  }

  result->sent_rate = (double)sent / ((double)(end - half) / NGTCP2_SECONDS);
  result->delivered_rate = (double)delivered / ((double)(end - half) / NGTCP2_SECONDS);
  result->loss_ratio = sent_pkts ? (double)lost_pkts / (double)sent_pkts : 0;
  result->min_cwnd = min_cwnd;
  free(s->ring);
  free(s);
}
