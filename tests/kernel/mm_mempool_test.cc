// Memory pools: the reserve filled at creation, the allocator asked first
// without sleeping or I/O, the reserve next, a sleeping caller waiting for
// an element to come back; frees that refill the reserve from a completion;
// the misuse the kernel reports; and the pool's memory as its creator's.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/world.h"

#include "core_util.h"
#include "mm_util.h"

#include "emu/fault.h"
#include "emu/ledger.h"
#include "emu/loader.h"
#include "linux/errno.h"
#include "linux/mempool.h"
#include "linux/module.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/spinlock.h"

namespace {

using mmtest::has;
using mmtest::take_bugs;

class MemPool : public mmtest::MemoryTest {};

// A pool's allocator for the tests: kmalloc'ed elements, allowed a number
// of them and refused after; it records the class of every call and what
// comes back to it.
struct source {
	std::mutex m;
	long allow = -1;	// elements still given; below 0: no limit
	std::vector<gfp_t> asked;
	std::vector<void *> made, freed;
	// Refuses every call without a record: nothing of the test then
	// orders the callers for the thread sanitizer but the pool itself.
	std::atomic<bool> silent{false};

	static void *alloc(gfp_t gfp, void *data)
	{
		auto *s = static_cast<source *>(data);
		if (s->silent.load(std::memory_order_relaxed))
			return nullptr;
		std::lock_guard<std::mutex> l(s->m);
		s->asked.push_back(gfp);
		if (s->allow == 0)
			return nullptr;
		void *p = kmalloc(32, gfp);
		if (p)
			s->made.push_back(p);
		if (p && s->allow > 0)
			s->allow--;
		return p;
	}
	static void free(void *element, void *data)
	{
		auto *s = static_cast<source *>(data);
		std::lock_guard<std::mutex> l(s->m);
		s->freed.push_back(element);
		kfree(element);
	}
	void refuse(bool on)
	{
		std::lock_guard<std::mutex> l(m);
		allow = on ? 0 : -1;
	}
	std::vector<gfp_t> take_asked()
	{
		std::lock_guard<std::mutex> l(m);
		return std::exchange(asked, {});
	}
	std::set<void *> made_set()
	{
		std::lock_guard<std::mutex> l(m);
		return {made.begin(), made.end()};
	}
	std::set<void *> freed_set()
	{
		std::lock_guard<std::mutex> l(m);
		return {freed.begin(), freed.end()};
	}
	size_t freed_count()
	{
		std::lock_guard<std::mutex> l(m);
		return freed.size();
	}
};

mempool_t *make_pool(int min_nr, source &s) { return mempool_create(min_nr, source::alloc, source::free, &s); }

TEST_F(MemPool, creation_fills_the_reserve_that_serves_when_the_allocator_fails)
{
	source s;
	mempool_t *pool = make_pool(3, s);
	ASSERT_NE(pool, nullptr);
	EXPECT_EQ(s.take_asked(), std::vector<gfp_t>(3, GFP_KERNEL));
	const std::set<void *> reserve = s.made_set();
	ASSERT_EQ(reserve.size(), 3u);

	s.refuse(true);
	std::set<void *> lent;
	for (int i = 0; i < 3; i++)
		lent.insert(mempool_alloc(pool, GFP_ATOMIC));
	EXPECT_EQ(lent, reserve);
	// Empty, and the caller may not sleep: nothing.
	EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), nullptr);
	EXPECT_EQ(s.take_asked(), std::vector<gfp_t>(4, GFP_ATOMIC));

	// Short, the reserve takes them back; full, it hands them on.
	for (void *p : lent)
		mempool_free(p, pool);
	EXPECT_EQ(s.freed_count(), 0u);
	mempool_free(nullptr, pool);
	s.refuse(false);
	void *extra = mempool_alloc(pool, GFP_ATOMIC);
	ASSERT_NE(extra, nullptr);
	EXPECT_EQ(reserve.count(extra), 0u);
	mempool_free(extra, pool);
	EXPECT_EQ(s.freed_set(), std::set<void *>{extra});

	mempool_destroy(pool);
	auto all = reserve;
	all.insert(extra);
	EXPECT_EQ(s.freed_set(), all);
	EXPECT_EQ(kernel_held(), 0u);
}

