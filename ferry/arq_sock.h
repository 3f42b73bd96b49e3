/* Millisecond clock and the blocking socket helpers of the transports. */
#ifndef FERRY_ARQ_SOCK_H
#define FERRY_ARQ_SOCK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the socket helpers; any other negative result is a
   negated errno. */
#define ARQ_ERR_DEADLINE (-1001)   /* the deadline passed first */
#define ARQ_ERR_CLOSED (-1002)     /* the peer closed, or a send made no progress with an error pending */
#define ARQ_ERR_RECV (-1003)       /* a receive error (header and first-message readers) */
#define ARQ_ERR_WOULDBLOCK (-1004) /* nothing to read now (non-blocking use) */
#define ARQ_ERR_RESET (-1005)      /* connection reset or aborted */
#define ARQ_ERR_NOSOCKET (-1006)   /* the connection has no socket */
#define ARQ_ERR_TOOLONG                                                                                                \
    (-1007) /* a frame or message longer than the buffer offered, or than the transport carries whole */
#define ARQ_ERR_REQUEST (-1008)  /* an upgrade request that does not fit its area */
#define ARQ_ERR_NOMEM (-1009)    /* memory ran out; nothing was queued */
#define ARQ_ERR_PROTOCOL (-1010) /* a frame that breaks the WebSocket rules */

#define ARQ_SEND_DEADLINE_MS 20000
#define ARQ_RECV_DEADLINE_MS 20000
#define ARQ_HEADER_DEADLINE_MS 10000

/* Wall-clock seconds and microseconds, advancing with a monotonic counter
   from a base taken once per process. Either pointer may be NULL. */
void arq_time_of_day(long *sec, long *usec);
/* Milliseconds of arq_time_of_day. */
int64_t arq_time_ms(void);
/* The low 32 bits of arq_time_ms: wraps; compare only by difference. */
uint32_t arq_now_ms(void);
/* Moves the library's millisecond clock (arq_time_ms, arq_now_ms) forward
   for the rest of the process, so that time-driven behaviour (idle time-outs,
   retransmissions through a long outage) can be driven without waiting.
   Nothing in the library calls it. */
void arq_clock_advance_ms(uint32_t ms);
void arq_sleep_ms(uint32_t ms);

int arq_set_send_timeout(int fd, int seconds);
int arq_set_recv_timeout(int fd, int seconds);
/* 0, or -1. */
int arq_set_nonblocking(int fd);
/* The locally bound port in host order, or 0. */
uint16_t arq_bound_port(int fd);

/* On a blocking socket whose own time-out (arq_set_send_timeout,
   arq_set_recv_timeout) runs out, a send or exact receive gives -ETIMEDOUT and
   the header reader ARQ_ERR_RECV. */

/* Sends all bytes within 20 s: 0 or a result code. */
int _ws_safesend(int fd, const void *data, size_t len);
/* Receives exactly len bytes within 20 s: 0 or a result code. With nonblock
   set and nothing read yet, a socket with nothing waiting gives
   ARQ_ERR_WOULDBLOCK at once; once some bytes came in, the rest is waited for
   so that a partly read frame header is never dropped. logger is not used. */
int arq_recv_all(void *logger, int fd, void *buf, size_t len, int nonblock);
/* Receives a header block that ends with CR LF CR LF, within 10 s, into buf
   (size bytes, NUL-terminated when room is left). The stream is consumed up to
   and including the blank line and no further, so bytes that follow it (the
   first frame) stay in the socket. 0, ARQ_ERR_CLOSED (peer closed, or the
   buffer filled first), ARQ_ERR_RECV or ARQ_ERR_DEADLINE. When got is not
   NULL it receives the number of bytes stored. */
int arq_recv_header_n(int fd, char *buf, size_t size, size_t *got);
int arq_recv_header(int fd, char *buf, size_t size);

/* Bytes read from a stream before they are used: data[head, len) wait.
   Zeroed, it is empty and owns nothing. */
typedef struct arq_rxbuf {
    char *data;
    size_t head, len, cap;
} arq_rxbuf;

static inline size_t arq_rx_avail(const arq_rxbuf *b) { return b->len - b->head; }
static inline char *arq_rx_peek(const arq_rxbuf *b) { return b->data ? b->data + b->head : (char *)""; }
/* Reads what the socket holds, never waiting, until at least need bytes
   wait in the buffer, which grows to hold them; reads ahead as far as room
   allows. Pointers into the buffer taken before the call are void after it.
   0 once need bytes wait; ARQ_ERR_WOULDBLOCK when fewer do and the socket has
   nothing more now; ARQ_ERR_CLOSED (the peer closed), ARQ_ERR_RESET, a
   negated errno, or ARQ_ERR_NOMEM. */
int arq_rx_fill(int fd, arq_rxbuf *b, size_t need);
/* Appends n bytes: 0, or ARQ_ERR_NOMEM. */
int arq_rx_append(arq_rxbuf *b, const void *p, size_t n);
/* Empties the buffer, giving back a large area. */
void arq_rx_clear(arq_rxbuf *b);
void arq_rx_free(arq_rxbuf *b);

#ifdef __cplusplus
}
#endif

#endif
