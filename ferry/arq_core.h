/* Internal core of the ferry library: the instance and connection records as
   the core keeps them, the connection table, the protocol tokens and the
   threads. Nothing here is exported. */
#ifndef FERRY_ARQ_CORE_H
#define FERRY_ARQ_CORE_H

#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>

#include "arq_frame.h"
#include "arq_sock.h"
#include "arq_transport.h"
#include "arq_types.h"
#include "newferry/thirdpart/hashmap/ds_hashmap.h"
#include "newferry/thirdpart/vector/ds_vector.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ARQ_VERSION_TEXT "1.3.2.0"
#define ARQ_FRAME_MAGIC 0xFEEFFACEu
#define ARQ_TOKEN_LEN 16
#define ARQ_GREETING_LEN 20
#define ARQ_HDR_LEN 8

#define ARQ_DEFAULT_RECVBUF 1048576u
#define ARQ_DEFAULT_TIMEOUT_MS 51000u
#define ARQ_WORKERS 10
#define ARQ_WORKER_QUEUE_MAX 100000
#define ARQ_THREAD_STACK 204800
/* Send and receive buffers of the UDP socket, bytes (the system may grant
   less). 64 KiB held fewer datagrams than a KCP connection's least
   congestion window puts on the wire at once; this is the largest size a
   stock Linux grants without raising its limits. */
#define ARQ_UDP_BUF 212992
#define ARQ_DATAGRAM_MAX 1400
#define ARQ_FIRST_MESSAGE_MAX 5120
#define ARQ_FIRST_MESSAGE_MS 10000
#define ARQ_OWN_READER_BUF 1048576u
#define ARQ_KCP_CONNECT_MS 3000
#define ARQ_CREATE_WAIT_MS 3000
/* Incoming KCP connections one instance keeps at most; greetings beyond it
   are dropped, so a flood of conversation numbers cannot exhaust memory. */
#define ARQ_MAX_INCOMING_KCP 1024
/* Accepted connections one instance lets sit in their handshakes at a time,
   each in a thread of its own; further ones are closed at once. */
#define ARQ_MAX_HANDSHAKES 256
/* Environment setting naming the public IPv4 address the local-address
   refresh routes towards (nothing is sent to it). */
#define ARQ_PROBE_ENV "ARQ_PROBE_ADDR"
#define ARQ_PROBE_DEFAULT "8.8.8.8"

extern const char ARQ_TOKEN_CONNECT[ARQ_TOKEN_LEN];
extern const char ARQ_TOKEN_ACCEPT[ARQ_TOKEN_LEN];
extern const char ARQ_TOKEN_CLOSE[ARQ_TOKEN_LEN];

/* A connection record with the core's own bookkeeping. The transports see
   only the arq_conn at its start. */
typedef struct arq_rec {
    arq_conn c;
    /* Holders: the table, the thread that serves it, and any thread that
       looked it up and is using it outside the instance lock. The last one
       closes the transport and frees the record. */
    atomic_int refs;
    /* Serialises the writes of one TCP connection so that the two frames of
       a message never interleave with another message's, without holding the
       instance lock while a slow peer drains them. */
    pthread_mutex_t send_lock;
    /* Time of the last datagram fed to a KCP connection (acknowledgements
       included): tells a silent peer from one that merely has nothing to say. */
    uint32_t last_input;
    /* A worker-served connection's stream as received so far: a message
       that has partly arrived waits here for the rest, so the worker never
       waits for a peer. Used by one worker at a time. */
    arq_frame_rx rx;
} arq_rec;

typedef struct arq_work_item {
    uint32_t key;
    uint32_t kind; /* 2 read */
} arq_work_item;

typedef struct arq_worker {
    int index;
    pthread_mutex_t lock;
    pthread_cond_t wake; /* an item was queued, or the instance stops */
    pthread_t thread;
    int started;
    struct arq_inst *inst;
    uint32_t buf_size; /* the largest message it delivers */
    ds_vector *queue;  /* arq_work_item*, served from the front */
} arq_worker;

/* The instance with the core's own bookkeeping. */
typedef struct arq_inst {
    arq_handle h;
    int tcp_started;
    int udp_started;
    /* Threads of connections served on their own (handshake and reader);
       release waits for them. */
    atomic_int own_threads;
    /* Accepted connections still in their server handshake (arq_rec*), under
       the instance lock; release shuts their sockets to wake them. */
    ds_vector *pending;
    uint32_t incoming_kcp; /* under the instance lock */
    /* Passes of the TCP thread's loop, each a look at the polling set (tests
       wait for the thread to have looked again). */
    atomic_uint tcp_passes;
} arq_inst;

