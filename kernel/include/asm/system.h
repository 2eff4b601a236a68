#ifndef _EMU_ASM_SYSTEM_H
#define _EMU_ASM_SYSTEM_H
#include "linux/compiler.h"
/* Full barriers: the CPU and the compiler order every access around them. */
#define mb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define rmb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define wmb() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_mb() mb()
#define smp_rmb() rmb()
#define smp_wmb() wmb()
#endif
