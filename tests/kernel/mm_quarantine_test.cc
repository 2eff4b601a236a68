// The quarantine's queues. A free takes only its CPU queue's lock, and the
// shared queue's once a batch, so the frees of many tasks go on while the
// shared queue is busy; what waits in a CPU queue is still found and
// checked as the shared queue's entries are.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/world.h"

#include "emu/emu.h"
#include "emu/ledger.h"
#include "mm_util.h"
#include "linux/mm.h"
#include "linux/slab.h"
#include "linux/vmalloc.h"

namespace {

using mmtest::kAsan;


class Quarantine : public mmtest::MemoryTest {};

// Two tasks to a CPU queue, each freeing a few small blocks: far from a
// batch, so none of them needs the shared queue.
TEST_F(Quarantine, frees_of_many_tasks_go_on_while_the_shared_queue_is_held)
{
	constexpr int kTasks = 2 * emu::kQuarantineSlots;
	constexpr int kFrees = 4;
	std::atomic<int> freed{0};
	std::vector<void *> last(kTasks);
	std::vector<struct task_struct *> tasks;
	mmtest::lock_held held = mmtest::lock_held::quarantine_shared();
	for (int i = 0; i < kTasks; i++)
		tasks.push_back(emu::task_start("freer", [&, i] {
			for (int k = 0; k < kFrees; k++) {
				void *p = kmalloc(64, GFP_KERNEL);
				kfree(p);
				last[i] = p;
				freed++;
			}
		}));
	EXPECT_TRUE(testbed::wait_until([&] { return freed == kTasks * kFrees; }))
		<< freed << " of " << kTasks * kFrees << " frees done; the rest wait for the shared queue";
	held.release();
	for (auto *t : tasks)
		emu::task_join(t);
	for (void *p : last)
		EXPECT_TRUE(emu::quarantine_on_cpu(p)) << p;
}

// A CPU queue fills by its entries or by its bytes, whichever comes first.
struct filling {
	const char *what;
	size_t frees;	// the free that fills the queue is the last
	std::function<void *()> alloc_and_free;
};

const filling fillings[] = {
	{"small kmalloc blocks fill it by entries", emu::kQuarantineBatchEntries,
	 [] {
		 void *p = kmalloc(64, GFP_KERNEL);
		 kfree(p);
		 return p;
	 }},
	{"vmalloc areas fill it by bytes", 4,
	 [] {
		 void *p = vmalloc(emu::kQuarantineBatchBytes / 4);
		 vfree(p);
		 return p;
	 }},
};

// The free that fills a CPU queue hands its batch to the shared queue,
// and waits for that queue's lock: a CPU queue never holds a batch.
TEST_F(Quarantine, the_free_that_fills_a_cpu_queue_hands_it_to_the_shared_queue)
{
	for (auto &c : fillings) {
		SCOPED_TRACE(c.what);
		emu::quarantine_flush();
		std::atomic<size_t> freed{0};
		void *first = nullptr;
		mmtest::lock_held held = mmtest::lock_held::quarantine_shared();
		struct task_struct *t = emu::task_start("freer", [&] {
			for (size_t k = 0; k < c.frees; k++) {
				void *p = c.alloc_and_free();
				if (!k)
					first = p;
				freed++;
			}
		});
		EXPECT_TRUE(testbed::wait_until([&] { return freed >= c.frees - 1; }));
		// Given a moment, the last free still waits.
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		EXPECT_EQ(freed, c.frees - 1);
		EXPECT_FALSE(emu::task_exited(t));
		held.release();
		EXPECT_TRUE(testbed::wait_until([&] { return emu::task_exited(t); }));
		emu::task_join(t);
		EXPECT_EQ(freed, c.frees);
		// Handed over whole, and still held back.
		EXPECT_FALSE(emu::quarantine_on_cpu(first));
		EXPECT_TRUE(emu::freed_memory_poisoned(first, 64));
	}
}

// Memory of a kind the quarantine holds back, and how its faults read.
struct freed_kind {
	const char *what;
	size_t size;
	std::function<unsigned char *()> alloc;
	std::function<void(void *)> free;
	const char *named;		// in the use after free report
	const char *double_free;	// the report of a second free
};

class QuarantinedMemory : public Quarantine {
protected:
	void SetUp() override
	{
		Quarantine::SetUp();
		cache = mmtest::make_cache("quarantined", 48);
		ASSERT_NE(cache, nullptr);
	}
	void TearDown() override
	{
		emu::quarantine_flush();
		kmem_cache_destroy(cache);
		Quarantine::TearDown();
	}
	std::vector<freed_kind> kinds()
	{
		return {
			{"kmalloc", 64, [] { return static_cast<unsigned char *>(kmalloc(64, GFP_KERNEL)); }, kfree,
			 "use after free: kmalloc(64) at", "kfree: double free"},
			{"cache object", 48,
			 [this] { return static_cast<unsigned char *>(kmem_cache_alloc(cache, GFP_KERNEL)); },
			 [this](void *p) { kmem_cache_free(cache, p); }, "use after free: object of cache quarantined at",
			 "kmem_cache_free(quarantined): double free"},
			{"vmalloc", 10000, [] { return static_cast<unsigned char *>(vmalloc(10000)); }, vfree,
			 "use after free: vmalloc(10000) at", "vfree: double free"},
		};
	}
	// Allocates, fills and frees one of the kind, which waits in this
	// task's CPU queue, and hands it on to the shared queue unless it is to
	// stay there (pushing it past the limit is up to the test). Gives the
	// memory, still held back and poisoned, and, once it is in the shared
	// queue, a block that leaves that queue no earlier than it.
	void free_into(const freed_kind &k, mmtest::held_at at, unsigned char **freed, const void **marker)
	{
		unsigned char *p = k.alloc();
		ASSERT_NE(p, nullptr);
		memset(p, 1, k.size);
		k.free(p);
		ASSERT_TRUE(emu::quarantine_on_cpu(p));
		*marker = nullptr;
		if (at != mmtest::held_at::cpu_queue) {
			*marker = mmtest::hand_to_shared_queue(p);
			ASSERT_FALSE(emu::quarantine_on_cpu(p)) << "the batch holding it was not handed over";
		}
		ASSERT_TRUE(emu::freed_memory_poisoned(p, k.size)) << "no longer held back, or not poisoned";
		*freed = p;
	}
	struct kmem_cache *cache = nullptr;
};

std::string place_name(const testing::TestParamInfo<mmtest::held_at> &info)
{
	return mmtest::held_at_name(info.param);
}

// The second free searches the CPU queues and the shared queue.
class QuarantineDoubleFree : public QuarantinedMemory, public testing::WithParamInterface<mmtest::held_at> {};

TEST_P(QuarantineDoubleFree, is_caught)
{
	for (auto &k : kinds()) {
		SCOPED_TRACE(k.what);
		unsigned char *p;
		const void *marker;
		ASSERT_NO_FATAL_FAILURE(free_into(k, GetParam(), &p, &marker));
		k.free(p);
		auto bugs = mmtest::take_bugs();
		ASSERT_EQ(bugs.size(), 1u);
		EXPECT_TRUE(mmtest::has(bugs[0], k.double_free)) << bugs[0];
	}
}

// Once the shared queue gives it back, the memory is the host's: a second
// free is no longer one the quarantine can tell.
INSTANTIATE_TEST_SUITE_P(Quarantine, QuarantineDoubleFree,
			 testing::Values(mmtest::held_at::cpu_queue, mmtest::held_at::shared_queue), place_name);

// The builds without AddressSanitizer see the write when the memory leaves
// the quarantine, at a flush or past the shared queue's limit, which checks
// the poison (the one that guards whole pages, at the write too).
class QuarantineWriteAfterFree : public QuarantinedMemory, public testing::WithParamInterface<mmtest::held_at> {};

TEST_P(QuarantineWriteAfterFree, is_reported_when_the_memory_leaves)
{
	if (kAsan)
		GTEST_SKIP() << "the write itself stops this build";
	for (auto &k : kinds()) {
		SCOPED_TRACE(k.what);
		unsigned char *p;
		const void *marker;
		ASSERT_NO_FATAL_FAILURE(free_into(k, GetParam(), &p, &marker));
		p[5] = 0x17;
		EXPECT_FALSE(emu::freed_memory_poisoned(p, k.size));
		if (GetParam() == mmtest::held_at::past_the_limit) {
			// No flush: the shared queue's own check must see it.
			ASSERT_TRUE(mmtest::push_out_of_quarantine(marker)) << "the shared queue kept it";
		} else {
			emu::quarantine_flush();
		}
		EXPECT_FALSE(emu::quarantine_on_cpu(p));
		auto bugs = mmtest::take_bugs();
		ASSERT_FALSE(bugs.empty());
		EXPECT_TRUE(mmtest::has(bugs.back(), k.named)) << bugs.back();
		EXPECT_TRUE(mmtest::has(bugs.back(), "written at offset 5 after its free")) << bugs.back();
	}
}

INSTANTIATE_TEST_SUITE_P(Quarantine, QuarantineWriteAfterFree,
			 testing::Values(mmtest::held_at::cpu_queue, mmtest::held_at::shared_queue,
					 mmtest::held_at::past_the_limit),
			 place_name);

}  // namespace
