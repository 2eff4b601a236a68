/*
 * A module for the memory tests: at load it takes one of every kind of
 * kernel memory, and at unload it gives it all back unless told to keep it,
 * so the tests can see what a module owns and what its unload leaves.
 */
#include <linux/errno.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>

static char leakyCacheName[] = "leaky_cache";
static void *kmem;
static void *zmem;
static void *vmem;
static struct page *page;
#if EMU_KMEM_CACHE_T
static kmem_cache_t *cache;
#else
static struct kmem_cache *cache;
#endif
static void *obj;
static int keepAtExit;

__KERNEL_C void leaky_keep_at_exit(int keep);
__KERNEL_C const char *leaky_cache_name(void);
__KERNEL_C void leaky_keep_at_exit(int keep) { keepAtExit = keep; }
__KERNEL_C const char *leaky_cache_name(void) { return leakyCacheName; }

static void leakyFree(void)
{
	if (obj)
		kmem_cache_free(cache, obj);
	if (cache)
		kmem_cache_destroy(cache);
	if (page)
		__free_pages(page, 0);
	vfree(vmem);
	kfree(zmem);
	kfree(kmem);
	obj = 0;
	cache = 0;
	page = 0;
	vmem = zmem = kmem = 0;
}

static int leakyInit(void)
{
	kmem = kmalloc(100, GFP_KERNEL);
#if EMU_KZALLOC
	zmem = kzalloc(24, GFP_KERNEL);
#else
	zmem = kmalloc(24, GFP_KERNEL);
#endif
	vmem = vmalloc(5000);
	page = alloc_page(GFP_HIGHUSER);
#if EMU_SLAB_DTOR
	cache = kmem_cache_create(leakyCacheName, 48, 0, SLAB_HWCACHE_ALIGN, 0, 0);
#else
	cache = kmem_cache_create(leakyCacheName, 48, 0, SLAB_HWCACHE_ALIGN, 0);
#endif
	if (cache)
		obj = kmem_cache_alloc(cache, GFP_NOIO);
	if (!kmem || !zmem || !vmem || !page || !cache || !obj) {
		leakyFree();
		return -ENOMEM;
	}
	return 0;
}

static void leakyExit(void)
{
	if (!keepAtExit)
		leakyFree();
}

module_init(leakyInit);
module_exit(leakyExit);
MODULE_LICENSE("GPL");
