/* The TCP side of an instance: the TCP thread with its listener and polling
   set, the ten workers of a polling-mode server, the accept loop, the thread
   of a connection served on its own with its reader loop, and the server
   handshake. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "arq_core.h"
#include "arq_diag.h"
#include "arq_frame.h"
#include "newferry/thirdpart/epoll/arq_epoll.h"
#include "newferry/websocket/websocket.h"

#define ARQ_POLL_EVENTS 64
#define ARQ_ACCEPT_TIMEOUT_S 10

static uint64_t poll_data(int fd, uint32_t key) { return (uint64_t)key << 32 | (uint32_t)fd; }

/* ---- workers ---- */

static int queue_len(arq_worker *w, uint32_t key, int *has_key)
{
    pthread_mutex_lock(&w->lock);
    int n = w->queue->count;
    *has_key = 0;
    for (int i = 0; i < n; ++i)
        if (((arq_work_item *)w->queue->data[i])->key == key)
            *has_key = 1;
    pthread_mutex_unlock(&w->lock);
    return n;
}

/* The worker already holding an item of that key, so that one connection is
   read by one worker at a time; else the least-loaded one. */
static arq_worker *pick_worker(arq_inst *in, uint32_t key)
{
    ds_vector *ws = in->h.workers;
    arq_worker *best = NULL;
    int best_n = 0;
    for (int i = 0; ws && i < ws->count; ++i) {
        arq_worker *w = (arq_worker *)ws->data[i];
        int has_key = 0;
        int n = queue_len(w, key, &has_key);
        if (has_key)
            return w;
        if (n >= ARQ_WORKER_QUEUE_MAX)
            continue;
        if (!best || n < best_n) {
            best = w;
            best_n = n;
        }
    }
    return best;
}

static int queue_item(arq_worker *w, uint32_t key, uint32_t kind)
{
    arq_work_item *item = (arq_work_item *)malloc(sizeof(*item));
    if (!item)
        return -1;
    item->key = key;
    item->kind = kind;
    pthread_mutex_lock(&w->lock);
    int rc = ds_vector_push(w->queue, item);
    if (rc == 0)
        pthread_cond_signal(&w->wake);
    pthread_mutex_unlock(&w->lock);
    if (rc != 0)
        free(item);
    return rc;
}

/* Whether the polling set reports a worker-served socket's data. While a
   read of it is queued or under way it does not: level-triggered, the
   socket would be reported (and queued again) at every poll until a worker
   has read it. */
static void watch_reads(arq_inst *in, const arq_conn *c, int on)
{
    arq_epoll_event ev = {on ? ARQ_EPOLLIN : 0, poll_data(c->sockfd, c->key)};
    if (in->h.epfd > 0 && c->sockfd >= 0)
        arq_epoll_ctl(in->h.epfd, ARQ_EPOLL_CTL_MOD, c->sockfd, &ev);
}

/* Reads what waits on a worker-served connection and delivers every message
   that has wholly arrived; a message that has partly arrived stays with the
   connection, so a slow or stalled peer never holds up the worker. Ends the
   connection on a read failure or a framing error. */
static void tcp_read_message(arq_inst *in, arq_rec *r, uint32_t cap)
{
    arq_conn *c = &r->c;
    arq_conn_info info;
    arq_fill_info(c, &info, 0);
    while (ARQ_GET(c->alive)) {
        const char *msg = NULL;
        int n = arq_frame_read_nowait(c, &r->rx, cap, &msg);
        if (n == ARQ_ERR_WOULDBLOCK)
            return;
        if (n < 0) {
            if (arq_conn_destroy_rec(in, r))
                arq_raise_info(in, &info, ArqConnClose);
            return;
        }
        ARQ_SET(c->last_active, arq_now_ms());
        arq_deliver(in, msg, n, &info);
    }
}

/* Serves one queued read, then lets the polling set report the socket
   again. */
