/*
 * Runs one end of a reliable, ordered message stream over datagrams: messages are cut into
 * numbered segments, acknowledged, resent when they seem lost, and joined again by the receiver.
 * Outgoing segments wait in snd_queue, get a sequence number on moving to snd_buf, and are freed
 * when acknowledged; incoming ones wait in rcv_buf for gaps to fill, then in rcv_queue for
 * ikcp_recv. ikcp_input only notes which acknowledgements and window notices are owed; ikcp_flush
 * writes them out with the data, and does nothing until ikcp_update has supplied a first clock
 * value. There is no locking here, so the caller has to serialise calls on one block.
 */
#include "ikcp.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

/* ---- small helpers ---- */

/* a is before b in the wrapping 32-bit space. */
static inline int before(uint32_t a, uint32_t b) { return (int32_t)(a - b) < 0; }

/* Signed distance from b to a, correct across the wrap while the two are less than 2^31 apart: 5
   against 0xFFFFFFFB gives 10. */
static inline int32_t diff32(uint32_t a, uint32_t b) { return (int32_t)(a - b); }

static inline uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

/* Lists are circular with the head as a sentinel, so inserting and unlinking need no special case
   at either end. */
static void list_init(ikcp_link *l) { l->prev = l->next = l; }

static int list_empty(const ikcp_link *l) { return l->next == l; }

static void list_insert_after(ikcp_link *pos, ikcp_link *node)
{
    node->prev = pos;
    node->next = pos->next;
    pos->next->prev = node;
    pos->next = node;
}

static void list_push_back(ikcp_link *head, ikcp_link *node) { list_insert_after(head->prev, node); }

static void list_unlink(ikcp_link *node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    /* Left pointing at itself, the node can be unlinked again or inserted elsewhere without
       touching its old neighbours. */
    node->prev = node->next = node;
}

/* Steps back from the embedded link to its segment. It must not be applied to a list head, which
   lives in the control block and has no segment around it. */
#define SEG(l) ((ikcp_segment *)((char *)(l)-offsetof(ikcp_segment, node)))

/* Header and payload share one allocation, so a single free releases both. Only the header is
   zeroed; the payload is for the caller to fill. */
static ikcp_segment *seg_new(uint32_t len)
{
    ikcp_segment *seg = (ikcp_segment *)malloc(sizeof(ikcp_segment) + len);
    if (seg) {
        memset(seg, 0, sizeof(*seg));
        list_init(&seg->node);
    }
    return seg;
}

static void free_list(ikcp_link *head)
{
    while (!list_empty(head)) {
        ikcp_link *l = head->next;
        list_unlink(l);
        free(SEG(l));
    }
}

/* ---- wire form ---- */

