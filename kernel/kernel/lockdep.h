// The lock validator's interface to the lock primitives and to the system
// call entries. One call per acquire and per release path; the validator
// keeps each task's held locks and the order graph of lock classes.
#ifndef EMU_KERNEL_LOCKDEP_H
#define EMU_KERNEL_LOCKDEP_H
#include "linux/lockdep.h"

enum emu_lock_kind { EMU_LOCK_SPIN, EMU_LOCK_SEM, EMU_LOCK_RWSEM, EMU_LOCK_MUTEX, EMU_LOCK_BKL };
/* A lock of a class taken inside another lock of the same class, on
 * purpose (a partition's block device, then its whole disk's): subclass
 * n > 0 of the class orders as a class of its own. */
#define EMU_LOCK_NESTED(kind, subclass) ((kind) | ((subclass) << 8))

/* Puts the lock in the class of its initialisation site. is_lock 0: a
 * semaphore set up with a count other than 1, never checked as a lock;
 * 2: a semaphore set up as a mutex, a lock even when held into user
 * space. */
void lockdep_init_lock(const void *lock, const struct lock_class_key *key, int kind, int is_lock);
/* Called before a lock is waited for (after a trylock succeeded): checks
 * the order against the locks the task holds and records the lock as held.
 * count is a semaphore's count at the time (a statically defined one of
 * count above 1 is a counter); ip is where the caller took it. */
void lockdep_acquire(const void *lock, int kind, int read, int trylock, int count, unsigned long ip);
/* The lock is let go (or an interrupted wait for it gave up). */
void lockdep_release(const void *lock, int kind);
/* The lock stays held beyond the call that took it, until another call,
 * possibly by another task, lets it go (the freeze's holds until the
 * thaw): it is no longer the task's, and its release is not checked. */
void lockdep_hand_off(const void *lock);
/* The task returns to user space from entry: it must hold no lock. */
void lockdep_sys_exit(const char *entry);

#define _RET_IP_ ((unsigned long)__builtin_return_address(0))
#endif