static void serve_read(arq_worker *w, uint32_t key)
{
    arq_inst *in = w->inst;
    pthread_mutex_lock(&in->h.lock);
    arq_rec *r = arq_table_get_locked(in, key);
    if (r)
        ARQ_SET(r->c.last_active, arq_now_ms());
    pthread_mutex_unlock(&in->h.lock);
    if (!r)
        return;
    if (r->c.istcp && !r->c._isblock && ARQ_GET(r->c.alive)) {
        tcp_read_message(in, r, w->buf_size);
        /* Our hold keeps the descriptor from being closed and reused
           meanwhile; a connection that was removed has left the set. */
        pthread_mutex_lock(&in->h.lock);
        if (ARQ_GET(r->c.alive))
            watch_reads(in, &r->c, 1);
        pthread_mutex_unlock(&in->h.lock);
    }
    arq_rec_put(r);
}

void *epoll_worker(void *arg)
{
    arq_worker *w = (arq_worker *)arg;
    arq_inst *in = w->inst;
    for (;;) {
        pthread_mutex_lock(&w->lock);
        arq_work_item *item = (arq_work_item *)ds_vector_get(w->queue, 0);
        while (!item && arq_state(&in->h) != 0) {
            pthread_cond_wait(&w->wake, &w->lock);
            item = (arq_work_item *)ds_vector_get(w->queue, 0);
        }
        pthread_mutex_unlock(&w->lock);
        if (arq_state(&in->h) == 0)
            break;
        if (item->kind == 2)
            serve_read(w, item->key);
        pthread_mutex_lock(&w->lock);
        ds_vector_remove(w->queue, 0);
        pthread_mutex_unlock(&w->lock);
        free(item);
    }
    return NULL;
}

/* Hands a socket the polling set reported readable to a worker, and stops
   watching it until that worker has read it. The report may be stale: the
   connection may have gone, and its descriptor may belong to another one
   by now. */
static void dispatch_read(arq_inst *in, uint32_t key, int fd)
{
    arq_worker *w = pick_worker(in, key);
    if (!w)
        return;
    pthread_mutex_lock(&in->h.lock);
    arq_rec *r = (arq_rec *)ds_hashmap_get_int(in->h.conns, key);
    int ours = r && r->c.istcp && !r->c._isblock && r->c.sockfd == fd && ARQ_GET(r->c.alive);
    if (ours)
        watch_reads(in, &r->c, 0);
    pthread_mutex_unlock(&in->h.lock);
    if (ours && queue_item(w, key, 2) != 0) {
        pthread_mutex_lock(&in->h.lock);
        if (ds_hashmap_get_int(in->h.conns, key) == r)
            watch_reads(in, &r->c, 1);
        pthread_mutex_unlock(&in->h.lock);
    }
}

/* ---- accepting ---- */

/* Records a connection that enters its handshake; 0 when too many are
   already in theirs. */
static int pending_add(arq_inst *in, arq_rec *r)
{
    pthread_mutex_lock(&in->h.lock);
    if (in->pending->count >= ARQ_MAX_HANDSHAKES || ds_vector_push(in->pending, r) != 0) {
        pthread_mutex_unlock(&in->h.lock);
        return 0;
    }
    /* Accepted while release was sweeping: end the handshake at once. */
    if (arq_state(&in->h) == 0) {
        ARQ_SET(r->c.closing, 1);
        shutdown(r->c.sockfd, SHUT_RDWR);
    }
    pthread_mutex_unlock(&in->h.lock);
    return 1;
}

void arq_pending_remove(arq_inst *in, arq_rec *r)
{
    pthread_mutex_lock(&in->h.lock);
    for (int i = 0; i < in->pending->count; ++i)
        if (in->pending->data[i] == r) {
            ds_vector_remove(in->pending, i);
            break;
        }
    pthread_mutex_unlock(&in->h.lock);
}

