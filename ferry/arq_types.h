/* Records shared by ferry's core and its transports: the address and
   connection records that cross the library's boundary, the instance and the
   connection, the callbacks and event codes. */
#ifndef FERRY_ARQ_TYPES_H
#define FERRY_ARQ_TYPES_H

#include <pthread.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ds_hashmap;
struct ds_vector;
struct ikcpcb;
struct arq_transport_ops;

/* Reserved keys of the pseudo connections. */
#define ARQ_KEY_LISTENER 0xFFFFFFFFu
#define ARQ_KEY_UDP_PORT 0xFFFFFFFEu

/* arq_create flags. */
#define ARQ_FLAG_SERVER 0x01u
#define ARQ_FLAG_THREAD_PER_CONN 0x02u
#define ARQ_FLAG_EPHEMERAL_UDP 0x04u

/* Events passed to arq_event_cb. */
enum {
    ArqConnSuccss = 1,
    ArqConnClose = 2,
    ArqConnRemoteClose = 3,
    ArqConnFail = 4,
    ArqConnNotFound = 5,
    ArqEventNone = 6,
    ArqSendFail = 7,
    ArqLocalAddr = 8,
    ArqConnTimeOut = 9,
    ArqUdpSendFail = 10
};

/* Address record (84 bytes): family 4 or 6; an IPv4 address is an unsigned
   32-bit number in host byte order at bytes 68..71, an IPv6 address 16 bytes
   in network order at bytes 68..83. */
typedef struct arq_addr {
    uint8_t family;
    uint8_t reserved[67];
    uint8_t addr[16];
} arq_addr;

#define ARQ_AF_INET 4
#define ARQ_AF_INET6 6

static inline uint32_t arq_addr_ipv4(const arq_addr *a)
{
    uint32_t v;
    memcpy(&v, a->addr, sizeof(v));
    return v;
}

static inline void arq_addr_set_ipv4(arq_addr *a, uint32_t host_order)
{
    memcpy(a->addr, &host_order, sizeof(host_order));
}

/* The record given to both callbacks (96 bytes). */
typedef struct arq_conn_info {
    uint32_t key;
    uint8_t kind; /* 1 = UDP, 2 = TCP */
    uint8_t pad1[3];
    arq_addr addr;
    uint16_t port; /* host order */
    uint16_t pad2;
} arq_conn_info;

/* Kinds of diagnostic line handed to arq_diag_fn. */
#define ARQ_DIAG_INFO 1  /* printed to standard output by default */
#define ARQ_DIAG_ERROR 2 /* a socket error: standard error by default */

/* Receives one diagnostic line of the library, newline included. */
typedef void (*arq_diag_fn)(int kind, const char *text, void *arg);

typedef void (*arq_data_cb)(const char *data, int len, const arq_conn_info *info, void *event_arg);
typedef void (*arq_event_cb)(int event, const arq_conn_info *info, void *event_arg);

/* One instance. */
typedef struct arq_handle {
    int epfd;             /* polling set (arq_epoll), 0 when none */
    pthread_mutex_t lock; /* guards the table and every transport call */
    pthread_t tcpthread;
    pthread_t updthread;
    void *event_arg;
    arq_addr local_addr; /* these three under lock once the threads run */
    uint16_t tcp_port;
    uint16_t udp_port;
    int listen_sockfd; /* -1 when none */
    int _udp_sockfd;   /* -1 when none */
    uint32_t flags;
    arq_data_cb data_cb;
    arq_event_cb event_cb;
    struct ds_hashmap *conns; /* key -> arq_conn */
    volatile uint32_t state;  /* 0 stop, 1 created, 3 running */
    char *kcp_buf;
    uint32_t kcp_buf_size;
    void *zlog;
    struct ds_vector *workers;
    uint32_t conn_timeout; /* idle time-out, ms */
    uint32_t extra_size;
    char *extra;
} arq_handle;

/* One connection (also the two pseudo connections). */
typedef struct arq_conn {
    uint32_t key;
    arq_addr peer_addr;
    uint16_t peer_port; /* host order */
    int sockfd;         /* -1 for KCP connections */
    struct ikcpcb *kcp; /* KCP control block, NULL for TCP */
    uint32_t server_side;
    uint32_t istcp;
    uint32_t _isblock;
    const struct arq_transport_ops *ops;
    volatile uint32_t connecting;
    volatile uint32_t alive;
    uint32_t last_active; /* arq_now_ms */
    uint32_t last_update; /* arq_now_ms */
    struct {
        uint32_t sockfd;
        uint32_t key;
    } poll_data;
    arq_handle *handle;
    pthread_t reader;
    uint32_t wsframe;
    volatile uint32_t closing;
    uint32_t ver;
    /* Serialises writes on a stream that the sender and the reader (answering
       a ping or a close) share, so that frames never interleave; NULL when
       the owner has only one writer. */
    pthread_mutex_t *write_lock;
} arq_conn;

#ifdef __cplusplus
}
#endif

#endif
