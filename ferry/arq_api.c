/* The exported interface: thin entry points over the core. */
#include <stddef.h>
#include <string.h>

#include "arq.h"
#include "arq_core.h"
#include "arq_diag.h"

/* The two records that cross the boundary, byte for byte. */
_Static_assert(sizeof(arq_addr) == 84, "arq_addr is 84 bytes");
_Static_assert(offsetof(arq_addr, family) == 0, "family at 0");
_Static_assert(offsetof(arq_addr, reserved) == 1, "reserved at 1");
_Static_assert(offsetof(arq_addr, addr) == 68, "address at 68");
_Static_assert(sizeof(arq_conn_info) == 96, "arq_conn_info is 96 bytes");
_Static_assert(offsetof(arq_conn_info, key) == 0, "key at 0");
_Static_assert(offsetof(arq_conn_info, kind) == 4, "kind at 4");
/* The address record takes 84 bytes from offset 8 and so ends at 8 + 84 = 92, exactly where the
   port begins. A change to the size of arq_addr therefore shifts the port as well. */
_Static_assert(offsetof(arq_conn_info, addr) == 8, "address record at 8");
_Static_assert(offsetof(arq_conn_info, port) == 92, "port at 92");

/* The size is process-wide and is read while an instance is being created, for its kcp_buf and its
   workers' buf_size. An existing instance keeps the kcp_buf it has, so the size has to be set
   before arq_create. */
uint32_t arq_set_recvbuf_size(uint32_t size)
{
    arq_store_recvbuf_size(size);
    return size;
}

arq_handle *arq_create(uint8_t flags, uint16_t port, arq_data_cb data_cb, arq_event_cb event_cb, void *event_arg)
{
    return arq_core_create(flags, port, data_cb, event_cb, event_arg, 0, 0);
}

arq_handle *arq_create_v2(uint8_t flags, uint16_t port, arq_data_cb data_cb, arq_event_cb event_cb, void *event_arg,
                          uint32_t extra_size)
{
    /* The final 1 asks for the extra block, which is allocated zeroed and at least one byte long.
       So h->extra is set even for extra_size 0, while arq_create leaves it NULL. */
    return arq_core_create(flags, port, data_cb, event_cb, event_arg, extra_size, 1);
}

void arq_set_conn_timeout(arq_handle *h, uint32_t ms)
{
    if (h)
        ARQ_SET(h->conn_timeout, ms); /* the service threads read it meanwhile */
}

void arq_set_zlog(arq_handle *h, void *logger)
{
    if (h)
        h->zlog = logger;
}

void arq_set_diag(arq_diag_fn fn, void *arg) { arq_diag_set(fn, arg); }

int arq_add_conn(arq_handle *h, uint32_t key, const arq_addr *addr, uint16_t port, uint32_t istcp)
{
    return arq_core_add_conn(h, key, addr, port, istcp);
}

int arq_add_conn_v3(arq_handle *h, uint32_t key, const arq_addr *addr, uint16_t port, int32_t istcp, uint32_t timeout_s,
                    const char *query)
{
    return arq_core_add_conn_v3(h, key, addr, port, istcp, timeout_s, query);
}

int arq_send(arq_handle *h, uint32_t key, const char *data, uint32_t len)
{
    return arq_core_send(h, key, data, len, 0);
}

int arq_send_priority(arq_handle *h, uint32_t key, const char *data, uint32_t len)
{
    return arq_core_send(h, key, data, len, 1);
}

int arq_udp_send(arq_handle *h, const char *data, uint32_t len, const arq_addr *addr, uint16_t port)
{
    return arq_core_udp_send(h, data, len, addr, port);
}

int arq_del_conn(arq_handle *h, uint32_t key) { return arq_core_del_conn(h, key); }

int arq_get_sockfd(arq_handle *h, uint32_t key)
{
    if (!h)
        return -1;
    pthread_mutex_lock(&h->lock);
    arq_conn *c = (arq_conn *)ds_hashmap_get_int(h->conns, key);
    /* An unknown key or a KCP connection gives -1. Lookup and read stay under one hold of the
       lock, because another thread can unlink and free the record once it is released. The
       descriptor still belongs to the library, which closes it with the record. */
    int fd = !c ? -1 : key == ARQ_KEY_LISTENER ? ARQ_GET(h->listen_sockfd) : c->istcp ? c->sockfd : -1;
    pthread_mutex_unlock(&h->lock);
    return fd;
}

void arq_get_localaddr(arq_handle *h, arq_addr *out, uint16_t *tcp_port, uint16_t *udp_port)
{
    if (!h || !out || !tcp_port || !udp_port)
        return;
    arq_inst *in = arq_inst_of(h);
    /* Starts from the last known address and ports, which another caller may
       be refreshing at the same time. */
    pthread_mutex_lock(&h->lock);
    uint16_t tp = h->tcp_port, up = h->udp_port;
    arq_addr local = h->local_addr;
    pthread_mutex_unlock(&h->lock);
    /* The socket calls run on the local copies, without the lock. The result is not checked: an
       address or port that cannot be found out keeps the last known value copied above, and that
       value is stored back and handed to the caller. */
    arq_get_local_addr(in, &local, ARQ_GET(h->listen_sockfd), &tp, h->_udp_sockfd, &up);
    pthread_mutex_lock(&h->lock);
    h->local_addr.family = local.family;
    memcpy(h->local_addr.addr, local.addr, sizeof(local.addr));
    h->tcp_port = tp;
    h->udp_port = up;
    pthread_mutex_unlock(&h->lock);
    *out = local;
    *tcp_port = tp;
    *udp_port = up;
}

const char *arq_get_event_name(int event)
{
    /* The names are string literals, so the caller must not free them. An event without a case,
       such as ArqLocalAddr, gets the default name. */
    switch (event) {
    case ArqConnSuccss:
        return "ArqConnSuccss";
    case ArqConnClose:
        return "ArqConnClose";
    case ArqConnRemoteClose:
        return "ArqConnRemoteClose";
    case ArqConnFail:
        return "ArqConnFail";
    case ArqConnNotFound:
        return "ArqConnNotFound";
    case ArqSendFail:
        return "ArqSendFail";
    case ArqConnTimeOut:
        return "ArqConnTimeOut";
    case ArqUdpSendFail:
        return "ArqUdpSendFail";
    default:
        return "ArqEventNone";
    }
}

const char *arq_getversion(void) { return ARQ_VERSION_TEXT; }
const char *arq_version(void) { return ARQ_VERSION_TEXT; }

/* Blocks until the instance's threads have ended, then frees the handle, which must not be used
   again. Since the TCP and UDP threads are joined, neither of them can make this call itself. NULL
   is ignored. */
void arq_release(arq_handle *h)
{
    if (h)
        arq_core_release(h);
}

int arq_get_stats(arq_handle *h)
{
    (void)h;
    return 0;
}

int arq_get_conn_stats(arq_handle *h, void *out, uint32_t key)
{
    (void)h, (void)out, (void)key;
    return 0;
}

int arq_get_net_flow(arq_handle *h, void *in, void *out)
{
    (void)h, (void)in, (void)out;
    return -1;
}

int arq_set_max_queue_size(arq_handle *h, uint32_t key, uint32_t size)
{
    (void)h, (void)key, (void)size;
    return 100;
}

int arq_get_cur_queue_size(arq_handle *h, uint32_t key)
{
    (void)h, (void)key;
    return 0;
}
