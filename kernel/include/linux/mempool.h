#ifndef _EMU_LINUX_MEMPOOL_H
#define _EMU_LINUX_MEMPOOL_H
#include "linux/gfp.h"

/*
 * A memory pool: an allocator with a reserve of elements set aside at its
 * creation, so an allocation that may sleep always gets an element in the
 * end, from the allocator or from the reserve once an element comes back.
 */
typedef void *(mempool_alloc_t)(gfp_t gfp_mask, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);
typedef struct mempool_s mempool_t;

/* May sleep. Fills the reserve with min_nr elements of alloc_fn; none,
 * and nothing kept, when any of them or the pool itself cannot be had. */
__KERNEL_C mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
				     void *pool_data);
/* Frees the reserve; every element must have come back first. */
__KERNEL_C void mempool_destroy(mempool_t *pool);
/* Tries alloc_fn without sleeping or I/O, then the reserve. With
 * __GFP_WAIT it may sleep and never returns none: it waits for an element
 * to come back and tries again; without, none when the reserve is empty. */
__KERNEL_C void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask);
/* Refills a short reserve (waking a waiter) or hands the element to
 * free_fn. Never sleeps: fit for a completion. */
__KERNEL_C void mempool_free(void *element, mempool_t *pool);

/* The pair for a pool of objects of a cache: pool_data is the cache. */
__KERNEL_C void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);
__KERNEL_C void mempool_free_slab(void *element, void *pool_data);
#endif
