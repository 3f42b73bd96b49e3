/*
 * Builds and parses the bytes of a WebSocket connection in memory, without touching a socket.
 * ws_build_request composes the client's request, ws_handshake_parse collects its headers into a
 * ws_handshake, and ws_handshake_answer turns the stored key into the 101 reply through
 * ws_accept_value, which chains SHA-1 and Base64. Once the stream is open, ws_frame_head_make
 * writes frame headers, and ws_frame_head_parse reads them and supplies the mask for ws_unmask.
 * The state kept between calls is the heap text in ws_handshake, which must start out zeroed
 * because both reset and parse free the old pointers.
 */
#define _GNU_SOURCE
#include "websocket.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

/* Appended to the client's key before hashing. RFC 6455 fixes this text, so with any other a
   client that checks the accept value would refuse the answer. */
static const char WS_GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

/* ---- SHA-1 (FIPS 180) ---- */

static uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

/* Folds one 64-byte block into the running state h. Words are assembled byte by byte, high byte
   first, so the result does not depend on the host's byte order. */
static void sha1_block(uint32_t h[5], const uint8_t *p)
{
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = (uint32_t)p[i * 4] << 24 | (uint32_t)p[i * 4 + 1] << 16 | (uint32_t)p[i * 4 + 2] << 8 | p[i * 4 + 3];
    for (int i = 16; i < 80; ++i)
        w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    /* Adding to the old state instead of replacing it makes each block's result depend on all
       blocks before it. */
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

void ws_sha1(const void *data, size_t len, uint8_t digest[20])
{
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    const uint8_t *p = (const uint8_t *)data;
    size_t left = len;
    while (left >= 64) {
        sha1_block(h, p);
        p += 64;
        left -= 64;
    }
    /* Holds the 0 to 63 bytes left over plus the padding, which may spill into a second block.
       Empty input still hashes one block made of padding alone. */
    uint8_t tail[128];
    memset(tail, 0, sizeof(tail));
    memcpy(tail, p, left);
    tail[left] = 0x80;
    /* The 0x80 marker and the 8-byte bit count take 9 bytes: 55 leftover bytes still fit one block
       (55 + 9 = 64), while 56 need two. */
    size_t tail_len = left + 1 + 8 <= 64 ? 64 : 128;
    uint64_t bits = (uint64_t)len * 8;
    /* The bit count of the whole input, not just of the tail, goes big-endian into the last 8
       bytes. */
    for (int i = 0; i < 8; ++i)
        tail[tail_len - 1 - i] = (uint8_t)(bits >> (8 * i));
    sha1_block(h, tail);
    if (tail_len == 128)
        sha1_block(h, tail + 64);
    for (int i = 0; i < 5; ++i) {
        digest[i * 4] = (uint8_t)(h[i] >> 24);
        digest[i * 4 + 1] = (uint8_t)(h[i] >> 16);
        digest[i * 4 + 2] = (uint8_t)(h[i] >> 8);
        digest[i * 4 + 3] = (uint8_t)h[i];
    }
}

/* ---- Base64 ---- */

size_t ws_base64_encode(const uint8_t *in, size_t len, char *out, size_t out_size)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    /* Every started group of 3 bytes becomes 4 characters: a 20-byte digest needs 22 / 3 * 4 = 28. */
    size_t need = (len + 2) / 3 * 4;
    if (!out || out_size < need)
        return need;
    char *o = out;
    for (size_t i = 0; i < len; i += 3) {
        /* Bytes missing from the last group count as zero bits, and '=' replaces the characters
           that would hold nothing else. */
        uint32_t v = (uint32_t)in[i] << 16;
        if (i + 1 < len)
            v |= (uint32_t)in[i + 1] << 8;
        if (i + 2 < len)
            v |= in[i + 2];
        *o++ = alphabet[(v >> 18) & 63];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = i + 1 < len ? alphabet[(v >> 6) & 63] : '=';
        *o++ = i + 2 < len ? alphabet[v & 63] : '=';
    }
    if (out_size > need)
        out[need] = '\0';
    return need;
}

