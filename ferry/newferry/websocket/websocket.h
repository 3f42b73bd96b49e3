/* The reduced WebSocket form ferry speaks over TCP: the client's upgrade
   request, the server's parser and 101 answer, and binary frame headers. */
#ifndef FERRY_WEBSOCKET_H
#define FERRY_WEBSOCKET_H

#include <stddef.h>
#include <stdint.h>

#include "../../arq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WS_EMPTY_FRAME 0xF0
#define WS_ERROR_FRAME 0xF1
#define WS_INCOMPLETE_FRAME 0xF2
#define WS_OPENING_FRAME 0xF3

#define WS_OPCODE_CONTINUATION 0x0
#define WS_OPCODE_TEXT 0x1
#define WS_OPCODE_BINARY 0x2
#define WS_OPCODE_CLOSE 0x8
#define WS_OPCODE_PING 0x9
#define WS_OPCODE_PONG 0xA
/* Control frames (opcode 8 and above) carry at most this many bytes. */
#define WS_CONTROL_MAX 125
#define WS_FRAME_HEAD_MAX 10
#define WS_ANSWER_LEN 129

/* Key sent in every upgrade request (16 bytes in base64); the client does not
   check the answer computed from it. */
#define WS_CLIENT_KEY "dGVzc2VsLWZlcnJ5LWtleQ=="
/* Domain appended to the Host value "a-b-c-d.". */
#ifndef WS_HOST_SUFFIX
#define WS_HOST_SUFFIX "ferry.tessel.local"
#endif
#define WS_HOST_SIZE 64
#define WS_REQUEST_SIZE 1024

typedef struct ws_handshake {
    char *host;
    char *origin;
    char *key;
    char *resource;
    int frameType;
} ws_handshake;

/* Sets every field to NULL and the result to WS_EMPTY_FRAME, freeing texts. */
void ws_handshake_reset(ws_handshake *hs);
/* Parses an upgrade request; text must be NUL-terminated and len bounds the
   header scan. Returns (and stores in frameType) WS_INCOMPLETE_FRAME,
   WS_ERROR_FRAME or WS_OPENING_FRAME. */
int ws_handshake_parse(const char *text, size_t len, ws_handshake *hs);
/* Writes the 101 answer for an opening record with a key; *len holds the
   area's size on entry and the bytes written on return. 0, or -1 (not an
   opening record, or the area is too small: nothing written). */
int ws_handshake_answer(const ws_handshake *hs, char *out, size_t *len);
/* The Sec-WebSocket-Accept value of key (28 characters and a NUL). */
void ws_accept_value(const char *key, char out[29]);
/* Writes a final-fragment, unmasked frame header for payload_len bytes;
   *head_len holds the area's size on entry and the header's length on return.
   0, or -1 when the area is too small or the opcode is not below 16. */
int ws_frame_head_make(uint8_t *head, size_t *head_len, uint64_t payload_len, int opcode);
/* A frame's header as it came off the stream. */
typedef struct ws_frame_head {
    int fin;
    int opcode;
    int masked;
    uint8_t mask[4];
    uint64_t size; /* payload bytes */
} ws_frame_head;

/* The length of a header (2 to 14 bytes, masking key included) whose
   second byte is b1. */
size_t ws_frame_head_len(uint8_t b1);
/* Decodes the header at the start of p (n bytes): its length when all of it
   is there, else 0. */
size_t ws_frame_head_parse(const uint8_t *p, size_t n, ws_frame_head *h);
/* XORs payload byte i with mask[i % 4] (in place). */
void ws_unmask(uint8_t *data, size_t len, const uint8_t mask[4]);
/* Base64 (RFC 4648, "=" padding): writes the characters (and a NUL when room
   is left) only when out holds all of them; returns how many are needed. */
size_t ws_base64_encode(const uint8_t *in, size_t len, char *out, size_t out_size);
/* SHA-1 digest. */
void ws_sha1(const void *data, size_t len, uint8_t digest[20]);

/* Builds the client's upgrade request for a peer into out. With query NULL the
   plain request line is used; otherwise the line carries key, version 2,
   timeout_s (10 when 0) and the query text. Returns the request's length, or
   -1 when the request (or its Host or Origin value) does not fit. */
int ws_build_request(char *out, size_t out_size, const arq_addr *peer, uint32_t key, const char *query,
                     uint32_t timeout_s);

#ifdef __cplusplus
}
#endif

#endif