static void put32(unsigned char *p, uint32_t v)
{
    /* Written byte by byte, lowest first, so the wire form depends on neither the host's byte
       order nor alignment: 0x01020304 goes out as 04 03 02 01. */
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

static uint32_t get32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* The offsets must match ikcp_header_decode and the peer. The UDP receive path also reads sn at 12
   and una at 16 directly to recognise a restarted peer. */
void ikcp_header_encode(const ikcp_header *h, unsigned char out[IKCP_OVERHEAD])
{
    put32(out, h->conv);
    out[4] = h->cmd;
    out[5] = h->frg;
    out[6] = (unsigned char)h->wnd;
    out[7] = (unsigned char)(h->wnd >> 8);
    put32(out + 8, h->ts);
    put32(out + 12, h->sn);
    put32(out + 16, h->una);
    put32(out + 20, h->len);
}

void ikcp_header_decode(const unsigned char in[IKCP_OVERHEAD], ikcp_header *h)
{
    h->conv = get32(in);
    h->cmd = in[4];
    h->frg = in[5];
    h->wnd = (uint16_t)(in[6] | in[7] << 8);
    h->ts = get32(in + 8);
    h->sn = get32(in + 12);
    h->una = get32(in + 16);
    h->len = get32(in + 20);
}

/* Reads four bytes without a length, so the caller must have checked that the datagram holds them. */
uint32_t ikcp_getconv(const void *datagram) { return get32((const unsigned char *)datagram); }

/* ---- create and release ---- */

ikcpcb *ikcp_create(uint32_t conv, void *user)
{
    ikcpcb *kcp = (ikcpcb *)calloc(1, sizeof(*kcp));
    if (!kcp)
        return NULL;
    /* The zeroed block starts both directions at sequence number 0 and the congestion window at 0;
       the end of the first flush raises that window to at least 1. */
    kcp->conv = conv;
    kcp->user = user;
    kcp->mtu = IKCP_MTU_DEF;
    /* A segment of mss bytes plus its header fills one datagram of mtu bytes exactly. */
    kcp->mss = kcp->mtu - IKCP_OVERHEAD;
    kcp->buffer = (char *)malloc((size_t)(kcp->mtu + IKCP_OVERHEAD) * 3);
    if (!kcp->buffer) {
        free(kcp);
        return NULL;
    }
    kcp->ssthresh = IKCP_THRESH_INIT;
    kcp->rx_rto = IKCP_RTO_DEF;
    kcp->rx_minrto = IKCP_RTO_MIN;
    kcp->snd_wnd = IKCP_WND_SND;
    kcp->rcv_wnd = IKCP_WND_RCV;
    kcp->rmt_wnd = IKCP_WND_RCV;
    kcp->interval = IKCP_INTERVAL;
    kcp->ts_flush = IKCP_INTERVAL;
    kcp->dead_link = IKCP_DEADLINK;
    /* Zeroed links do not make an empty list: each head must point at itself before the first list
       call, including those in ikcp_release. */
    list_init(&kcp->snd_queue);
    list_init(&kcp->rcv_queue);
    list_init(&kcp->snd_buf);
    list_init(&kcp->rcv_buf);
    return kcp;
}

/* A segment is in one list at a time, so emptying the four lists frees each of them once. */
void ikcp_release(ikcpcb *kcp)
{
    if (!kcp)
        return;
    free_list(&kcp->snd_buf);
    free_list(&kcp->rcv_buf);
    free_list(&kcp->snd_queue);
    free_list(&kcp->rcv_queue);
    free(kcp->buffer);
    free(kcp->acklist);
    free(kcp);
}

void ikcp_setoutput(ikcpcb *kcp, ikcp_output_fn output) { kcp->output = output; }

/* ---- send and receive ---- */

int ikcp_send(ikcpcb *kcp, const char *buffer, int32_t len, uint32_t priority)
{
    (void)priority; /* a priority message joins the tail like any other */
    if (len < 0)
        return -1;
    /* Rounds up: with an mss of 1000, 2500 bytes give (2500 + 999) / 1000 = 3 segments. An empty
       message still takes one segment, so that the peer receives it as a message of length 0. */
    uint64_t count = (uint64_t)len <= kcp->mss ? 1 : ((uint64_t)len + kcp->mss - 1) / kcp->mss;
    if (count > IKCP_FRAGMENTS_MAX)
        return -2;
    for (uint64_t i = 0; i < count; ++i) {
        uint32_t size = (uint32_t)len > kcp->mss ? kcp->mss : (uint32_t)len;
        ikcp_segment *seg = seg_new(size);
        if (!seg)
            return -2;
        if (buffer && size > 0)
            memcpy(seg->data, buffer, size);
        seg->len = size;
        /* Fragments count down to 0, so three of them carry 2, 1, 0. The receiver learns from the
           first how many to wait for, and from 0 where the message ends. */
        seg->frg = (uint32_t)(count - 1 - i);
        list_push_back(&kcp->snd_queue, &seg->node);
        kcp->nsnd_que++;
        if (buffer)
            buffer += size;
        len -= (int32_t)size;
    }
    return 0;
}

/* Takes back the newest segments, stopping early if the queue runs out. Those in snd_queue have no
   sequence number yet, so removing them leaves no gap for the peer to wait on; segments already in
   snd_buf are not touched. */
void ikcp_drop_queued_tail(ikcpcb *kcp, uint32_t count)
{
    while (count-- > 0 && !list_empty(&kcp->snd_queue)) {
        ikcp_link *l = kcp->snd_queue.prev;
        list_unlink(l);
        free(SEG(l));
        kcp->nsnd_que--;
    }
}

/* Size of the first queued message: -1 none, -2 incomplete. */
static int peek_size(const ikcpcb *kcp)
{
    if (list_empty(&kcp->rcv_queue))
        return -1;
    const ikcp_segment *seg = SEG(kcp->rcv_queue.next);
    if (seg->frg == 0)
        return (int)seg->len;
    /* The first fragment's frg is the number still to follow: frg 2 needs three segments in the
       queue. */
    if (kcp->nrcv_que < seg->frg + 1)
        return -2;
    int64_t size = 0;
    for (const ikcp_link *l = kcp->rcv_queue.next; l != &kcp->rcv_queue; l = l->next) {
        seg = SEG(l);
        size += seg->len;
        if (seg->frg == 0)
            break;
    }
    return size > INT32_MAX ? INT32_MAX : (int)size;
}

/* Moves in-order segments from rcv_buf to rcv_queue while the window allows. */
static void move_ready(ikcpcb *kcp)
{
    while (!list_empty(&kcp->rcv_buf)) {
        ikcp_segment *seg = SEG(kcp->rcv_buf.next);
        /* Only the exact next number may move, so a gap holds back everything behind it and
           rcv_queue stays in order. A full queue stops the move too; ikcp_recv calls here again
           once it has made room. */
        if (seg->sn != kcp->rcv_nxt || kcp->nrcv_que >= kcp->rcv_wnd)
            break;
        list_unlink(&seg->node);
        kcp->nrcv_buf--;
        list_push_back(&kcp->rcv_queue, &seg->node);
        kcp->nrcv_que++;
        kcp->rcv_nxt++;
    }
}

/* Takes one whole message and returns its length, which may be 0. It returns -1 when nothing is
   queued, -2 when fragments are missing and -3 when the message exceeds capacity. These failures
   leave the queue as it was, so after -3 the same message comes up again. */
int ikcp_recv(ikcpcb *kcp, char *buffer, int32_t capacity)
{
    if (list_empty(&kcp->rcv_queue))
        return -1;
    int size = peek_size(kcp);
    if (size < 0)
        return -2;
    if (size > capacity)
        return -3;
    /* Noted before segments are taken out: a full queue means the peer was told of a zero window.
       If there is room afterwards, a window notice is set for the next flush; otherwise the peer
       might wait for its own probe timer. */
    int recover = kcp->nrcv_que >= kcp->rcv_wnd;
    int copied = 0;
    while (!list_empty(&kcp->rcv_queue)) {
        ikcp_segment *seg = SEG(kcp->rcv_queue.next);
        uint32_t frg = seg->frg;
        if (buffer && seg->len)
            memcpy(buffer + copied, seg->data, seg->len);
        copied += (int)seg->len;
        list_unlink(&seg->node);
        free(seg);
        kcp->nrcv_que--;
        if (frg == 0)
            break;
    }
    move_ready(kcp);
    if (recover && kcp->nrcv_que < kcp->rcv_wnd)
        kcp->probe |= IKCP_ASK_TELL;
    return copied;
}

/* ---- input ---- */

static void update_ack(ikcpcb *kcp, int32_t rtt)
{
    /* The sample is the peer's echo of our own send time: a forged or stale
       acknowledgement can make it anything up to 2^31 ms, which would
       overflow the weighted sums below. No real round trip is longer than
       the largest time-out, so such a sample counts as that. */
    if (rtt > IKCP_RTO_MAX)
        rtt = IKCP_RTO_MAX;
    /* Zero stands for no sample yet. A first sample of 100 ms gives a mean of 100 and a variation
       of 50, so a time-out of 100 + 4 * 50 = 300 before the limits. */
    if (kcp->rx_srtt == 0) {
        kcp->rx_srtt = rtt;
        kcp->rx_rttval = rtt / 2;
    } else {
        int32_t delta = rtt - kcp->rx_srtt;
        if (delta < 0)
            delta = -delta;
        /* Continuing from 100 and 50, a sample of 140 has delta 40: the variation becomes (150 +
           40) / 4 = 47, the mean (700 + 140) / 8 = 105, and the time-out 105 + 188 = 293. */
        kcp->rx_rttval = (3 * kcp->rx_rttval + delta) / 4;
        kcp->rx_srtt = (7 * kcp->rx_srtt + rtt) / 8;
        /* Falling back to 0 would make the next sample count as the first. */
        if (kcp->rx_srtt < 1)
            kcp->rx_srtt = 1;
    }
    int32_t var = 4 * kcp->rx_rttval;
    int32_t rto = kcp->rx_srtt + (var > 1 ? var : 1);
    if (rto < kcp->rx_minrto)
        rto = kcp->rx_minrto;
    if (rto > IKCP_RTO_MAX)
        rto = IKCP_RTO_MAX;
    kcp->rx_rto = rto;
}

/* Sets snd_una to the oldest segment still in flight, or to snd_nxt when none is. It must follow
   removals from snd_buf, because the send window in ikcp_flush is counted from snd_una. */
static void shrink_buf(ikcpcb *kcp)
{
    kcp->snd_una = list_empty(&kcp->snd_buf) ? kcp->snd_nxt : SEG(kcp->snd_buf.next)->sn;
}

/* Cumulative acknowledgement: the peer has everything before una. snd_buf is in sequence order, so
   the first segment not before una ends the work. */
static void parse_una(ikcpcb *kcp, uint32_t una)
{
    while (!list_empty(&kcp->snd_buf)) {
        ikcp_segment *seg = SEG(kcp->snd_buf.next);
        if (!before(seg->sn, una))
            break;
        list_unlink(&seg->node);
        free(seg);
        kcp->nsnd_buf--;
    }
}

/* Acknowledges a single segment, which may lie beyond a gap. Numbers already passed or not yet
   sent are ignored, and the order of snd_buf lets the search stop at the first larger number. */
static void parse_ack(ikcpcb *kcp, uint32_t sn)
{
    if (before(sn, kcp->snd_una) || !before(sn, kcp->snd_nxt))
        return;
    for (ikcp_link *l = kcp->snd_buf.next; l != &kcp->snd_buf; l = l->next) {
        ikcp_segment *seg = SEG(l);
        if (seg->sn == sn) {
            list_unlink(l);
            free(seg);
            kcp->nsnd_buf--;
            break;
        }
        if (before(sn, seg->sn))
            break;
    }
}

/* Counts how often a segment in flight was passed over by an acknowledgement of a later one. If 5
   is lost while 6 and 7 are acknowledged in two datagrams, 5 reaches 2, and ikcp_flush can resend
   it before its time-out. */
static void parse_fastack(ikcpcb *kcp, uint32_t maxack)
{
    if (before(maxack, kcp->snd_una) || !before(maxack, kcp->snd_nxt))
        return;
    for (ikcp_link *l = kcp->snd_buf.next; l != &kcp->snd_buf; l = l->next) {
        ikcp_segment *seg = SEG(l);
        if (before(maxack, seg->sn))
            break;
        if (seg->sn != maxack)
            seg->fastack++;
    }
}

/* Appends (sn, ts) to the acknowledgement list; 0, or -1 when it cannot grow. */
static int ack_push(ikcpcb *kcp, uint32_t sn, uint32_t ts)
{
    /* Capacity is counted in pairs and doubles from 8. When realloc fails, the old list and its
       entries remain valid. */
    if (kcp->ackcount + 1 > kcp->ackblock) {
        uint32_t block = kcp->ackblock ? kcp->ackblock * 2 : 8;
        uint32_t *list = (uint32_t *)realloc(kcp->acklist, (size_t)block * 2 * sizeof(uint32_t));
        if (!list)
            return -1;
        kcp->acklist = list;
        kcp->ackblock = block;
    }
    kcp->acklist[kcp->ackcount * 2] = sn;
    kcp->acklist[kcp->ackcount * 2 + 1] = ts;
    kcp->ackcount++;
    return 0;
}

/* Takes ownership of newseg: it is either linked into rcv_buf or freed here, so the caller must
   not use it afterwards. */
static void place_data(ikcpcb *kcp, ikcp_segment *newseg)
{
    uint32_t sn = newseg->sn;
    if (!before(sn, kcp->rcv_nxt + kcp->rcv_wnd) || before(sn, kcp->rcv_nxt)) {
        free(newseg);
        return;
    }
    ikcp_link *pos;
    /* Searches from the tail, where a segment arriving in order belongs. If all the stored numbers
       are larger, pos ends as the head and the segment goes to the front. */
    for (pos = kcp->rcv_buf.prev; pos != &kcp->rcv_buf; pos = pos->prev) {
        ikcp_segment *seg = SEG(pos);
        if (seg->sn == sn) {
            free(newseg);
            return;
        }
        if (before(seg->sn, sn))
            break;
    }
    list_insert_after(pos, &newseg->node);
    kcp->nrcv_buf++;
    move_ready(kcp);
}

/* Accepts one datagram, which may carry several segments, and copies the payload it keeps. An
   error return stops at the bad segment, but those before it have already taken effect. Round
   trips are measured against the time of the last ikcp_update, so they are no finer than the pace
   of those calls. */
int ikcp_input(ikcpcb *kcp, const char *data, long size)
{
    uint32_t prev_una = kcp->snd_una;
    uint32_t maxack = 0;
    int have_ack = 0;
    if (!data || size < IKCP_OVERHEAD)
        return -1;
    const unsigned char *p = (const unsigned char *)data;
    while (size >= IKCP_OVERHEAD) {
        ikcp_header h;
        ikcp_header_decode(p, &h);
        p += IKCP_OVERHEAD;
        size -= IKCP_OVERHEAD;
        if (h.conv != kcp->conv)
            return -1;
        if ((uint64_t)h.len > (uint64_t)size)
            return -2;
        if (h.cmd != IKCP_CMD_PUSH && h.cmd != IKCP_CMD_ACK && h.cmd != IKCP_CMD_WASK && h.cmd != IKCP_CMD_WINS)
            return -3;

        /* Segments of all four kinds carry the peer's free window and its una, so even a data
           segment or a probe can release acknowledged data. */
        kcp->rmt_wnd = h.wnd;
        parse_una(kcp, h.una);
        shrink_buf(kcp);

        if (h.cmd == IKCP_CMD_ACK) {
            /* A timestamp ahead of our clock gives no sample, but the acknowledgement itself still
               counts. */
            if (diff32(kcp->current, h.ts) >= 0)
                update_ack(kcp, diff32(kcp->current, h.ts));
            parse_ack(kcp, h.sn);
            shrink_buf(kcp);
            if (!have_ack || before(maxack, h.sn))
                maxack = h.sn;
            have_ack = 1;
        } else if (h.cmd == IKCP_CMD_PUSH) {
            /* With rcv_nxt 10 and rcv_wnd 4, numbers 10 to 13 are kept and acknowledged. 14 is
               dropped without an answer, so the peer sends it again later. 9 is a duplicate: it is
               acknowledged again, as the first acknowledgement may have been lost, but not stored. */
            if (before(h.sn, kcp->rcv_nxt + kcp->rcv_wnd)) {
                /* Build the segment before acknowledging it: a segment that
                   cannot be kept must not be acknowledged, or the peer would
                   never send it again. */
                ikcp_segment *seg = NULL;
                int keep = !before(h.sn, kcp->rcv_nxt);
                if (keep) {
                    seg = seg_new(h.len);
                    if (!seg)
                        goto next;
                    seg->conv = h.conv;
                    seg->cmd = h.cmd;
                    seg->frg = h.frg;
                    seg->wnd = h.wnd;
                    seg->ts = h.ts;
                    seg->sn = h.sn;
                    seg->una = h.una;
                    seg->len = h.len;
                    if (h.len)
                        memcpy(seg->data, p, h.len);
                }
                if (ack_push(kcp, h.sn, h.ts) != 0) {
                    /* Not acknowledged now: the peer resends and it is
                       acknowledged then. Keeping it is still correct. */
                }
                if (seg)
                    place_data(kcp, seg);
            }
        } else if (h.cmd == IKCP_CMD_WASK) {
            kcp->probe |= IKCP_ASK_TELL;
        }
    next:
        p += h.len;
        size -= (long)h.len;
    }

    if (have_ack)
        parse_fastack(kcp, maxack);

    /* The window grows by at most one segment per call, and only when snd_una advanced. Below
       ssthresh it grows each time. Above it, incr gathers bytes: with mss 1000 and a window of 8,
       incr goes from 8000 by 125 + 62 to 8187, and the window becomes 9 once incr reaches 9000. */
    if (diff32(kcp->snd_una, prev_una) > 0 && kcp->cwnd < kcp->rmt_wnd) {
        uint32_t mss = kcp->mss;
        if (kcp->cwnd < kcp->ssthresh) {
            kcp->cwnd++;
            kcp->incr += mss;
        } else {
            if (kcp->incr < mss)
                kcp->incr = mss;
            kcp->incr += (mss * mss) / kcp->incr + (mss / 16);
            if ((kcp->cwnd + 1) * mss <= kcp->incr)
                kcp->cwnd++;
        }
        if (kcp->cwnd > kcp->rmt_wnd) {
            kcp->cwnd = kcp->rmt_wnd;
            kcp->incr = kcp->rmt_wnd * mss;
        }
    }
    return 0;
}

/* ---- flush ---- */

typedef struct flush_buf {
    ikcpcb *kcp;
    char *ptr;
} flush_buf;

static void flush_out(flush_buf *fb)
{
    int len = (int)(fb->ptr - fb->kcp->buffer);
    /* The callback's result is ignored: data that fails to go out is treated like data lost on the
       way and is resent on time-out. The buffer is reused straight afterwards, so the callback
       must not keep the pointer. */
    if (len > 0 && fb->kcp->output)
        fb->kcp->output(fb->kcp->buffer, len, fb->kcp, fb->kcp->user);
    fb->ptr = fb->kcp->buffer;
}

/* Appends one segment, handing the datagram out first when it would not fit. */
static void flush_put(flush_buf *fb, const ikcp_header *h, const char *payload)
{
    size_t need = IKCP_OVERHEAD + (size_t)h->len;
    if ((size_t)(fb->ptr - fb->kcp->buffer) + need > fb->kcp->mtu)
        flush_out(fb);
    ikcp_header_encode(h, (unsigned char *)fb->ptr);
    fb->ptr += IKCP_OVERHEAD;
    if (h->len) {
        memcpy(fb->ptr, payload, h->len);
        fb->ptr += h->len;
    }
}

static void seg_header(const ikcp_segment *seg, ikcp_header *h)
{
    h->conv = seg->conv;
    h->cmd = (uint8_t)seg->cmd;
    h->frg = (uint8_t)seg->frg;
    h->wnd = (uint16_t)seg->wnd;
    h->ts = seg->ts;
    h->sn = seg->sn;
    h->una = seg->una;
    h->len = seg->len;
}

/* Writes acknowledgements first, then window probes and notices, then data, packing them into
   shared datagrams. */
void ikcp_flush(ikcpcb *kcp)
{
    if (!kcp->updated)
        return;
    uint32_t current = kcp->current;
    flush_buf fb = {kcp, kcp->buffer};
    /* Room left in rcv_queue, which the peer may fill; it is 0 while the reader is behind. */
    uint32_t wnd = kcp->nrcv_que < kcp->rcv_wnd ? kcp->rcv_wnd - kcp->nrcv_que : 0;

    ikcp_header ctl = {kcp->conv, IKCP_CMD_ACK, 0, (uint16_t)wnd, 0, 0, kcp->rcv_nxt, 0};
    /* Each acknowledgement returns the timestamp of the segment it answers, from which the peer
       measures the round trip. */
    for (uint32_t i = 0; i < kcp->ackcount; ++i) {
        ctl.sn = kcp->acklist[i * 2];
        ctl.ts = kcp->acklist[i * 2 + 1];
        flush_put(&fb, &ctl, NULL);
    }
    kcp->ackcount = 0;

    /* With the peer's window at 0 no data flows, and so no acknowledgement would announce that it
       has reopened; probes ask instead. The first pass only starts the timer. Each expiry then
       lengthens the wait by half, up to the limit, and a nonzero window resets it. */
    if (kcp->rmt_wnd == 0) {
        if (kcp->probe_wait == 0) {
            kcp->probe_wait = IKCP_PROBE_INIT;
            kcp->ts_probe = current + kcp->probe_wait;
        } else if (diff32(current, kcp->ts_probe) >= 0) {
            if (kcp->probe_wait < IKCP_PROBE_INIT)
                kcp->probe_wait = IKCP_PROBE_INIT;
            kcp->probe_wait += kcp->probe_wait / 2;
            if (kcp->probe_wait > IKCP_PROBE_LIMIT)
                kcp->probe_wait = IKCP_PROBE_LIMIT;
            kcp->ts_probe = current + kcp->probe_wait;
            kcp->probe |= IKCP_ASK_SEND;
        }
    } else {
        kcp->ts_probe = 0;
        kcp->probe_wait = 0;
    }

    ctl.sn = 0;
    ctl.ts = 0;
    if (kcp->probe & IKCP_ASK_SEND) {
        ctl.cmd = IKCP_CMD_WASK;
        flush_put(&fb, &ctl, NULL);
    }
    if (kcp->probe & IKCP_ASK_TELL) {
        ctl.cmd = IKCP_CMD_WINS;
        flush_put(&fb, &ctl, NULL);
    }
    kcp->probe = 0;

    uint32_t cwnd = min_u32(kcp->snd_wnd, kcp->rmt_wnd);
    /* cwnd_min lifts only the congestion window: with snd_wnd 32, a peer window of 128, cwnd 4 and
       cwnd_min 8 the result is 8, but a peer window of 5 would still give 5. */
    if (!kcp->nocwnd)
        cwnd = min_u32(kcp->cwnd > kcp->cwnd_min ? kcp->cwnd : kcp->cwnd_min, cwnd);

    /* The window is counted from the oldest unacknowledged number: with snd_una 10 and cwnd 4,
       numbers up to 13 may go, even if 11 and 12 are already acknowledged. Numbering here, in
       queue order, keeps snd_buf sorted, which the acknowledgement code relies on. */
    while (before(kcp->snd_nxt, kcp->snd_una + cwnd) && !list_empty(&kcp->snd_queue)) {
        ikcp_segment *seg = SEG(kcp->snd_queue.next);
        list_unlink(&seg->node);
        kcp->nsnd_que--;
        list_push_back(&kcp->snd_buf, &seg->node);
        kcp->nsnd_buf++;
        seg->conv = kcp->conv;
        seg->cmd = IKCP_CMD_PUSH;
        seg->wnd = wnd;
        seg->ts = current;
        seg->sn = kcp->snd_nxt++;
        seg->una = kcp->rcv_nxt;
        seg->resendts = current;
        seg->rto = (uint32_t)kcp->rx_rto;
        seg->fastack = 0;
        seg->xmit = 0;
    }

    /* A setting of 0 turns early resending off by putting the threshold out of practical reach. */
    uint32_t resent = kcp->fastresend > 0 ? (uint32_t)kcp->fastresend : 0xFFFFFFFFu;
    /* Without nodelay the first time-out gets an eighth more: an rx_rto of 200 gives 225 ms. */
    uint32_t rtomin = kcp->nodelay == 0 ? (uint32_t)(kcp->rx_rto >> 3) : 0;
    int lost = 0, change = 0;

    for (ikcp_link *l = kcp->snd_buf.next; l != &kcp->snd_buf; l = l->next) {
        ikcp_segment *seg = SEG(l);
        int needsend = 0;
        if (seg->xmit == 0) {
            needsend = 1;
            seg->xmit++;
            seg->rto = (uint32_t)kcp->rx_rto;
            seg->resendts = current + seg->rto + rtomin;
        } else if (diff32(current, seg->resendts) >= 0) {
            needsend = 1;
            seg->xmit++;
            kcp->xmit++;
            /* The wait grows by addition, not doubling. With rx_rto steady at 200, later waits are
               400 and 600 ms, or 300 and 400 with nodelay. */
            seg->rto += kcp->nodelay == 0 ? (uint32_t)kcp->rx_rto : (uint32_t)kcp->rx_rto / 2;
            seg->resendts = current + seg->rto;
            lost = 1;
        } else if (seg->fastack >= resent) {
            needsend = 1;
            seg->xmit++;
            /* The segment must be passed over afresh before it is resent early again; its time-out
               is not lengthened. */
            seg->fastack = 0;
            seg->resendts = current + seg->rto;
            change++;
        }
        if (needsend) {
            ikcp_header h;
            /* Refreshed on each transmission, so that the echoed timestamp belongs to the latest
               copy and the peer gets the current window and una. */
            seg->ts = current;
            seg->wnd = wnd;
            seg->una = kcp->rcv_nxt;
            seg_header(seg, &h);
            flush_put(&fb, &h, seg->data);
            /* Only a mark: the segment goes on being resent, and closing the connection is left to
               the owner. */
            if (seg->xmit >= kcp->dead_link)
                kcp->state = 0xFFFFFFFFu;
        }
    }
    /* Sends the last, partly filled datagram; flush_put hands one out only when the next segment
       would not fit. */
    flush_out(&fb);

    if (change) {
        /* An early resend is a mild sign of loss: with 20 in flight and a threshold of 2, ssthresh
           becomes 10 and the window 12, if the minimum allows. */
        uint32_t inflight = kcp->snd_nxt - kcp->snd_una;
        kcp->ssthresh = inflight / 2;
        if (kcp->ssthresh < IKCP_THRESH_MIN)
            kcp->ssthresh = IKCP_THRESH_MIN;
        kcp->cwnd = kcp->ssthresh + resent;
        kcp->incr = kcp->cwnd * kcp->mss;
    }
    if (lost) {
        /* A time-out is the stronger sign and drops the window to 1. This runs after the
           early-resend case so that it prevails when both occurred. */
        kcp->ssthresh = cwnd / 2;
        if (kcp->ssthresh < IKCP_THRESH_MIN)
            kcp->ssthresh = IKCP_THRESH_MIN;
        kcp->cwnd = 1;
        kcp->incr = kcp->mss;
    }
    /* A new block has a window of 0, so unless cwnd_min or nocwnd is set its first flush sends no
       data and only opens the window for the next. */
    uint32_t least = kcp->cwnd_min > 1 ? kcp->cwnd_min : 1;
    if (kcp->cwnd < least) {
        kcp->cwnd = least;
        kcp->incr = least * kcp->mss;
    }
}

/* ---- clock ---- */

void ikcp_update(ikcpcb *kcp, uint32_t current)
{
    kcp->current = current;
    if (!kcp->updated) {
        kcp->updated = 1;
        /* Makes the first call flush at once. */
        kcp->ts_flush = current;
    }
    int32_t slap = diff32(current, kcp->ts_flush);
    /* A clock that is ten seconds or more off the schedule, either way, restarts it from now. */
    if (slap >= 10000 || slap < -10000) {
        kcp->ts_flush = current;
        slap = 0;
    }
    if (slap >= 0) {
        /* Stepping from the planned time keeps an even pace; missed passes are dropped, not made
           up. With interval 10 and a flush planned for 100, a call at 103 plans 110, while one at
           125 plans 135. */
        kcp->ts_flush += kcp->interval;
        if (diff32(current, kcp->ts_flush) >= 0)
            kcp->ts_flush = current + kcp->interval;
        ikcp_flush(kcp);
    }
}

/* Tells the caller when to look again, without changing the block: the earlier of the next flush
   and the nearest resend, at most one interval ahead, or now if either is due. */
uint32_t ikcp_check(const ikcpcb *kcp, uint32_t current)
{
    if (!kcp->updated)
        return current;
    uint32_t ts_flush = kcp->ts_flush;
    if (diff32(current, ts_flush) >= 10000 || diff32(current, ts_flush) < -10000)
        ts_flush = current;
    if (diff32(current, ts_flush) >= 0)
        return current;
    int32_t tm_flush = diff32(ts_flush, current);
    int32_t tm_packet = 0x7FFFFFFF;
    for (const ikcp_link *l = kcp->snd_buf.next; l != &kcp->snd_buf; l = l->next) {
        int32_t d = diff32(SEG(l)->resendts, current);
        if (d <= 0)
            return current;
        if (d < tm_packet)
            tm_packet = d;
    }
    uint32_t minimal = (uint32_t)(tm_packet < tm_flush ? tm_packet : tm_flush);
    if (minimal >= kcp->interval)
        minimal = kcp->interval;
    return current + minimal;
}

/* ---- settings ---- */

int ikcp_setmtu(ikcpcb *kcp, int mtu)
{
    if (mtu < 50 || mtu < IKCP_OVERHEAD)
        return -1;
    /* Allocated before the old buffer is given up, so a failure leaves the buffer and sizes as
       they were. */
    char *buffer = (char *)malloc((size_t)(mtu + IKCP_OVERHEAD) * 3);
    if (!buffer)
        return -2;
    free(kcp->buffer);
    kcp->buffer = buffer;
    kcp->mtu = (uint32_t)mtu;
    kcp->mss = kcp->mtu - IKCP_OVERHEAD;
    return 0;
}

/* Windows are counted in segments; a value of 0 or less leaves that window unchanged. */
int ikcp_wndsize(ikcpcb *kcp, int sndwnd, int rcvwnd)
{
    if (sndwnd > 0)
        kcp->snd_wnd = (uint32_t)sndwnd;
    if (rcvwnd > 0)
        kcp->rcv_wnd = (uint32_t)rcvwnd;
    return 0;
}

/* A negative argument leaves its setting alone, and the interval is held between 10 and 5000 ms.
   nodelay also selects the slower growth of time-outs in ikcp_flush; the new least time-out takes
   effect with the next round-trip sample. */
int ikcp_nodelay(ikcpcb *kcp, int nodelay, int interval, int resend, int nc)
{
    if (nodelay >= 0) {
        kcp->nodelay = (uint32_t)nodelay;
        kcp->rx_minrto = nodelay ? IKCP_RTO_NDL : IKCP_RTO_MIN;
    }
    if (interval >= 0) {
        if (interval > 5000)
            interval = 5000;
        else if (interval < 10)
            interval = 10;
        kcp->interval = (uint32_t)interval;
    }
    if (resend >= 0)
        kcp->fastresend = resend;
    if (nc >= 0)
        kcp->nocwnd = nc;
    return 0;
}

/* Counts segments, not bytes, both queued and in flight; 0 means that everything sent has been
   acknowledged. */
int ikcp_waitsnd(const ikcpcb *kcp) { return (int)(kcp->nsnd_buf + kcp->nsnd_que); }

/* Sets a floor for the congestion window, used from the next flush on; 0 leaves just the built-in
   floor of one segment. */
int ikcp_setcwndmin(ikcpcb *kcp, uint32_t segments)
{
    kcp->cwnd_min = segments;
    return 0;
}