static void accept_loop(arq_inst *in)
{
    arq_handle *h = &in->h;
    int per_conn = (h->flags & ARQ_FLAG_THREAD_PER_CONN) != 0;
    for (;;) {
        struct sockaddr_in from;
        socklen_t len = sizeof(from);
        int lfd = ARQ_GET(h->listen_sockfd);
        if (lfd < 0 || arq_state(h) == 0)
            return;
        int fd = accept4(lfd, (struct sockaddr *)&from, &len, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        arq_set_send_timeout(fd, ARQ_ACCEPT_TIMEOUT_S);
        arq_set_recv_timeout(fd, ARQ_ACCEPT_TIMEOUT_S);
        arq_rec *r =
            arq_conn_create(in, 0, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port), 1, fd, !per_conn, ARQ_AF_INET);
        if (!r) {
            close(fd);
            return;
        }
        r->c.server_side = h->flags;
        r->c.wsframe = 0;
        /* Every handshake runs in a thread of its own, also in polling mode:
           a peer that connects and says nothing holds up only itself, never
           a worker and with it the other connections' handshakes and reads. */
        if (!pending_add(in, r)) {
            arq_diag(ARQ_DIAG_INFO, "handshakes pending: %d, socket %d closed\n", ARQ_MAX_HANDSHAKES, fd);
            arq_rec_put(r);
        } else if (arq_start_conn_thread(in, r) != 0) {
            arq_pending_remove(in, r);
            arq_rec_put(r);
        }
        if (per_conn)
            return;
    }
}

/* Puts a worker-served connection's socket into the polling set before the
   connection is announced (lock held). 0, or -1 when the set has no room:
   a socket that nobody watches would never be read. */
static int watch_locked(arq_inst *in, arq_conn *c, uint32_t key)
{
    arq_set_nonblocking(c->sockfd);
    c->poll_data.sockfd = (uint32_t)c->sockfd;
    c->poll_data.key = key;
    arq_epoll_event ev = {ARQ_EPOLLIN, poll_data(c->sockfd, key)};
    if (in->h.epfd > 0 && arq_epoll_ctl(in->h.epfd, ARQ_EPOLL_CTL_ADD, c->sockfd, &ev) == 0)
        return 0;
    arq_diag(ARQ_DIAG_INFO, "poll set full, socket %d of key %u closed\n", c->sockfd, key);
    return -1;
}

static void unwatch_locked(arq_inst *in, arq_conn *c)
{
    if (!c->_isblock && in->h.epfd > 0 && c->sockfd >= 0)
        arq_epoll_ctl(in->h.epfd, ARQ_EPOLL_CTL_DEL, c->sockfd, NULL);
}

/* ---- own-thread connections ---- */

static void tcp_recv_loop(arq_inst *in, arq_rec *r)
{
    arq_conn *c = &r->c;
    arq_conn_info info;
    arq_fill_info(c, &info, 1);
    char *buf = (char *)malloc(ARQ_OWN_READER_BUF);
    arq_set_send_timeout(c->sockfd, 10);
    arq_set_recv_timeout(c->sockfd, 10);
    while (buf) {
        if (ARQ_GET(c->closing) || c->sockfd <= 0)
            break;
        int rc = c->ops->readable(c);
        if (arq_idle_ms(arq_now_ms(), ARQ_GET(c->last_active)) > ARQ_GET(in->h.conn_timeout) &&
            c->key != ARQ_KEY_LISTENER && c->key != ARQ_KEY_UDP_PORT)
            break;
        if (rc == -2) {
            arq_sleep_ms(1);
            continue;
        }
        if (rc != 0)
            break;
        uint32_t started = arq_now_ms();
        /* Nothing may be left once the control frames that woke the wait
           were served (a ping answered): wait again then. */
        int n = arq_frame_read(c, buf, ARQ_OWN_READER_BUF, 1);
        if (n == ARQ_ERR_WOULDBLOCK)
            continue;
        if (n < 0)
            break;
        ARQ_SET(c->last_active, arq_now_ms());
        arq_deliver(in, buf, n, &info);
        if (arq_now_ms() - started > ARQ_GET(in->h.conn_timeout))
            break;
    }
    free(buf);
    /* A reader whose record another party took out of the table (a newer
       connection under the same key) ends without an event. */
    if (arq_conn_destroy_rec(in, r))
        arq_raise_info(in, &info, ArqConnClose);
}

