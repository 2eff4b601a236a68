/*
 * Atomic bit operations on arrays of unsigned long, each working on the one word that holds the
 * bit. Set, clear and the test-and-* forms are sequentially consistent read-modify-writes followed
 * by a preemption point; test_bit is a relaxed load with no preemption point.
 */
#ifndef _EMU_ASM_BITOPS_H
#define _EMU_ASM_BITOPS_H
#include "linux/types.h"
#include "asm/system.h"
/* Bit nr lives in word nr / BITS_PER_LONG, bit nr % BITS_PER_LONG: on a
 * little-endian machine bit n is byte n / 8, bit n % 8. */
#define BITS_PER_LONG (8 * (int)sizeof(long))
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
/* With a 64-bit long, nr 70 gives word 1 and mask 1UL << 6. */
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))

static inline void set_bit(int nr, volatile unsigned long *addr)
{
	__atomic_fetch_or(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_SEQ_CST);
	__emu_preempt_point();
}
static inline void clear_bit(int nr, volatile unsigned long *addr)
{
	__atomic_fetch_and(&addr[BIT_WORD(nr)], ~BIT_MASK(nr), __ATOMIC_SEQ_CST);
	__emu_preempt_point();
}
static inline int test_bit(int nr, const volatile unsigned long *addr)
{
	return (__atomic_load_n(&addr[BIT_WORD(nr)], __ATOMIC_RELAXED) & BIT_MASK(nr)) != 0;
}
static inline int test_and_set_bit(int nr, volatile unsigned long *addr)
{
	/* The old bit comes from the word fetch_or returned, so when two tasks race on a clear bit,
	   only one of them sees 0. */
	int __old = (__atomic_fetch_or(&addr[BIT_WORD(nr)], BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr)) != 0;
	__emu_preempt_point();
	return __old;
}
static inline int test_and_clear_bit(int nr, volatile unsigned long *addr)
{
	int __old = (__atomic_fetch_and(&addr[BIT_WORD(nr)], ~BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr)) != 0;
	__emu_preempt_point();
	return __old;
}
#endif
