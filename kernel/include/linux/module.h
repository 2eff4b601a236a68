#ifndef _EMU_LINUX_MODULE_H
#define _EMU_LINUX_MODULE_H
#include "linux/kernel.h"
#include "asm/atomic.h"

enum module_state {
	MODULE_STATE_LIVE,
	MODULE_STATE_COMING,
	MODULE_STATE_GOING,
};

/* One loaded module. The loader fills in where its code lies, so the
 * kernel can tell what the module still owns after it is gone. */
struct module {
	enum module_state state;
	const char *name;
	int (*init)(void);
	void (*exit)(void);
	atomic_t refcount;
	unsigned long core_start, core_end;
	void *handle;
};

/* Takes a reference unless the module is going; 1 when taken. */
__KERNEL_C int try_module_get(struct module *mod);
__KERNEL_C void module_put(struct module *mod);
__KERNEL_C unsigned int module_refcount(struct module *mod);
static inline void __module_get(struct module *mod) { atomic_inc(&mod->refcount); }

#ifdef MODULE
__KERNEL_C struct module __this_module;
#define THIS_MODULE (&__this_module)
#else
#define THIS_MODULE ((struct module *)0)
#endif

#define module_init(fn) __KERNEL_C int init_module(void) { return fn(); }
#define module_exit(fn) __KERNEL_C void cleanup_module(void) { fn(); }
#define __MODULE_INFO(tag, name, info) \
	__KERNEL_C const char __module_##name[]; \
	__KERNEL_C const char __module_##name[] __attribute__((used)) = #tag "=" info
#define MODULE_LICENSE(x) __MODULE_INFO(license, license, x)
#define MODULE_DESCRIPTION(x) __MODULE_INFO(description, description, x)
#define MODULE_AUTHOR(x) __MODULE_INFO(author, author, x)
#endif