typedef struct conn_thread_arg {
    arq_inst *in;
    arq_rec *r;
} conn_thread_arg;

static void *arq_conn_thread(void *arg)
{
    conn_thread_arg a = *(conn_thread_arg *)arg;
    free(arg);
    if (a.r->c.server_side != 0) {
        int rc = arq_server_handshake(a.r);
        arq_pending_remove(a.in, a.r);
        /* A worker-served connection is read by the workers from now on. */
        if (rc == 0 && a.r->c._isblock)
            tcp_recv_loop(a.in, a.r);
    } else {
        tcp_recv_loop(a.in, a.r);
    }
    arq_rec_put(a.r);
    atomic_fetch_sub(&a.in->own_threads, 1);
    return NULL;
}

/* Starts the thread that serves r; the thread takes over the caller's hold
   on the record. 0, or -1 (the hold stays with the caller). */
int arq_start_conn_thread(arq_inst *in, arq_rec *r)
{
    conn_thread_arg *a = (conn_thread_arg *)malloc(sizeof(*a));
    if (!a)
        return -1;
    a->in = in;
    a->r = r;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, ARQ_THREAD_STACK);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    atomic_fetch_add(&in->own_threads, 1);
    pthread_t t;
    int rc = pthread_create(&t, &attr, arq_conn_thread, a);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        atomic_fetch_sub(&in->own_threads, 1);
        free(a);
        return -1;
    }
    return 0;
}

/* ---- server handshake ---- */

int arq_query_value(const char *request, const char *name, char *value, size_t value_size)
{
    const char *q = strchr(request, '?');
    if (!q)
        return 1;
    const char *end = strchr(q, ' ');
    if (!end)
        return 1;
    char tmp_url[255];
    size_t n = (size_t)(end - q);
    if (n > sizeof(tmp_url) - 1)
        n = sizeof(tmp_url) - 1;
    memcpy(tmp_url, q, n);
    tmp_url[n] = '\0';
    const char *p = strstr(tmp_url, name);
    if (!p)
        return 1;
    p = strchr(p, '=');
    if (!p)
        return 1;
    ++p;
    size_t len = strcspn(p, "&");
    if (len > 19)
        len = 19;
    if (value_size > 0) {
        if (len > value_size - 1)
            len = value_size - 1;
        memcpy(value, p, len);
        value[len] = '\0';
    }
    return 0;
}

/* Reads the first message of an accepted connection: an upgrade request up
   to its blank line and not a byte further, or a bare 20-byte greeting.
   Returns the bytes read or a result code. */
