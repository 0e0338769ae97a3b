/* A bulk sender through one bottleneck, on a simulated clock, driving a QUIC congestion
 * controller the way the connection does (rate samples, per-packet loss by the packet
 * threshold, congestion events). Small enough to reason about; not a network emulator. */
#ifndef TAVREL_QUIC_CC_SIM_H
#define TAVREL_QUIC_CC_SIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum cc_sim_controller { CC_SIM_OURS, CC_SIM_NGTCP2_BBR } cc_sim_controller;

typedef struct cc_sim_params {
  cc_sim_controller controller;
  uint64_t fixed_rate;      /* bytes/s for our fixed-rate mode; 0: adaptive */
  uint64_t bottleneck;      /* bytes/s */
  uint64_t rtt_ms;          /* propagation round trip */
  uint64_t queue_bytes;     /* bottleneck buffer; a packet that finds it full is dropped */
  uint32_t loss_permille;   /* random loss after the bottleneck */
  uint64_t loss_from_ms;    /* ... from this far into the run on; 0: from the start */
  uint64_t seconds;         /* simulated length; figures cover its second half */
  uint32_t seed;
} cc_sim_params;

typedef struct cc_sim_result {
  double sent_rate;       /* bytes/s put on the wire, second half */
  double delivered_rate;  /* bytes/s that arrived, second half */
  double loss_ratio;      /* of packets sent in the second half */
  uint64_t min_cwnd;      /* second half */
} cc_sim_result;

void cc_sim_run(const cc_sim_params *params, cc_sim_result *result);

#ifdef __cplusplus
}
#endif

#endif
