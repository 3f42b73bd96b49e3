/* Growable array of pointers. The vector never owns what its elements point to. */
#ifndef FERRY_DS_VECTOR_H
#define FERRY_DS_VECTOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ds_vector {
    int32_t count;    /* elements in use */
    int32_t capacity; /* elements allocated */
    void **data;      /* the elements, in order */
} ds_vector;

/* New empty vector with room for 10 elements, or NULL when memory runs out. */
ds_vector *ds_vector_create(void);
/* Appends an element, growing the array by half first when it is full.
   Returns 0, or -1 when the array could not grow (the vector is unchanged). */
int ds_vector_push(ds_vector *v, void *element);
/* The element at index, or NULL when index lies outside 0 .. count-1. */
void *ds_vector_get(const ds_vector *v, int32_t index);
/* Removes the element at index and moves the later ones down; an index outside
   the vector does nothing. */
void ds_vector_remove(ds_vector *v, int32_t index);
/* Frees the array and the vector, never the elements. */
void ds_vector_destroy(ds_vector *v);

#ifdef __cplusplus
}
#endif

#endif
