/* KCP ARQ engine in message mode: a reliable, ordered stream of whole
   messages over an unreliable datagram path. The engine does no I/O and reads
   no clock: its owner gives it the time on every update, feeds it received
   datagrams and receives the datagrams it produces through the output
   callback. One control block serves one conversation. */
#ifndef FERRY_IKCP_H
#define FERRY_IKCP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IKCP_CMD_PUSH 81
#define IKCP_CMD_ACK 82
#define IKCP_CMD_WASK 83
#define IKCP_CMD_WINS 84

#define IKCP_OVERHEAD 24
#define IKCP_MTU_DEF 1400
#define IKCP_WND_SND 32
#define IKCP_WND_RCV 32
#define IKCP_RTO_DEF 200
#define IKCP_RTO_MIN 100
#define IKCP_RTO_NDL 30
#define IKCP_RTO_MAX 60000
#define IKCP_INTERVAL 100
#define IKCP_DEADLINK 20
#define IKCP_THRESH_INIT 2
#define IKCP_THRESH_MIN 2
#define IKCP_PROBE_INIT 7000
#define IKCP_PROBE_LIMIT 120000
#define IKCP_ASK_SEND 1
#define IKCP_ASK_TELL 2
#define IKCP_FRAGMENTS_MAX 255

/* Intrusive doubly linked list; an empty list points to itself. */
typedef struct ikcp_link {
    struct ikcp_link *prev, *next;
} ikcp_link;

typedef struct ikcp_segment {
    ikcp_link node;
    uint32_t conv;
    uint32_t cmd;
    uint32_t frg;
    uint32_t wnd;
    uint32_t ts;
    uint32_t sn;
    uint32_t una;
    uint32_t len;
    uint32_t resendts;
    uint32_t rto;
    uint32_t fastack;
    uint32_t xmit;
    char data[];
} ikcp_segment;

struct ikcpcb;
typedef int (*ikcp_output_fn)(const char *buf, int len, struct ikcpcb *kcp, void *user);

typedef struct ikcpcb {
    uint32_t conv, mtu, mss, state;
    uint32_t snd_una, snd_nxt, rcv_nxt;
    uint32_t ssthresh;
    int32_t rx_rttval, rx_srtt, rx_rto, rx_minrto;
    uint32_t snd_wnd, rcv_wnd, rmt_wnd, cwnd, probe;
    uint32_t current, interval, ts_flush, xmit;
    uint32_t nrcv_buf, nsnd_buf, nrcv_que, nsnd_que;
    uint32_t nodelay, updated;
    uint32_t ts_probe, probe_wait;
    uint32_t dead_link, incr;
    ikcp_link snd_queue;
    ikcp_link rcv_queue;
    ikcp_link snd_buf;
    ikcp_link rcv_buf;
    uint32_t *acklist; /* (sn, ts) pairs */
    uint32_t ackcount;
    uint32_t ackblock;
    void *user;
    char *buffer;
    int32_t fastresend;
    int32_t nocwnd;
    ikcp_output_fn output;
    /* Least congestion window, segments (0 = none): with the congestion
       window on, neither a loss nor a fresh start shrinks the window below
       it, so traffic that never has more in flight does not feel the window
       at all, while a bulk transfer above it is paced by acknowledgements. */
    uint32_t cwnd_min;
} ikcpcb;

/* New control block, or NULL when memory runs out. */
ikcpcb *ikcp_create(uint32_t conv, void *user);
void ikcp_release(ikcpcb *kcp);
void ikcp_setoutput(ikcpcb *kcp, ikcp_output_fn output);
/* 0 = queued; -1 = negative length; -2 = more than 255 fragments needed (nothing
   queued) or no memory (fragments already queued stay). */
int ikcp_send(ikcpcb *kcp, const char *buffer, int32_t len, uint32_t priority);
/* Message length; -1 nothing waiting; -2 first message incomplete; -3 longer
   than capacity. The queue is untouched on failure. */
int ikcp_recv(ikcpcb *kcp, char *buffer, int32_t capacity);
/* 0 = consumed; -1 null, short or foreign; -2 truncated payload; -3 unknown
   command. Segments before a bad one stay applied. */
int ikcp_input(ikcpcb *kcp, const char *data, long size);
void ikcp_update(ikcpcb *kcp, uint32_t current);
uint32_t ikcp_check(const ikcpcb *kcp, uint32_t current);
void ikcp_flush(ikcpcb *kcp);
int ikcp_setmtu(ikcpcb *kcp, int mtu);
int ikcp_wndsize(ikcpcb *kcp, int sndwnd, int rcvwnd);
int ikcp_nodelay(ikcpcb *kcp, int nodelay, int interval, int resend, int nc);
int ikcp_waitsnd(const ikcpcb *kcp);
/* Sets the least congestion window (segments); 0. */
int ikcp_setcwndmin(ikcpcb *kcp, uint32_t segments);
uint32_t ikcp_getconv(const void *datagram);

/* Wire form of a segment header (24 bytes, little-endian). */
typedef struct ikcp_header {
    uint32_t conv;
    uint8_t cmd;
    uint8_t frg;
    uint16_t wnd;
    uint32_t ts, sn, una, len;
} ikcp_header;
void ikcp_header_encode(const ikcp_header *h, unsigned char out[IKCP_OVERHEAD]);
void ikcp_header_decode(const unsigned char in[IKCP_OVERHEAD], ikcp_header *h);

/* Frees the newest `count` segments of snd_queue (used to undo a partly
   queued message). */
void ikcp_drop_queued_tail(ikcpcb *kcp, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
