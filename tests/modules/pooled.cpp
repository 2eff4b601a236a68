/*
 * A module for the memory pool's tests: a pool of its own cache's objects,
 * made, used and destroyed on request, so the tests can see whose memory
 * the pool holds, whose fault rules refuse it and what an unload leaves.
 */
#include <linux/errno.h>
#include <linux/gfp.h>
#include <linux/mempool.h>
#include <linux/module.h>
#include <linux/slab.h>

#if EMU_KMEM_CACHE_T
typedef kmem_cache_t pooled_cache;
#else
typedef struct kmem_cache pooled_cache;
#endif

static char pooledCacheName[] = "pooled_cache";
static pooled_cache *cache;
static mempool_t *pool;

__KERNEL_C int pooled_create(int min_nr);
__KERNEL_C void pooled_destroy(void);
__KERNEL_C void *pooled_alloc(gfp_t gfp);
__KERNEL_C void pooled_free(void *element);
__KERNEL_C void *pooled_alloc_slab(gfp_t gfp);
__KERNEL_C void *pooled_pool(void);

/* The cache, then a pool of min_nr of its objects. */
int pooled_create(int min_nr)
{
#if EMU_SLAB_DTOR
	cache = kmem_cache_create(pooledCacheName, 40, 0, 0, 0, 0);
#else
	cache = kmem_cache_create(pooledCacheName, 40, 0, 0, 0);
#endif
	if (!cache)
		return -ENOMEM;
	pool = mempool_create(min_nr, mempool_alloc_slab, mempool_free_slab, cache);
	if (!pool) {
		kmem_cache_destroy(cache);
		cache = 0;
		return -ENOMEM;
	}
	return 0;
}

void pooled_destroy(void)
{
	mempool_destroy(pool);
	kmem_cache_destroy(cache);
	pool = 0;
	cache = 0;
}

void *pooled_alloc(gfp_t gfp) { return mempool_alloc(pool, gfp); }
void pooled_free(void *element) { mempool_free(element, pool); }
/* The pool's allocator called by the module itself, past the pool. */
void *pooled_alloc_slab(gfp_t gfp) { return mempool_alloc_slab(gfp, cache); }
void *pooled_pool(void) { return pool; }

static int pooledInit(void) { return 0; }
static void pooledExit(void) {}

module_init(pooledInit);
module_exit(pooledExit);
MODULE_LICENSE("GPL");
