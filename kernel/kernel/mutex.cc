// Mutexes: a semaphore of one with an owner, so that a release by another
// task and a second take by the owner are caught.
#include "emu/emu.h"
#include "linux/errno.h"
#include "linux/mutex.h"
#include "linux/sched.h"

#include "kernel/internal.h"
#include "kernel/lockdep.h"

namespace {

struct task_struct *owner_of(struct mutex *lock) { return __atomic_load_n(&lock->__owner, __ATOMIC_RELAXED); }
void set_owner(struct mutex *lock, struct task_struct *t) { __atomic_store_n(&lock->__owner, t, __ATOMIC_RELAXED); }

void check_recursion(struct mutex *lock)
{
	struct task_struct *t = current;
	if (owner_of(lock) == t) {
		// It would wait for itself forever.
		emu::report_bug("mutex_lock of a mutex %s/%d already holds", t->comm, t->pid);
		host_abort();
	}
}

}  // namespace

void __mutex_init(struct mutex *lock, const struct lock_class_key *key)
{
	emu_sema_setup(&lock->__sem, 1);
	lockdep_init_lock(&lock->__sem, key, EMU_LOCK_MUTEX, 1);
	set_owner(lock, nullptr);
}

void mutex_lock(struct mutex *lock)
{
	might_sleep();
	check_recursion(lock);
	emu_down(&lock->__sem, TASK_UNINTERRUPTIBLE, EMU_LOCK_MUTEX, _RET_IP_);
	set_owner(lock, current);
}

void emu_mutex_lock_nested(struct mutex *lock, int subclass, unsigned long ip)
{
	might_sleep();
	check_recursion(lock);
	emu_down(&lock->__sem, TASK_UNINTERRUPTIBLE, EMU_LOCK_NESTED(EMU_LOCK_MUTEX, subclass), ip);
	set_owner(lock, current);
}

int mutex_lock_interruptible(struct mutex *lock)
{
	might_sleep();
	check_recursion(lock);
	if (emu_down(&lock->__sem, TASK_INTERRUPTIBLE, EMU_LOCK_MUTEX, _RET_IP_))
		return -EINTR;
	set_owner(lock, current);
	return 0;
}

int mutex_trylock(struct mutex *lock)
{
	if (emu_down_trylock(&lock->__sem, EMU_LOCK_MUTEX, _RET_IP_))
		return 0;
	set_owner(lock, current);
	return 1;
}

void mutex_unlock(struct mutex *lock)
{
	struct task_struct *t = current;
	if (owner_of(lock) != t)
		emu::report_bug("mutex_unlock of a mutex %s/%d does not hold", t->comm, t->pid);
	set_owner(lock, nullptr);
	emu_up(&lock->__sem, EMU_LOCK_MUTEX);
}

// The owner is set just after the take: a racing look may miss a mutex
// that is being taken, as the kernel's own test may.
int mutex_is_locked(struct mutex *lock) { return owner_of(lock) != nullptr; }