// Whichever allocation of the creation fails, nothing of the pool stays.
TEST_F(MemPool, creation_that_cannot_fill_the_reserve_gives_everything_back)
{
	const struct {
		const char *what;
		std::optional<emu::fault_rule> fault;
		long allow;	// elements the allocator gives
	} cases[] = {
		{"the pool's record", emu::fault_rule{.cls = emu::fault_class::kmalloc, .nth = 1}, -1},
		{"the reserve's array", emu::fault_rule{.cls = emu::fault_class::kmalloc, .nth = 2}, -1},
		{"the first element", std::nullopt, 0},
		{"the last element", std::nullopt, 3},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		emu::fault_clear();
		if (c.fault)
			emu::fault_inject(*c.fault);
		source s;
		s.allow = c.allow;
		EXPECT_EQ(make_pool(4, s), nullptr);
		EXPECT_EQ(s.freed_set(), s.made_set());
		EXPECT_EQ(s.made.size(), size_t(c.allow < 0 ? 0 : c.allow));
		EXPECT_EQ(kernel_held(), 0u);
	}
}

// The allocator is asked first in the caller's class without __GFP_WAIT
// and __GFP_IO: it neither sleeps nor starts I/O, and the reserve stays
// whole for when it fails.
TEST_F(MemPool, allocation_asks_the_allocator_first_without_sleeping_or_io)
{
	for (gfp_t gfp : {GFP_KERNEL, GFP_NOFS, GFP_NOIO, GFP_ATOMIC}) {
		SCOPED_TRACE(gfp);
		source s;
		mempool_t *pool = make_pool(2, s);
		ASSERT_NE(pool, nullptr);
		const std::set<void *> reserve = s.made_set();
		s.take_asked();
		void *p = mempool_alloc(pool, gfp);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(reserve.count(p), 0u);
		EXPECT_EQ(s.take_asked(), std::vector<gfp_t>{gfp & ~(__GFP_WAIT | __GFP_IO)});
		s.refuse(true);
		std::set<void *> rest = {mempool_alloc(pool, GFP_ATOMIC), mempool_alloc(pool, GFP_ATOMIC)};
		EXPECT_EQ(rest, reserve);
		mempool_free(p, pool);
		for (void *r : rest)
			mempool_free(r, pool);
		mempool_destroy(pool);
		EXPECT_EQ(s.freed_set().size(), 3u);
	}
	EXPECT_EQ(kernel_held(), 0u);
}

bool order_seen(const std::string &first, const std::string &then)
{
	for (auto &[a, b] : emu::lock_orders())
		if (a.rfind(first, 0) == 0 && b.rfind(then, 0) == 0)
			return true;
	return false;
}

// The pool's lock guards only the reserve: an allocation the allocator
// serves and a free the full reserve does not take go without it.
TEST_F(MemPool, the_lock_is_taken_only_for_the_reserve)
{
	struct {
		spinlock_t served, from_reserve, full, refill;
	} outer;
	spin_lock_init(&outer.served);
	spin_lock_init(&outer.from_reserve);
	spin_lock_init(&outer.full);
	spin_lock_init(&outer.refill);
	auto under = [](spinlock_t *l, const std::function<void()> &fn) {
		unsigned long flags;
		spin_lock_irqsave(l, flags);
		fn();
		spin_unlock_irqrestore(l, flags);
	};
	source s;
	mempool_t *pool = make_pool(1, s);
	ASSERT_NE(pool, nullptr);
	void *served = nullptr, *lent = nullptr;
	under(&outer.served, [&] { served = mempool_alloc(pool, GFP_ATOMIC); });
	s.refuse(true);
	under(&outer.from_reserve, [&] { lent = mempool_alloc(pool, GFP_ATOMIC); });
	ASSERT_TRUE(served && lent);
	under(&outer.refill, [&] { mempool_free(lent, pool); });
	under(&outer.full, [&] { mempool_free(served, pool); });
	EXPECT_FALSE(order_seen("&outer.served", "&pool->lock"));
	EXPECT_TRUE(order_seen("&outer.from_reserve", "&pool->lock"));
	EXPECT_TRUE(order_seen("&outer.refill", "&pool->lock"));
	EXPECT_FALSE(order_seen("&outer.full", "&pool->lock"));
	mempool_destroy(pool);
}

