/* The instance: its connection table and records, events, the local
   address, and creating and releasing an instance with its UDP socket. The
   UDP thread (datagram receive and KCP service pass) is arq_udp.c, the TCP
   side arq_tcp.c. */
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
#include "newferry/ikcp/ikcp.h"
#include "newferry/ikcp/ikcp_transport.h"
#include "newferry/thirdpart/epoll/arq_epoll.h"

/* The three tokens are plain 16-character arrays without a closing zero, so they have to be
   handled with ARQ_TOKEN_LEN and not with string functions. */
const char ARQ_TOKEN_CONNECT[ARQ_TOKEN_LEN] = {'A', 'R', 'Q', '-', 'C', 'O', 'N', 'N',
                                               'E', 'C', 'T', '-', 'v', '1', '.', '0'};
const char ARQ_TOKEN_ACCEPT[ARQ_TOKEN_LEN] = {'A', 'R', 'Q', '-', 'A', 'C', 'C', 'E',
                                              'P', 'T', '-', 'v', '1', '.', '0', '!'};
const char ARQ_TOKEN_CLOSE[ARQ_TOKEN_LEN] = {'A', 'R', 'Q', '-', 'C', 'L', 'O', 'S',
                                             'E', '-', '-', 'v', '1', '.', '0', '!'};

/* Atomic because any thread may set it while another is creating an instance; no lock covers it. */
static _Atomic uint32_t g_recvbuf_size = ARQ_DEFAULT_RECVBUF;

uint32_t arq_get_recvbuf_size(void) { return atomic_load(&g_recvbuf_size); }
void arq_store_recvbuf_size(uint32_t size) { atomic_store(&g_recvbuf_size, size); }

/* ---- records and table ---- */

arq_rec *arq_conn_create(arq_inst *in, uint32_t key, uint32_t ipv4, uint16_t port, uint32_t istcp, int fd,
                         int want_polling, uint8_t family)
{
    arq_rec *r = (arq_rec *)calloc(1, sizeof(*r));
    if (!r)
        return NULL;
    arq_conn *c = &r->c;
    /* This first reference belongs to the caller, who gives it back with arq_rec_put. The table
       takes a reference of its own in arq_table_put_locked. */
    atomic_init(&r->refs, 1);
    pthread_mutex_init(&r->send_lock, NULL);
    c->write_lock = &r->send_lock;
    c->key = key;
    c->peer_addr.family = family ? family : ARQ_AF_INET;
    arq_addr_set_ipv4(&c->peer_addr, ipv4);
    c->peer_port = port;
    c->sockfd = -1;
    c->istcp = istcp ? 1 : 0;
    c->_isblock = want_polling ? 0 : 1;
    c->ops = arq_transport_for(c->istcp);
    c->handle = &in->h;
    c->ver = 1;
    ARQ_SET(c->last_active, arq_now_ms());
    r->last_input = ARQ_GET(c->last_active);
    /* A TCP connection that comes with a descriptor, such as an accepted one, takes it over, and
       the record closes it from then on. In the other cases the transport's init sets the
       connection up, and fd is not used. */
    if (c->istcp && fd >= 0) {
        c->sockfd = fd;
    } else if (c->ops->init(c) != 0) {
        /* After a failed init the pieces are released by hand instead of through arq_rec_put,
           which would call ops->close on a transport that never came up. A descriptor passed in by
           the caller is not involved here, since that case skips init. */
        if (c->istcp && c->sockfd >= 0)
            close(c->sockfd);
        pthread_mutex_destroy(&r->send_lock);
        free(r);
        return NULL;
    }
    /* With port 0 the record takes the port its socket is bound to, so that events report a real
       number. */
    if (c->istcp && c->peer_port == 0 && c->sockfd >= 0)
        c->peer_port = arq_bound_port(c->sockfd);
    return r;
}

/* The caller must already hold a reference or the table lock; otherwise the record could be freed
   just before the count goes up. */
void arq_rec_hold(arq_rec *r) { atomic_fetch_add(&r->refs, 1); }

void arq_rec_put(arq_rec *r)
{
    /* atomic_fetch_sub returns the count before the subtraction: with two holders the first call
       sees 2 and returns, the second sees 1 and frees the record. A KCP record has already been
       through ops->close when it was unlinked, so that function must bear a second call. */
    if (!r || atomic_fetch_sub(&r->refs, 1) != 1)
        return;
    r->c.ops->close(&r->c);
    arq_frame_rx_free(&r->rx);
    pthread_mutex_destroy(&r->send_lock);
    free(r);
}

