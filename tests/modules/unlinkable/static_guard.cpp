/* A function-local static with a non-trivial initialiser: C++ guards its
 * first use with the runtime's __cxa_guard_acquire, which no kernel has. */
#include <linux/module.h>
#include <linux/kernel.h>

struct guarded_count {
	int value;
	explicit guarded_count(int v) : value(v * 2) {}
};

int static_guard_seed = 21;

static int guarded_value(void)
{
	static guarded_count count(static_guard_seed);
	return count.value;
}

static int static_guard_init(void)
{
	return guarded_value() == 42 ? 0 : -1;
}

static void static_guard_exit(void) {}

module_init(static_guard_init);
module_exit(static_guard_exit);
