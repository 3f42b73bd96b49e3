/*
 * Provides the clock, socket options, and send and receive loops used over plain sockets. Time is
 * a monotonic counter tied once to the calendar, plus an adjustable skew, and the loops measure
 * their deadlines with it. _ws_safesend, arq_recv_all and arq_recv_header_n keep retrying until
 * they finish, fail or run out of time. arq_rx_fill instead returns as soon as the socket is empty
 * and leaves what came in the caller's arq_rxbuf for the next call.
 */
#define _GNU_SOURCE
#include "arq_sock.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static pthread_once_t g_clock_once = PTHREAD_ONCE_INIT;
static uint64_t g_clock_freq; /* counter ticks per second */
static uint32_t g_clock_base; /* calendar seconds at counter zero */

static uint64_t clock_counter(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static void clock_init(void)
{
    g_clock_freq = 1000000000u;
    uint64_t counter = clock_counter();
    uint32_t counter_sec = (uint32_t)((counter / g_clock_freq) & 0x7FFFFFFFu);
    /* With the calendar at 1000 s and the counter at 400 s the base is 600, which later readings
       add back. Calendar changes after this point therefore do not move the result. */
    g_clock_base = (uint32_t)time(NULL) - counter_sec;
}

void arq_time_of_day(long *sec, long *usec)
{
    pthread_once(&g_clock_once, clock_init);
    uint64_t counter = clock_counter();
    if (sec)
        *sec = (long)(uint32_t)(counter / g_clock_freq + g_clock_base);
    /* The remainder is below 10^9, so the product stays below 10^15 and fits 64 bits: 1500000000
       ticks give 500000 microseconds. */
    if (usec)
        *usec = (long)((counter % g_clock_freq) * 1000000u / g_clock_freq);
}

static _Atomic int64_t g_clock_skew_ms;

void arq_clock_advance_ms(uint32_t ms) { atomic_fetch_add(&g_clock_skew_ms, (int64_t)ms); }

int64_t arq_time_ms(void)
{
    long sec = 0, usec = 0;
    arq_time_of_day(&sec, &usec);
    return (int64_t)sec * 1000 + usec / 1000 + atomic_load_explicit(&g_clock_skew_ms, memory_order_relaxed);
}

/* The low 32 bits wrap about every 49.7 days. Subtracting two stamps as uint32_t still gives the
   right interval across one wrap, so compare differences, not stamps. */
uint32_t arq_now_ms(void) { return (uint32_t)arq_time_ms(); }

void arq_sleep_ms(uint32_t ms)
{
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    /* nanosleep writes the unslept rest back into ts, so a signal does not shorten the sleep or
       start it over. */
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static int set_timeout(int fd, int option, int seconds)
{
    /* Zero seconds turns the time-out off. */
    struct timeval tv = {seconds, 0};
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
}

int arq_set_send_timeout(int fd, int seconds) { return set_timeout(fd, SO_SNDTIMEO, seconds); }

int arq_set_recv_timeout(int fd, int seconds) { return set_timeout(fd, SO_RCVTIMEO, seconds); }

int arq_set_nonblocking(int fd)
{
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0)
        return -1;
    return 0;
}

/* Gives 0 alike for a failed query, another address family and a socket not yet bound. */
uint16_t arq_bound_port(int fd)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (getsockname(fd, (struct sockaddr *)&ss, &len) != 0)
        return 0;
    if (ss.ss_family == AF_INET)
        return ntohs(((struct sockaddr_in *)&ss)->sin_port);
    if (ss.ss_family == AF_INET6)
        return ntohs(((struct sockaddr_in6 *)&ss)->sin6_port);
    return 0;
}

/* Waits up to ms for the socket to become ready instead of a bare sleep, so a
   retry starts as soon as the socket can make progress. */
static void pause_on(int fd, short events, int ms)
{
    /* An invalid descriptor makes poll return at once; sleeping instead keeps the caller's retry
       loop from spinning. */
    struct pollfd p = {fd, events, 0};
    if (poll(&p, 1, ms) > 0 && (p.revents & POLLNVAL))
        arq_sleep_ms((uint32_t)ms);
}

static int would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