/* Needs in->h.lock. The reference is taken under the same hold as the lookup, so an unlink on
   another thread cannot free the record in between. The caller ends its use with arq_rec_put. */
arq_rec *arq_table_get_locked(arq_inst *in, uint32_t key)
{
    arq_rec *r = (arq_rec *)ds_hashmap_get_int(in->h.conns, key);
    if (r)
        arq_rec_hold(r);
    return r;
}

int arq_table_put_locked(arq_inst *in, arq_rec *r)
{
    arq_rec *old = (arq_rec *)ds_hashmap_get_int(in->h.conns, r->c.key);
    if (old == r)
        return 0;
    /* A different record under the same key is replaced without a close token. It is gone from the
       table even if the insertion below then fails. */
    if (old)
        arq_unlink_locked(in, old, 0);
    arq_rec_hold(r);
    if (ds_hashmap_put_int(in->h.conns, r->c.key, r) != 0) {
        /* A bare decrement is enough to undo the table's reference, because the caller still holds
           its own and the count cannot reach zero. */
        atomic_fetch_sub(&r->refs, 1);
        return -1;
    }
    /* Counts KCP connections with server_side 0 that are polled. arq_unlink_locked tests the same
       fields to count down, so they must not change while the record is in the table. */
    if (!r->c.istcp && r->c.server_side == 0 && !r->c._isblock)
        in->incoming_kcp++;
    return 0;
}

int arq_kcp_send_now(arq_conn *c, const char *data, uint32_t len, uint32_t priority)
{
    int rc = c->ops->send(c, data, len, priority);
    ikcpcb *kcp = c->kcp;
    if (kcp) {
        /* The engine's own update flushes only when its interval is due; a
           token must leave now, also right before the block is released. */
        ikcp_transport_flush(kcp, arq_now_ms());
    }
    return rc;
}

/* Needs in->h.lock. Takes the record out of the table and drops the table's reference, which may
   free it, so a caller that goes on using the record must hold a reference of its own. */
void arq_unlink_locked(arq_inst *in, arq_rec *r, int close_token)
{
    arq_conn *c = &r->c;
    /* The key may have passed to a newer record, or this one may be out already. Comparing the
       pointers keeps a late or repeated call from removing the wrong connection or dropping a
       reference twice. */
    if (ds_hashmap_get_int(in->h.conns, c->key) != r)
        return;
    ARQ_SET(c->alive, 0);
    if (c->istcp) {
        if (!c->_isblock && in->h.epfd > 0 && c->sockfd >= 0)
            arq_epoll_ctl(in->h.epfd, ARQ_EPOLL_CTL_DEL, c->sockfd, NULL);
        /* Wakes a reader blocked on the socket; the descriptor itself is
           closed only when the last holder lets go, so it cannot be reused
           under a thread that still reads or writes it. */
        if (c->sockfd >= 0)
            shutdown(c->sockfd, SHUT_RDWR);
    } else {
        /* The token has to go before ops->close, while the KCP block still exists. An instance
           with the server flag sends none. */
        if (close_token && !(in->h.flags & ARQ_FLAG_SERVER) && c->kcp)
            arq_kcp_send_now(c, ARQ_TOKEN_CLOSE, ARQ_TOKEN_LEN, 0);
        c->ops->close(c);
        if (c->server_side == 0 && !c->_isblock && in->incoming_kcp > 0)
            in->incoming_kcp--;
    }
    ds_hashmap_remove_int(in->h.conns, c->key, 0);
    /* Comes last, as r and c may be freed memory afterwards. */
    arq_rec_put(r);
}

int arq_conn_destroy(arq_inst *in, uint32_t key)
{
    if (!in || key == ARQ_KEY_LISTENER)
        return -1;
    pthread_mutex_lock(&in->h.lock);
    arq_rec *r = (arq_rec *)ds_hashmap_get_int(in->h.conns, key);
    if (r)
        arq_unlink_locked(in, r, 1);
    pthread_mutex_unlock(&in->h.lock);
    /* Once the lock is released r may point to a freed record, so it is only tested for NULL and
       not followed. */
    return r ? 0 : -1;
}

/* Returns 1 only to the call that really removed the record, so when several threads give up the
   same connection just one of them sees 1. The caller must hold a reference, as r->c.key is read
   here. */
