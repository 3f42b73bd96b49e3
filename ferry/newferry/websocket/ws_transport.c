/* The "ws" transport: a TCP stream carrying WebSocket binary frames (or raw
   bytes on a connection that began without an upgrade request). */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../../arq_diag.h"
#include "../../arq_sock.h"
#include "../../arq_transport.h"
#include "websocket.h"
#include "ws_transport.h"

#define WS_TOS 0xA0
#define WS_TIMEOUT_S 10
#define WS_BACKLOG 10
#define WS_WAIT_MS 1000

static int32_t ws_init(arq_conn *c)
{
    int v6 = c->peer_addr.family == ARQ_AF_INET6;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    arq_diag(ARQ_DIAG_INFO, "NEWFERRY _ws_init:af :%s sockfd:%d conn %p errno %d\n", v6 ? "AF_INET6" : "AF_INET", fd,
             (void *)c, errno);
    if (fd < 0) {
        c->sockfd = -1;
        return -1;
    }
    c->sockfd = fd;
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0)
        arq_diag(ARQ_DIAG_INFO, "setsockopt TCP_NODELAY error %d\n", errno);
    else
        arq_diag(ARQ_DIAG_INFO, "setsockopt TCP_NODELAY ok\n");
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    int tos = WS_TOS;
    int tos_rc = v6 ? setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos))
                    : setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos));
    if (tos_rc != 0)
        arq_diag(ARQ_DIAG_INFO, "NEWFERRY setsockopt(IP_TOS) failed:\n");
    return 0;
}