static int read_first_message(int fd, char *buf, size_t size, int *is_upgrade, uint32_t *key, uint32_t *ver)
{
    size_t got = 0;
    uint32_t start = arq_now_ms();
    *is_upgrade = 0;
    for (;;) {
        if (arq_now_ms() - start > ARQ_FIRST_MESSAGE_MS)
            return ARQ_ERR_DEADLINE;
        if (got + 1 >= size)
            return ARQ_ERR_CLOSED;
        /* Until the kind is known read the 4 bytes that tell it; a request is
           then read a byte at a time so that the first frame after it stays
           in the socket; a greeting exactly to its 20 bytes. */
        size_t want = got < 4 ? 4 - got : *is_upgrade ? 1 : ARQ_GREETING_LEN - got;
        ssize_t n = recv(fd, buf + got, want, 0);
        if (n == 0)
            return ARQ_ERR_CLOSED;
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                return ARQ_ERR_RECV;
            arq_sleep_ms(1);
            continue;
        }
        got += (size_t)n;
        buf[got] = '\0';
        if (got < 4)
            continue;
        *is_upgrade = memcmp(buf, "GET", 3) == 0;
        if (!*is_upgrade) {
            if (got == ARQ_GREETING_LEN)
                return (int)got;
            continue;
        }
        if (memcmp(buf + got - 4, "\r\n\r\n", 4) == 0)
            break;
    }
    char value_key[20], value_version[20];
    memset(value_key, 0, sizeof(value_key));
    memset(value_version, 0, sizeof(value_version));
    if (arq_query_value(buf, "key", value_key, sizeof(value_key)) == 0 &&
        arq_query_value(buf, "version", value_version, sizeof(value_version)) == 0) {
        *key = (uint32_t)strtoul(value_key, NULL, 10);
        *ver = (uint32_t)strtoul(value_version, NULL, 10);
    }
    return (int)got;
}

int arq_server_handshake(arq_rec *r)
{
    arq_conn *c = &r->c;
    arq_inst *in = arq_inst_of(c->handle);
    char buf[ARQ_FIRST_MESSAGE_MAX];
    int is_upgrade = 0;
    uint32_t key = 0, ver = 1;
    c->ver = 1;
    int n = read_first_message(c->sockfd, buf, sizeof(buf), &is_upgrade, &key, &ver);
    if (n <= 0)
        return -1;
    char greeting[ARQ_GREETING_LEN];
    if (is_upgrade) {
        if (ver != 1 && ver != 2)
            return -4;
        ws_handshake hs;
        memset(&hs, 0, sizeof(hs));
        ws_handshake_reset(&hs);
        char answer[WS_ANSWER_LEN + 64];
        size_t alen = sizeof(answer);
        int ok =
            ws_handshake_parse(buf, (size_t)n, &hs) == WS_OPENING_FRAME && ws_handshake_answer(&hs, answer, &alen) == 0;
        ws_handshake_reset(&hs);
        if (!ok)
            return -4;
        if (_ws_safesend(c->sockfd, answer, alen) != 0)
            return -2;
        c->wsframe = 1;
        c->ver = ver;
        if (ver == 1) {
            int cap = ARQ_GREETING_LEN;
            if (c->ops->recv(c, greeting, 0, NULL, &cap, 0) != ARQ_GREETING_LEN)
                return -5;
        }
    } else {
        memcpy(greeting, buf, ARQ_GREETING_LEN);
    }
    if (c->ver == 1) {
        if (memcmp(greeting, ARQ_TOKEN_CONNECT, ARQ_TOKEN_LEN) != 0)
            return -6;
        key = arq_greeting_key(greeting);
    }
    /* Neither reserved key may name a peer's connection: it would replace
       the listener or the UDP port's record. Refused before any answer. */
    if (key == ARQ_KEY_LISTENER || key == ARQ_KEY_UDP_PORT)
        return -1;
    /* A worker-served socket is watched before the peer learns it was
       accepted; one the polling set cannot take is refused here. */
    if (!c->_isblock) {
        pthread_mutex_lock(&in->h.lock);
        int watched = watch_locked(in, c, key);
        pthread_mutex_unlock(&in->h.lock);
        if (watched != 0)
            return -9;
    }
    int rc = 0;
    if (c->ver == 1 && c->ops->send(c, ARQ_TOKEN_ACCEPT, ARQ_TOKEN_LEN, 0) != ARQ_TOKEN_LEN)
        rc = -8;
    pthread_mutex_lock(&in->h.lock);
    if (rc == 0) {
        c->key = key;
        c->server_side = in->h.flags;
        ARQ_SET(c->alive, 1);
        ARQ_SET(c->last_active, arq_now_ms());
        rc = arq_state(&in->h) == 0 ? -1 : arq_table_put_locked(in, r);
    }
    if (rc != 0)
        unwatch_locked(in, c);
    pthread_mutex_unlock(&in->h.lock);
    if (rc != 0)
        return rc;
    arq_raise_event(in, r, ArqConnSuccss);
    return 0;
}

