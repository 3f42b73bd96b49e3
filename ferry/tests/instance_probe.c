/* Looks inside an instance for the tests, from C, where the core's records
   are declared. */
#include "instance_probe.h"

#include <sys/ioctl.h>

#include "arq_core.h"

/* Locks one worker at a time, so the sum is no single snapshot across workers; without a worker
   list it is 0. */
int probe_queued_reads(arq_handle *h, uint32_t key)
{
    int n = 0;
    ds_vector *ws = arq_inst_of(h)->h.workers;
    for (int i = 0; ws && i < ws->count; ++i) {
        arq_worker *w = (arq_worker *)ws->data[i];
        pthread_mutex_lock(&w->lock);
        for (int j = 0; j < w->queue->count; ++j)
            n += ((arq_work_item *)w->queue->data[j])->key == key;
        pthread_mutex_unlock(&w->lock);
    }
    return n;
}

unsigned probe_tcp_passes(arq_handle *h) { return atomic_load(&arq_inst_of(h)->tcp_passes); }

int probe_unread_bytes(arq_handle *h, uint32_t key)
{
    int n = -1;
    arq_inst *in = arq_inst_of(h);
    /* The table lock covers only the lookup; a record found is used after it and must reach
       arq_rec_put below. */
    pthread_mutex_lock(&in->h.lock);
    arq_rec *r = arq_table_get_locked(in, key);
    pthread_mutex_unlock(&in->h.lock);
    if (!r)
        return -1;
    /* A record that is not TCP, or whose descriptor is negative, skips the ioctl and keeps n at
       -1. */
    if (r->c.istcp && r->c.sockfd >= 0 && ioctl(r->c.sockfd, FIONREAD, &n) != 0)
        n = -1;
    arq_rec_put(r);
    return n;
}