// With the reserve empty, a caller that may sleep waits, uninterruptibly
// and as a wait for I/O, until an element comes back (from a completion
// here), asks the allocator again in its own class and gets the element.
TEST_F(MemPool, a_sleeping_allocation_waits_for_an_element_to_come_back)
{
	source s;
	mempool_t *pool = make_pool(1, s);
	ASSERT_NE(pool, nullptr);
	s.refuse(true);
	void *e = mempool_alloc(pool, GFP_ATOMIC);
	ASSERT_NE(e, nullptr);
	s.take_asked();
	std::atomic<void *> got{nullptr};
	struct task_struct *t = emu::task_start("pooluser", [&] { got = mempool_alloc(pool, GFP_NOIO); });
	core_test::await([&] { return emu::task_in_iowait(t) && core_test::asleep(t); }, "pooluser waiting");
	EXPECT_EQ(__atomic_load_n(&t->state, __ATOMIC_SEQ_CST), TASK_UNINTERRUPTIBLE);
	send_sig(SIGTERM, t, 0);
	core_test::settle();
	EXPECT_TRUE(emu::task_in_iowait(t)) << "a signal ended the wait";
	EXPECT_EQ(got.load(), nullptr);
	EXPECT_EQ(s.take_asked(), std::vector<gfp_t>{0});

	emu::run_in_hardirq([&] {
		unsigned long flags;
		local_irq_save(flags);
		mempool_free(e, pool);
		local_irq_restore(flags);
	});
	core_test::await([&] { return got.load() != nullptr; }, "pooluser given the element");
	emu::task_join(t);
	EXPECT_EQ(got.load(), e);
	EXPECT_EQ(s.take_asked(), std::vector<gfp_t>{GFP_NOIO});
	mempool_free(e, pool);
	mempool_destroy(pool);
	EXPECT_EQ(kernel_held(), 0u);
}

// Tasks share a reserve of two and nothing else, giving every other
// element back from a completion: each gets its elements in the end, and
// no element is ever lent to two at once.
TEST_F(MemPool, every_waiter_gets_an_element_and_none_is_lent_twice)
{
	constexpr int kTasks = 4, kRounds = 200;
	source s;
	mempool_t *pool = make_pool(2, s);
	ASSERT_NE(pool, nullptr);
	s.silent = true;
	const std::vector<void *> elements = s.made;
	// Relaxed, as is the count below: only the pool orders the holders.
	std::atomic<int> holder[2] = {0, 0};
	std::atomic<int> doubly{0}, rounds{0};
	std::vector<struct task_struct *> tasks;
	for (int i = 0; i < kTasks; i++)
		tasks.push_back(emu::task_start("pooluser", [&, i] {
			for (int r = 0; r < kRounds; r++) {
				auto *e = static_cast<int *>(mempool_alloc(pool, GFP_NOIO));
				size_t at = std::find(elements.begin(), elements.end(), e) - elements.begin();
				bool mine = at < elements.size() && holder[at].exchange(i + 1, std::memory_order_relaxed) == 0;
				if (mine) {
					// Plain accesses: an element handed over without the
					// pool's ordering is a race the thread sanitizer sees.
					*e = i;
					cond_resched();
					mine = *e == i;
					holder[at].store(0, std::memory_order_relaxed);
				}
				if (!mine)
					doubly.fetch_add(1, std::memory_order_relaxed);
				if (r % 2)
					emu::run_in_hardirq([&] { mempool_free(e, pool); });
				else
					mempool_free(e, pool);
				rounds.fetch_add(1, std::memory_order_relaxed);
			}
		}));
	core_test::await([&] { return rounds.load(std::memory_order_relaxed) == kTasks * kRounds; }, "every round done");
	for (auto *t : tasks)
		emu::task_join(t);
	EXPECT_EQ(doubly.load(), 0);
	mempool_destroy(pool);
	EXPECT_EQ(s.freed_set(), s.made_set());
}

