/* The polling set is rebuilt into a poll() array at every wait, so
   descriptors of any value work (select() would be limited by FD_SETSIZE).
   A change that asks for events wakes a wait under way, which then polls
   the changed set, as a native epoll would. */
#include "arq_epoll.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

typedef struct arq_epoll_entry {
    int fd; /* -1 = free */
    arq_epoll_event event;
} arq_epoll_entry;

typedef struct arq_epoll_set {
    int capacity;
    pthread_mutex_t lock;
    arq_epoll_entry *entries;
    int wakefd;                           /* readable once a change asks for events */
    struct pollfd fds[ARQ_EPOLL_MAX + 1]; /* filled at each wait, wakefd last */
    int map[ARQ_EPOLL_MAX];               /* fds[i] belongs to entries[map[i]] */
} arq_epoll_set;

/* Set identifiers are indexes (plus one) into this registry. */
static pthread_mutex_t g_sets_lock = PTHREAD_MUTEX_INITIALIZER;
static arq_epoll_set **g_sets;
static int g_sets_len;

static arq_epoll_set *set_of(int id)
{
    arq_epoll_set *set = NULL;
    pthread_mutex_lock(&g_sets_lock);
    if (id >= 1 && id <= g_sets_len)
        set = g_sets[id - 1];
    pthread_mutex_unlock(&g_sets_lock);
    return set;
}

int arq_epoll_create(int size)
{
    if (size < 0 || size > ARQ_EPOLL_MAX) {
        errno = EINVAL;
        return 0;
    }
    arq_epoll_set *set = (arq_epoll_set *)calloc(1, sizeof(*set));
    if (!set) {
        errno = ENOMEM;
        return 0;
    }
    set->capacity = size;
    set->entries = (arq_epoll_entry *)calloc(size ? (size_t)size : 1, sizeof(arq_epoll_entry));
    if (!set->entries || pthread_mutex_init(&set->lock, NULL) != 0) {
        free(set->entries);
        free(set);
        errno = ENOMEM;
        return 0;
    }
    for (int i = 0; i < size; ++i)
        set->entries[i].fd = -1;
    set->wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    int id = 0;
    pthread_mutex_lock(&g_sets_lock);
    for (int i = 0; i < g_sets_len; ++i)
        if (!g_sets[i]) {
            id = i + 1;
            break;
        }
    if (!id) {
        arq_epoll_set **grown = (arq_epoll_set **)realloc(g_sets, (size_t)(g_sets_len + 1) * sizeof(*g_sets));
        if (grown) {
            g_sets = grown;
            g_sets[g_sets_len++] = NULL;
            id = g_sets_len;
        }
    }
    if (id)
        g_sets[id - 1] = set;
    pthread_mutex_unlock(&g_sets_lock);
    if (!id) {
        if (set->wakefd >= 0)
            close(set->wakefd);
        pthread_mutex_destroy(&set->lock);
        free(set->entries);
        free(set);
        errno = ENOMEM;
        return 0;
    }
    return id;
}

static int find_entry(const arq_epoll_set *set, int fd)
{
    for (int i = 0; i < set->capacity; ++i)
        if (set->entries[i].fd == fd)
            return i;
    return -1;
}

static int ctl_locked(arq_epoll_set *set, int op, int fd, const arq_epoll_event *event)
{
    if (op == ARQ_EPOLL_CTL_ADD || op == ARQ_EPOLL_CTL_MOD) {
        if (!event || (event->events & (ARQ_EPOLLET | ARQ_EPOLLONESHOT)))
            return EINVAL;
    }
    switch (op) {
    case ARQ_EPOLL_CTL_ADD: {
        if (fd <= 0)
            return EBADF;
        if (find_entry(set, fd) >= 0)
            return EEXIST;
        int slot = find_entry(set, -1);
        if (slot < 0)
            return ENOMEM;
        set->entries[slot].fd = fd;
        set->entries[slot].event = *event;
        return 0;
    }
    case ARQ_EPOLL_CTL_MOD:
    case ARQ_EPOLL_CTL_DEL: {
        int slot = find_entry(set, fd);
        if (fd < 0 || slot < 0)
            return ENOENT;
        if (op == ARQ_EPOLL_CTL_MOD)
            set->entries[slot].event = *event;
        else
            set->entries[slot].fd = -1; /* free for the next add */
        return 0;
    }
    default:
        return ENOENT;
    }
}

int arq_epoll_ctl(int id, int op, int fd, const arq_epoll_event *event)
{
    arq_epoll_set *set = set_of(id);
    if (!set) {
        errno = EINVAL;
        return -1;
    }
    pthread_mutex_lock(&set->lock);
    int err = ctl_locked(set, op, fd, event);
    pthread_mutex_unlock(&set->lock);
    if (err) {
        errno = err;
        return -1;
    }
    if (op != ARQ_EPOLL_CTL_DEL && event->events && set->wakefd >= 0) {
        uint64_t one = 1;
        ssize_t w = write(set->wakefd, &one, sizeof(one));
        (void)w; /* a full counter still wakes the wait */
    }
    return 0;
}

