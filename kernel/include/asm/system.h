#ifndef _EMU_ASM_SYSTEM_H
#define _EMU_ASM_SYSTEM_H
#include "linux/compiler.h"
/* Full barriers: the CPU and the compiler order every access around them.
 * Written as the processor's own instruction, which the thread sanitizer
 * accepts (it refuses standalone fences) without reading it as a lock. */
#if defined(__x86_64__)
#define mb() __asm__ __volatile__("mfence" ::: "memory")
#elif defined(__i386__)
#define mb() __asm__ __volatile__("lock; addl $0,0(%%esp)" ::: "memory", "cc")
#else
#define mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#endif
#define rmb() mb()
#define wmb() mb()
#define smp_mb() mb()
#define smp_rmb() rmb()
#define smp_wmb() wmb()
#endif
