#ifndef _EMU_LINUX_SLAB_H
#define _EMU_LINUX_SLAB_H
#include "linux/gfp.h"
#include "linux/release.h"

#define SLAB_HWCACHE_ALIGN 0x00002000UL

/* May sleep unless the class is atomic. At most 128 KiB, as every 2.6
 * release serves; fresh memory is not zeroed. */
__KERNEL_C void *kmalloc(size_t size, gfp_t flags);
__KERNEL_C void *kzalloc(size_t size, gfp_t flags);
__KERNEL_C void kfree(const void *p);

struct kmem_cache;
typedef struct kmem_cache kmem_cache_t;
/* The cache keeps the name pointer: the caller's string must outlive it. */
#if EMU_SLAB_DTOR
__KERNEL_C struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
						void (*ctor)(void *, struct kmem_cache *, unsigned long),
						void (*dtor)(void *, struct kmem_cache *, unsigned long));
#else
__KERNEL_C struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
						void (*ctor)(void *));
#endif
/* Destroying a cache whose objects are not all freed is a bug. */
__KERNEL_C void kmem_cache_destroy(struct kmem_cache *cache);
__KERNEL_C void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags);
__KERNEL_C void kmem_cache_free(struct kmem_cache *cache, void *obj);
#endif