static int32_t ws_listen(arq_conn *c)
{
    if (c->sockfd <= 0)
        return -1;
    int one = 1;
    if (setsockopt(c->sockfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        arq_diag(ARQ_DIAG_ERROR, "%s: %s\n", "setsockopt", strerror(errno));
        return -1;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(arq_addr_ipv4(&c->peer_addr));
    sa.sin_port = htons(c->handle ? c->handle->tcp_port : 0);
    if (bind(c->sockfd, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
        arq_diag(ARQ_DIAG_ERROR, "%s: %s\n", "bind", strerror(errno));
        return -1;
    }
    if (listen(c->sockfd, WS_BACKLOG) != 0) {
        arq_diag(ARQ_DIAG_ERROR, "%s: %s\n", "listen", strerror(errno));
        return -1;
    }
    return 0;
}

/* Connects and performs the client side of the upgrade. no_socket and
   connect_failed are the codes of the plain and the parameterised form. */
static int32_t ws_open(arq_conn *c, const arq_addr *addr, uint16_t port, const char *query, uint32_t timeout_s,
                       int32_t no_socket, int32_t connect_failed)
{
    if (c->sockfd == 0 || c->sockfd < 0)
        return no_socket;
    arq_set_send_timeout(c->sockfd, WS_TIMEOUT_S);
    arq_set_recv_timeout(c->sockfd, WS_TIMEOUT_S);

    struct sockaddr_storage ss;
    socklen_t sl;
    memset(&ss, 0, sizeof(ss));
    if (addr->family == ARQ_AF_INET) {
        struct sockaddr_in *sa = (struct sockaddr_in *)&ss;
        sa->sin_family = AF_INET;
        sa->sin_addr.s_addr = htonl(arq_addr_ipv4(addr));
        sa->sin_port = htons(port);
        sl = sizeof(*sa);
    } else {
        struct sockaddr_in6 *sa = (struct sockaddr_in6 *)&ss;
        sa->sin6_family = AF_INET6;
        memcpy(&sa->sin6_addr, addr->addr, 16);
        sa->sin6_port = htons(port);
        sl = sizeof(*sa);
    }
    if (connect(c->sockfd, (struct sockaddr *)&ss, sl) != 0)
        return connect_failed;

    char request[WS_REQUEST_SIZE];
    if (ws_build_request(request, sizeof(request), addr, c->key, query, timeout_s) < 0)
        return ARQ_ERR_REQUEST;
    int rc = _ws_safesend(c->sockfd, request, strlen(request));
    if (rc != 0)
        return rc;
    arq_diag(ARQ_DIAG_INFO, "_ws_safesend\n%s\n", request);

    /* The answer is read up to its blank line and no further: a first frame
       that arrives in the same segment stays in the socket for the reader. */
    char answer[1024];
    memset(answer, 0, sizeof(answer));
    return arq_recv_header(c->sockfd, answer, sizeof(answer));
}

static int32_t ws_connect(arq_conn *c, arq_addr addr, uint16_t port)
{
    return ws_open(c, &addr, port, NULL, 0, -1, -2);
}

static int32_t ws_connect_ex(arq_conn *c, arq_addr addr, uint16_t port, uint32_t timeout_s, const char *query)
{
    return ws_open(c, &addr, port, query ? query : "TEST=true", timeout_s, -10, -11);
}

static int32_t ws_send(arq_conn *c, const char *data, uint32_t len, uint32_t priority)
{
    (void)priority;
    if (c->sockfd == 0)
        return ARQ_ERR_NOSOCKET;
    if (len > INT32_MAX)
        return ARQ_ERR_TOOLONG;
    if (c->wsframe == 1) {
        uint8_t head[20];
        size_t head_len = sizeof(head);
        ws_frame_head_make(head, &head_len, len, WS_OPCODE_BINARY);
        int rc = _ws_safesend(c->sockfd, head, head_len);
        if (rc != 0)
            return rc;
    }
    int rc = _ws_safesend(c->sockfd, data, len);
    return rc != 0 ? rc : (int32_t)len;
}

/* Reads a frame's payload into buf and unmasks it. */
static int32_t read_payload(arq_conn *c, const ws_frame_head *h, char *buf, uint32_t len)
{
    int rc;
    if (len > 0 && (rc = arq_recv_all(NULL, c->sockfd, buf, len, 0)) != 0)
        return rc;
    if (h->masked)
        ws_unmask((uint8_t *)buf, len, h->mask);
    return (int32_t)len;
}

/* With nonblock set, a stream with nothing waiting answers
   ARQ_ERR_WOULDBLOCK and stays untouched, on a blocking socket too. */
static int32_t read_head(arq_conn *c, ws_frame_head *h, int nonblock)
{
    uint8_t b[WS_FRAME_HEAD_MAX + 4];
    int rc;
    if (nonblock) {
        struct pollfd p = {c->sockfd, POLLIN, 0};
        if (poll(&p, 1, 0) == 0)
            return ARQ_ERR_WOULDBLOCK;
    }
    if ((rc = arq_recv_all(NULL, c->sockfd, b, 2, nonblock)) != 0)
        return rc;
    size_t len = ws_frame_head_len(b[1]);
    if ((rc = arq_recv_all(NULL, c->sockfd, b + 2, len - 2, 0)) != 0)
        return rc;
    ws_frame_head_parse(b, len, h);
    return 0;
}

/* One unmasked frame, header and payload together under the stream's write
   lock so that it never lands inside a message being sent. */
static int32_t write_frame(arq_conn *c, int opcode, const uint8_t *payload, size_t len)
{
    uint8_t head[WS_FRAME_HEAD_MAX];
    size_t head_len = sizeof(head);
    ws_frame_head_make(head, &head_len, len, opcode);
    if (c->write_lock)
        pthread_mutex_lock(c->write_lock);
    int rc = _ws_safesend(c->sockfd, head, head_len);
    if (rc == 0 && len > 0)
        rc = _ws_safesend(c->sockfd, payload, len);
    if (c->write_lock)
        pthread_mutex_unlock(c->write_lock);
    return rc;
}

/* A control frame (RFC 6455, 5.5) may not be fragmented and carries at most
   125 bytes. */
static int control_ok(const ws_frame_head *h) { return h->fin && h->size <= WS_CONTROL_MAX; }

/* Answers a control frame whose (unmasked) payload is body: a ping with a
   pong carrying its payload; a pong is dropped; a close is answered with a
   close carrying its status code and ends the stream (ARQ_ERR_CLOSED). None
   of them is ever a message. */
static int32_t answer_control(arq_conn *c, int opcode, const uint8_t *body, size_t n)
{
    switch (opcode) {
    case WS_OPCODE_PING:
        return write_frame(c, WS_OPCODE_PONG, body, n);
    case WS_OPCODE_PONG:
        return 0;
    case WS_OPCODE_CLOSE:
        write_frame(c, WS_OPCODE_CLOSE, body, n >= 2 ? 2 : 0);
        return ARQ_ERR_CLOSED;
    default:
        return ARQ_ERR_PROTOCOL;
    }
}

static int32_t serve_control(arq_conn *c, const ws_frame_head *h)
{
    uint8_t body[WS_CONTROL_MAX];
    if (!control_ok(h))
        return ARQ_ERR_PROTOCOL;
    int32_t n = read_payload(c, h, (char *)body, (uint32_t)h->size);
    return n < 0 ? n : answer_control(c, h->opcode, body, (size_t)n);
}

/* Whether a data frame of this opcode may come now: a message begins with a
   text or binary frame and goes on with continuation frames. */
static int data_frame_ok(const ws_frame_head *h, int started)
{
    if (h->opcode == WS_OPCODE_CONTINUATION)
        return started;
    return !started && (h->opcode == WS_OPCODE_TEXT || h->opcode == WS_OPCODE_BINARY);
}

/* Compared in 64 bits before any narrowing: a message longer than the buffer
   is refused and never read into it. */
static int fits(const ws_frame_head *h, uint64_t cap, uint64_t total)
{
    return h->size <= cap - total && total + h->size <= INT32_MAX;
}

/* Reads one message into buf (at most cap bytes): a text or binary frame and,
   when it is not final, the continuation frames up to the final one, serving
   the control frames that come before or between them. Only the first header
   honours nonblock; once a message has begun the rest is waited for. */
static int32_t read_message(arq_conn *c, char *buf, uint64_t cap, int nonblock)
{
    uint64_t total = 0;
    int started = 0;
    for (;;) {
        ws_frame_head h;
        int32_t rc = read_head(c, &h, nonblock && !started);
        if (rc != 0)
            return rc;
        if (h.opcode >= WS_OPCODE_CLOSE) {
            if ((rc = serve_control(c, &h)) != 0)
                return rc;
            continue;
        }
        if (!data_frame_ok(&h, started))
            return ARQ_ERR_PROTOCOL;
        if (!fits(&h, cap, total))
            return ARQ_ERR_TOOLONG;
        if ((rc = read_payload(c, &h, buf + total, (uint32_t)h.size)) < 0)
            return rc;
        total += h.size;
        started = 1;
        if (h.fin)
            return (int32_t)total;
    }
}

static int32_t ws_recv(arq_conn *c, char *buf, uint32_t len, void *from, int *from_len, uint32_t nonblock)
{
    (void)from;
    int rc;
    if (c->sockfd == 0)
        return ARQ_ERR_NOSOCKET;
    if (c->wsframe == 0) {
        rc = arq_recv_all(NULL, c->sockfd, buf, len, (int)nonblock);
        return rc != 0 ? rc : (int32_t)len;
    }
    if (len > INT32_MAX)
        return ARQ_ERR_TOOLONG;
    if (len > 0) {
        /* The caller knows the payload length: the message must have exactly
           that many bytes. */
        rc = read_message(c, buf, len, (int)nonblock);
        return rc >= 0 && (uint32_t)rc != len ? ARQ_ERR_PROTOCOL : rc;
    }
    /* One whole message, against the capacity the caller gave in *from_len. */
    uint64_t capacity = from_len && *from_len > 0 ? (uint64_t)*from_len : 0;
    return read_message(c, buf, capacity, (int)nonblock);
}

/* ---- reading without waiting ---- */

static int32_t handed(const char *p, uint64_t n, uint64_t cap, int exact, const char **msg)
{
    if (exact && n != cap)
        return ARQ_ERR_TOOLONG;
    *msg = p;
    return (int32_t)n;
}

int32_t ws_recv_nowait(arq_conn *c, ws_rx *rx, uint64_t cap, int exact, const char **msg)
{
    arq_rxbuf *in = &rx->in;
    if (rx->handed) {
        arq_rx_clear(&rx->frag);
        rx->handed = 0;
        rx->started = 0;
    }
    if (c->sockfd < 0)
        return ARQ_ERR_NOSOCKET;
    if (!c->wsframe) {
        if (cap > INT32_MAX)
            return ARQ_ERR_TOOLONG;
        int rc = arq_rx_fill(c->sockfd, in, (size_t)cap);
        if (rc != 0)
            return rc;
        const char *p = arq_rx_peek(in);
        in->head += (size_t)cap;
        return handed(p, cap, cap, 1, msg);
    }
    for (;;) {
        /* Whatever is missing is read first, and then the frame is looked at
           again from its start: reading may move the buffer. */
        size_t avail = arq_rx_avail(in);
        uint8_t *p = (uint8_t *)arq_rx_peek(in);
        ws_frame_head h;
        size_t hl = ws_frame_head_parse(p, avail, &h);
        if (hl == 0) {
            int rc = arq_rx_fill(c->sockfd, in, avail + 1);
            if (rc != 0)
                return rc;
            continue;
        }
        int control = h.opcode >= WS_OPCODE_CLOSE;
        uint64_t total = rx->started ? rx->frag.len : 0;
        if (control ? !control_ok(&h) : !data_frame_ok(&h, rx->started))
            return ARQ_ERR_PROTOCOL;
        if (!control && !fits(&h, cap, total))
            return ARQ_ERR_TOOLONG;
        size_t whole = hl + (size_t)h.size;
        if (avail < whole) {
            int rc = arq_rx_fill(c->sockfd, in, whole);
            if (rc != 0)
                return rc;
            continue;
        }
        char *payload = (char *)p + hl;
        if (h.masked)
            ws_unmask((uint8_t *)payload, (size_t)h.size, h.mask);
        in->head += whole;
        if (control) {
            int32_t rc = answer_control(c, h.opcode, (const uint8_t *)payload, (size_t)h.size);
            if (rc != 0)
                return rc;
            continue;
        }
        if (!rx->started && h.fin)
            return handed(payload, h.size, cap, exact, msg);
        /* A fragment: joined with the others of its message. */
        if (arq_rx_append(&rx->frag, payload, (size_t)h.size) != 0)
            return ARQ_ERR_NOMEM;
        rx->started = 1;
        if (h.fin) {
            rx->handed = 1;
            return handed(arq_rx_peek(&rx->frag), rx->frag.len, cap, exact, msg);
        }
    }
}

void ws_rx_free(ws_rx *rx)
{
    arq_rx_free(&rx->in);
    arq_rx_free(&rx->frag);
    rx->started = rx->handed = 0;
}

static int32_t ws_close(arq_conn *c)
{
    if (c->sockfd > 2) {
        /* shutdown() wakes a reader blocked on the socket; close() alone would
           not on Linux. */
        shutdown(c->sockfd, SHUT_RDWR);
        close(c->sockfd);
        c->sockfd = -1;
    }
    return 0;
}

static int32_t wait_socket(arq_conn *c, short events)
{
    if (!c || c->sockfd < 0)
        return -1;
    struct pollfd p = {c->sockfd, events, 0};
    int rc = poll(&p, 1, WS_WAIT_MS);
    if (c->sockfd < 0)
        return -3;
    if (rc > 0)
        return (p.revents & POLLNVAL) ? -1 : 0;
    if (rc == 0)
        return -2;
    return -1;
}

static int32_t ws_readable(arq_conn *c) { return wait_socket(c, POLLIN); }

static int32_t ws_writable(arq_conn *c) { return wait_socket(c, POLLOUT); }

static int32_t ws_update(arq_conn *c)
{
    (void)c;
    return 0;
}

static int32_t ws_input(arq_conn *c, const char *data, uint32_t len)
{
    (void)c;
    (void)data;
    (void)len;
    return 0;
}

const arq_transport_ops arq_ops_ws = {
    "ws",      ws_init,    NULL, /* accept: the listener's accept loop adopts sockets itself */
    ws_listen, ws_connect, ws_connect_ex, ws_send, ws_recv, ws_close, ws_readable, ws_writable, ws_update, ws_input,
};
