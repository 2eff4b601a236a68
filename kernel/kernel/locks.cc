// Spinlocks with per-task interrupt state, counting semaphores, fair
// read-write semaphores, wait queues and completions.
#include "emu/emu.h"
#include "linux/completion.h"
#include "linux/errno.h"
#include "linux/rwsem.h"
#include "linux/sched.h"
#include "linux/semaphore.h"
#include "linux/wait.h"

#include "kernel/internal.h"
#include "kernel/lockdep.h"

// Test and test-and-set: the exchange claims the lock, and while it is held the loop only reads
// and yields, retrying once it reads zero. The acquire pairs with emu_raw_unlock's release, so the
// last holder's writes are seen.
void emu_raw_lock(volatile unsigned int *lock)
{
	while (__atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE))
		while (__atomic_load_n(lock, __ATOMIC_RELAXED))
			host_yield();
}

void emu_raw_unlock(volatile unsigned int *lock) { __atomic_store_n(lock, 0, __ATOMIC_RELEASE); }

// Interrupts are a per-task flag, and returning the old value lets a nested save and restore keep
// the outer state: saving while they are off returns 1, and the restore leaves them off.
unsigned long __emu_local_irq_save(void)
{
	struct task_struct *t = current;
	unsigned long flags = t->irqs_off;
	t->irqs_off = 1;
	return flags;
}

void __emu_local_irq_restore(unsigned long flags) { current->irqs_off = flags; }
void local_irq_disable(void) { current->irqs_off = 1; }
void local_irq_enable(void) { current->irqs_off = 0; }
int irqs_disabled(void) { return current->irqs_off != 0; }

void preempt_disable(void) { current->preempt_count++; }
void preempt_enable(void) { current->preempt_count--; }
int in_atomic(void) { return current->preempt_count > 0 || current->hardirq > 0; }
int in_interrupt(void) { return current->hardirq > 0; }
int in_irq(void) { return current->hardirq > 0; }

namespace {

// Spinlock debugging: every initialiser sets the magic. Zero-filled memory
// taken as a spinlock is a locked lock on i386 before 2.6.25, where the
// taker would spin with interrupts off for good.
bool spin_magic_ok(spinlock_t *lock)
{
	if (lock->magic == SPINLOCK_MAGIC)
		return true;
	struct task_struct *t = current;
	emu::report_bug("spinlock bad magic: %s/%d takes %p, a spinlock never initialised (.magic: %08x)", t->comm,
			t->pid, (void *)lock, lock->magic);
	return false;
}

void do_spin_lock(spinlock_t *lock, unsigned long ip)
{
	__emu_preempt_point();
	struct task_struct *t = current;
	// The task owns this lock already, so the raw lock below would spin forever; the emulation
	// stops instead.
	if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == t) {
		emu::report_bug("spinlock recursion: %s/%d", t->comm, t->pid);
		emu_die();
	}
	// Checked before spinning, so an order that will deadlock is still reported.
	if (spin_magic_ok(lock))
		lockdep_acquire(lock, EMU_LOCK_SPIN, 0, 0, 0, ip);
	// Raised before the lock is taken and lowered after spin_unlock lets it go, so the whole hold
	// counts as atomic.
	t->preempt_count++;
	emu_raw_lock(&lock->slock);
	__atomic_store_n(&lock->owner, t, __ATOMIC_RELAXED);
}

}  // namespace

void __spin_lock_init(spinlock_t *lock, const struct lock_class_key *key)
{
	lock->slock = 0;
	lock->owner = nullptr;
	lock->magic = SPINLOCK_MAGIC;
	lockdep_init_lock(lock, key, EMU_LOCK_SPIN, 1);
}

void spin_lock(spinlock_t *lock) { do_spin_lock(lock, _RET_IP_); }

int spin_trylock(spinlock_t *lock)
{
	__emu_preempt_point();
	struct task_struct *t = current;
	t->preempt_count++;
	// On failure the preempt count is put back and the validator hears nothing.
	if (__atomic_exchange_n(&lock->slock, 1, __ATOMIC_ACQUIRE)) {
		t->preempt_count--;
		return 0;
	}
	__atomic_store_n(&lock->owner, t, __ATOMIC_RELAXED);
	// With trylock set, the validator records the hold but checks no order for it.
	if (spin_magic_ok(lock))
		lockdep_acquire(lock, EMU_LOCK_SPIN, 0, 1, 0, _RET_IP_);
	return 1;
}

void spin_unlock(spinlock_t *lock)
{
	__emu_preempt_point();
	struct task_struct *t = current;
	if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != t)
		emu::report_bug("spin_unlock of a lock %s/%d does not hold", t->comm, t->pid);
	lockdep_release(lock, EMU_LOCK_SPIN);
	// Cleared before the raw lock is freed, so it cannot wipe out the next holder's store.
	__atomic_store_n(&lock->owner, nullptr, __ATOMIC_RELAXED);
	emu_raw_unlock(&lock->slock);
	t->preempt_count--;
}