// Two frees race for the reserve's last place: the one that finds it
// taken once it holds the lock hands its element to the allocator. Each
// point of the first free's way is tried as the place where the second
// comes in between.
TEST_F(MemPool, a_free_that_loses_the_reserves_last_place_goes_to_the_allocator)
{
	bool stopped = true;
	for (unsigned long k = 1; stopped; k++) {
		SCOPED_TRACE("paused at point " + std::to_string(k));
		source s;
		mempool_t *pool = make_pool(1, s);
		ASSERT_NE(pool, nullptr);
		s.refuse(true);
		void *first = mempool_alloc(pool, GFP_ATOMIC);
		s.refuse(false);
		void *second = mempool_alloc(pool, GFP_ATOMIC);
		ASSERT_TRUE(first && second);
		std::atomic<bool> go{false};
		struct task_struct *t = emu::task_start("freer", [&] {
			while (!go)
				std::this_thread::yield();
			mempool_free(first, pool);
		});
		emu::pause_at(k, t);
		go = true;
		core_test::await([&] { return emu::pause_stopped() || emu::task_exited(t); }, "freer stopped or done");
		stopped = emu::pause_stopped();
		// In a task of its own: one that waited on the stopped free for
		// good would fail the test instead of hanging it.
		struct task_struct *other = emu::task_start("freer2", [&] { mempool_free(second, pool); });
		core_test::await([&] { return emu::task_exited(other); }, "the second free done");
		emu::task_join(other);
		if (stopped)
			emu::pause_release();
		emu::task_join(t);
		emu::pause_at(0);
		EXPECT_EQ(s.freed_count(), 1u);
		// A reserve filled past its size shows as a red zone written.
		mempool_destroy(pool);
		EXPECT_EQ(s.freed_set(), s.made_set());
		EXPECT_TRUE(take_bugs().empty());
		ASSERT_LT(k, 1000u) << "the free never ran to its end";
	}
}

