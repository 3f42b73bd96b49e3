/* The protocol seen from the side that opens a connection: the greeting and
   accept exchange, the two TCP protocol versions and their message framing,
   sending, ending a connection and raw datagrams. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "arq_core.h"
#include "arq_frame.h"

static arq_rec *new_outgoing(arq_inst *in, uint32_t key, const arq_addr *addr, uint16_t port, uint32_t istcp,
                             uint32_t ver)
{
    /* The instance's local address record takes the peer's family, as the
       record made next does. */
    pthread_mutex_lock(&in->h.lock);
    in->h.local_addr.family = addr->family;
    pthread_mutex_unlock(&in->h.lock);
    arq_rec *r = arq_conn_create(in, key, arq_addr_ipv4(addr), port, istcp, -1, 0, addr->family);
    if (r) {
        r->c.ver = ver;
        r->c.wsframe = 1;
    }
    return r;
}

/* Puts a connected TCP record into the table and starts its reader, which
   takes over one hold the caller took for it. 0, or -1 (that hold is gone
   and the record is out of the table). */
static int start_outgoing_tcp(arq_inst *in, arq_rec *r)
{
    ARQ_SET(r->c.last_active, arq_now_ms());
    ARQ_SET(r->c.alive, 1);
    pthread_mutex_lock(&in->h.lock);
    int rc = arq_table_put_locked(in, r);
    pthread_mutex_unlock(&in->h.lock);
    if (rc == 0 && arq_start_conn_thread(in, r) == 0)
        return 0;
    if (rc == 0)
        arq_conn_destroy_rec(in, r);
    arq_rec_put(r);
    return -1;
}

int arq_core_add_conn(arq_handle *h, uint32_t key, const arq_addr *addr, uint16_t port, uint32_t istcp)
{
    if (!h || !addr || key == ARQ_KEY_LISTENER || key == ARQ_KEY_UDP_PORT)
        return -1;
    arq_inst *in = arq_inst_of(h);
    arq_rec *r = new_outgoing(in, key, addr, port, istcp, 1);
    if (!r)
        return -1;
    arq_conn *c = &r->c;
    int rc = c->ops->connect(c, *addr, port);
    if (rc != 0) {
        arq_rec_put(r);
        return rc;
    }
    char greeting[ARQ_GREETING_LEN];
    arq_greeting_make(greeting, key);
    ARQ_SET(c->connecting, 1);
    ARQ_SET(c->alive, 1);
    if (!istcp) {
        ARQ_SET(c->last_active, arq_now_ms());
        pthread_mutex_lock(&h->lock);
        rc = arq_table_put_locked(in, r);
        int sent = rc == 0 ? arq_kcp_send_now(c, greeting, ARQ_GREETING_LEN, 1) : -1;
        pthread_mutex_unlock(&h->lock);
        if (sent < ARQ_GREETING_LEN) {
            arq_conn_destroy_rec(in, r);
            arq_rec_put(r);
            return -1;
        }
    } else if (c->ops->send(c, greeting, ARQ_GREETING_LEN, 0) < ARQ_GREETING_LEN) {
        arq_rec_put(r);
        return -1;
    }
    arq_raise_event(in, r, ArqLocalAddr);
    if (istcp) {
        char accept[ARQ_TOKEN_LEN];
        int cap = ARQ_TOKEN_LEN;
        if (c->ops->recv(c, accept, 0, NULL, &cap, 0) != ARQ_TOKEN_LEN ||
            memcmp(accept, ARQ_TOKEN_ACCEPT, ARQ_TOKEN_LEN) != 0) {
            arq_rec_put(r);
            return -1;
        }
        ARQ_SET(c->connecting, 0);
        arq_rec_hold(r);
        if (start_outgoing_tcp(in, r) != 0) {
            arq_rec_put(r);
            return -1;
        }
    } else {
        uint32_t start = arq_now_ms();
        for (;;) {
            if (!ARQ_GET(c->alive)) {
                arq_rec_put(r);
                return -1;
            }
            if (!ARQ_GET(c->connecting))
                break;
            if (arq_now_ms() - start > ARQ_KCP_CONNECT_MS) {
                arq_conn_destroy_rec(in, r);
                arq_rec_put(r);
                return -2;
            }
            arq_sleep_ms(20);
        }
    }
    arq_raise_event(in, r, ArqConnSuccss);
    arq_rec_put(r);
    return 0;
}