int spin_is_locked(spinlock_t *lock) { return __atomic_load_n(&lock->slock, __ATOMIC_RELAXED) != 0; }

void spin_lock_irq(spinlock_t *lock)
{
	// Interrupts go off first, so the validator sees this hold as taken with them off.
	local_irq_disable();
	do_spin_lock(lock, _RET_IP_);
}

void spin_unlock_irq(spinlock_t *lock)
{
	spin_unlock(lock);
	local_irq_enable();
}

namespace {

// A sleeper queued on a semaphore or a read-write semaphore; it lives on
// the sleeper's stack and is handed the lock by the waker.
struct sem_waiter {
	struct list_head list;
	struct task_struct *task;
	int write;
	// Set by grant under the semaphore's raw lock; the sleeper tests this flag, not the fact that
	// it woke, so any other wake just sleeps again.
	volatile int granted;
};

// Callers hold the raw lock; the waiter leaves the queue and is marked granted before its task
// wakes, so on retaking the lock it finds the grant.
void grant(struct sem_waiter *w)
{
	struct task_struct *task = w->task;
	list_del(&w->list);
	__atomic_store_n(&w->granted, 1, __ATOMIC_RELEASE);
	wake_up_process(task);
}

// Sleeps on a queued waiter until it is granted; returns -EINTR when
// interruptible and a signal is pending first. Called with *lock held;
// returns with it released.
int sleep_until_granted(volatile unsigned int *lock, struct sem_waiter *w, int state)
{
	for (;;) {
		if (__atomic_load_n(&w->granted, __ATOMIC_ACQUIRE)) {
			emu_raw_unlock(lock);
			return 0;
		}
		// Tested after granted, so a grant that came first beats a signal; an interrupted waiter
		// leaves the queue so no later grant reaches its stack frame.
		if (state == TASK_INTERRUPTIBLE && signal_pending(w->task)) {
			list_del(&w->list);
			emu_raw_unlock(lock);
			return -EINTR;
		}
		// Set before the unlock, so a grant arriving before schedule() finds the task still in its
		// sleeping state.
		set_current_state(state);
		emu_raw_unlock(lock);
		schedule();
		emu_raw_lock(lock);
	}
}

}  // namespace

int emu_down(struct semaphore *sem, int state, int kind, unsigned long ip)
{
	__emu_preempt_point();
	might_sleep();
	emu_raw_lock(&sem->lock);
	// Called under the raw lock with the current count and before any wait, so a deadlocking order
	// is reported and a counter can be told from a lock.
	lockdep_acquire(sem, kind, 0, 0, (int)sem->count, ip);
	if (sem->count > 0) {
		sem->count--;
		emu_raw_unlock(&sem->lock);
		return 0;
	}
	// Waiters queue at the tail. Example: with count 1, A takes it to 0 and B queues; A's up
	// grants B directly and the count stays 0.
	struct sem_waiter w = {{nullptr, nullptr}, current, 0, 0};
	list_add_tail(&w.list, &sem->wait_list);
	int ret = sleep_until_granted(&sem->lock, &w, state);
	// An interrupted wait drops the hold recorded before it.
	if (ret)
		lockdep_release(sem, kind);
	return ret;
}

int emu_down_trylock(struct semaphore *sem, int kind, unsigned long ip)
{
	__emu_preempt_point();
	emu_raw_lock(&sem->lock);
	// Nonzero means busy; the count passed below is the one before the decrement.
	int busy = sem->count == 0;
	if (!busy) {
		sem->count--;
		lockdep_acquire(sem, kind, 0, 1, (int)sem->count + 1, ip);
	}
	emu_raw_unlock(&sem->lock);
	return busy;
}

void emu_up(struct semaphore *sem, int kind)
{
	__emu_preempt_point();
	lockdep_release(sem, kind);
	emu_raw_lock(&sem->lock);
	// With a sleeper queued, the unit goes to the first one and the count stays put, so no
	// newcomer slips in.
	if (list_empty(&sem->wait_list))
		sem->count++;
	else
		grant(list_entry(sem->wait_list.next, struct sem_waiter, list));
	emu_raw_unlock(&sem->lock);
	// The task woken may run on another processor before the waker's next
	// instruction.
	__emu_preempt_point();
}

void emu_sema_setup(struct semaphore *sem, int val)
{
	sem->lock = 0;
	sem->count = val;
	INIT_LIST_HEAD(&sem->wait_list);
}

