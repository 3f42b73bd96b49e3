/* The UDP side of an instance, all of it on the UDP thread: the datagram
   receive path that recognises new and restarted KCP conversations, and the
   KCP service pass that updates every KCP connection and hands on its
   messages. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "arq_core.h"
#include "arq_diag.h"
#include "newferry/ikcp/ikcp.h"

static int is_reserved(uint32_t key) { return key == ARQ_KEY_LISTENER || key == ARQ_KEY_UDP_PORT; }

/* ---- datagram receive and KCP messages ---- */

static void raw_info(arq_conn_info *info, const struct sockaddr_in *from)
{
    memset(info, 0, sizeof(*info));
    info->kind = 1;
    info->addr.family = ARQ_AF_INET;
    arq_addr_set_ipv4(&info->addr, ntohl(from->sin_addr.s_addr));
    info->port = ntohs(from->sin_port);
}

static uint32_t le32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* A 44-byte greeting on a conversation that has a connection is either the
   peer starting over or a retransmission of the greeting the connection was
   made from (its acknowledgement was lost). A fresh KCP block has received
   nothing, so its first segment acknowledges nothing (una 0); the old block
   carries una >= 1 once it has our acknowledged answer. Only when our answer
   was acknowledged can the two be told apart; until then the datagram goes
   to the existing block, which serves a restarted peer just as well. */
static int is_restart(const arq_conn *c, const unsigned char *d)
{
    const ikcpcb *kcp = c->kcp;
    if (c->istcp || !kcp)
        return 0;
    uint32_t sn = le32(d + 12), una = le32(d + 16);
    return sn == 0 && una == 0 && kcp->snd_una > 0;
}

static void udp_recv(arq_inst *in)
{
    arq_handle *h = &in->h;
    unsigned char buf[ARQ_DATAGRAM_MAX];
    for (;;) {
        struct sockaddr_in from;
        struct iovec iov = {buf, sizeof(buf)};
        struct msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t n = recvmsg(h->_udp_sockfd, &msg, MSG_DONTWAIT);
        if (n < 0 || (msg.msg_flags & MSG_TRUNC))
            return;
        uint32_t conv = n >= 4 ? le32(buf) : 0;
        if (n < IKCP_OVERHEAD || conv == 0xFFFFFFFFu) {
            arq_conn_info info;
            raw_info(&info, &from);
            arq_deliver(in, (const char *)buf, (int)n, &info);
            continue;
        }
        /* The UDP port's own record never takes part in a conversation. */
        if (conv == ARQ_KEY_UDP_PORT)
            continue;
        int greeting =
            n >= IKCP_OVERHEAD + ARQ_TOKEN_LEN && memcmp(buf + IKCP_OVERHEAD, ARQ_TOKEN_CONNECT, ARQ_TOKEN_LEN) == 0;
        uint32_t ip = ntohl(from.sin_addr.s_addr);
        uint16_t port = ntohs(from.sin_port);

        pthread_mutex_lock(&h->lock);
        arq_rec *r = (arq_rec *)ds_hashmap_get_int(h->conns, conv);
        if (r && greeting && n == IKCP_OVERHEAD + ARQ_GREETING_LEN && is_restart(&r->c, buf)) {
            arq_conn_info old;
            arq_fill_info(&r->c, &old, 0);
            arq_unlink_locked(in, r, 1);
            pthread_mutex_unlock(&h->lock);
            arq_raise_info(in, &old, ArqConnRemoteClose);
            pthread_mutex_lock(&h->lock);
            r = (arq_rec *)ds_hashmap_get_int(h->conns, conv);
        }
        if (!r) {
            if (!greeting || in->incoming_kcp >= ARQ_MAX_INCOMING_KCP) {
                pthread_mutex_unlock(&h->lock);
                continue;
            }
            arq_rec *nr = arq_conn_create(in, conv, ip, port, 0, -1, 1, ARQ_AF_INET);
            if (!nr || arq_table_put_locked(in, nr) != 0) {
                pthread_mutex_unlock(&h->lock);
                arq_rec_put(nr);
                return;
            }
            ARQ_SET(nr->c.connecting, 1);
            ARQ_SET(nr->c.alive, 1);
            arq_rec_put(nr); /* the table keeps it */
            r = nr;
        }
        r->c.ops->input(&r->c, (const char *)buf, (uint32_t)n);
        r->last_input = arq_now_ms();
        pthread_mutex_unlock(&h->lock);
    }
}