/* On a blocking socket "would block" means its send or receive time-out ran
   out; that is a failure of its own, not a reason to try again. */
static int timed_out(int fd, int err)
{
    if (!would_block(err))
        return 0;
    int fl = fcntl(fd, F_GETFL, 0);
    return fl >= 0 && !(fl & O_NONBLOCK);
}

int _ws_safesend(int fd, const void *data, size_t len)
{
    const char *p = (const char *)data;
    uint32_t start = arq_now_ms();
    while (len > 0) {
        /* The deadline covers the whole buffer, and progress does not renew it. It is tested only
           between sends, so a blocking send can overrun it. */
        if (arq_now_ms() - start > ARQ_SEND_DEADLINE_MS)
            return ARQ_ERR_DEADLINE;
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        /* Saved at once, because later calls may change errno; it has meaning only when n is
           negative. */
        int err = errno;
        if (n == 0) {
            int pending = 0;
            socklen_t sl = sizeof(pending);
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &sl) == 0 && pending)
                return ARQ_ERR_CLOSED;
            arq_sleep_ms(40);
            continue;
        }
        if (n < 0) {
            if (timed_out(fd, err))
                return -ETIMEDOUT;
            if (err == EINTR || would_block(err)) {
                pause_on(fd, POLLOUT, 1);
                continue;
            }
            return -err;
        }
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

int arq_recv_all(void *logger, int fd, void *buf, size_t len, int nonblock)
{
    (void)logger;
    char *p = (char *)buf;
    size_t got = 0;
    uint32_t start = arq_now_ms();
    while (got < len) {
        if (arq_now_ms() - start > ARQ_RECV_DEADLINE_MS)
            return ARQ_ERR_DEADLINE;
        ssize_t n = recv(fd, p + got, len - got, 0);
        if (n == 0)
            return ARQ_ERR_CLOSED;
        if (n > 0) {
            got += (size_t)n;
            continue;
        }
        int err = errno;
        /* Only an untouched stream may be left: bytes already taken belong to
           the message being read and are waited out. */
        if (timed_out(fd, err))
            return -ETIMEDOUT;
        if (would_block(err) && nonblock && got == 0)
            return ARQ_ERR_WOULDBLOCK;
        if (err == ECONNRESET || err == ECONNABORTED)
            return ARQ_ERR_RESET;
        if (err != EINTR && !would_block(err))
            return -err;
        pause_on(fd, POLLIN, 1);
    }
    return 0;
}

/* Consumes exactly len bytes that a peek has shown to be waiting. */
static int take_peeked(int fd, char *dst, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = recv(fd, dst + done, len - done, 0);
        if (n == 0)
            return ARQ_ERR_CLOSED;
        if (n < 0) {
            if (errno == EINTR || would_block(errno))
                continue;
            return ARQ_ERR_RECV;
        }
        done += (size_t)n;
    }
    return 0;
}

int arq_recv_header_n(int fd, char *buf, size_t size, size_t *got_out)
{
    static const char blank[] = "\r\n\r\n";
    /* One byte is held back for the terminating NUL. A size of 0 or 1 leaves no room, so the loop
       ends before reading. */
    size_t cap = size > 0 ? size - 1 : 0;
    size_t got = 0;
    uint32_t start = arq_now_ms();
    int rc;
    if (got_out)
        *got_out = 0;
    for (;;) {
        /* A header that fills the buffer without a blank line gives the same code as the stream's
           end. */
        if (got >= cap) {
            rc = ARQ_ERR_CLOSED;
            break;
        }
        ssize_t n = recv(fd, buf + got, cap - got, MSG_PEEK);
        if (n == 0) {
            rc = ARQ_ERR_CLOSED;
            break;
        }
        if (n > 0) {
            /* Look for the blank line in what is held plus what was peeked, and
               take from the socket no more than up to its end. */
            size_t from = got >= 3 ? got - 3 : 0;
            size_t end = got + (size_t)n;
            /* The search starts up to three bytes back because the blank line may straddle two
               reads. With 10 bytes held, ending in CR LF CR, and LF X Y peeked, the hit is at 7
               and take is 7 + 4 - 10 = 1, so X and Y stay in the socket for the next reader. */
            const char *hit = (const char *)memmem(buf + from, end - from, blank, 4);
            size_t take = hit ? (size_t)(hit + 4 - (buf + got)) : (size_t)n;
            rc = take_peeked(fd, buf + got, take);
            if (rc != 0)
                break;
            got += take;
            buf[got] = '\0';
            if (hit) {
                rc = 0;
                break;
            }
            continue;
        }
        if ((errno != EINTR && !would_block(errno)) || timed_out(fd, errno)) {
            rc = ARQ_ERR_RECV;
            break;
        }
        if (arq_now_ms() - start > ARQ_HEADER_DEADLINE_MS) {
            rc = ARQ_ERR_DEADLINE;
            break;
        }
        pause_on(fd, POLLIN, 1);
    }
    /* Set on failure too, so the caller can tell how many bytes were consumed. */
    if (got_out)
        *got_out = got;
    return rc;
}