int arq_conn_destroy_rec(arq_inst *in, arq_rec *r)
{
    pthread_mutex_lock(&in->h.lock);
    int here = ds_hashmap_get_int(in->h.conns, r->c.key) == r;
    if (here)
        arq_unlink_locked(in, r, 1);
    pthread_mutex_unlock(&in->h.lock);
    return here;
}

int arq_table_count(arq_inst *in)
{
    pthread_mutex_lock(&in->h.lock);
    int n = in->h.conns->keys->count;
    pthread_mutex_unlock(&in->h.lock);
    return n;
}

/* Needs in->h.lock. Returns a copy of the keys, which the caller frees, so that it can remove
   connections without walking a list that changes under it. An empty table still gives a non-NULL
   array with count 0; NULL means that memory ran out. */
uint32_t *arq_table_keys(arq_inst *in, int *count)
{
    ds_vector *keys = in->h.conns->keys;
    *count = keys->count;
    uint32_t *out = (uint32_t *)malloc(sizeof(uint32_t) * (size_t)(keys->count > 0 ? keys->count : 1));
    if (!out) {
        *count = 0;
        return NULL;
    }
    for (int i = 0; i < keys->count; ++i)
        out[i] = (uint32_t)((ds_hashmap_key *)keys->data[i])->key;
    return out;
}

/* ---- events ---- */

void arq_fill_info(const arq_conn *c, arq_conn_info *info, int own_family)
{
    /* The whole record is cleared first, so bytes that are not set below reach the callback as
       zeros. Only the first four address bytes are copied, and without own_family the family is
       reported as ARQ_AF_INET whatever the peer's record says. */
    memset(info, 0, sizeof(*info));
    info->key = c->key;
    info->kind = c->istcp ? 2 : 1;
    info->addr.family = own_family ? c->peer_addr.family : ARQ_AF_INET;
    memcpy(info->addr.addr, c->peer_addr.addr, 4);
    info->port = c->peer_port;
}

void arq_raise_info(arq_inst *in, const arq_conn_info *info, int event)
{
    if (in->h.event_cb)
        in->h.event_cb(event, info, in->h.event_arg);
}

void arq_raise_event(arq_inst *in, arq_rec *r, int event)
{
    if (!in->h.event_cb)
        return;
    arq_conn_info info;
    /* This event reports the instance's own address in place of the peer's. The branch takes the
       lock, so the caller must not hold it. If the address cannot be found out the event is still
       raised, with an all-zero record. */
    if (event == ArqLocalAddr) {
        memset(&info, 0, sizeof(info));
        arq_addr local;
        pthread_mutex_lock(&in->h.lock);
        uint16_t tcp_port = in->h.tcp_port, udp_port = in->h.udp_port;
        pthread_mutex_unlock(&in->h.lock);
        memset(&local, 0, sizeof(local));
        int lfd = ARQ_GET(in->h.listen_sockfd);
        if (arq_get_local_addr(in, &local, lfd, &tcp_port, in->h._udp_sockfd, &udp_port) == 0) {
            info.key = r->c.key;
            info.kind = r->c.istcp ? 2 : 1;
            info.addr = local;
            info.port = r->c.istcp ? tcp_port : udp_port;
        }
    } else {
        arq_fill_info(&r->c, &info, 0);
    }
    in->h.event_cb(event, &info, in->h.event_arg);
}

void arq_deliver(arq_inst *in, const char *data, int len, const arq_conn_info *info)
{
    if (in->h.data_cb)
        in->h.data_cb(data, len, info, in->h.event_arg);
}

/* ---- local address ---- */

