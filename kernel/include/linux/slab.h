#ifndef _EMU_LINUX_SLAB_H
#define _EMU_LINUX_SLAB_H
#include "linux/gfp.h"
#include "linux/release.h"

#define SLAB_HWCACHE_ALIGN 0x00002000UL

/* May sleep unless the class is atomic. At most 128 KiB, as every 2.6
 * release serves; fresh memory is not zeroed. */
__KERNEL_C void *kmalloc(size_t size, gfp_t flags);
#if EMU_KZALLOC
__KERNEL_C void *kzalloc(size_t size, gfp_t flags);
#endif
__KERNEL_C void kfree(const void *p);

#if EMU_STRUCT_KMEM_CACHE
#define __emu_kmem_cache kmem_cache
#else
#define __emu_kmem_cache kmem_cache_s
#endif
struct __emu_kmem_cache;
#if EMU_KMEM_CACHE_T
typedef struct __emu_kmem_cache kmem_cache_t;
#endif
/* The release's constructor (and, up to 2.6.22, destructor) form. */
#if EMU_SLAB_CTOR_ARGS == 3
typedef void(__emu_slab_ctor)(void *, struct __emu_kmem_cache *, unsigned long);
#elif EMU_SLAB_CTOR_ARGS == 2
typedef void(__emu_slab_ctor)(struct __emu_kmem_cache *, void *);
#else
typedef void(__emu_slab_ctor)(void *);
#endif
/* The cache keeps the name pointer: the caller's string must outlive it. */
#if EMU_SLAB_DTOR
__KERNEL_C struct __emu_kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
						__emu_slab_ctor *ctor, __emu_slab_ctor *dtor);
#else
__KERNEL_C struct __emu_kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
						__emu_slab_ctor *ctor);
#endif
/* Destroying a cache whose objects are not all freed is a bug. */
__KERNEL_C void kmem_cache_destroy(struct __emu_kmem_cache *cache);
__KERNEL_C void *kmem_cache_alloc(struct __emu_kmem_cache *cache, gfp_t flags);
__KERNEL_C void kmem_cache_free(struct __emu_kmem_cache *cache, void *obj);
#endif
