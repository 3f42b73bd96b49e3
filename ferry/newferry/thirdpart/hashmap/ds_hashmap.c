/*
 * Chained hash table from 32-bit integer keys to caller-supplied pointers. Each entry sits in a
 * bucket chain, and its key record is also listed in a separate vector, so insertion and removal
 * must keep both in step. The item and the vector share one key record, which is freed through the
 * item. Nothing here locks, so callers must serialise access to a map.
 */
#include "ds_hashmap.h"

#include <stdlib.h>

uint32_t ds_hashmap_bucket_int(uint32_t key)
{
    /* The key is read as a signed number and widened with its sign, so the
       reserved keys near 0xFFFFFFFF land in the upper buckets. */
    uint64_t wide = (uint64_t)(int64_t)(int32_t)key;
    /* For example, 0xFFFFFFFF is widened to 2^64 - 1 before the remainder is taken. */
    return (uint32_t)(wide % DS_HASHMAP_BUCKETS);
}

ds_hashmap *ds_hashmap_create(void)
{
    ds_hashmap *map = (ds_hashmap *)calloc(1, sizeof(*map));
    if (!map)
        return NULL;
    map->keys = ds_vector_create();
    map->buckets = (ds_hashmap_item **)calloc(DS_HASHMAP_BUCKETS, sizeof(ds_hashmap_item *));
    if (!map->keys || !map->buckets) {
        ds_vector_destroy(map->keys);
        free(map->buckets);
        free(map);
        return NULL;
    }
    return map;
}

static int key_matches(const ds_hashmap_item *item, int32_t key)
{
    return item->key->kind == DS_HASHMAP_KEY_INT && item->key->key == key;
}

int ds_hashmap_put_int(ds_hashmap *map, uint32_t key, void *value)
{
    if (!map)
        return -1;
    /* link addresses the pointer that leads to the current item, so after a miss it is the chain's
       null tail, where the new item is attached. */
    ds_hashmap_item **link = &map->buckets[ds_hashmap_bucket_int(key)];
    while (*link) {
        if (key_matches(*link, (int32_t)key)) {
            /* A replaced value is released with free(), so values must come from malloc; storing
               the same pointer again leaves it alone. */
            if ((*link)->value && (*link)->value != value)
                free((*link)->value);
            (*link)->value = value;
            return 0;
        }
        link = &(*link)->next;
    }
    ds_hashmap_item *item = (ds_hashmap_item *)calloc(1, sizeof(*item));
    ds_hashmap_key *rec = (ds_hashmap_key *)calloc(1, sizeof(*rec));
    /* The push comes before the item is linked, so a failure leaves the chain unchanged. */
    if (!item || !rec || ds_vector_push(map->keys, rec) != 0) {
        free(item);
        free(rec);
        return -1;
    }
    rec->map = map;
    rec->kind = DS_HASHMAP_KEY_INT;
    rec->key = (int32_t)key;
    item->key = rec;
    item->value = value;
    *link = item;
    return 0;
}

/* A stored NULL value looks the same as an absent key. */
void *ds_hashmap_get_int(const ds_hashmap *map, uint32_t key)
{
    if (!map)
        return NULL;
    for (const ds_hashmap_item *item = map->buckets[ds_hashmap_bucket_int(key)]; item; item = item->next)
        if (key_matches(item, (int32_t)key))
            return item->value;
    return NULL;
}

void ds_hashmap_remove_int(ds_hashmap *map, uint32_t key, int free_value)
{
    if (!map)
        return;
    ds_hashmap_item **link = &map->buckets[ds_hashmap_bucket_int(key)];
    while (*link && !key_matches(*link, (int32_t)key))
        link = &(*link)->next;
    ds_hashmap_item *item = *link;
    if (!item)
        return;
    *link = item->next;
    /* The record must leave the vector before it is freed below, or later scans would read freed
       memory. This search is linear in the number of keys. */
    for (int32_t i = 0; i < map->keys->count; ++i) {
        const ds_hashmap_key *rec = (const ds_hashmap_key *)ds_vector_get(map->keys, i);
        if (rec->kind == DS_HASHMAP_KEY_INT && rec->key == (int32_t)key) {
            ds_vector_remove(map->keys, i);
            break;
        }
    }
    if (free_value && item->value)
        free(item->value);
    free(item->key);
    free(item);
}

void ds_hashmap_destroy(ds_hashmap *map, int free_values)
{
    if (!map)
        return;
    for (uint32_t b = 0; b < DS_HASHMAP_BUCKETS; ++b) {
        ds_hashmap_item *item = map->buckets[b];
        while (item) {
            /* Read before the item is freed. */
            ds_hashmap_item *next = item->next;
            if (free_values && item->value)
                free(item->value);
            free(item->key);
            free(item);
            item = next;
        }
    }
    ds_vector_destroy(map->keys);
    free(map->buckets);
    free(map);
}
