/* What the connection code needs of our controller, without ngtcp2's internal headers. */
#ifndef TAVREL_CC_API_H
#define TAVREL_CC_API_H

#include <ngtcp2/ngtcp2.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sends at `rate` bytes per second from now on, or adapts to the path when 0. A connection
 * made with another controller is left alone. */
void tavrel_conn_set_send_rate(ngtcp2_conn *conn, uint64_t rate, ngtcp2_tstamp ts);

#ifdef __cplusplus
}
#endif

#endif
