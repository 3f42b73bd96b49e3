/* The library's own framing over a TCP connection's transport: the greeting
   that opens a version-1 connection, and each message as version 1 sends it
   (an 8-byte length record, then the message) or version 2 (the message
   alone). Below both the side that opens connections and the side that
   accepts and reads them. */
#ifndef FERRY_ARQ_FRAME_H
#define FERRY_ARQ_FRAME_H

#include <stdint.h>

#include "arq_types.h"
#include "newferry/websocket/ws_transport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The 20-byte greeting: the connect token and the key, little-endian. */
void arq_greeting_make(char *greeting, uint32_t key);
/* The key a greeting names. */
uint32_t arq_greeting_key(const char *greeting);

/* Writes one message: its length, or negative. A length record that was not
   taken whole gives ARQ_ERR_CLOSED. */
int arq_frame_write(arq_conn *c, const char *data, uint32_t len);
/* Reads one message into buf (at most cap bytes): its length, or negative.
   The first read is non-blocking when asked (ARQ_ERR_WOULDBLOCK: nothing). */
int arq_frame_read(arq_conn *c, char *buf, uint32_t cap, int nonblock);

/* What a connection served without waiting has received of its stream. */
typedef struct arq_frame_rx {
    ws_rx ws;
    int have_hdr;  /* version 1: the length record came, its message did not */
    uint32_t want; /* the length it named */
} arq_frame_rx;

/* Takes the next message out of what the connection's stream has delivered,
   reading what is waiting but never waiting for more: its length (at most
   cap) with *msg pointing at it, valid until the next call on rx;
   ARQ_ERR_WOULDBLOCK while it has not wholly arrived (what did is kept in
   rx); or an error that ends the connection (a framing error as soon as it
   shows, or the stream's end). */
int arq_frame_read_nowait(arq_conn *c, arq_frame_rx *rx, uint32_t cap, const char **msg);
void arq_frame_rx_free(arq_frame_rx *rx);

#ifdef __cplusplus
}
#endif

#endif
