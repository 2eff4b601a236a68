#ifndef _EMU_ASM_SYSTEM_H
#define _EMU_ASM_SYSTEM_H
#include "linux/compiler.h"
/* A place where seeded preemption may let another task run: lock
 * acquire and release, atomic operations, barriers. Nothing when off. */
__KERNEL_C void __emu_preempt_point(void);
/* Full barriers: the CPU and the compiler order every access around them.
 * Written as the processor's own instruction, which the thread sanitizer
 * accepts (it refuses standalone fences) without reading it as a lock. */
#if defined(__x86_64__)
#define __emu_mb() __asm__ __volatile__("mfence" ::: "memory")
#elif defined(__i386__)
#define __emu_mb() __asm__ __volatile__("lock; addl $0,0(%%esp)" ::: "memory", "cc")
#else
#define __emu_mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#endif
#define mb() do { __emu_preempt_point(); __emu_mb(); } while (0)
#define rmb() mb()
#define wmb() mb()
#define smp_mb() mb()
#define smp_rmb() rmb()
#define smp_wmb() wmb()
#endif
