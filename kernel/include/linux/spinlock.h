#ifndef _EMU_LINUX_SPINLOCK_H
#define _EMU_LINUX_SPINLOCK_H
#include "linux/types.h"
#include "asm/system.h"
#include "linux/lockdep.h"

struct task_struct;

/* A spinning lock. owner catches a task that takes it twice, which on a
 * real machine would spin forever. magic is set by every initialiser: on
 * i386 before 2.6.25 an all-zero spinlock is a locked one, so taking a
 * lock that was never initialised is caught rather than let through. */
typedef struct {
	volatile unsigned int slock;
	struct task_struct *owner;
	unsigned int magic;
} spinlock_t;

#define SPINLOCK_MAGIC 0xdead4ead
#define SPIN_LOCK_UNLOCKED { 0, 0, SPINLOCK_MAGIC }
#define __SPIN_LOCK_UNLOCKED(name) SPIN_LOCK_UNLOCKED
#define DEFINE_SPINLOCK(x) spinlock_t x = SPIN_LOCK_UNLOCKED

__KERNEL_C void __spin_lock_init(spinlock_t *lock, const struct lock_class_key *key);
#define spin_lock_init(lock) \
	do { \
		EMU_LOCK_CLASS_KEY(__key, lock); \
		__spin_lock_init((lock), &__key); \
	} while (0)

/* Each task carries its own "interrupts disabled" state; these save and
 * restore it as the processor's flags would. */
__KERNEL_C unsigned long __emu_local_irq_save(void);
__KERNEL_C void __emu_local_irq_restore(unsigned long flags);
__KERNEL_C void local_irq_disable(void);
__KERNEL_C void local_irq_enable(void);
__KERNEL_C int irqs_disabled(void);
#define local_irq_save(flags) ((flags) = __emu_local_irq_save())
#define local_irq_restore(flags) __emu_local_irq_restore(flags)

/* Holding a spinlock makes the task atomic: it must not sleep. */
__KERNEL_C void spin_lock(spinlock_t *lock);
__KERNEL_C void spin_unlock(spinlock_t *lock);
__KERNEL_C int spin_trylock(spinlock_t *lock);
__KERNEL_C int spin_is_locked(spinlock_t *lock);
__KERNEL_C void spin_lock_irq(spinlock_t *lock);
__KERNEL_C void spin_unlock_irq(spinlock_t *lock);
#define spin_lock_irqsave(lock, flags) do { local_irq_save(flags); spin_lock(lock); } while (0)
#define spin_unlock_irqrestore(lock, flags) do { spin_unlock(lock); local_irq_restore(flags); } while (0)
#define spin_lock_bh(lock) spin_lock(lock)
#define spin_unlock_bh(lock) spin_unlock(lock)

__KERNEL_C void preempt_disable(void);
__KERNEL_C void preempt_enable(void);
__KERNEL_C int in_atomic(void);
__KERNEL_C int in_interrupt(void);
__KERNEL_C int in_irq(void);
#endif