static inline arq_inst *arq_inst_of(arq_handle *h) { return (arq_inst *)h; }
static inline arq_rec *arq_rec_of(arq_conn *c) { return (arq_rec *)c; }

/* Flags and stamps that threads read without the instance lock (closing,
   connecting, alive, last activity) are loaded and stored atomically. */
#define ARQ_GET(field) __atomic_load_n(&(field), __ATOMIC_ACQUIRE)
#define ARQ_SET(field, value) __atomic_store_n(&(field), (value), __ATOMIC_RELEASE)

static inline uint32_t arq_state(const arq_handle *h) { return __atomic_load_n(&h->state, __ATOMIC_SEQ_CST); }

/* Milliseconds from stamp to now. A stamp that another thread wrote after now
   was read counts as no idle time, not as a wrapped-around eternity. */
static inline uint32_t arq_idle_ms(uint32_t now, uint32_t stamp)
{
    return (int32_t)(now - stamp) > 0 ? now - stamp : 0;
}

uint32_t arq_get_recvbuf_size(void);
void arq_store_recvbuf_size(uint32_t size);

/* Records and table. */
arq_rec *arq_conn_create(arq_inst *in, uint32_t key, uint32_t ipv4, uint16_t port, uint32_t istcp, int fd,
                         int want_polling, uint8_t family);
void arq_rec_hold(arq_rec *r);
void arq_rec_put(arq_rec *r);
/* Looks key up under the lock already held and takes a hold on the record. */
arq_rec *arq_table_get_locked(arq_inst *in, uint32_t key);
/* Inserts the record (lock held); an older record under the same key is
   removed properly first. 0, or -1 when memory runs out. */
int arq_table_put_locked(arq_inst *in, arq_rec *r);
/* Takes the record out of the table (lock held) and ends its transport:
   close token (when asked and the instance is no server), polling-set entry,
   KCP control block, socket shut down. Drops the table's hold. */
void arq_unlink_locked(arq_inst *in, arq_rec *r, int close_token);
/* Removes whatever the table holds under key. 0, or -1. */
int arq_conn_destroy(arq_inst *in, uint32_t key);
/* Removes the record only while the table still holds this very record.
   1 when it was removed here, 0 otherwise. */
int arq_conn_destroy_rec(arq_inst *in, arq_rec *r);
int arq_table_count(arq_inst *in);
/* The table's keys in insertion order, copied under the lock the caller
   holds; free() the result. */
uint32_t *arq_table_keys(arq_inst *in, int *count);

/* Events and callbacks (never called under the instance lock). */
void arq_fill_info(const arq_conn *c, arq_conn_info *info, int own_family);
void arq_raise_event(arq_inst *in, arq_rec *r, int event);
void arq_raise_info(arq_inst *in, const arq_conn_info *info, int event);
void arq_deliver(arq_inst *in, const char *data, int len, const arq_conn_info *info);

/* Queues a KCP message and flushes it out at once (lock held). */
int arq_kcp_send_now(arq_conn *c, const char *data, uint32_t len, uint32_t priority);

int arq_get_local_addr(arq_inst *in, arq_addr *out, int listen_fd, uint16_t *tcp_port, int udp_fd, uint16_t *udp_port);

/* Instance life. */
arq_handle *arq_core_create(uint8_t flags, uint16_t port, arq_data_cb data_cb, arq_event_cb event_cb, void *event_arg,
                            uint32_t extra_size, int with_extra);
void arq_core_release(arq_handle *h);

/* Protocol (arq_proto.c). */
int arq_core_add_conn(arq_handle *h, uint32_t key, const arq_addr *addr, uint16_t port, uint32_t istcp);
int arq_core_add_conn_v3(arq_handle *h, uint32_t key, const arq_addr *addr, uint16_t port, int32_t istcp,
                         uint32_t timeout_s, const char *query);
int arq_core_send(arq_handle *h, uint32_t key, const char *data, uint32_t len, uint32_t priority);
int arq_core_del_conn(arq_handle *h, uint32_t key);
int arq_core_udp_send(arq_handle *h, const char *data, uint32_t len, const arq_addr *addr, uint16_t port);

/* TCP side (arq_tcp.c). */
void *tcp_thread(void *arg);
void *epoll_worker(void *arg);
int arq_start_conn_thread(arq_inst *in, arq_rec *r);
int arq_server_handshake(arq_rec *r);
int arq_query_value(const char *request, const char *name, char *value, size_t value_size);
void arq_pending_remove(arq_inst *in, arq_rec *r);

/* UDP side (arq_udp.c). */
void *udp_thread(void *arg);

#ifdef __cplusplus
}
#endif

#endif