void ws_accept_value(const char *key, char out[29])
{
    size_t klen = strlen(key);
    /* sizeof counts the closing NUL, which must not be hashed. */
    size_t glen = sizeof(WS_GUID) - 1;
    char *joined = (char *)malloc(klen + glen + 1);
    uint8_t digest[20];
    if (!joined) {
        out[0] = '\0';
        return;
    }
    memcpy(joined, key, klen);
    memcpy(joined + klen, WS_GUID, glen);
    ws_sha1(joined, klen + glen, digest);
    free(joined);
    ws_base64_encode(digest, sizeof(digest), out, 29);
}

/* ---- upgrade request parsing ---- */

void ws_handshake_reset(ws_handshake *hs)
{
    free(hs->host);
    free(hs->origin);
    free(hs->key);
    free(hs->resource);
    hs->host = hs->origin = hs->key = hs->resource = NULL;
    hs->frameType = WS_EMPTY_FRAME;
}

/* Copies before freeing, so the field keeps its former text when memory runs out. A header that
   occurs twice ends up with its later value. */
static void replace_text(char **field, const char *from, size_t n)
{
    char *copy = strndup(from, n);
    if (!copy)
        return;
    free(*field);
    *field = copy;
}

/* Lower-cased copy of n bytes, or NULL. */
static char *lower_copy(const char *from, size_t n)
{
    char *copy = strndup(from, n);
    if (copy)
        for (char *p = copy; *p; ++p)
            *p = (char)tolower((unsigned char)*p);
    return copy;
}

static int starts_with(const char *p, const char *end, const char *prefix)
{
    size_t n = strlen(prefix);
    return (size_t)(end - p) >= n && memcmp(p, prefix, n) == 0;
}

/* A header line "name: value" whose name equals the given one in any case
   (header names are case-insensitive in HTTP); the value starts after the
   colon and the blanks that follow it. */
static int header_is(const char *p, const char *eol, const char *name, const char **value, size_t *vlen)
{
    size_t n = strlen(name);
    /* The length test has to come first because p[n] is read: a line no longer than the name has
       no room for the colon. */
    if ((size_t)(eol - p) <= n || strncasecmp(p, name, n) != 0 || p[n] != ':')
        return 0;
    const char *v = p + n + 1;
    while (v < eol && (*v == ' ' || *v == '\t'))
        ++v;
    *value = v;
    *vlen = (size_t)(eol - v);
    return 1;
}

