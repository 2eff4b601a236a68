/* Divides a u64 by a u32 with the C operator: on i386 that needs the
 * compiler's helper, which no kernel exports (the kernel has do_div). */
#include <linux/module.h>
#include <linux/kernel.h>

u64 udiv64_total = 1ULL << 40;
u32 udiv64_parts = 3;

static int udiv64_init(void)
{
	udiv64_total = udiv64_total / udiv64_parts;
	return 0;
}

static void udiv64_exit(void) {}

module_init(udiv64_init);
module_exit(udiv64_exit);
