// Locks as the kernel has them, between real tasks: spinlocks with the
// caller's interrupt state, counting semaphores handed over in arrival
// order, read-write semaphores where a waiting writer holds back readers,
// completions, wait queues, atomics, bit operations and barriers.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu/emu.h"
#include "testbed/world.h"

#include "core_util.h"

#include "linux/bitops.h"
#include "linux/completion.h"
#include "linux/rwsem.h"
#include "linux/sched.h"
#include "linux/semaphore.h"
#include "linux/spinlock.h"
#include "linux/wait.h"
#include "asm/atomic.h"
#include "asm/system.h"

using core_test::asleep;
using core_test::await;
using core_test::await_asleep;
using core_test::relax;
using core_test::settle;

namespace {

class CoreLocks : public testbed::KernelTest {};

// --- spinlocks ---

TEST_F(CoreLocks, spin_lock_irqsave_restores_the_callers_interrupt_state)
{
	static spinlock_t a = SPIN_LOCK_UNLOCKED, b = SPIN_LOCK_UNLOCKED;
	// The first round enters with interrupts on and the second with them off, so the final check
	// can tell a true restore from an unlock that always turns interrupts on.
	for (bool caller_off : {false, true}) {
		if (caller_off)
			local_irq_disable();
		unsigned long fa, fb;
		spin_lock_irqsave(&a, fa);
		EXPECT_TRUE(irqs_disabled());
		EXPECT_TRUE(in_atomic());
		spin_lock_irqsave(&b, fb);
		spin_unlock_irqrestore(&b, fb);
		EXPECT_TRUE(irqs_disabled()) << "the inner restore turned interrupts on";
		spin_unlock_irqrestore(&a, fa);
		EXPECT_EQ(irqs_disabled() != 0, caller_off);
		EXPECT_FALSE(in_atomic());
		// Turns interrupts back on whatever the round began with, so the next round and the
		// fixture both start from interrupts on.
		local_irq_enable();
	}
}

TEST_F(CoreLocks, interrupt_state_belongs_to_each_task)
{
	// seen_off starts at -1 so a task that never ran can be told apart from one that saw
	// interrupts on (0); go steps from 0 to 1 once the other task has disabled its own interrupts,
	// then to 2 when this task lets it restore them.
	std::atomic<int> seen_off{-1}, go{0};
	local_irq_disable();
	struct task_struct *t = emu::task_start("other_cpu", [&] {
		// This task started the other with interrupts off, yet the other must read them as on,
		// because each task carries its own state.
		seen_off = irqs_disabled();
		unsigned long flags;
		local_irq_save(flags);
		go = 1;
		while (go.load() != 2)
			relax();
		local_irq_restore(flags);
	});
	await([&] { return go.load() == 1; }, "other task to disable interrupts");
	EXPECT_EQ(seen_off.load(), 0);
	// The other task still holds its interrupts off here; after the join this task's state must be
	// what it set itself, untouched by the other's restore.
	local_irq_enable();
	go = 2;
	emu::task_join(t);
	EXPECT_FALSE(irqs_disabled());
}

TEST_F(CoreLocks, spinlock_excludes_other_tasks)
{
	static spinlock_t lock = SPIN_LOCK_UNLOCKED;
	static long counter;  // guarded by lock
	counter = 0;
	// Four tasks of 20000 increments each give the 80000 checked below.
	const int per_task = 20000;
	std::vector<struct task_struct *> tasks;
	for (int i = 0; i < 4; i++)
		tasks.push_back(emu::task_start("adder", [&] {
			for (int n = 0; n < per_task; n++) {
				spin_lock(&lock);
				long v = counter;
				// Splitting the read and the write, with the barrier between them, keeps the
				// compiler from merging them into one increment; without the lock, tasks would
				// then lose updates.
				barrier();
				counter = v + 1;
				spin_unlock(&lock);
			}
		}));
	for (auto *t : tasks)
		emu::task_join(t);
	EXPECT_EQ(counter, 4L * per_task);

	std::atomic<int> held{0}, release{0};
	// The holder keeps the lock until told to let go, so this task can probe a lock held by
	// someone else.
	struct task_struct *holder = emu::task_start("holder", [&] {
		spin_lock(&lock);
		held = 1;
		while (!release.load())
			relax();
		spin_unlock(&lock);
	});
	await([&] { return held.load() == 1; }, "holder to take the lock");
	EXPECT_TRUE(spin_is_locked(&lock));
	// spin_trylock gives 0 when it fails and 1 when it takes the lock.
	EXPECT_EQ(spin_trylock(&lock), 0);
	EXPECT_FALSE(in_atomic()) << "a failed trylock left the task atomic";
	release = 1;
	emu::task_join(holder);
	// This trylock succeeds and holds the lock, so the unlock after it is needed.
	EXPECT_EQ(spin_trylock(&lock), 1);
	spin_unlock(&lock);
}

// --- semaphores ---

TEST_F(CoreLocks, semaphore_counts_units_and_blocks_at_zero)
{
	struct semaphore sem;
	// With two units, down takes one, the first trylock takes the other (down_trylock returns 0 on
	// success), and a third attempt returns 1.
	sema_init(&sem, 2);
	down(&sem);
	EXPECT_EQ(down_trylock(&sem), 0);
	EXPECT_EQ(down_trylock(&sem), 1) << "a third unit out of two";
	std::atomic<int> got{0};
	struct task_struct *t = emu::task_start("third", [&] {
		down(&sem);
		got = 1;
		up(&sem);
	});
	await_asleep(t, "third");
	// settle gives the third task time to get past down if it wrongly could.
	settle();
	EXPECT_EQ(got.load(), 0);
	up(&sem);
	emu::task_join(t);
	EXPECT_EQ(got.load(), 1);
	// Tracing the count: 0 after the trylocks, up hands the unit to the sleeper, the sleeper's own
	// up leaves 1, and this up makes 2, so exactly two trylocks succeed below.
	up(&sem);
	EXPECT_EQ(down_trylock(&sem), 0);
	EXPECT_EQ(down_trylock(&sem), 0);
	EXPECT_EQ(down_trylock(&sem), 1);
}

// Waiters get the semaphore in the order they came, and a unit given back
// goes to the first waiter: a trylock arriving after up() finds nothing.
TEST_F(CoreLocks, semaphore_hands_off_in_arrival_order)
{
	// The semaphore starts with no units, so every waiter blocks in down.
	DECLARE_MUTEX_LOCKED(sem);
	const int n = 4;
	std::atomic<int> order[n];
	std::atomic<int> served{0};
	std::vector<struct task_struct *> tasks;
	for (int i = 0; i < n; i++) {
		order[i] = -1;
		std::string name = "waiter" + std::to_string(i);
		tasks.push_back(emu::task_start(name.c_str(), [&, i] {
			down(&sem);
			order[served++] = i;
		}));
		// Waiting for each task to sleep before starting the next fixes the arrival order as 0, 1,
		// 2, 3.
		await_asleep(tasks.back(), name);
	}
	for (int i = 0; i < n; i++) {
		up(&sem);
		// The unit from up goes straight to the first waiter, so a trylock right after it finds
		// none.
		EXPECT_EQ(down_trylock(&sem), 1) << "the unit given back was taken past waiter " << i;
		await([&] { return served.load() == i + 1; }, "waiter to be served");
		EXPECT_EQ(order[i].load(), i);
	}
	for (auto *t : tasks)
		emu::task_join(t);
	// No waiter calls up, so the count stays at 0.
	EXPECT_EQ(down_trylock(&sem), 1) << "waiters kept their units; none is left";
}

// --- read-write semaphores ---

TEST_F(CoreLocks, rwsem_readers_share_and_a_writer_excludes)
{
	DECLARE_RWSEM(sem);
	down_read(&sem);
	std::atomic<int> reader_in{0};
	struct task_struct *reader = emu::task_start("reader", [&] {
		down_read(&sem);
		reader_in = 1;
		up_read(&sem);
	});
	emu::task_join(reader);
	EXPECT_EQ(reader_in.load(), 1) << "a second reader was kept out";
	// down_write_trylock returns 0 while a reader holds the lock; unlike down_trylock, it returns
	// 1 on success.
	EXPECT_EQ(down_write_trylock(&sem), 0);
	up_read(&sem);

	down_write(&sem);
	std::atomic<int> in{0};
	struct task_struct *r = emu::task_start("r", [&] {
		down_read(&sem);
		in++;
		up_read(&sem);
	});
	struct task_struct *w = emu::task_start("w", [&] {
		down_write(&sem);
		in++;
		up_write(&sem);
	});
	await_asleep(r, "reader under a writer");
	await_asleep(w, "writer under a writer");
	// While the writer holds the lock, a read trylock also fails with 0.
	EXPECT_EQ(down_read_trylock(&sem), 0);
	settle();
	EXPECT_EQ(in.load(), 0);
	up_write(&sem);
	emu::task_join(r);
	emu::task_join(w);
	EXPECT_EQ(in.load(), 2);
	// With both waiters finished, the lock is free again.
	EXPECT_EQ(down_write_trylock(&sem), 1);
	up_write(&sem);
}

TEST_F(CoreLocks, rwsem_waiting_writer_holds_back_later_readers)
{
	DECLARE_RWSEM(sem);
	std::atomic<int> seq{0}, writer_at{0}, reader_at{0};
	down_read(&sem);
	struct task_struct *w = emu::task_start("writer", [&] {
		down_write(&sem);
		writer_at = ++seq;
		up_write(&sem);
	});
	// The writer sleeps behind this task's read lock before the late reader starts, so the writer
	// is queued first.
	await_asleep(w, "writer behind a reader");
	struct task_struct *r = emu::task_start("late_reader", [&] {
		down_read(&sem);
		reader_at = ++seq;
		up_read(&sem);
	});
	// Waiting for either result means a reader that wrongly gets in fails the check below instead
	// of timing out here.
	await([&] { return asleep(r) || reader_at.load() != 0; }, "late reader to block or enter");
	EXPECT_EQ(reader_at.load(), 0) << "a reader overtook the waiting writer";
	EXPECT_EQ(down_read_trylock(&sem), 0) << "trylock overtook the waiting writer";
	up_read(&sem);
	emu::task_join(w);
	emu::task_join(r);
	// seq records the order of entry: writer 1, reader 2.
	EXPECT_EQ(writer_at.load(), 1);
	EXPECT_EQ(reader_at.load(), 2);
}

TEST_F(CoreLocks, downgrade_write_lets_queued_readers_in_but_not_writers)
{
	DECLARE_RWSEM(sem);
	down_write(&sem);
	std::atomic<int> readers_in{0}, writer_in{0};
	std::vector<struct task_struct *> readers;
	for (int i = 0; i < 2; i++) {
		readers.push_back(emu::task_start("reader", [&] {
			down_read(&sem);
			readers_in++;
			// Readers hold their read lock until readers_in is set to 3; the writer_in check lets
			// them leave if the writer wrongly got in, so the test fails on its checks rather than
			// hanging.
			while (!writer_in.load() && readers_in.load() < 3)
				relax();
			up_read(&sem);
		}));
		await_asleep(readers.back(), "reader");
	}
	struct task_struct *w = emu::task_start("writer", [&] {
		down_write(&sem);
		writer_in = 1;
		up_write(&sem);
	});
	await_asleep(w, "writer");
	// The writer's hold becomes a read hold, which admits the two queued readers but not the
	// queued writer.
	downgrade_write(&sem);
	await([&] { return readers_in.load() == 2; }, "both readers in beside the downgraded writer");
	EXPECT_EQ(writer_in.load(), 0);
	readers_in = 3;  // let the readers go
	for (auto *t : readers)
		emu::task_join(t);
	settle();
	EXPECT_EQ(writer_in.load(), 0) << "the writer entered while a reader still held the lock";
	// The downgraded hold is the last read lock, and releasing it lets the writer in.
	up_read(&sem);
	emu::task_join(w);
	EXPECT_EQ(writer_in.load(), 1);
}

// --- completions and wait queues ---

TEST_F(CoreLocks, completion_wakes_a_waiter_in_another_task)
{
	DECLARE_COMPLETION(done);
	std::atomic<int> back{0};
	struct task_struct *t = emu::task_start("waiter", [&] {
		wait_for_completion(&done);
		back = 1;
	});
	await_asleep(t, "waiter");
	// settle gives a wrongly woken waiter time to set back.
	settle();
	EXPECT_EQ(back.load(), 0);
	complete(&done);
	emu::task_join(t);
	EXPECT_EQ(back.load(), 1);
}

// Each complete() lets exactly one wait through, even when the second
// comes before the first waiter has run.
TEST_F(CoreLocks, each_complete_releases_one_waiter)
{
	DECLARE_COMPLETION(done);
	std::atomic<int> back{0};
	std::vector<struct task_struct *> waiters;
	for (int i = 0; i < 3; i++) {
		waiters.push_back(emu::task_start("waiter", [&] {
			wait_for_completion(&done);
			back++;
		}));
		await_asleep(waiters.back(), "waiter");
	}
	complete(&done);
	complete(&done);
	await([&] { return back.load() == 2; }, "two waiters released by two completes");
	// After two completes the third waiter must still be asleep.
	settle();
	EXPECT_EQ(back.load(), 2);
	// complete_all releases the remaining waiter.
	complete_all(&done);
	for (auto *t : waiters)
		emu::task_join(t);
	EXPECT_EQ(back.load(), 3);

	DECLARE_COMPLETION(counted);
	// Completes done before any wait are banked: two completes let two waits pass at once and
	// bring done back to 0.
	complete(&counted);
	complete(&counted);
	wait_for_completion(&counted);
	wait_for_completion(&counted);
	EXPECT_EQ(counted.done, 0u);
}

TEST_F(CoreLocks, wait_event_sleeps_until_the_condition_holds)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	static std::atomic<int> level;
	level = 0;
	std::atomic<int> back{0};
	struct task_struct *t = emu::task_start("eventer", [&] {
		wait_event(wq, level.load() >= 2);
		back = 1;
	});
	await_asleep(t, "eventer");
	level = 1;
	// The waiter wakes, finds level 1 below 2, and goes back to sleep.
	wake_up(&wq);
	await_asleep(t, "eventer after a wake-up with the condition still false");
	settle();
	EXPECT_EQ(back.load(), 0);
	level = 2;
	wake_up(&wq);
	emu::task_join(t);
	EXPECT_EQ(back.load(), 1);
	// The released waiter has taken itself off the queue.
	EXPECT_TRUE(list_empty(&wq.task_list));
}