int ws_handshake_parse(const char *text, size_t len, ws_handshake *hs)
{
    const char *end = text + len;
    /* Checked before anything else, so a caller can retry with more bytes; no header text is
       stored until the blank line has arrived. */
    if (!memmem(text, len, "\r\n\r\n", 4))
        return hs->frameType = WS_INCOMPLETE_FRAME;
    if (!starts_with(text, end, "GET "))
        return hs->frameType = WS_ERROR_FRAME;

    const char *p = text + 4;
    while (p < end && *p == ' ')
        ++p;
    /* This search runs over the whole remaining text, so a request line lacking its second blank
       would match one in a later header; the comparison with line_end rejects that. line_end
       cannot be NULL, since the blank line was found above. */
    const char *target_end = memchr(p, ' ', (size_t)(end - p));
    const char *line_end = memmem(text, len, "\r\n", 2);
    if (!target_end || target_end > line_end)
        return hs->frameType = WS_ERROR_FRAME;
    replace_text(&hs->resource, p, (size_t)(target_end - p));

    int connection_ok = 0, upgrade_ok = 0, version_bad = 0;
    p = line_end + 2;
    while (p < end && *p != '\r' && !(p + 1 < end && p[1] == '\n')) {
        const char *eol = memmem(p, (size_t)(end - p), "\r\n", 2);
        if (!eol)
            break;
        const char *value;
        size_t vlen;
#define HEADER(name) header_is(p, eol, name, &value, &vlen)
        if (HEADER("Host")) {
            replace_text(&hs->host, value, vlen);
        } else if (HEADER("Origin")) {
            replace_text(&hs->origin, value, vlen);
        } else if (HEADER("Sec-WebSocket-Key")) {
            replace_text(&hs->key, value, vlen);
        } else if (HEADER("Sec-WebSocket-Version")) {
            if (vlen < 2 || memcmp(value, "13", 2) != 0)
                version_bad = 1;
        } else if (HEADER("Connection")) {
            /* The value may be a list such as "keep-alive, Upgrade", so the word is looked for
               anywhere in it. */
            char *v = lower_copy(value, vlen);
            if (v && strstr(v, "upgrade"))
                connection_ok = 1;
            free(v);
        } else if (HEADER("Upgrade")) {
            char *v = lower_copy(value, vlen);
            if (v && strncmp(v, "websocket", 9) == 0)
                upgrade_ok = 1;
            free(v);
        } else if (HEADER("Sec-WebSocket-Protocol")) {
            /* recognised; no subprotocol is ever chosen */
        }
#undef HEADER
        p = eol + 2;
    }

    /* Decided only after the loop, so header order does not matter. Origin is optional, and so is
       the version header: version_bad is raised only by one that is present. */
    int ok = hs->host && hs->key && connection_ok && upgrade_ok && !version_bad;
    return hs->frameType = ok ? WS_OPENING_FRAME : WS_ERROR_FRAME;
}

int ws_handshake_answer(const ws_handshake *hs, char *out, size_t *len)
{
    if (!hs || hs->frameType != WS_OPENING_FRAME || !hs->key || !out || !len)
        return -1;
    char accept[29];
    ws_accept_value(hs->key, accept);
    /* With a 28-character accept value the reply takes exactly WS_ANSWER_LEN bytes (34 + 20 + 21 +
       52 + 2 = 129); the extra byte is for snprintf's NUL. Formatting here first leaves out
       untouched when it is too small. */
    char answer[WS_ANSWER_LEN + 1];
    int n = snprintf(answer, sizeof(answer),
                     "HTTP/1.1 101 Switching Protocols\r\n"
                     "Upgrade: websocket\r\n"
                     "Connection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: %s\r\n"
                     "\r\n",
                     accept);
    if (n < 0 || (size_t)n >= sizeof(answer) || *len < (size_t)n)
        return -1;
    memcpy(out, answer, (size_t)n);
    if (*len > (size_t)n)
        out[n] = '\0';
    *len = (size_t)n;
    return 0;
}

/* ---- frames ---- */

int ws_frame_head_make(uint8_t *head, size_t *head_len, uint64_t payload_len, int opcode)
{
    /* Picks the shortest of the three length forms. A payload of 300 bytes needs 4 header bytes,
       the last three being 126, 0x01, 0x2C. */
    size_t need = payload_len <= 125 ? 2 : payload_len <= 65535 ? 4 : 10;
    if (!head || !head_len || *head_len < need || opcode < 0 || opcode >= 16)
        return -1;
    head[0] = (uint8_t)(0x80 | opcode);
    if (need == 2) {
        head[1] = (uint8_t)payload_len;
    } else if (need == 4) {
        head[1] = 126;
        head[2] = (uint8_t)(payload_len >> 8);
        head[3] = (uint8_t)payload_len;
    } else {
        head[1] = 127;
        for (int i = 0; i < 8; ++i)
            head[2 + i] = (uint8_t)(payload_len >> (8 * (7 - i)));
    }
    *head_len = need;
    return 0;
}

/* Lets a reader that has only the first two bytes learn how many more to fetch. For b1 = 0xFE,
   masked with size code 126, the result is 2 + 2 + 4 = 8. */
size_t ws_frame_head_len(uint8_t b1)
{
    uint8_t size = b1 & 0x7F;
    return 2 + (size == 126 ? 2 : size == 127 ? 8 : 0) + ((b1 & 0x80) ? 4 : 0);
}

