/* Reading a "ws" stream without ever waiting for the peer: the bytes of a
   message that has only partly arrived are kept with the connection until
   the rest comes, so one thread can serve many connections in turn. */
#ifndef FERRY_WS_TRANSPORT_H
#define FERRY_WS_TRANSPORT_H

#include <stdint.h>

#include "../../arq_sock.h"
#include "../../arq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What a stream has delivered so far. Zeroed, it is empty. */
typedef struct ws_rx {
    arq_rxbuf in;   /* received, not yet taken */
    arq_rxbuf frag; /* the payload so far of a message sent in fragments */
    int started;    /* such a message is being joined */
    int handed;     /* frag holds the message handed out last */
} ws_rx;

/* Takes the next message out of the connection's stream, reading what is
   waiting but never waiting for more. On a WebSocket-framed stream that is
   one message (its fragments joined, control frames served as they come) of
   at most cap bytes, or, with exact set, of exactly cap bytes; on a raw
   stream (wsframe 0) exactly cap bytes. Returns the message's length with
   *msg pointing at it, valid until the next call on rx;
   ARQ_ERR_WOULDBLOCK while the rest of it has not arrived (what did is
   kept); or an error that ends the stream: ARQ_ERR_TOOLONG as soon as a
   frame header announces more than fits (its payload is never awaited),
   ARQ_ERR_PROTOCOL, ARQ_ERR_CLOSED (the peer closed, or sent a close frame,
   which is answered), ARQ_ERR_RESET, ARQ_ERR_NOMEM, a negated errno. */
int32_t ws_recv_nowait(arq_conn *c, ws_rx *rx, uint64_t cap, int exact, const char **msg);
void ws_rx_free(ws_rx *rx);

#ifdef __cplusplus
}
#endif

#endif
