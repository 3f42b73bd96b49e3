/* Looks inside an instance for the tests, from C, where the core's records
   are declared. */
#include "instance_probe.h"

#include "arq_core.h"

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