// --- atomics, bit operations, barriers ---

TEST_F(CoreLocks, atomic_operations_are_atomic_across_tasks)
{
	static atomic_t count = ATOMIC_INIT(0);
	static atomic_t zero_hits = ATOMIC_INIT(0);
	const int per_task = 20000, ntasks = 4;
	atomic_set(&count, ntasks * per_task);
	std::vector<struct task_struct *> tasks;
	for (int i = 0; i < ntasks; i++)
		tasks.push_back(emu::task_start("dec", [&] {
			// Each iteration changes the count by +1 +2 -3 -1 +1 -1, a net of -1; 80000 iterations
			// take it from 80000 to 0, and the test expects just one dec_and_test to reach zero.
			for (int n = 0; n < per_task; n++) {
				atomic_inc(&count);
				atomic_add(2, &count);
				atomic_sub(3, &count);
				if (atomic_dec_and_test(&count))
					atomic_inc(&zero_hits);
				atomic_inc(&count);
				atomic_dec(&count);
			}
		}));
	for (auto *t : tasks)
		emu::task_join(t);
	EXPECT_EQ(atomic_read(&count), 0);
	EXPECT_EQ(atomic_read(&zero_hits), 1);

	atomic_t v = ATOMIC_INIT(5);
	// v is 5, so cmpxchg with 4 misses, stores nothing and returns 5; with 5 it stores 9; xchg
	// stores 1 and returns 9; adding 4 gives 5, subtracting 5 gives 0, the increment gives 1
	// (false) and subtracting 1 gives 0 (true).
	EXPECT_EQ(atomic_cmpxchg(&v, 4, 9), 5);
	EXPECT_EQ(atomic_read(&v), 5) << "cmpxchg stored on a mismatch";
	EXPECT_EQ(atomic_cmpxchg(&v, 5, 9), 5);
	EXPECT_EQ(atomic_read(&v), 9);
	EXPECT_EQ(atomic_xchg(&v, 1), 9);
	EXPECT_EQ(atomic_add_return(4, &v), 5);
	EXPECT_EQ(atomic_sub_return(5, &v), 0);
	EXPECT_TRUE(atomic_inc_and_test(&v) == 0);
	EXPECT_TRUE(atomic_sub_and_test(1, &v));
}