int arq_core_add_conn_v3(arq_handle *h, uint32_t key, const arq_addr *addr, uint16_t port, int32_t istcp,
                         uint32_t timeout_s, const char *query)
{
    /* Version 2 exists only over TCP. */
    if (!h || !addr || !istcp || key == ARQ_KEY_LISTENER || key == ARQ_KEY_UDP_PORT)
        return -1;
    arq_inst *in = arq_inst_of(h);
    arq_rec *r = new_outgoing(in, key, addr, port, 1, 2);
    if (!r)
        return -1;
    int rc = r->c.ops->connect_ex(&r->c, *addr, port, timeout_s ? timeout_s : 60, query);
    if (rc != 0) {
        arq_rec_put(r);
        return rc;
    }
    arq_raise_event(in, r, ArqLocalAddr);
    arq_rec_hold(r);
    if (start_outgoing_tcp(in, r) != 0) {
        arq_rec_put(r);
        return -1;
    }
    arq_raise_event(in, r, ArqConnSuccss);
    arq_rec_put(r);
    return 0;
}

int arq_core_send(arq_handle *h, uint32_t key, const char *data, uint32_t len, uint32_t priority)
{
    if (!h)
        return -1;
    arq_inst *in = arq_inst_of(h);
    pthread_mutex_lock(&h->lock);
    arq_rec *r = arq_table_get_locked(in, key);
    if (!r) {
        pthread_mutex_unlock(&h->lock);
        return -2;
    }
    arq_conn *c = &r->c;
    if (!c->istcp) {
        /* Flushed at once: waiting for the next service pass would add up to
           a flush interval to every message. */
        int rc = arq_kcp_send_now(c, data, len, priority);
        pthread_mutex_unlock(&h->lock);
        arq_rec_put(r);
        return rc;
    }
    pthread_mutex_unlock(&h->lock);
    /* A TCP write may wait up to 20 s for a slow peer: it holds only this
       connection's send lock, never the instance lock. */
    pthread_mutex_lock(&r->send_lock);
    int rc = arq_frame_write(c, data, len);
    if (rc < 0 && c->sockfd >= 0) {
        /* Part of a message may be on the wire: the stream cannot carry
           another one, so the connection is shut down; its reader then ends
           it and reports the close. */
        ARQ_SET(c->closing, 1);
        shutdown(c->sockfd, SHUT_RDWR);
    }
    pthread_mutex_unlock(&r->send_lock);
    arq_rec_put(r);
    return rc;
}

int arq_core_del_conn(arq_handle *h, uint32_t key)
{
    if (!h || key == ARQ_KEY_LISTENER)
        return -1;
    arq_inst *in = arq_inst_of(h);
    pthread_mutex_lock(&h->lock);
    arq_rec *r = (arq_rec *)ds_hashmap_get_int(h->conns, key);
    if (!r) {
        pthread_mutex_unlock(&h->lock);
        return -1;
    }
    arq_conn *c = &r->c;
    if (!c->istcp && !c->_isblock) {
        pthread_mutex_unlock(&h->lock);
        return arq_conn_destroy(in, key);
    }
    if (!c->istcp) {
        /* An outgoing KCP connection ends without a close token. */
        ARQ_SET(c->closing, 1);
        arq_unlink_locked(in, r, 0);
    } else if (c->_isblock) {
        /* Its reader notices, removes the connection and reports the close. */
        ARQ_SET(c->closing, 1);
        if (c->sockfd >= 0)
            shutdown(c->sockfd, SHUT_RDWR);
    } else {
        arq_unlink_locked(in, r, 1);
    }
    pthread_mutex_unlock(&h->lock);
    return 0;
}

int arq_core_udp_send(arq_handle *h, const char *data, uint32_t len, const arq_addr *addr, uint16_t port)
{
    if (!h || !addr)
        return -1;
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(arq_addr_ipv4(addr));
    to.sin_port = htons(port);
    return (int)sendto(h->_udp_sockfd, data, len, MSG_NOSIGNAL, (struct sockaddr *)&to, sizeof(to));
}
