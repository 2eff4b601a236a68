// What ThreadSanitizer sees of the kernel: a racy pair of accesses in two
// tasks stays a race whatever kernel record keeping (allocations, the log,
// the random source) sits between them, and only the kernel's real
// primitives order one task's accesses before another's. Runs only in the
// ThreadSanitizer build; a race is observed in a child process.
#if defined(__SANITIZE_THREAD__)
#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testbed/world.h"

#include "emu/emu.h"
#include "linux/bio.h"
#include "linux/completion.h"
#include "linux/gfp.h"
#include "linux/highmem.h"
#include "linux/kernel.h"
#include "linux/mm.h"
#include "linux/mutex.h"
#include "linux/random.h"
#include "linux/rwsem.h"
#include "linux/sched.h"
#include "linux/semaphore.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/vmalloc.h"

namespace {

// The planted pair: written by one task, read by the other.
int shared_word;

#if EMU_SLAB_DTOR
struct kmem_cache *make_cache() { return kmem_cache_create("tsan_view", 48, 0, 0, nullptr, nullptr); }
#else
struct kmem_cache *make_cache() { return kmem_cache_create("tsan_view", 48, 0, 0, nullptr); }
#endif

// Kernel calls whose record keeping must order nothing.
struct bookkeeping {
	const char *name;
	void (*call)(struct kmem_cache *cache);
};

const bookkeeping kBookkeeping[] = {
	{"kmalloc_kfree", [](struct kmem_cache *) { kfree(kmalloc(40, GFP_KERNEL)); }},
	{"printk", [](struct kmem_cache *) { printk("<6>between the write and the read\n"); }},
	{"cache_object", [](struct kmem_cache *c) { kmem_cache_free(c, kmem_cache_alloc(c, GFP_KERNEL)); }},
	{"page", [](struct kmem_cache *) { __free_page(alloc_page(GFP_KERNEL)); }},
	{"kmap", [](struct kmem_cache *) {
		 struct page *page = alloc_page(GFP_HIGHUSER);
		 kmap(page);
		 kunmap(page);
		 __free_page(page);
	 }},
	{"vmalloc", [](struct kmem_cache *) { vfree(vmalloc(3 * PAGE_SIZE)); }},
	{"bio", [](struct kmem_cache *) { bio_put(bio_alloc(GFP_NOIO, 2)); }},
	{"random", [](struct kmem_cache *) {
		 char b[8];
		 get_random_bytes(b, sizeof(b));
	 }},
};

// How the reader learns that the writer is done. `after` runs in the
// writer after its write, `before` in the reader before its read.
struct ordering {
	const char *name;
	std::function<void()> after;
	std::function<void()> before;
};

// The time order without a synchronisation: a relaxed flag, which the
// sanitizer does not take for one.
std::atomic<int> went;
void raise_flag() { went.store(1, std::memory_order_relaxed); }
void await_flag()
{
	while (!went.load(std::memory_order_relaxed))
		std::this_thread::yield();
}

// The writer and the reader as two tasks; the reader starts first, so the
// start of the second task orders nothing between them.
void run_pair(const bookkeeping &between, const ordering &order)
{
	struct kmem_cache *cache = make_cache();
	ASSERT_NE(cache, nullptr);
	went = 0;
	struct task_struct *reader = emu::task_start("reader", [&] {
		order.before();
		between.call(cache);
		int seen = *static_cast<volatile int *>(&shared_word);
		(void)seen;
	});
	struct task_struct *writer = emu::task_start("writer", [&] {
		*static_cast<volatile int *>(&shared_word) = 1;
		between.call(cache);
		order.after();
	});
	emu::task_join(writer);
	emu::task_join(reader);
	kmem_cache_destroy(cache);
}

class TsanView : public testbed::KernelTest {
protected:
	void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(TsanView, race_across_kernel_record_keeping_is_reported)
{
	const ordering unordered{"relaxed flag", raise_flag, await_flag};
	for (const auto &between : kBookkeeping) {
		SCOPED_TRACE(between.name);
		// A report ends the child at once (halt_on_error) or at its exit.
		EXPECT_EXIT(
			{
				run_pair(between, unordered);
				std::exit(0);
			},
			testing::ExitedWithCode(66), "ThreadSanitizer: data race");
	}
}

spinlock_t order_lock = SPIN_LOCK_UNLOCKED;
int order_lock_seen;
DEFINE_MUTEX(order_mutex);
int order_mutex_seen;
struct rw_semaphore order_rwsem;
int order_rwsem_seen;
struct semaphore order_sem;
struct completion order_done;
atomic_t order_count;

// Polls a flag under a lock until the writer raised it there.
void poll(const std::function<void()> &lock, const std::function<void()> &unlock, int *flag)
{
	for (;;) {
		lock();
		int seen = *flag;
		unlock();
		if (seen)
			return;
		std::this_thread::yield();
	}
}

TEST_F(TsanView, race_ordered_by_a_kernel_primitive_is_not_reported)
{
	init_rwsem(&order_rwsem);
	const ordering orderings[] = {
		{"spinlock",
		 [] {
			 spin_lock(&order_lock);
			 order_lock_seen = 1;
			 spin_unlock(&order_lock);
		 },
		 [] {
			 poll([] { spin_lock(&order_lock); }, [] { spin_unlock(&order_lock); }, &order_lock_seen);
		 }},
		{"mutex",
		 [] {
			 mutex_lock(&order_mutex);
			 order_mutex_seen = 1;
			 mutex_unlock(&order_mutex);
		 },
		 [] {
			 poll([] { mutex_lock(&order_mutex); }, [] { mutex_unlock(&order_mutex); },
			      &order_mutex_seen);
		 }},
		{"rwsem",
		 [] {
			 down_write(&order_rwsem);
			 order_rwsem_seen = 1;
			 up_write(&order_rwsem);
		 },
		 [] {
			 poll([] { down_read(&order_rwsem); }, [] { up_read(&order_rwsem); }, &order_rwsem_seen);
		 }},
		{"semaphore", [] { up(&order_sem); }, [] { down(&order_sem); }},
		{"completion", [] { complete(&order_done); }, [] { wait_for_completion(&order_done); }},
		// Atomic operations that return a value are full barriers.
		{"atomic", [] { atomic_inc(&order_count); },
		 [] {
			 while (atomic_add_return(0, &order_count) == 0)
				 std::this_thread::yield();
		 }},
	};
	for (const auto &order : orderings) {
		SCOPED_TRACE(order.name);
		order_lock_seen = order_mutex_seen = order_rwsem_seen = 0;
		sema_init(&order_sem, 0);
		init_completion(&order_done);
		atomic_set(&order_count, 0);
		// A report here ends the test program with the race's stacks.
		run_pair(kBookkeeping[0], order);
	}
}

// Task start and exit order the starter before the task and the task
// before whoever joined it.
TEST_F(TsanView, task_start_and_exit_order_accesses)
{
	shared_word = 1;
	struct task_struct *t = emu::task_start("child", [] {
		kfree(kmalloc(8, GFP_KERNEL));
		shared_word++;
	});
	emu::task_join(t);
	EXPECT_EQ(shared_word, 2);
}

}  // namespace
#endif
