/*
 * Integer counters for the emulated kernel: each operation does one host atomic access on counter,
 * then passes a preemption point. Reads and plain sets are relaxed; every read-modify-write is
 * sequentially consistent. The *_return and *_and_test forms compute from the value after this
 * task's own change.
 */
#ifndef _EMU_ASM_ATOMIC_H
#define _EMU_ASM_ATOMIC_H
#include "linux/types.h"
#include "asm/system.h"
#include "linux/release.h"

/* Every operation is a preemption point (see __emu_preempt_point). */
typedef struct { volatile int counter; } atomic_t;
#define ATOMIC_INIT(i) { (i) }

static inline int atomic_read(const atomic_t *v)
{
	int __v = __atomic_load_n(&v->counter, __ATOMIC_RELAXED);
	/* The preemption point comes after the load, so the value returned may be stale by the time
	   the caller uses it. */
	__emu_preempt_point();
	return __v;
}
static inline void atomic_set(atomic_t *v, int i)
{
	__atomic_store_n(&v->counter, i, __ATOMIC_RELAXED);
	__emu_preempt_point();
}
static inline void atomic_add(int i, atomic_t *v)
{
	__atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST);
	__emu_preempt_point();
}
static inline void atomic_sub(int i, atomic_t *v)
{
	__atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST);
	__emu_preempt_point();
}
static inline void atomic_inc(atomic_t *v) { atomic_add(1, v); }
static inline void atomic_dec(atomic_t *v) { atomic_sub(1, v); }
static inline int atomic_add_return(int i, atomic_t *v)
{
	int __v = __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
	__emu_preempt_point();
	return __v;
}
static inline int atomic_sub_return(int i, atomic_t *v)
{
	int __v = __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST);
	__emu_preempt_point();
	return __v;
}
static inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
static inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
/* True only for the call that brings the counter to 0: from 1 it returns 1, from 2 it returns 0. */
static inline int atomic_dec_and_test(atomic_t *v) { return atomic_sub_return(1, v) == 0; }
static inline int atomic_inc_and_test(atomic_t *v) { return atomic_add_return(1, v) == 0; }
static inline int atomic_sub_and_test(int i, atomic_t *v) { return atomic_sub_return(i, v) == 0; }
#if EMU_ATOMIC_CMPXCHG
/* Returns the value found; the store happened when it equals old. */
static inline int atomic_cmpxchg(atomic_t *v, int old, int neu)
{
	/* On failure the builtin overwrites expected with the value found; on success it stays old.
	   For example, with counter 5, old 5 and neu 7, it stores 7 and returns 5; with counter 6,
	   nothing is stored and it returns 6. */
	int expected = old;
	__atomic_compare_exchange_n(&v->counter, &expected, neu, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	__emu_preempt_point();
	return expected;
}
#endif
static inline int atomic_xchg(atomic_t *v, int neu)
{
	/* Returns the value before the store. */
	int __v = __atomic_exchange_n(&v->counter, neu, __ATOMIC_SEQ_CST);
	__emu_preempt_point();
	return __v;
}
#endif
