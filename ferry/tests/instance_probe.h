/* Looks inside an instance for the tests. */
#ifndef FERRY_TESTS_INSTANCE_PROBE_H
#define FERRY_TESTS_INSTANCE_PROBE_H

#include <stdint.h>

#include "arq_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Read items for key that the workers of a polling-mode server hold, waiting
   or being served. */
int probe_queued_reads(arq_handle *h, uint32_t key);

/* Passes the instance's TCP thread has made over its polling set. */
unsigned probe_tcp_passes(arq_handle *h);

/* Bytes that wait unread in the socket of the TCP connection key; -1 when
   the instance has no such connection. */
int probe_unread_bytes(arq_handle *h, uint32_t key);

#ifdef __cplusplus
}
#endif

#endif
