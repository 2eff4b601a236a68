/*
 * A module for the host memory pool's tests: takes memory of one kind on
 * request, as a module's own allocation, and gives it back.
 */
#include <linux/errno.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>

// Each allocator here has a freeing partner, and memory must go back through the partner of the
// one that gave it: a page from hog_page goes back only through hog_free_page, never through
// hog_kfree.
__KERNEL_C void *hog_kmalloc(size_t size);
__KERNEL_C void hog_kfree(void *p);
__KERNEL_C void *hog_cache_alloc(void *cache);
__KERNEL_C void hog_cache_free(void *cache, void *p);
__KERNEL_C void *hog_page(void);
__KERNEL_C void hog_free_page(void *page);
__KERNEL_C void *hog_vmalloc(size_t size);
__KERNEL_C void hog_vfree(void *p);

#if EMU_KMEM_CACHE_T
// EMU_KMEM_CACHE_T picks the cache type's name, so the casts below compile against either header.
typedef kmem_cache_t hog_cache;
#else
typedef struct kmem_cache hog_cache;
#endif

void *hog_kmalloc(size_t size) { return kmalloc(size, GFP_KERNEL); }
void hog_kfree(void *p) { kfree(p); }
void *hog_cache_alloc(void *cache) { return kmem_cache_alloc((hog_cache *)cache, GFP_NOIO); }
void hog_cache_free(void *cache, void *p) { kmem_cache_free((hog_cache *)cache, p); }
// Returns the struct page itself, not a kernel address; hog_free_page frees it as one order-0
// page.
void *hog_page(void) { return alloc_page(GFP_NOIO); }
void hog_free_page(void *page) { __free_pages((struct page *)page, 0); }
void *hog_vmalloc(size_t size) { return vmalloc(size); }
void hog_vfree(void *p) { vfree(p); }

static int hogInit(void) { return 0; }
static void hogExit(void) {}

module_init(hogInit);
module_exit(hogExit);
MODULE_LICENSE("GPL");