size_t ws_frame_head_parse(const uint8_t *p, size_t n, ws_frame_head *h)
{
    /* p[1] is read only once two bytes exist, and the full-length test keeps all later reads
       within n. On 0, h is left unset. */
    if (n < 2 || n < ws_frame_head_len(p[1]))
        return 0;
    h->fin = (p[0] & 0x80) != 0;
    h->opcode = p[0] & 0x0F;
    h->masked = (p[1] & 0x80) != 0;
    h->size = p[1] & 0x7F;
    size_t at = 2;
    /* 126 and 127 are markers rather than sizes, so the size is rebuilt from the big-endian bytes
       that follow: 0x01, 0x2C gives 1 * 256 + 44 = 300. */
    if (h->size >= 126) {
        size_t ext = h->size == 126 ? 2 : 8;
        h->size = 0;
        for (size_t i = 0; i < ext; ++i)
            h->size = h->size << 8 | p[at + i];
        at += ext;
    }
    memset(h->mask, 0, sizeof(h->mask));
    if (h->masked) {
        memcpy(h->mask, p + at, 4);
        at += 4;
    }
    return at;
}

/* XOR undoes itself, so the same call also masks. The mask index restarts at 0 on each call, so a
   payload handled in pieces must be split at multiples of 4. */
void ws_unmask(uint8_t *data, size_t len, const uint8_t mask[4])
{
    for (size_t i = 0; i < len; ++i)
        data[i] ^= mask[i & 3];
}

/* ---- client request ---- */

int ws_build_request(char *out, size_t out_size, const arq_addr *peer, uint32_t key, const char *query,
                     uint32_t timeout_s)
{
    char host[WS_HOST_SIZE] = "";
    char origin[WS_HOST_SIZE] = "";
    char line[WS_REQUEST_SIZE];
    int n;
    if (peer->family == ARQ_AF_INET) {
        uint32_t ip = arq_addr_ipv4(peer);
        unsigned a = ip >> 24, b = (ip >> 16) & 255, c = (ip >> 8) & 255, d = ip & 255;
        /* Dashes keep the address a single label in front of the domain. */
        n = snprintf(host, sizeof(host), "%u-%u-%u-%u.%s", a, b, c, d, WS_HOST_SUFFIX);
        if (n < 0 || (size_t)n >= sizeof(host))
            return -1;
        n = snprintf(origin, sizeof(origin), "http://%u.%u.%u.%u", a, b, c, d);
        if (n < 0 || (size_t)n >= sizeof(origin))
            return -1;
    }
    /* The query text is inserted as it stands, so it must already be URL-encoded: a blank in it
       would end the target early in ws_handshake_parse. */
    if (query)
        n = snprintf(line, sizeof(line), "GET /index.html?key=%u&version=%d&timeout=%u&%s HTTP/1.1", key, 2,
                     timeout_s ? timeout_s : 10u, query);
    else
        n = snprintf(line, sizeof(line), "GET /index.html HTTP/1.1");
    if (n < 0 || (size_t)n >= sizeof(line))
        return -1;
    n = snprintf(out, out_size,
                 "%s\r\n"
                 "Connection: Upgrade\r\n"
                 "Host: %s\r\n"
                 "Origin: %s\r\n"
                 "Sec-WebSocket-Extensions: x-webkit-deflate-frame\r\n"
                 "Sec-WebSocket-Key: " WS_CLIENT_KEY "\r\n"
                 "Sec-WebSocket-Version: 13\r\n"
                 "Upgrade: websocket\r\n"
                 "clientid: %u\r\n"
                 "\r\n",
                 line, host, origin, key);
    /* snprintf returns the length it wanted to write, so n >= out_size means the text was cut. The
       NUL needs a place too: a request of exactly out_size bytes is refused. */
    if (n < 0 || (size_t)n >= out_size)
        return -1;
    return n;
}
