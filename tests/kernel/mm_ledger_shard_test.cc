// The ledger is split by address, each part under a lock of its own: the
// allocations and frees of many tasks go on while one part is busy.
#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/wait.h"
#include "testbed/world.h"

#include "emu/emu.h"
#include "emu/ledger.h"
#include "mm_util.h"
#include "linux/gfp.h"
#include "linux/mm.h"
#include "linux/slab.h"
#include "linux/vmalloc.h"

namespace {


// One allocation and its free, of one kind.
struct churn {
	const char *what;
	std::function<void(struct kmem_cache *)> alloc_and_free;
};

const churn churns[] = {
	{"kmalloc blocks",
	 [](struct kmem_cache *) {
		 void *p = kmalloc(96, GFP_KERNEL);
		 kfree(p);
	 }},
	{"cache objects",
	 [](struct kmem_cache *c) {
		 void *o = kmem_cache_alloc(c, GFP_KERNEL);
		 kmem_cache_free(c, o);
	 }},
	{"pages",
	 [](struct kmem_cache *) {
		 struct page *pg = alloc_pages(GFP_KERNEL, 0);
		 __free_pages(pg, 0);
	 }},
	{"vmalloc areas",
	 [](struct kmem_cache *) {
		 void *v = vmalloc(2 * PAGE_SIZE);
		 vfree(v);
	 }},
};

void PrintTo(const churn &c, std::ostream *os) { *os << c.what; }

class LedgerShards : public mmtest::MemoryTest, public ::testing::WithParamInterface<churn> {};

// A task whose allocation falls in the held part waits there; with 64
// parts, many of the others' allocations land elsewhere long before every
// task has met the held one.
TEST_P(LedgerShards, allocations_and_frees_of_many_tasks_go_on_while_one_part_is_held)
{
	constexpr int kTasks = 16;
	constexpr int kRounds = 256;
	constexpr int kEnough = 32;
	auto &c = GetParam();
	struct kmem_cache *cache = mmtest::make_cache("ledger_churn", 128);
	void *anchor = kmalloc(64, GFP_KERNEL);
	std::atomic<int> done{0};
	std::vector<struct task_struct *> tasks;
	mmtest::lock_held held = mmtest::lock_held::ledger_part_of(anchor);
	for (int i = 0; i < kTasks; i++)
		tasks.push_back(emu::task_start("churner", [&] {
			for (int k = 0; k < kRounds; k++) {
				c.alloc_and_free(cache);
				done++;
			}
		}));
	EXPECT_TRUE(testbed::wait_until([&] { return done >= kEnough; }))
		<< done << " " << c.what << " allocated and freed while one ledger part was held";
	held.release();
	for (auto *t : tasks)
		emu::task_join(t);
	EXPECT_EQ(done, kTasks * kRounds);
	kfree(anchor);
	kmem_cache_destroy(cache);
	EXPECT_EQ(kernel_held(), 0u);
	EXPECT_TRUE(emu::bugs().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, LedgerShards, ::testing::ValuesIn(churns),
			 [](const auto &info) {
				 std::string n = info.param.what;
				 for (auto &ch : n)
					 if (ch == ' ')
						 ch = '_';
				 return n;
			 });

}  // namespace
