#ifndef _EMU_LINUX_RCUPDATE_H
#define _EMU_LINUX_RCUPDATE_H
#include "linux/spinlock.h"

/* A read-side section may not sleep. What is published under RCU is never
 * freed while a reader can still hold it. */
static inline void rcu_read_lock(void) { preempt_disable(); }
static inline void rcu_read_unlock(void) { preempt_enable(); }
/* Publication orders the pointed-to record before the pointer. */
#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_ACQUIRE)
#define rcu_assign_pointer(p, v) __atomic_store_n(&(p), (v), __ATOMIC_RELEASE)
#endif
