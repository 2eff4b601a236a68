/*
 * shim-2.6.cpp - the thin layer over the kernel's module references,
 * character-device registration and request queues.
 */
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/version.h>

#include "kor-2.6.h"

/* owner is set first, so every open file holds a module reference. */
int korModRegister(int major, const char *name, struct file_operations *fops)
{
	fops->owner = THIS_MODULE;
	return register_chrdev(major, name, fops);
}

/* 0 when a reference was taken, 1 when the module is going away. */
int korModGet(void)
{
	return try_module_get(THIS_MODULE) ? 0 : 1;
}

void korModPut(void)
{
	module_put(THIS_MODULE);
}

int korCheckModUse(void)
{
	return 0;
}

/* ---- Kernel release differences: every one the driver meets is here ---- */

/* A hardware-cache-aligned object cache without constructor; up to 2.6.22
 * kmem_cache_create also takes a destructor. */
struct kmem_cache *korCreateCache(const char *name, size_t size)
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 23)
	return kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, NULL, NULL);
#else
	return kmem_cache_create(name, size, 0, SLAB_HWCACHE_ALIGN, NULL);
#endif
}
