/* ferry: keyed, reliable, ordered message connections over KCP/UDP and
   WebSocket-framed TCP. These functions are the library's whole interface. */
#ifndef FERRY_ARQ_H
#define FERRY_ARQ_H

#include <stdint.h>

#include "arq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ARQ_API __attribute__((visibility("default")))

ARQ_API uint32_t arq_set_recvbuf_size(uint32_t size);
ARQ_API arq_handle *arq_create(uint8_t flags, uint16_t port, arq_data_cb data_cb, arq_event_cb event_cb,
                               void *event_arg);
ARQ_API arq_handle *arq_create_v2(uint8_t flags, uint16_t port, arq_data_cb data_cb, arq_event_cb event_cb,
                                  void *event_arg, uint32_t extra_size);
ARQ_API void arq_set_conn_timeout(arq_handle *h, uint32_t ms);
ARQ_API void arq_set_zlog(arq_handle *h, void *logger);
/* Takes over the library's diagnostic lines, process-wide: fn receives each
   one; a function that ignores them silences the library. NULL restores the
   default: standard output, and standard error for socket errors. */
ARQ_API void arq_set_diag(arq_diag_fn fn, void *arg);

ARQ_API int arq_add_conn(arq_handle *h, uint32_t key, const arq_addr *addr, uint16_t port, uint32_t istcp);
ARQ_API int arq_add_conn_v3(arq_handle *h, uint32_t key, const arq_addr *addr, uint16_t port, int32_t istcp,
                            uint32_t timeout_s, const char *query);
ARQ_API int arq_send(arq_handle *h, uint32_t key, const char *data, uint32_t len);
ARQ_API int arq_send_priority(arq_handle *h, uint32_t key, const char *data, uint32_t len);
ARQ_API int arq_udp_send(arq_handle *h, const char *data, uint32_t len, const arq_addr *addr, uint16_t port);
ARQ_API int arq_del_conn(arq_handle *h, uint32_t key);
ARQ_API int arq_get_sockfd(arq_handle *h, uint32_t key);
ARQ_API void arq_get_localaddr(arq_handle *h, arq_addr *out, uint16_t *tcp_port, uint16_t *udp_port);

ARQ_API const char *arq_get_event_name(int event);
ARQ_API const char *arq_getversion(void);
ARQ_API const char *arq_version(void);

ARQ_API void arq_release(arq_handle *h);

ARQ_API int arq_get_stats(arq_handle *h);
ARQ_API int arq_get_conn_stats(arq_handle *h, void *out, uint32_t key);
ARQ_API int arq_get_net_flow(arq_handle *h, void *in, void *out);
ARQ_API int arq_set_max_queue_size(arq_handle *h, uint32_t key, uint32_t size);
ARQ_API int arq_get_cur_queue_size(arq_handle *h, uint32_t key);

#ifdef __cplusplus
}
#endif

#endif