int arq_get_local_addr(arq_inst *in, arq_addr *out, int listen_fd, uint16_t *tcp_port, int udp_fd, uint16_t *udp_port)
{
    /* Connecting a datagram socket sends nothing; it makes the kernel choose a route and with it a
       source address, which getsockname then reads. The target need not answer, but there must be
       a route to it. */
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
        return -1;
    const char *target = getenv(ARQ_PROBE_ENV);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    /* A missing environment value, or one that is not a dotted IPv4 address, falls back to the
       default target. */
    if (!target || inet_pton(AF_INET, target, &sa.sin_addr) != 1)
        inet_pton(AF_INET, ARQ_PROBE_DEFAULT, &sa.sin_addr);
    int rc = connect(probe, (struct sockaddr *)&sa, sizeof(sa));
    if (rc != 0) {
        arq_diag(ARQ_DIAG_ERROR, "network is bad %s\n", strerror(errno));
        close(probe);
        return rc;
    }
    socklen_t len = sizeof(sa);
    if ((rc = getsockname(probe, (struct sockaddr *)&sa, &len)) != 0) {
        arq_diag(ARQ_DIAG_ERROR, "getsockname:dummysock %s\n", strerror(errno));
        close(probe);
        return rc;
    }
    (void)in;
    memset(out, 0, sizeof(*out));
    out->family = ARQ_AF_INET;
    arq_addr_set_ipv4(out, ntohl(sa.sin_addr.s_addr));
    struct sockaddr_in b;
    /* A port is written only when its socket is open and can be queried; otherwise the caller's
       value stays. By now the address is already in out, so a failure from here on leaves the new
       address with possibly old ports. */
    if (listen_fd > 0) {
        len = sizeof(b);
        if ((rc = getsockname(listen_fd, (struct sockaddr *)&b, &len)) != 0) {
            arq_diag(ARQ_DIAG_ERROR, "getsockname:tcp %s\n", strerror(errno));
            close(probe);
            return rc;
        }
        *tcp_port = ntohs(b.sin_port);
    }
    if (udp_fd > 0) {
        len = sizeof(b);
        if ((rc = getsockname(udp_fd, (struct sockaddr *)&b, &len)) != 0) {
            arq_diag(ARQ_DIAG_ERROR, "getsockname:udp %s\n", strerror(errno));
            close(probe);
            return rc;
        }
        *udp_port = ntohs(b.sin_port);
    }
    close(probe);
    return 0;
}

/* ---- instance ---- */

static int udp_socket_open(arq_inst *in)
{
    arq_handle *h = &in->h;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int size = ARQ_UDP_BUF;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    /* Port 0 lets the system choose a free one. With flags 0 or the ephemeral flag the requested
       port is thus not used for UDP: a server created with port 5000 and that flag gets some other
       UDP port. */
    sa.sin_port = (h->flags == 0 || (h->flags & ARQ_FLAG_EPHEMERAL_UDP)) ? 0 : htons(h->udp_port);
    if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    arq_set_nonblocking(fd);
    /* Stored only once the socket is bound, so after a failure the field is still -1 and the
       cleanup in arq_core_create does not close the descriptor a second time. */
    h->_udp_sockfd = fd;
    return 0;
}

static void free_workers(arq_inst *in)
{
    ds_vector *ws = in->h.workers;
    if (!ws)
        return;
    for (int i = 0; i < ws->count; ++i) {
        arq_worker *w = (arq_worker *)ws->data[i];
        /* The state is 0 already: a worker that waits for an item is woken
           to see it. */
        pthread_mutex_lock(&w->lock);
        pthread_cond_broadcast(&w->wake);
        pthread_mutex_unlock(&w->lock);
        /* A worker whose queue or thread could not be created is in the list too, with started 0,
           and must not be joined. After the join nobody else touches the queue, so leftover items
           are freed without the lock. */
        if (w->started)
            pthread_join(w->thread, NULL);
        for (int j = 0; w->queue && j < w->queue->count; ++j)
            free(w->queue->data[j]);
        ds_vector_destroy(w->queue);
        pthread_cond_destroy(&w->wake);
        pthread_mutex_destroy(&w->lock);
        free(w);
    }
    ds_vector_destroy(ws);
    in->h.workers = NULL;
}

static int start_workers(arq_inst *in)
{
    in->h.workers = ds_vector_create();
    if (!in->h.workers)
        return -1;
    uint32_t size = arq_get_recvbuf_size();
    for (int i = 0; i < ARQ_WORKERS; ++i) {
        arq_worker *w = (arq_worker *)calloc(1, sizeof(*w));
        if (!w)
            return -1;
        w->index = i;
        w->inst = in;
        pthread_mutex_init(&w->lock, NULL);
        pthread_cond_init(&w->wake, NULL);
        w->queue = ds_vector_create();
        w->buf_size = size;
        /* The worker enters the list before its thread starts, so that on a later failure
           free_workers finds it and cleans up. Only a failed push has to be undone here. */
        if (ds_vector_push(in->h.workers, w) != 0) {
            ds_vector_destroy(w->queue);
            pthread_cond_destroy(&w->wake);
            pthread_mutex_destroy(&w->lock);
            free(w);
            return -1;
        }
        if (!w->queue || pthread_create(&w->thread, NULL, epoll_worker, w) != 0)
            return -1;
        w->started = 1;
    }
    return 0;
}

/* Every thread of the instance must have ended before this, as it destroys the lock and the table
   they share. */