/* Serves the messages waiting in one KCP connection. The record is held by
   the caller. */
static void kcp_drain(arq_inst *in, arq_rec *r)
{
    arq_handle *h = &in->h;
    arq_conn *c = &r->c;
    char *buf = h->kcp_buf;
    for (;;) {
        pthread_mutex_lock(&h->lock);
        if (!ARQ_GET(c->alive) || !c->kcp) {
            pthread_mutex_unlock(&h->lock);
            return;
        }
        int n = c->ops->recv(c, buf, h->kcp_buf_size, NULL, NULL, 0);
        if (n == -3) {
            /* A message larger than the buffer would block the queue for
               good: the connection cannot go on. */
            arq_conn_info info;
            arq_fill_info(c, &info, 0);
            arq_unlink_locked(in, r, 1);
            pthread_mutex_unlock(&h->lock);
            arq_diag(ARQ_DIAG_INFO, "kcp message larger than %u bytes, key %u closed\n", h->kcp_buf_size, info.key);
            arq_raise_info(in, &info, ArqConnClose);
            return;
        }
        if (n <= 0) {
            pthread_mutex_unlock(&h->lock);
            return;
        }
        ARQ_SET(c->last_active, arq_now_ms());
        if (ARQ_GET(c->connecting)) {
            int raise = 0;
            if (n >= ARQ_TOKEN_LEN && memcmp(buf, ARQ_TOKEN_CONNECT, ARQ_TOKEN_LEN) == 0) {
                arq_kcp_send_now(c, ARQ_TOKEN_ACCEPT, ARQ_TOKEN_LEN, 1);
                raise = 1;
                ARQ_SET(c->connecting, 0);
            } else if (n >= ARQ_TOKEN_LEN && memcmp(buf, ARQ_TOKEN_ACCEPT, ARQ_TOKEN_LEN) == 0) {
                ARQ_SET(c->connecting, 0);
            }
            pthread_mutex_unlock(&h->lock);
            if (raise)
                arq_raise_event(in, r, ArqConnSuccss);
            continue;
        }
        if (n == ARQ_GREETING_LEN && memcmp(buf, ARQ_TOKEN_CONNECT, ARQ_TOKEN_LEN) == 0) {
            arq_kcp_send_now(c, ARQ_TOKEN_ACCEPT, ARQ_TOKEN_LEN, 1);
            pthread_mutex_unlock(&h->lock);
            arq_raise_event(in, r, ArqConnSuccss);
            continue;
        }
        if (n == ARQ_TOKEN_LEN && memcmp(buf, ARQ_TOKEN_CLOSE, ARQ_TOKEN_LEN) == 0) {
            pthread_mutex_unlock(&h->lock);
            arq_raise_event(in, r, ArqConnRemoteClose);
            arq_conn_destroy_rec(in, r);
            return;
        }
        pthread_mutex_unlock(&h->lock);
        /* A repeated accept token (the peer saw our greeting twice) is the
           only other 16-byte control message. */
        if (n == ARQ_TOKEN_LEN && memcmp(buf, ARQ_TOKEN_ACCEPT, ARQ_TOKEN_LEN) == 0)
            continue;
        arq_conn_info info;
        arq_fill_info(c, &info, 0);
        arq_deliver(in, buf, n, &info);
    }
}

