#ifndef _EMU_ASM_DIV64_H
#define _EMU_ASM_DIV64_H
#include "linux/types.h"
/*
 * do_div(n, base): divides the u64 lvalue n by the u32 base in place and
 * yields the remainder. A module cannot use the C operator for this on
 * i386: it needs a compiler helper that no kernel exports.
 */
/* Divides *dividend by divisor in place; returns the remainder. */
__KERNEL_C u32 __div64_32(u64 *dividend, u32 divisor);

static inline u32 __emu_do_div(u64 *n, u32 base)
{
	if ((*n >> 32) == 0) {
		u32 low = (u32)*n;
		*n = low / base;
		return low % base;
	}
	return __div64_32(n, base);
}
#define do_div(n, base) __emu_do_div(&(n), (base))
#endif