/* ---- the TCP thread ---- */

void *tcp_thread(void *arg)
{
    arq_inst *in = (arq_inst *)arg;
    arq_handle *h = &in->h;
    int polling = !(h->flags & ARQ_FLAG_THREAD_PER_CONN);
    arq_diag(ARQ_DIAG_INFO, "tcp_thread enter.\n");
    arq_epoll_event events[ARQ_POLL_EVENTS];
    if (polling)
        h->epfd = arq_epoll_create(ARQ_EPOLL_MAX);
    arq_rec *lrec = NULL;
    if (h->flags & ARQ_FLAG_SERVER) {
        /* The listener binds the instance's TCP port, which arq_get_localaddr
           may store at any time (a caller does not wait for a listener that
           failed): read under the lock. */
        pthread_mutex_lock(&h->lock);
        lrec = arq_conn_create(in, ARQ_KEY_LISTENER, 0, h->tcp_port, 1, -1, polling, ARQ_AF_INET);
        if (lrec)
            lrec->c.server_side = 1;
        int listened = lrec ? lrec->c.ops->listen(&lrec->c) : -1;
        pthread_mutex_unlock(&h->lock);
        if (!lrec)
            return NULL;
        if (listened == -1) {
            arq_rec_put(lrec);
            return NULL;
        }
        /* Made known only once bound, so that an address refresh meanwhile
           cannot read the port of a socket that is not bound yet. */
        ARQ_SET(h->listen_sockfd, lrec->c.sockfd);
        lrec->c.peer_port = arq_bound_port(lrec->c.sockfd);
        if (polling) {
            arq_set_nonblocking(lrec->c.sockfd);
            arq_epoll_event ev = {ARQ_EPOLLIN, poll_data(lrec->c.sockfd, ARQ_KEY_LISTENER)};
            arq_epoll_ctl(h->epfd, ARQ_EPOLL_CTL_ADD, lrec->c.sockfd, &ev);
        }
        ARQ_SET(lrec->c.alive, 1);
        pthread_mutex_lock(&h->lock);
        arq_table_put_locked(in, lrec);
        pthread_mutex_unlock(&h->lock);
        arq_raise_event(in, lrec, ArqLocalAddr);
    }
    __atomic_fetch_add(&h->state, 1, __ATOMIC_SEQ_CST);
    while (arq_state(h) != 0) {
        atomic_fetch_add(&in->tcp_passes, 1);
        if (polling && lrec) {
            memset(events, 0, sizeof(events));
            int n = arq_epoll_wait(h->epfd, events, ARQ_POLL_EVENTS, 10);
            if (n < 1) {
                arq_sleep_ms(10);
                continue;
            }
            for (int i = 0; i < n; ++i) {
                uint32_t key = (uint32_t)(events[i].data >> 32);
                /* Accepting never waits (the listener is non-blocking and
                   every handshake has a thread of its own), so it is done
                   here rather than by a worker that a callback may hold. */
                if (key == ARQ_KEY_LISTENER)
                    accept_loop(in);
                else
                    dispatch_read(in, key, (int)(uint32_t)events[i].data);
            }
        } else if (lrec) {
            accept_loop(in);
        } else {
            arq_sleep_ms(10);
        }
    }
    if (lrec) {
        if (polling && lrec->c.sockfd >= 0)
            arq_epoll_ctl(h->epfd, ARQ_EPOLL_CTL_DEL, lrec->c.sockfd, NULL);
        arq_conn_destroy_rec(in, lrec);
        arq_rec_put(lrec);
    }
    return NULL;
}
