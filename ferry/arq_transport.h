/* The table of twelve operations through which the core reaches a
   connection's transport. Every operation takes the connection record first
   and works only on it and on the instance it points back to. */
#ifndef FERRY_ARQ_TRANSPORT_H
#define FERRY_ARQ_TRANSPORT_H

#include <stdint.h>

#include "arq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct arq_transport_ops {
    char name[32];
    /* 0 = ready; anything else: the connection cannot be made. */
    int32_t (*init)(arq_conn *c);
    int32_t (*accept)(arq_conn *c);
    /* -1 = failure. */
    int32_t (*listen)(arq_conn *c);
    /* 0 = connected. */
    int32_t (*connect)(arq_conn *c, arq_addr addr, uint16_t port);
    int32_t (*connect_ex)(arq_conn *c, arq_addr addr, uint16_t port, uint32_t timeout_s, const char *query);
    /* Bytes taken (may be fewer than len), or negative. */
    int32_t (*send)(arq_conn *c, const char *data, uint32_t len, uint32_t priority);
    /* Bytes placed in buf, or negative; ARQ_ERR_WOULDBLOCK when nothing is
       waiting (non-blocking only). On "ws" with len 0 (one whole frame), *from_len
       must hold the capacity of buf on entry; it is read, never written. */
    int32_t (*recv)(arq_conn *c, char *buf, uint32_t len, void *from, int *from_len, uint32_t nonblock);
    int32_t (*close)(arq_conn *c);
    /* 0 = data waiting; -2 = none within a second; other = failure. */
    int32_t (*readable)(arq_conn *c);
    int32_t (*writable)(arq_conn *c);
    int32_t (*update)(arq_conn *c);
    int32_t (*input)(arq_conn *c, const char *data, uint32_t len);
} arq_transport_ops;

/* KCP over the instance's UDP socket. */
extern const arq_transport_ops arq_ops_ikcp;
/* WebSocket-framed (or raw) TCP stream. */
extern const arq_transport_ops arq_ops_ws;

/* The table a connection uses: "ws" for TCP, "ikcp" otherwise. */
static inline const arq_transport_ops *arq_transport_for(uint32_t istcp) { return istcp ? &arq_ops_ws : &arq_ops_ikcp; }

#ifdef __cplusplus
}
#endif

#endif