TEST_F(MemPool, misuse_is_reported)
{
	source s;
	mempool_t *pool = make_pool(1, s);
	ASSERT_NE(pool, nullptr);
	std::vector<mmtest::misuse> cases = {
		{"a sleeping allocation under a spinlock",
		 [&] {
			 spinlock_t l;
			 spin_lock_init(&l);
			 spin_lock(&l);
			 void *p = mempool_alloc(pool, GFP_NOIO);
			 spin_unlock(&l);
			 mempool_free(p, pool);
		 },
		 "scheduling while atomic"},
		{"a sleeping allocation in a completion",
		 [&] { emu::run_in_hardirq([&] { mempool_free(mempool_alloc(pool, GFP_NOIO), pool); }); },
		 "scheduling while atomic"},
		{"an allocation that may start I/O in a task that writes back",
		 [&] {
			 current->flags |= PF_MEMALLOC;
			 mempool_free(mempool_alloc(pool, GFP_NOFS), pool);
			 current->flags &= ~PF_MEMALLOC;
		 },
		 "mempool_alloc with gfp 0x50"},
		{"a destroy while an element is lent",
		 [&] {
			 s.refuse(true);
			 void *p = mempool_alloc(pool, GFP_ATOMIC);
			 mempool_destroy(pool);
			 // The pool stayed: the element goes back and the pool then.
			 mempool_free(p, pool);
			 mempool_destroy(pool);
			 s.refuse(false);
			 pool = make_pool(1, s);
		 },
		 "with 1 elements still lent out"},
	};
	// AddressSanitizer stops the test at the look at the freed pool itself.
	if (!mmtest::kAsan)
		cases.push_back({"a free to a destroyed pool",
				 [&] {
					 mempool_t *gone = make_pool(1, s);
					 mempool_destroy(gone);
					 void *p = kmalloc(8, GFP_KERNEL);
					 mempool_free(p, gone);
					 kfree(p);
				 },
				 "which is not a live memory pool"});
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		s.refuse(false);
		c.act();
		auto bugs = take_bugs();
		ASSERT_EQ(bugs.size(), 1u);
		EXPECT_TRUE(has(bugs[0], c.bug)) << bugs[0];
	}
	mempool_destroy(pool);
	EXPECT_EQ(kernel_held(), 0u);
}

// The pool of a module: its record, its reserve and every element it hands
// out are the module's memory, whoever calls, and the module's fault rules
// refuse them.
class ModulePool : public mmtest::MemoryTest {
protected:
	void load()
	{
		ASSERT_EQ(emu::insmod(TEST_MODULE_DIR "/pooled.ko", &mod), 0);
		create = sym<int (*)(int)>("pooled_create");
		destroy = sym<void (*)(void)>("pooled_destroy");
		alloc = sym<void *(*)(gfp_t)>("pooled_alloc");
		give = sym<void (*)(void *)>("pooled_free");
		alloc_slab = sym<void *(*)(gfp_t)>("pooled_alloc_slab");
		pool = sym<mempool_t *(*)(void)>("pooled_pool");
		ASSERT_TRUE(create && destroy && alloc && give && alloc_slab && pool);
	}
	template <typename Fn>
	Fn sym(const char *name)
	{
		return reinterpret_cast<Fn>(dlsym(mod->handle, name));
	}
	// The module's live allocations of a kind.
	static size_t held(emu::alloc_kind kind)
	{
		auto all = emu::ledger_list("pooled");
		return std::count_if(all.begin(), all.end(), [kind](auto &a) { return a.kind == kind; });
	}
	static bool module_holds(const void *p)
	{
		for (auto &a : emu::ledger_list("pooled"))
			if (a.addr == p)
				return true;
		return false;
	}
	struct module *mod = nullptr;
	int (*create)(int) = nullptr;
	void (*destroy)(void) = nullptr;
	void *(*alloc)(gfp_t) = nullptr;
	void (*give)(void *) = nullptr;
	void *(*alloc_slab)(gfp_t) = nullptr;
	mempool_t *(*pool)(void) = nullptr;
};

TEST_F(ModulePool, a_pool_and_its_elements_are_the_memory_of_the_module_that_made_it)
{
	load();
	ASSERT_EQ(create(3), 0);
	EXPECT_EQ(held(emu::alloc_kind::cache), 1u);
	EXPECT_EQ(held(emu::alloc_kind::kmalloc), 2u);	// the record and the reserve's array
	EXPECT_EQ(held(emu::alloc_kind::cache_object), 3u);
	// Elements the pool's allocator makes, for the module, for another
	// caller, and the allocator called by the module itself.
	void *mine = alloc(GFP_NOIO);
	void *others = mempool_alloc(pool(), GFP_NOIO);
	void *direct = alloc_slab(GFP_NOIO);
	ASSERT_TRUE(mine && others && direct);
	EXPECT_TRUE(module_holds(mine));
	EXPECT_TRUE(module_holds(others));
	EXPECT_TRUE(module_holds(direct));
	EXPECT_EQ(held(emu::alloc_kind::cache_object), 6u);
	EXPECT_EQ(kernel_held(), 0u);
	give(mine);
	give(direct);
	mempool_free(others, pool());
	destroy();
	ASSERT_EQ(emu::rmmod(mod), 0);
	EXPECT_TRUE(emu::last_unload_leftovers().empty());
	EXPECT_EQ(emu::ledger_count("pooled"), 0u);
}

