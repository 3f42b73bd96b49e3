/* Settings and limits of the "ikcp" transport. */
#ifndef FERRY_IKCP_TRANSPORT_H
#define FERRY_IKCP_TRANSPORT_H

#define ARQ_KCP_WND 5120 /* send and receive windows, segments */
#define ARQ_KCP_NODELAY 1
#define ARQ_KCP_INTERVAL 10 /* ms between flushes */
#define ARQ_KCP_FASTRESEND 2
/* The congestion window is on, but never below ARQ_KCP_CWND_MIN segments:
   without it a bulk sender put its whole 5120-segment window on the wire at
   once, far more than a receiving socket holds, and spent its time
   resending what was dropped. 128 segments is more than a sender that keeps
   to writable (fewer than 65 segments waiting) has in flight, so such
   traffic is not held back by the window, and the instance's UDP receive
   buffer holds that many datagrams. */
#define ARQ_KCP_NOCWND 0
#define ARQ_KCP_CWND_MIN 128
/* Least retransmission time-out, ms. Acknowledgements leave at once, so the
   estimate (smoothed round trip plus four times its variation) needs no
   allowance for a peer's flush interval. The engine's no-delay floor of
   30 ms made a lone lost message on a 10 ms path wait three round trips
   before it was resent; 10 ms resent a third of all messages needlessly
   whenever a thread was late by a few milliseconds. */
#define ARQ_KCP_MINRTO 20
#define ARQ_KCP_MTU 470          /* largest datagram */
#define ARQ_KCP_QUEUE_LIMIT 5120 /* more segments than this waiting refuses an ordinary send */
#define ARQ_KCP_WRITABLE_BELOW 65
#define ARQ_KCP_QUEUE_FULL (-3)

#include <stdint.h>

struct ikcpcb;
/* Flushes the engine now: at its interval as update does, or at once for
   what must not wait (acknowledgements, new messages, due retransmissions). */
void ikcp_transport_flush(struct ikcpcb *kcp, uint32_t now);

#endif