void __sema_init(struct semaphore *sem, int val, const struct lock_class_key *key)
{
	emu_sema_setup(sem, val);
	// Only a count of 1 makes a lock; any other count is a counter the validator never checks.
	lockdep_init_lock(sem, key, EMU_LOCK_SEM, val == 1);
}

void __init_MUTEX(struct semaphore *sem, int val, const struct lock_class_key *key)
{
	emu_sema_setup(sem, val);
	lockdep_init_lock(sem, key, EMU_LOCK_SEM, 2);
}

// _RET_IP_ is taken here, so reports name down's caller, not emu_down.
void down(struct semaphore *sem) { emu_down(sem, TASK_UNINTERRUPTIBLE, EMU_LOCK_SEM, _RET_IP_); }
int down_interruptible(struct semaphore *sem) { return emu_down(sem, TASK_INTERRUPTIBLE, EMU_LOCK_SEM, _RET_IP_); }
int down_trylock(struct semaphore *sem) { return emu_down_trylock(sem, EMU_LOCK_SEM, _RET_IP_); }
void up(struct semaphore *sem) { emu_up(sem, EMU_LOCK_SEM); }

namespace {

// Hands the free or reader-held lock to the waiters at the head of the
// queue: one writer, or every reader up to the first writer.
void rwsem_wake(struct rw_semaphore *sem)
{
	while (!list_empty(&sem->wait_list)) {
		struct sem_waiter *w = list_entry(sem->wait_list.next, struct sem_waiter, list);
		// A writer at the head blocks all behind it until activity is zero.
		if (w->write) {
			if (sem->activity == 0) {
				sem->activity = -1;
				grant(w);
			}
			return;
		}
		if (sem->activity < 0)
			return;
		sem->activity++;
		grant(w);
	}
}

// Entered with the raw lock held and left with it released; the wait is uninterruptible, so it
// returns only when granted, with activity already set by the granter.
void rwsem_wait(struct rw_semaphore *sem, int write)
{
	struct sem_waiter w = {{nullptr, nullptr}, current, write, 0};
	list_add_tail(&w.list, &sem->wait_list);
	sleep_until_granted(&sem->lock, &w, TASK_UNINTERRUPTIBLE);
}

}  // namespace

void __init_rwsem(struct rw_semaphore *sem, const struct lock_class_key *key)
{
	sem->lock = 0;
	sem->activity = 0;
	INIT_LIST_HEAD(&sem->wait_list);
	lockdep_init_lock(sem, key, EMU_LOCK_RWSEM, 1);
}

void down_read(struct rw_semaphore *sem)
{
	__emu_preempt_point();
	might_sleep();
	lockdep_acquire(sem, EMU_LOCK_RWSEM, 1, 0, 0, _RET_IP_);
	emu_raw_lock(&sem->lock);
	// Readers queue whenever anyone waits, so a waiting writer is not starved by new readers.
	if (sem->activity >= 0 && list_empty(&sem->wait_list)) {
		sem->activity++;
		emu_raw_unlock(&sem->lock);
		return;
	}
	rwsem_wait(sem, 0);
}

int down_read_trylock(struct rw_semaphore *sem)
{
	__emu_preempt_point();
	emu_raw_lock(&sem->lock);
	int ok = sem->activity >= 0 && list_empty(&sem->wait_list);
	if (ok)
		sem->activity++;
	emu_raw_unlock(&sem->lock);
	if (ok)
		lockdep_acquire(sem, EMU_LOCK_RWSEM, 1, 1, 0, _RET_IP_);
	return ok;
}

void up_read(struct rw_semaphore *sem)
{
	__emu_preempt_point();
	lockdep_release(sem, EMU_LOCK_RWSEM);
	emu_raw_lock(&sem->lock);
	// Zero or below means no reader holds it; only the last reader out wakes the queue.
	if (sem->activity <= 0)
		emu::report_bug("up_read of a read-write semaphore not held for reading");
	else if (--sem->activity == 0)
		rwsem_wake(sem);
	emu_raw_unlock(&sem->lock);
}

void down_write(struct rw_semaphore *sem)
{
	__emu_preempt_point();
	might_sleep();
	lockdep_acquire(sem, EMU_LOCK_RWSEM, 0, 0, 0, _RET_IP_);
	emu_raw_lock(&sem->lock);
	if (sem->activity == 0 && list_empty(&sem->wait_list)) {
		sem->activity = -1;
		emu_raw_unlock(&sem->lock);
		return;
	}
	rwsem_wait(sem, 1);
}

int down_write_trylock(struct rw_semaphore *sem)
{
	__emu_preempt_point();
	emu_raw_lock(&sem->lock);
	int ok = sem->activity == 0 && list_empty(&sem->wait_list);
	if (ok)
		sem->activity = -1;
	emu_raw_unlock(&sem->lock);
	if (ok)
		lockdep_acquire(sem, EMU_LOCK_RWSEM, 0, 1, 0, _RET_IP_);
	return ok;
}

