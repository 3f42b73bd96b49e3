/* Greeting and message framing of TCP connections (see arq_frame.h). */
#include "arq_frame.h"

#include <string.h>

#include "arq_core.h"

/* Builds and reads the greeting, and moves whole messages over a connection's transport. With ver
   1 a message is two sends, an eight-byte record of magic and length and then the payload; with
   ver 2 the transport's own message is used as it is. arq_frame_read finishes a message within one
   call, while arq_frame_read_nowait keeps its progress in the caller's arq_frame_rx between calls. */
static void put_le32(char *p, uint32_t v)
{
    p[0] = (char)(v & 0xFF);
    p[1] = (char)(v >> 8 & 0xFF);
    p[2] = (char)(v >> 16 & 0xFF);
    p[3] = (char)(v >> 24 & 0xFF);
}

static uint32_t get_le32(const char *p)
{
    /* Unsigned bytes keep a value such as 0xFE from sign-extending over the higher bytes when
       widened. */
    const unsigned char *u = (const unsigned char *)p;
    return (uint32_t)u[0] | (uint32_t)u[1] << 8 | (uint32_t)u[2] << 16 | (uint32_t)u[3] << 24;
}

void arq_greeting_make(char *greeting, uint32_t key)
{
    memcpy(greeting, ARQ_TOKEN_CONNECT, ARQ_TOKEN_LEN);
    put_le32(greeting + ARQ_TOKEN_LEN, key);
}

uint32_t arq_greeting_key(const char *greeting) { return get_le32(greeting + ARQ_TOKEN_LEN); }

int arq_frame_write(arq_conn *c, const char *data, uint32_t len)
{
    if (c->ver != 1)
        return c->ops->send(c, data, len, 0);
    char hdr[ARQ_HDR_LEN];
    put_le32(hdr, ARQ_FRAME_MAGIC);
    put_le32(hdr + 4, len);
    int rc = c->ops->send(c, hdr, ARQ_HDR_LEN, 0);
    if (rc == ARQ_HDR_LEN)
        return c->ops->send(c, data, len, 0);
    /* A short header count, say 3 of 8, becomes an error so that the caller cannot take it for a
       message length. */
    return rc >= 0 ? ARQ_ERR_CLOSED : rc;
}

/* One frame whose payload must be exactly want bytes (framed stream), or
   exactly want raw bytes. */
static int frame_exact(arq_conn *c, char *buf, uint32_t want, int nonblock)
{
    if (!c->wsframe)
        return c->ops->recv(c, buf, want, NULL, NULL, (uint32_t)nonblock);
    int cap = want > INT32_MAX ? INT32_MAX : (int)want;
    int n = c->ops->recv(c, buf, 0, NULL, &cap, (uint32_t)nonblock);
    if (n >= 0 && (uint32_t)n != want)
        return ARQ_ERR_TOOLONG;
    return n;
}

int arq_frame_read(arq_conn *c, char *buf, uint32_t cap, int nonblock)
{
    if (c->ver == 2) {
        int limit = cap > INT32_MAX ? INT32_MAX : (int)cap;
        return c->ops->recv(c, buf, 0, NULL, &limit, (uint32_t)nonblock);
    }
    char hdr[ARQ_HDR_LEN];
    int n = frame_exact(c, hdr, ARQ_HDR_LEN, nonblock);
    if (n < 0)
        return n;
    if (get_le32(hdr) != ARQ_FRAME_MAGIC)
        return ARQ_ERR_RECV;
    uint32_t len = get_le32(hdr + 4);
    if (len > cap)
        return ARQ_ERR_TOOLONG;
    /* The payload is read with nonblock 0 whatever the caller asked: the header is already
       consumed, so leaving here would make the next call read payload as a header. */
    n = frame_exact(c, buf, len, 0);
    return n < 0 ? n : (int)len;
}

int arq_frame_read_nowait(arq_conn *c, arq_frame_rx *rx, uint32_t cap, const char **msg)
{
    if (c->ver == 2)
        return ws_recv_nowait(c, &rx->ws, cap, 0, msg);
    if (!rx->have_hdr) {
        const char *hdr;
        int n = ws_recv_nowait(c, &rx->ws, ARQ_HDR_LEN, 1, &hdr);
        if (n < 0)
            return n;
        if (get_le32(hdr) != ARQ_FRAME_MAGIC)
            return ARQ_ERR_RECV;
        rx->want = get_le32(hdr + 4);
        if (rx->want > cap)
            return ARQ_ERR_TOOLONG;
        /* Set only after magic and length have passed, so a call that finds the payload incomplete
           resumes at the payload next time. */
        rx->have_hdr = 1;
    }
    int n = ws_recv_nowait(c, &rx->ws, rx->want, 1, msg);
    if (n >= 0)
        rx->have_hdr = 0;
    return n;
}

void arq_frame_rx_free(arq_frame_rx *rx)
{
    ws_rx_free(&rx->ws);
    rx->have_hdr = 0;
}
