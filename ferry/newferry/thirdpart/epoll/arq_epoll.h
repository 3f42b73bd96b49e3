/* Small readiness-polling set with an epoll-style interface: descriptors are
   registered with the events they wait for and a caller-chosen data value,
   and a wait hands back the data of the ready ones. Level-triggered, at most
   64 descriptors per set. The functions carry an arq_ prefix so that they
   never stand in for the C library's own epoll calls. */
#ifndef FERRY_ARQ_EPOLL_H
#define FERRY_ARQ_EPOLL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ARQ_EPOLL_MAX 64

/* Event bits. */
#define ARQ_EPOLLIN 0x001u      /* readable */
#define ARQ_EPOLLRDNORM 0x008u  /* readable, reported as itself when ARQ_EPOLLIN is not asked */
#define ARQ_EPOLLOUT 0x002u     /* writable */
#define ARQ_EPOLLPRI 0x010u     /* exceptional condition (out-of-band data) */
#define ARQ_EPOLLRDBAND 0x004u  /* exceptional condition, when ARQ_EPOLLPRI is not asked */
#define ARQ_EPOLLET 0x040u      /* edge-triggered: refused */
#define ARQ_EPOLLONESHOT 0x080u /* one-shot: refused */

/* Operations of arq_epoll_ctl. */
#define ARQ_EPOLL_CTL_ADD 0
#define ARQ_EPOLL_CTL_DEL 1
#define ARQ_EPOLL_CTL_MOD 2

/* The wait's result when the time-out passed with nothing ready. */
#define ARQ_EPOLL_TIMEOUT (-2)

typedef struct arq_epoll_event {
    uint32_t events;
    uint64_t data; /* handed back unchanged */
} arq_epoll_event;

/* A new set with room for size descriptors (0 to 64): a positive number that
   names it, or 0 with errno EINVAL for a size outside that range (or ENOMEM). */
int arq_epoll_create(int size);
/* Adds, deletes or modifies a descriptor. 0, or -1 with errno: EINVAL for
   ARQ_EPOLLET/ARQ_EPOLLONESHOT or an unknown set, EBADF for descriptor 0,
   EEXIST for a second add, ENOMEM for a full set, ENOENT for a delete or
   modify of an absent descriptor and for an unknown operation. */
int arq_epoll_ctl(int set, int op, int fd, const arq_epoll_event *event);
/* Waits up to timeout_ms (negative: no limit). Returns the number of events
   written (1 or more), ARQ_EPOLL_TIMEOUT when nothing became ready, or -1 when
   the wait failed (errno EBADF when a registered descriptor is not open). */
int arq_epoll_wait(int set, arq_epoll_event *events, int maxevents, int timeout_ms);
/* Destroys the set. Returns 0 (-1 with EINVAL for an unknown set). */
int arq_epoll_close(int set);

/* Starts the platform's socket library; nothing to do on POSIX systems. */
int arq_socket_startup(void);

#ifdef __cplusplus
}
#endif

#endif