static void free_instance(arq_inst *in)
{
    if (in->h.conns)
        ds_hashmap_destroy(in->h.conns, 0);
    ds_vector_destroy(in->pending);
    free(in->h.kcp_buf);
    free(in->h.extra);
    pthread_mutex_destroy(&in->h.lock);
    free(in);
}

arq_handle *arq_core_create(uint8_t flags, uint16_t port, arq_data_cb data_cb, arq_event_cb event_cb, void *event_arg,
                            uint32_t extra_size, int with_extra)
{
    arq_inst *in = (arq_inst *)calloc(1, sizeof(*in));
    if (!in)
        return NULL;
    arq_handle *h = &in->h;
    if (pthread_mutex_init(&h->lock, NULL) != 0) {
        free(in);
        return NULL;
    }
    /* Set before any thread starts, because 0 is the value that tells threads to stop. */
    h->state = 1;
    h->flags = flags;
    h->listen_sockfd = -1;
    h->_udp_sockfd = -1;
    atomic_init(&in->own_threads, 0);
    atomic_init(&in->tcp_passes, 0);
    int ok = 1;
    /* The shared workers exist only for a server that does not give each connection its own
       thread. */
    if ((flags & ARQ_FLAG_SERVER) && !(flags & ARQ_FLAG_THREAD_PER_CONN))
        ok = start_workers(in) == 0;
    arq_socket_startup();
    h->conns = ds_hashmap_create();
    in->pending = ds_vector_create();
    h->data_cb = data_cb;
    h->event_cb = event_cb;
    h->event_arg = event_arg;
    h->conn_timeout = ARQ_DEFAULT_TIMEOUT_MS;
    h->kcp_buf_size = arq_get_recvbuf_size();
    h->kcp_buf = (char *)malloc(h->kcp_buf_size ? h->kcp_buf_size : 1);
    if (flags) {
        h->tcp_port = port;
        h->udp_port = port;
    }
    if (with_extra) {
        h->extra_size = extra_size;
        h->extra = (char *)calloc(1, extra_size ? extra_size : 1);
        ok = ok && h->extra;
    }
    /* The chain stops at the first failure, so the UDP socket is opened only when all the
       allocations have succeeded. */
    ok = ok && h->conns && in->pending && h->kcp_buf && udp_socket_open(in) == 0;
    if (ok) {
        in->tcp_started = pthread_create(&h->tcpthread, NULL, tcp_thread, in) == 0;
        in->udp_started = in->tcp_started && pthread_create(&h->updthread, NULL, udp_thread, in) == 0;
        ok = in->udp_started;
    }
    if (!ok) {
        /* The state goes to 0 before the join, or the TCP thread would not learn that it has to
           end. The UDP thread needs no join here: it is started last, and once it runs ok is 1. */
        __atomic_store_n(&h->state, 0, __ATOMIC_SEQ_CST);
        if (in->tcp_started)
            pthread_join(h->tcpthread, NULL);
        free_workers(in);
        if (h->_udp_sockfd >= 0)
            close(h->_udp_sockfd);
        if (h->epfd > 0)
            arq_epoll_close(h->epfd);
        free_instance(in);
        return NULL;
    }
    uint32_t start = arq_now_ms();
    for (;;) {
        uint32_t s = arq_state(h);
        /* Waits in steps of 20 ms for the state to reach 3, and returns the handle even when the
           time runs out first. The unsigned difference survives a wrap of the clock: from
           0xFFFFFFF0 to 0x10 it gives 0x20, or 32 ms. */
        if (s >= 3 || s == 0 || arq_now_ms() - start > ARQ_CREATE_WAIT_MS)
            break;
        arq_sleep_ms(20);
    }
    return h;
}

/* Removes every connection that no reader thread of its own serves. */
static void remove_unserved(arq_inst *in)
{
    int count = 0;
    pthread_mutex_lock(&in->h.lock);
    uint32_t *keys = arq_table_keys(in, &count);
    pthread_mutex_unlock(&in->h.lock);
    for (int i = 0; i < count; ++i) {
        pthread_mutex_lock(&in->h.lock);
        /* The lock was released since the keys were copied, so each key is looked up again and may
           be gone by now. */
        arq_rec *r = (arq_rec *)ds_hashmap_get_int(in->h.conns, keys[i]);
        /* Blocking TCP connections and the listener stay in the table; arq_core_release waits for
           them to leave it. */
        if (r && (!r->c.istcp || !r->c._isblock) && keys[i] != ARQ_KEY_LISTENER)
            arq_unlink_locked(in, r, 1);
        pthread_mutex_unlock(&in->h.lock);
    }
    free(keys);
}

