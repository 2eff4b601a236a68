/* The module record the kernel's build tools generate for every module:
 * its name and its entry points, for the loader. */
#include "linux/module.h"

/* Hidden, so the record names the module's own entries and not the C
 * library's init_module, which the loader's program also carries. */
__KERNEL_C int init_module(void) __attribute__((visibility("hidden")));
__KERNEL_C void cleanup_module(void) __attribute__((visibility("hidden")));

__KERNEL_C struct module __this_module;
struct module __this_module = {
	MODULE_STATE_COMING, KBUILD_MODNAME, init_module, cleanup_module, ATOMIC_INIT(0), 0, 0, 0,
};