/* Builds the poll array from the registered entries that ask for events,
   and the wake descriptor after them; returns the entries' count. */
static int fill_fds(arq_epoll_set *set)
{
    int n = 0;
    for (int i = 0; i < set->capacity; ++i) {
        const arq_epoll_entry *e = &set->entries[i];
        if (e->fd < 0)
            continue;
        short want = 0;
        if (e->event.events & (ARQ_EPOLLIN | ARQ_EPOLLRDNORM))
            want |= POLLIN;
        if (e->event.events & ARQ_EPOLLOUT)
            want |= POLLOUT;
        if (e->event.events & (ARQ_EPOLLPRI | ARQ_EPOLLRDBAND))
            want |= POLLPRI;
        if (!want)
            continue; /* in no descriptor set: not watched at all */
        set->fds[n].fd = e->fd;
        set->fds[n].events = want;
        set->fds[n].revents = 0;
        set->map[n] = i;
        ++n;
    }
    set->fds[n].fd = set->wakefd;
    set->fds[n].events = POLLIN;
    set->fds[n].revents = 0;
    return n;
}

static int64_t monotonic_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Translates what poll() reported into the registered entries' events, in
   entry order, writing at most maxevents. */
static int collect(arq_epoll_set *set, int n, arq_epoll_event *out, int maxevents)
{
    int written = 0;
    for (int k = 0; k < n && written < maxevents; ++k) {
        const arq_epoll_entry *e = &set->entries[set->map[k]];
        short rev = set->fds[k].revents;
        /* The entry may have been deleted or reused while poll() ran. */
        if (e->fd != set->fds[k].fd || !rev)
            continue;
        uint32_t asked = e->event.events;
        uint32_t ready = 0;
        /* A hang-up or error makes a socket readable, as select() reports it:
           the read that follows sees the end of the stream or the error. */
        if (rev & (POLLIN | POLLHUP | POLLERR)) {
            if (asked & ARQ_EPOLLIN)
                ready |= ARQ_EPOLLIN;
            else if (asked & ARQ_EPOLLRDNORM)
                ready |= ARQ_EPOLLRDNORM;
        }
        if (rev & (POLLOUT | POLLERR)) {
            if (asked & ARQ_EPOLLOUT)
                ready |= ARQ_EPOLLOUT;
        }
        if (rev & POLLPRI) {
            if (asked & ARQ_EPOLLPRI)
                ready |= ARQ_EPOLLPRI;
            else if (asked & ARQ_EPOLLRDBAND)
                ready |= ARQ_EPOLLRDBAND;
        }
        if (!ready)
            continue;
        out[written].events = ready;
        out[written].data = e->event.data;
        ++written;
    }
    return written;
}

int arq_epoll_wait(int id, arq_epoll_event *events, int maxevents, int timeout_ms)
{
    arq_epoll_set *set = set_of(id);
    if (!set || !events || maxevents <= 0) {
        errno = EINVAL;
        return -1;
    }
    int64_t deadline = monotonic_ms() + (timeout_ms < 0 ? 0 : timeout_ms);
    int n, rc, wait_ms = timeout_ms;
    for (;;) {
        pthread_mutex_lock(&set->lock);
        n = fill_fds(set);
        pthread_mutex_unlock(&set->lock);
        rc = poll(set->fds, (nfds_t)n + 1, wait_ms);
        if (rc == 0)
            return ARQ_EPOLL_TIMEOUT;
        if (rc < 0)
            return -1;
        if (!set->fds[n].revents)
            break;
        uint64_t count;
        ssize_t r = read(set->wakefd, &count, sizeof(count));
        (void)r;
        if (rc > 1)
            break;
        /* Only the set changed: wait again on the changed set for the rest
           of the time. */
        if (timeout_ms >= 0) {
            int64_t left = deadline - monotonic_ms();
            if (left <= 0)
                return ARQ_EPOLL_TIMEOUT;
            wait_ms = (int)left;
        }
    }
    /* A registered descriptor that is no longer open fails the whole wait, as
       select() does; the owner deletes descriptors before closing them. */
    for (int k = 0; k < n; ++k)
        if (set->fds[k].revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
    pthread_mutex_lock(&set->lock);
    int written = collect(set, n, events, maxevents);
    pthread_mutex_unlock(&set->lock);
    return written > 0 ? written : ARQ_EPOLL_TIMEOUT;
}

int arq_epoll_close(int id)
{
    arq_epoll_set *set = NULL;
    pthread_mutex_lock(&g_sets_lock);
    if (id >= 1 && id <= g_sets_len) {
        set = g_sets[id - 1];
        g_sets[id - 1] = NULL;
    }
    pthread_mutex_unlock(&g_sets_lock);
    if (!set) {
        errno = EINVAL;
        return -1;
    }
    if (set->wakefd >= 0)
        close(set->wakefd);
    pthread_mutex_destroy(&set->lock);
    free(set->entries);
    free(set);
    return 0;
}

int arq_socket_startup(void) { return 0; }
