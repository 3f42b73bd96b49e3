/* Hash map with a fixed number of buckets that also keeps its keys in
   insertion order. Values are pointers; the map frees them with free() when
   asked to. */
#ifndef FERRY_DS_HASHMAP_H
#define FERRY_DS_HASHMAP_H

#include <stdint.h>

#include "../vector/ds_vector.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DS_HASHMAP_BUCKETS 20000

enum { DS_HASHMAP_KEY_INT = 1, DS_HASHMAP_KEY_STRING = 2 };

struct ds_hashmap;

/* One key, shared by its item and the key list. */
typedef struct ds_hashmap_key {
    struct ds_hashmap *map;
    int kind;    /* DS_HASHMAP_KEY_INT */
    int32_t key; /* the integer key */
} ds_hashmap_key;

typedef struct ds_hashmap_item {
    ds_hashmap_key *key;
    void *value;
    struct ds_hashmap_item *next; /* next item of the same bucket */
} ds_hashmap_item;

typedef struct ds_hashmap {
    ds_vector *keys;           /* ds_hashmap_key*, in insertion order */
    ds_hashmap_item **buckets; /* DS_HASHMAP_BUCKETS chain heads */
} ds_hashmap;

/* New empty map, or NULL when memory runs out. */
ds_hashmap *ds_hashmap_create(void);
/* Stores value under key. A key already present keeps its place in the key
   list and its old value is freed. Returns 0, or -1 when memory runs out
   (the map is then unchanged). */
int ds_hashmap_put_int(ds_hashmap *map, uint32_t key, void *value);
/* The value stored under key, or NULL. */
void *ds_hashmap_get_int(const ds_hashmap *map, uint32_t key);
/* Removes key (an absent key changes nothing); frees its value when
   free_value is non-zero. */
void ds_hashmap_remove_int(ds_hashmap *map, uint32_t key, int free_value);
/* Frees every item, key record, the key list, the buckets and the map; the
   values too when free_values is non-zero. */
void ds_hashmap_destroy(ds_hashmap *map, int free_values);
/* The bucket an integer key falls in. */
uint32_t ds_hashmap_bucket_int(uint32_t key);

#ifdef __cplusplus
}
#endif

#endif