void arq_core_release(arq_handle *h)
{
    arq_inst *in = arq_inst_of(h);
    __atomic_store_n(&h->state, 0, __ATOMIC_SEQ_CST);
    arq_diag(ARQ_DIAG_INFO, "updthread:%d, tcpthread:%d\n", in->udp_started, in->tcp_started);
    /* Shutting the listener down wakes a blocking accept; its descriptor is
       closed with the listener's record when the TCP thread ends. */
    int lfd = ARQ_GET(h->listen_sockfd);
    if (lfd > 2)
        shutdown(lfd, SHUT_RDWR);
    if (in->tcp_started)
        pthread_join(h->tcpthread, NULL);
    ARQ_SET(h->listen_sockfd, -1);
    if (in->udp_started)
        pthread_join(h->updthread, NULL);

    pthread_mutex_lock(&h->lock);
    ds_vector *keys = h->conns->keys;
    for (int i = 0; i < keys->count; ++i) {
        arq_rec *r = (arq_rec *)ds_hashmap_get_int(h->conns, (uint32_t)((ds_hashmap_key *)keys->data[i])->key);
        if (!r)
            continue;
        /* Set before the shutdown, so that a reader woken by it already finds the flag. */
        ARQ_SET(r->c.closing, 1);
        if (r->c.istcp && r->c.sockfd > 2) {
            arq_diag(ARQ_DIAG_INFO, "%s %d _tcpclient_sockfd:%d\n", "destroy_connection", __LINE__, r->c.sockfd);
            shutdown(r->c.sockfd, SHUT_RDWR);
            arq_diag(ARQ_DIAG_INFO, "%s %d _tcpclient_sockfd:%d\n", "destroy_connection", __LINE__, r->c.sockfd);
        }
    }
    /* Pending records are kept in a separate list under the same lock, and the walk over the table
       does not reach them. */
    for (int i = 0; i < in->pending->count; ++i) {
        arq_rec *r = (arq_rec *)in->pending->data[i];
        ARQ_SET(r->c.closing, 1);
        if (r->c.sockfd >= 0)
            shutdown(r->c.sockfd, SHUT_RDWR);
    }
    pthread_mutex_unlock(&h->lock);

    /* The workers are joined before the connections they serve are removed. */
    free_workers(in);
    /* KCP connections go while the UDP socket is still open, so that their
       close tokens leave. */
    remove_unserved(in);
    if (h->_udp_sockfd > 2) {
        arq_diag(ARQ_DIAG_INFO, "%s %d _udp_sockfd:%d\n", "destroy_connection", __LINE__, h->_udp_sockfd);
        shutdown(h->_udp_sockfd, SHUT_RDWR);
        close(h->_udp_sockfd);
        arq_diag(ARQ_DIAG_INFO, "%s %d _udp_sockfd:%d\n", "destroy_connection", __LINE__, h->_udp_sockfd);
    }
    h->_udp_sockfd = -1;
    for (;;) {
        int n = arq_table_count(in);
        /* Both conditions count: a thread may have taken its record out of the table and still be
           using the instance. The wait has no time limit, since freeing the instance under a
           running thread would leave it with dangling memory. */
        if (n == 0 && atomic_load(&in->own_threads) == 0)
            break;
        /* A reader that started after the sweep above is told here. */
        pthread_mutex_lock(&h->lock);
        for (int i = 0; i < h->conns->keys->count; ++i) {
            arq_rec *r =
                (arq_rec *)ds_hashmap_get_int(h->conns, (uint32_t)((ds_hashmap_key *)h->conns->keys->data[i])->key);
            /* The flag keeps later rounds of this loop from shutting the same socket down again. */
            if (r && !ARQ_GET(r->c.closing)) {
                ARQ_SET(r->c.closing, 1);
                if (r->c.istcp && r->c.sockfd >= 0)
                    shutdown(r->c.sockfd, SHUT_RDWR);
            }
        }
        pthread_mutex_unlock(&h->lock);
        arq_sleep_ms(100);
    }
    if (h->epfd > 0)
        arq_epoll_close(h->epfd);
    h->epfd = 0;
    arq_diag(ARQ_DIAG_INFO, "destory conn_handle->client_size %d\n", arq_table_count(in));
    arq_diag(ARQ_DIAG_INFO, "%s %d \n", "destroy_connection", __LINE__);
    free_instance(in);
}