/* An outgoing KCP connection has no idle time-out, but one whose peer has
   gone must not take sends forever: it has data that nobody acknowledges,
   and nothing came from the peer for longer than the idle time-out. The
   engine's count of transmissions of one segment (its dead-link mark) is no
   sign of that: with a short least time-out it is reached within about two
   seconds of silence, and a link that drops out for a few seconds comes
   back. */
static int outgoing_peer_gone(arq_inst *in, arq_rec *r, uint32_t now)
{
    const arq_conn *c = &r->c;
    if (c->istcp || !c->_isblock || ARQ_GET(c->connecting) || !c->kcp)
        return 0;
    return ikcp_waitsnd(c->kcp) > 0 && arq_idle_ms(now, r->last_input) > ARQ_GET(in->h.conn_timeout);
}

static void kcp_service(arq_inst *in)
{
    arq_handle *h = &in->h;
    uint32_t now = arq_now_ms();
    int count = 0;
    pthread_mutex_lock(&h->lock);
    uint32_t *keys = arq_table_keys(in, &count);
    pthread_mutex_unlock(&h->lock);
    for (int i = 0; i < count; ++i) {
        uint32_t key = keys[i];
        pthread_mutex_lock(&h->lock);
        arq_rec *r = arq_table_get_locked(in, key);
        int gone = r && outgoing_peer_gone(in, r, now);
        pthread_mutex_unlock(&h->lock);
        if (!r)
            continue;
        arq_conn *c = &r->c;
        if (!is_reserved(key) && !(c->server_side & ARQ_FLAG_THREAD_PER_CONN) &&
            (arq_idle_ms(now, ARQ_GET(c->last_active)) > ARQ_GET(h->conn_timeout) || gone)) {
            if (!c->_isblock || gone) {
                arq_conn_info info;
                arq_fill_info(c, &info, 0);
                if (arq_conn_destroy_rec(in, r))
                    arq_raise_info(in, &info, ArqConnTimeOut);
            }
            arq_rec_put(r);
            continue;
        }
        /* Nothing to serve here; no pause either, or every pass would take
           a millisecond per listener, port record and TCP connection. */
        if (c->server_side != 0 || c->istcp) {
            arq_rec_put(r);
            continue;
        }
        pthread_mutex_lock(&h->lock);
        if (ARQ_GET(c->alive) && c->kcp)
            c->ops->update(c);
        pthread_mutex_unlock(&h->lock);
        kcp_drain(in, r);
        arq_rec_put(r);
    }
    free(keys);
}

void *udp_thread(void *arg)
{
    arq_inst *in = (arq_inst *)arg;
    arq_handle *h = &in->h;
    arq_rec *port_rec = NULL;
    if (h->flags) {
        /* The port is read under the lock: arq_get_localaddr may store it. */
        pthread_mutex_lock(&h->lock);
        port_rec = arq_conn_create(in, ARQ_KEY_UDP_PORT, 0, h->udp_port, 0, -1, 1, ARQ_AF_INET);
        if (port_rec)
            port_rec->c.server_side = 1;
        int rc = port_rec ? arq_table_put_locked(in, port_rec) : -1;
        pthread_mutex_unlock(&h->lock);
        if (!port_rec)
            return NULL;
        if (rc != 0) {
            arq_rec_put(port_rec);
            return NULL;
        }
        arq_raise_event(in, port_rec, ArqLocalAddr);
    }
    __atomic_fetch_add(&h->state, 1, __ATOMIC_SEQ_CST);
    while (arq_state(h) != 0) {
        udp_recv(in);
        kcp_service(in);
        /* At most a millisecond until the next pass, which keeps the KCP
           timers; a datagram that arrives meanwhile starts it at once. */
        struct pollfd p = {h->_udp_sockfd, POLLIN, 0};
        if (poll(&p, 1, 1) < 0)
            arq_sleep_ms(1);
    }
    if (port_rec) {
        arq_conn_destroy_rec(in, port_rec);
        arq_rec_put(port_rec);
    }
    return NULL;
}
