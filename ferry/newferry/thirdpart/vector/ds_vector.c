/*
 * Growable array of pointers: a push appends at the end, enlarging the block when count reaches
 * capacity, and a removal closes the gap, so the elements stay in order at indexes 0 to count-1.
 */
#include "ds_vector.h"

#include <stdlib.h>
#include <string.h>

#define DS_VECTOR_INITIAL 10

ds_vector *ds_vector_create(void)
{
    ds_vector *v = (ds_vector *)calloc(1, sizeof(*v));
    if (!v)
        return NULL;
    v->data = (void **)calloc(DS_VECTOR_INITIAL, sizeof(void *));
    if (!v->data) {
        free(v);
        return NULL;
    }
    v->capacity = DS_VECTOR_INITIAL;
    return v;
}

int ds_vector_push(ds_vector *v, void *element)
{
    if (!v)
        return -1;
    if (v->count >= v->capacity) {
        /* Grow to one and a half times the capacity (10, 15, 22, 33, ...). */
        int64_t grown = (int64_t)v->capacity * 3 / 2;
        /* Integer division can stall: a capacity of 1 gives 1 * 3 / 2 = 1, so at least one slot is
           added. */
        if (grown <= v->capacity)
            grown = v->capacity + 1;
        if (grown > INT32_MAX)
            return -1;
        /* Kept in a local first: if realloc fails, v->data still points to the valid old block. */
        void **data = (void **)realloc(v->data, (size_t)grown * sizeof(void *));
        if (!data)
            return -1;
        v->data = data;
        v->capacity = (int32_t)grown;
    }
    v->data[v->count++] = element;
    return 0;
}

void *ds_vector_get(const ds_vector *v, int32_t index)
{
    if (!v || index < 0 || index >= v->count)
        return NULL;
    return v->data[index];
}

void ds_vector_remove(ds_vector *v, int32_t index)
{
    if (!v || index < 0 || index >= v->count)
        return;
    /* The ranges overlap, hence memmove; for the last element it moves 0 bytes. */
    memmove(&v->data[index], &v->data[index + 1], (size_t)(v->count - index - 1) * sizeof(void *));
    v->count--;
}

void ds_vector_destroy(ds_vector *v)
{
    if (!v)
        return;
    free(v->data);
    free(v);
}