TEST_F(CoreLocks, bit_numbers_run_little_endian_through_the_bytes)
{
	unsigned long words[2] = {0, 0};
	const unsigned char *bytes = reinterpret_cast<const unsigned char *>(words);
	// Bit 0 is 0x01 in byte 0, bit 9 is 0x02 in byte 1, and bit BITS_PER_LONG + 3 is 0x08 in the
	// first byte of the second word.
	set_bit(0, words);
	set_bit(9, words);
	set_bit(BITS_PER_LONG + 3, words);
	EXPECT_EQ(bytes[0], 0x01);
	EXPECT_EQ(bytes[1], 0x02);
	EXPECT_EQ(bytes[sizeof(long)], 0x08);
	for (size_t i = 2; i < 2 * sizeof(long); i++) {
		if (i != sizeof(long)) {
			EXPECT_EQ(bytes[i], 0) << "byte " << i;
		}
	}
	EXPECT_TRUE(test_bit(9, words));
	EXPECT_FALSE(test_bit(8, words));
	EXPECT_EQ(test_and_set_bit(9, words), 1);
	// test_and_set_bit returns the old bit; setting bit 10 adds 0x04, so byte 1 becomes 0x06.
	EXPECT_EQ(test_and_set_bit(10, words), 0);
	EXPECT_EQ(bytes[1], 0x06);
	clear_bit(9, words);
	EXPECT_EQ(bytes[1], 0x04);
	EXPECT_EQ(test_and_clear_bit(10, words), 1);
	EXPECT_EQ(test_and_clear_bit(10, words), 0);
	EXPECT_EQ(bytes[1], 0);

	// Tasks setting and clearing their own bits of one word lose none.
	static unsigned long shared;
	shared = 0;
	std::vector<struct task_struct *> tasks;
	for (int i = 0; i < 4; i++)
		tasks.push_back(emu::task_start("bits", [i] {
			for (int n = 0; n < 20000; n++) {
				set_bit(i, &shared);
				clear_bit(i + 4, &shared);
				set_bit(i + 4, &shared);
			}
		}));
	for (auto *t : tasks)
		emu::task_join(t);
	EXPECT_EQ(shared, 0xffUL);
}