void up_write(struct rw_semaphore *sem)
{
	__emu_preempt_point();
	lockdep_release(sem, EMU_LOCK_RWSEM);
	emu_raw_lock(&sem->lock);
	if (sem->activity != -1) {
		emu::report_bug("up_write of a read-write semaphore not held for writing");
	} else {
		sem->activity = 0;
		rwsem_wake(sem);
	}
	emu_raw_unlock(&sem->lock);
}

void downgrade_write(struct rw_semaphore *sem)
{
	__emu_preempt_point();
	emu_raw_lock(&sem->lock);
	if (sem->activity != -1)
		emu::report_bug("downgrade_write of a read-write semaphore not held for writing");
	// The caller becomes the one reader and rwsem_wake admits readers queued before any writer;
	// the hold down_write recorded stays for up_read to release.
	sem->activity = 1;
	rwsem_wake(sem);
	emu_raw_unlock(&sem->lock);
}

void init_waitqueue_head(wait_queue_head_t *q)
{
	spin_lock_init(&q->lock);
	INIT_LIST_HEAD(&q->task_list);
}

void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	unsigned long flags;
	spin_lock_irqsave(&q->lock, flags);
	// Under the lock: a waker may be reading it from an earlier round.
	wait->task = current;
	// The entry stays queued between __wait_event rounds, so it is added only when unlinked.
	if (list_empty(&wait->task_list))
		list_add_tail(&wait->task_list, &q->task_list);
	set_current_state(state);
	spin_unlock_irqrestore(&q->lock, flags);
}

void finish_wait(wait_queue_head_t *q, wait_queue_t *wait)
{
	unsigned long flags;
	// list_del_init leaves the entry self-linked, so the next prepare_to_wait requeues it.
	set_current_state(TASK_RUNNING);
	spin_lock_irqsave(&q->lock, flags);
	if (!list_empty(&wait->task_list))
		list_del_init(&wait->task_list);
	spin_unlock_irqrestore(&q->lock, flags);
}

// Entries stay queued after the wake; each sleeper removes its own in finish_wait.
static void wake_up_sleepers(wait_queue_head_t *q, long states)
{
	unsigned long flags;
	struct list_head *pos;
	spin_lock_irqsave(&q->lock, flags);
	list_for_each(pos, &q->task_list)
		wake_up_state(list_entry(pos, wait_queue_t, task_list)->task, states);
	spin_unlock_irqrestore(&q->lock, flags);
}

void wake_up(wait_queue_head_t *q) { wake_up_sleepers(q, TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE); }

void wake_up_interruptible(wait_queue_head_t *q) { wake_up_sleepers(q, TASK_INTERRUPTIBLE); }

void init_completion(struct completion *x)
{
	x->done = 0;
	init_waitqueue_head(&x->wait);
}

void wait_for_completion(struct completion *x)
{
	unsigned long flags;
	might_sleep();
	wait_queue_t wait = {current, {&wait.task_list, &wait.task_list}};
	spin_lock_irqsave(&x->wait.lock, flags);
	// The task is queued once, its state is set before the unlock, and done is rechecked after
	// each schedule(). Example: two complete() calls before any waiter leave done at 2, so two
	// waiters pass straight through.
	while (!x->done) {
		if (list_empty(&wait.task_list))
			list_add_tail(&wait.task_list, &x->wait.task_list);
		set_current_state(TASK_UNINTERRUPTIBLE);
		spin_unlock_irqrestore(&x->wait.lock, flags);
		schedule();
		spin_lock_irqsave(&x->wait.lock, flags);
	}
	if (!list_empty(&wait.task_list))
		list_del_init(&wait.task_list);
	x->done--;
	spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete(struct completion *x)
{
	unsigned long flags;
	struct list_head *pos;
	spin_lock_irqsave(&x->wait.lock, flags);
	x->done++;
	// One waiter is woken; one already woken but not yet gone from the
	// queue does not count, or a second complete() would wake nobody.
	list_for_each(pos, &x->wait.task_list)
		if (wake_up_process(list_entry(pos, wait_queue_t, task_list)->task))
			break;
	spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete_all(struct completion *x)
{
	unsigned long flags;
	struct list_head *pos;
	spin_lock_irqsave(&x->wait.lock, flags);
	// done jumps by 0x40000000, so every waiter's test sees it nonzero while each takes only one.
	x->done += 0x40000000;
	list_for_each(pos, &x->wait.task_list)
		wake_up_process(list_entry(pos, wait_queue_t, task_list)->task);
	spin_unlock_irqrestore(&x->wait.lock, flags);
}