TEST_F(ModulePool, fault_rules_of_the_modules_cache_refuse_what_the_pool_allocates)
{
	const struct {
		const char *owner;
		bool refused;
	} cases[] = {{"pooled", true}, {"", true}, {"korvel", false}};
	for (auto &c : cases) {
		SCOPED_TRACE(std::string("owner \"") + c.owner + "\"");
		load();
		ASSERT_EQ(create(2), 0);
		emu::fault_clear();
		emu::fault_inject(
			{.cls = emu::fault_class::cache_alloc, .persistent = true, .cache = "pooled_cache", .owner = c.owner});
		std::vector<void *> got;
		for (int i = 0; i < 3; i++)
			got.push_back(alloc(GFP_ATOMIC));
		EXPECT_EQ(emu::fault_calls(emu::fault_class::cache_alloc, "pooled_cache"), 3u);
		EXPECT_EQ(emu::fault_injected(), c.refused ? 3u : 0u);
		// Refused, the first two come from the reserve and the third is none.
		EXPECT_EQ(got[2] == nullptr, c.refused);
		EXPECT_TRUE(got[0] && got[1]);
		emu::fault_clear();
		for (void *p : got)
			give(p);
		destroy();
		ASSERT_EQ(emu::rmmod(mod), 0);
		EXPECT_TRUE(emu::last_unload_leftovers().empty());
	}
	// The pool's own record is the module's kmalloc.
	load();
	emu::fault_inject({.cls = emu::fault_class::kmalloc, .owner = "pooled"});
	EXPECT_EQ(create(2), -ENOMEM);
	EXPECT_EQ(emu::fault_injected(), 1u);
	EXPECT_EQ(emu::ledger_count("pooled"), 0u);
	ASSERT_EQ(emu::rmmod(mod), 0);
}

TEST_F(ModulePool, a_pool_the_module_did_not_destroy_is_reported_at_unload)
{
	load();
	ASSERT_EQ(create(2), 0);
	mempool_t *left_pool = pool();
	ASSERT_EQ(emu::rmmod(mod), 0);
	auto left = emu::last_unload_leftovers();
	// Each line as it starts; the longest first, so "kmalloc(" takes the
	// record's line and not the array's.
	const std::vector<std::string> expected = {
		"kmem_cache_alloc(pooled_cache) object of 40 bytes not freed",
		"kmem_cache_alloc(pooled_cache) object of 40 bytes not freed",
		"kmem_cache pooled_cache with 2 objects not destroyed",
		"kmalloc(" + std::to_string(2 * sizeof(void *)) + ") not freed",
		"a memory pool (",
		"kmalloc(",
	};
	ASSERT_EQ(left.size(), expected.size());
	for (auto &start : expected) {
		auto it = std::find_if(left.begin(), left.end(), [&](auto &l) { return l.rfind(start, 0) == 0; });
		ASSERT_NE(it, left.end()) << start;
		if (start == "a memory pool (") {
			EXPECT_TRUE(has(*it, ") it created was not destroyed")) << *it;
		}
		left.erase(it);
	}
	EXPECT_EQ(take_bugs().size(), expected.size());
	// The kernel can still take it all back: the pool's functions are its own.
	struct kmem_cache *cache = emu::find_cache("pooled_cache");
	mempool_destroy(left_pool);
	kmem_cache_destroy(cache);
	EXPECT_EQ(emu::ledger_count("pooled"), 0u);
}

}  // namespace