int arq_recv_header(int fd, char *buf, size_t size) { return arq_recv_header_n(fd, buf, size, NULL); }

/* Read-ahead of a stream buffer, and the most it keeps once empty. */
#define ARQ_RX_CHUNK 65536

/* Room for at least n bytes past head: the waiting bytes move to the front
   first. 0, or ARQ_ERR_NOMEM. */
static int rx_room(arq_rxbuf *b, size_t n)
{
    /* Moving or growing the data invalidates pointers taken into it earlier. */
    if (b->head > 0) {
        memmove(b->data, b->data + b->head, b->len - b->head);
        b->len -= b->head;
        b->head = 0;
    }
    if (b->cap >= n)
        return 0;
    /* A failed realloc leaves the old block intact; b->data still owns it and the waiting bytes
       survive. */
    char *grown = (char *)realloc(b->data, n);
    if (!grown)
        return ARQ_ERR_NOMEM;
    b->data = grown;
    b->cap = n;
    return 0;
}

int arq_rx_fill(int fd, arq_rxbuf *b, size_t need)
{
    while (arq_rx_avail(b) < need) {
        if (arq_rx_avail(b) == 0)
            arq_rx_clear(b);
        /* The capacity is at least need while fewer than need bytes wait, so the recv below has a
           nonzero length and a result of 0 can only mean the stream's end. */
        int rc = rx_room(b, need > ARQ_RX_CHUNK ? need : ARQ_RX_CHUNK);
        if (rc != 0)
            return rc;
        /* MSG_DONTWAIT keeps this call from waiting even on a blocking socket. */
        ssize_t n = recv(fd, b->data + b->len, b->cap - b->len, MSG_DONTWAIT);
        if (n == 0)
            return ARQ_ERR_CLOSED;
        if (n < 0) {
            int err = errno;
            if (err == EINTR)
                continue;
            /* Bytes from earlier passes stay in b, so a later call with the same need continues
               from them. */
            if (would_block(err))
                return ARQ_ERR_WOULDBLOCK;
            if (err == ECONNRESET || err == ECONNABORTED)
                return ARQ_ERR_RESET;
            return -err;
        }
        b->len += (size_t)n;
    }
    return 0;
}

int arq_rx_append(arq_rxbuf *b, const void *p, size_t n)
{
    if (n == 0)
        return 0;
    /* Only space after len counts here; bytes before head are not reclaimed. At least doubling
       keeps repeated appends cheap: cap 100, len 90 and n 20 want 110, so 200 is allocated. */
    if (b->cap - b->len < n) {
        size_t want = b->len + n;
        if (want < 2 * b->cap)
            want = 2 * b->cap;
        char *grown = (char *)realloc(b->data, want);
        if (!grown)
            return ARQ_ERR_NOMEM;
        b->data = grown;
        b->cap = want;
    }
    memcpy(b->data + b->len, p, n);
    b->len += n;
    return 0;
}

void arq_rx_clear(arq_rxbuf *b)
{
    b->head = b->len = 0;
    if (b->cap > ARQ_RX_CHUNK) {
        free(b->data);
        b->data = NULL;
        b->cap = 0;
    }
}

/* Zeroing leaves a valid empty buffer, which may be filled again or freed twice without harm. */
void arq_rx_free(arq_rxbuf *b)
{
    free(b->data);
    memset(b, 0, sizeof(*b));
}