// Each task stores its flag, then a full barrier, then reads the other's:
// without the barrier a processor may let both reads pass both stores.
// Every round is a hand-off between three host threads, so a loaded
// machine runs fewer of them in the time allowed.
TEST_F(CoreLocks, mb_orders_a_store_before_a_later_load)
{
	const int rounds = 20000;
	// side is a lambda without captures, so everything it reaches must be static.
	static std::atomic<int> x, y, start, finished, ran;
	static int r1[rounds], r2[rounds];
	start = 0;
	finished = 0;
	// ran starts at rounds and is lowered to the number of rounds actually started when time runs
	// out, so both sides stop waiting.
	ran = rounds;
	auto side = [](std::atomic<int> *mine, std::atomic<int> *theirs, int *out) {
		for (int i = 0; i < rounds; i++) {
			// Each side waits until round i is started or cancelled.
			while (start.load(std::memory_order_acquire) <= i && i < ran.load(std::memory_order_acquire))
				relax();
			if (i >= ran.load(std::memory_order_acquire))
				break;
			mine->store(1, std::memory_order_relaxed);
			mb();
			out[i] = theirs->load(std::memory_order_relaxed);
			finished.fetch_add(1, std::memory_order_acq_rel);
		}
	};
	struct task_struct *a = emu::task_start("cpu0", [&] { side(&x, &y, r1); });
	struct task_struct *b = emu::task_start("cpu1", [&] { side(&y, &x, r2); });
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	for (int i = 0; i < rounds; i++) {
		if (std::chrono::steady_clock::now() > end) {
			ran.store(i, std::memory_order_release);
			break;
		}
		// The flags are reset before start is published with release, so both sides begin the
		// round seeing zeros.
		x.store(0, std::memory_order_relaxed);
		y.store(0, std::memory_order_relaxed);
		start.store(i + 1, std::memory_order_release);
		// Each side adds 1 per round, so round i is over at 2 * (i + 1).
		while (finished.load(std::memory_order_acquire) < 2 * (i + 1))
			relax();
	}
	emu::task_join(a);
	emu::task_join(b);
	int both_missed = 0;
	// Only rounds that ran are counted; a round where both sides read 0 means both loads passed
	// both stores.
	for (int i = 0; i < ran; i++)
		both_missed += r1[i] == 0 && r2[i] == 0;
	EXPECT_EQ(both_missed, 0);
}

}  // namespace
