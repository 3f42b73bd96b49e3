/* The "ikcp" transport: one KCP control block per connection, its datagrams
   sent from the instance's UDP socket to the connection's IPv4 peer. Every
   call runs under the instance lock held by the core. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "../../arq_sock.h"
#include "../../arq_transport.h"
#include "ikcp.h"
#include "ikcp_transport.h"

/* Output callback: one datagram to the peer. A lost datagram is made good by
   the engine's retransmission, so the result is only passed back. */
static int kcp_udp_output(const char *buf, int len, ikcpcb *kcp, void *user)
{
    (void)kcp;
    arq_conn *c = (arq_conn *)user;
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(arq_addr_ipv4(&c->peer_addr));
    to.sin_port = htons(c->peer_port);
    int fd = c->handle ? c->handle->_udp_sockfd : -1;
    return (int)sendto(fd, buf, (size_t)len, MSG_NOSIGNAL, (struct sockaddr *)&to, sizeof(to));
}

static int32_t kcp_init(arq_conn *c)
{
    ikcpcb *kcp = ikcp_create(c->key, c);
    if (!kcp)
        return 1;
    ikcp_setoutput(kcp, kcp_udp_output);
    ikcp_wndsize(kcp, ARQ_KCP_WND, ARQ_KCP_WND);
    ikcp_nodelay(kcp, ARQ_KCP_NODELAY, ARQ_KCP_INTERVAL, ARQ_KCP_FASTRESEND, ARQ_KCP_NOCWND);
    kcp->rx_minrto = ARQ_KCP_MINRTO;
    ikcp_setcwndmin(kcp, ARQ_KCP_CWND_MIN);
    if (ikcp_setmtu(kcp, ARQ_KCP_MTU) != 0) {
        ikcp_release(kcp);
        return 1;
    }
    c->kcp = kcp;
    return 0;
}

static int32_t kcp_nothing(arq_conn *c)
{
    (void)c;
    return 0;
}

static int32_t kcp_connect(arq_conn *c, arq_addr addr, uint16_t port)
{
    (void)c;
    (void)addr;
    (void)port;
    return 0;
}

static int32_t kcp_send(arq_conn *c, const char *data, uint32_t len, uint32_t priority)
{
    ikcpcb *kcp = c->kcp;
    if (!kcp)
        return 1;
    if (kcp->nsnd_que > ARQ_KCP_QUEUE_LIMIT && priority == 0)
        return ARQ_KCP_QUEUE_FULL;
    /* Counted in 64 bits: a length near 4 GiB must not wrap to a small count.
       A message the engine cannot carry whole is refused: taking only its
       head would hand the peer a truncated message as if it were complete. */
    uint64_t count = ((uint64_t)len + kcp->mss - 1) / kcp->mss;
    if (count > IKCP_FRAGMENTS_MAX)
        return ARQ_ERR_TOOLONG;
    uint32_t take = len;
    uint32_t queued_before = kcp->nsnd_que;
    if (ikcp_send(kcp, data, (int32_t)take, priority) != 0) {
        /* Half a message must never reach the peer: take back the fragments
           already queued and report that nothing was taken. */
        ikcp_drop_queued_tail(kcp, kcp->nsnd_que - queued_before);
        return ARQ_ERR_NOMEM;
    }
    return (int32_t)take;
}

static int32_t kcp_recv(arq_conn *c, char *buf, uint32_t len, void *from, int *from_len, uint32_t nonblock)
{
    (void)from;
    (void)from_len;
    (void)nonblock;
    if (!c->kcp)
        return 1;
    return ikcp_recv(c->kcp, buf, len > INT32_MAX ? INT32_MAX : (int32_t)len);
}

static int32_t kcp_close(arq_conn *c)
{
    if (!c->kcp)
        return 1;
    ikcp_release(c->kcp);
    c->kcp = NULL;
    return 0;
}

static int32_t kcp_readable(arq_conn *c)
{
    (void)c;
    return 1;
}

static int32_t kcp_writable(arq_conn *c) { return c->kcp && ikcp_waitsnd(c->kcp) < ARQ_KCP_WRITABLE_BELOW ? 1 : 0; }

/* Whether a flush has work that must not wait for the next interval:
   acknowledgements to send, messages waiting for a sequence number, a window
   to tell, or a segment that later acknowledgements call lost (checked at the
   head of snd_buf, the oldest segment, where a loss shows first). */
static int flush_wanted(const ikcpcb *kcp)
{
    if (kcp->ackcount > 0 || kcp->nsnd_que > 0 || kcp->probe)
        return 1;
    if (kcp->nsnd_buf == 0 || kcp->fastresend <= 0)
        return 0;
    const ikcp_segment *first = (const ikcp_segment *)kcp->snd_buf.next;
    return first->fastack >= (uint32_t)kcp->fastresend;
}

/* Fast retransmission counts acknowledgements of later segments. Sent at
   once, as they are, the acknowledgements still on their way from before a
   retransmission would call the same segment lost again right away, and a
   burst of losses would be resent over and over. A segment is therefore
   resent on that ground at most once a round trip, and never more often than
   the flush interval. */
static void hold_early_fast_resends(ikcpcb *kcp, uint32_t now)
{
    if (kcp->fastresend <= 0)
        return;
    uint32_t resent = (uint32_t)kcp->fastresend;
    int32_t guard = kcp->rx_srtt > (int32_t)kcp->interval ? kcp->rx_srtt : (int32_t)kcp->interval;
    for (ikcp_link *l = kcp->snd_buf.next; l != &kcp->snd_buf; l = l->next) {
        ikcp_segment *seg = (ikcp_segment *)l;
        if (seg->xmit > 0 && seg->fastack >= resent && (int32_t)(now - seg->ts) < guard)
            seg->fastack = resent - 1;
    }
}

void ikcp_transport_flush(ikcpcb *kcp, uint32_t now)
{
    hold_early_fast_resends(kcp, now);
    if (!kcp->updated || (int32_t)(now - kcp->ts_flush) >= 0) {
        ikcp_update(kcp, now);
    } else {
        kcp->current = now;
        ikcp_flush(kcp);
    }
}

static int32_t kcp_update(arq_conn *c)
{
    uint32_t now = arq_now_ms();
    ikcpcb *kcp = c->kcp;
    if (!kcp)
        return 1;
    /* The interval paces only what can wait (window probes, the periodic
       flush); an acknowledgement or a retransmission that is due leaves in
       the pass that finds it, or the peer measures our pause as round-trip
       time and every loss costs a whole interval more. */
    if (!kcp->updated || (int32_t)(now - kcp->ts_flush) >= 0 || flush_wanted(kcp) ||
        (int32_t)(now - ikcp_check(kcp, now)) >= 0)
        ikcp_transport_flush(kcp, now);
    return 0;
}

static int32_t kcp_input(arq_conn *c, const char *data, uint32_t len)
{
    if (!c->kcp)
        return 1;
    /* Round-trip samples are taken against the engine's time: it must be the
       time of arrival, not that of the last flush. */
    c->kcp->current = arq_now_ms();
    return ikcp_input(c->kcp, data, (long)len);
}

const arq_transport_ops arq_ops_ikcp = {
    "ikcp",      kcp_init, kcp_nothing, /* accept */
    kcp_nothing,                        /* listen */
    kcp_connect, NULL,                  /* connect_ex: a KCP conversation has no parameterised set-up */
    kcp_send,    kcp_recv, kcp_close,   kcp_readable, kcp_writable, kcp_update, kcp_input,
};
