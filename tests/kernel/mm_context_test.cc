// Which memory calls may sleep: a sleeping allocation class under a
// spinlock or in the completion context is reported, an atomic one is not,
// and frees never sleep.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/world.h"

#include "emu/emu.h"
#include "mm_util.h"
#include "linux/gfp.h"
#include "linux/highmem.h"
#include "linux/mm.h"
#include "linux/slab.h"
#include "linux/spinlock.h"
#include "linux/vmalloc.h"

namespace {

class AllocationContext : public mmtest::MemoryTest {};

// One allocation class with whether a call using it, made in an atomic context, is expected to be
// reported; of the six cases only GFP_ATOMIC is expected not to be.
struct gfp_case {
	const char *name;
	gfp_t gfp;
	bool sleeps;
};
const gfp_case gfp_cases[] = {
	{"GFP_KERNEL", GFP_KERNEL, true}, {"GFP_NOIO", GFP_NOIO, true},	    {"GFP_NOFS", GFP_NOFS, true},
	{"GFP_USER", GFP_USER, true},	  {"GFP_HIGHUSER", GFP_HIGHUSER, true}, {"GFP_ATOMIC", GFP_ATOMIC, false},
};

// The atomic contexts a driver meets: a spinlock held, interrupts saved
// and disabled, the disk's completion context.
const struct {
	const char *name;
	// Runs the given function inside this context and leaves the context before returning.
	std::function<void(const std::function<void()> &)> run;
} contexts[] = {
	{"spinlock",
	 [](const std::function<void()> &fn) {
		 // A static inside each lambda gives the spinlock and irqsave contexts a lock each, set up
		 // once and reused on every run.
		 static DEFINE_SPINLOCK(lock);
		 spin_lock(&lock);
		 fn();
		 spin_unlock(&lock);
	 }},
	{"irqsave",
	 [](const std::function<void()> &fn) {
		 static DEFINE_SPINLOCK(lock);
		 unsigned long flags;
		 spin_lock_irqsave(&lock, flags);
		 fn();
		 spin_unlock_irqrestore(&lock, flags);
	 }},
	{"completion context", [](const std::function<void()> &fn) { emu::run_in_hardirq(fn); }},
};

// Takes and clears every recorded bug, not only sleeping reports, so each check starts from an
// empty list; it returns true if any taken bug mentions scheduling while atomic.
bool reported_sleeping()
{
	auto bugs = mmtest::take_bugs();
	for (auto &b : bugs)
		if (mmtest::has(b, "scheduling while atomic"))
			return true;
	return false;
}

TEST_F(AllocationContext, sleeping_classes_are_reported_in_atomic_context)
{
	struct kmem_cache *cache = mmtest::make_cache("context_cache", 32);
	ASSERT_NE(cache, nullptr);
	const struct {
		const char *name;
		std::function<void(gfp_t)> alloc;
	} allocators[] = {
		// Slab memory is low memory: GFP_HIGHUSER becomes GFP_USER there.
		{"kmalloc", [](gfp_t gfp) { kfree(kmalloc(16, gfp & ~__GFP_HIGHMEM)); }},
		{"kzalloc", [](gfp_t gfp) { kfree(kzalloc(16, gfp & ~__GFP_HIGHMEM)); }},
		{"alloc_page", [](gfp_t gfp) { __free_page(alloc_page(gfp)); }},
		{"kmem_cache_alloc",
		 [cache](gfp_t gfp) { kmem_cache_free(cache, kmem_cache_alloc(cache, gfp & ~__GFP_HIGHMEM)); }},
	};
	// Three contexts times four allocators times six classes give 72 cases; each case checks and
	// clears the bugs right after its own call, so one case's report cannot reach the next.
	for (auto &ctx : contexts)
		for (auto &a : allocators)
			for (auto &g : gfp_cases) {
				SCOPED_TRACE(std::string(ctx.name) + " " + a.name + " " + g.name);
				ctx.run([&] { a.alloc(g.gfp); });
				EXPECT_EQ(reported_sleeping(), g.sleeps);
			}
	// The same calls in process context are fine.
	for (auto &a : allocators)
		for (auto &g : gfp_cases)
			a.alloc(g.gfp);
	// A single check after all 24 process-context calls: a report from any of them fails it.
	EXPECT_FALSE(reported_sleeping());
	kmem_cache_destroy(cache);
}

TEST_F(AllocationContext, vmalloc_kmap_and_cache_creation_may_sleep)
{
	// Both pages are allocated here in process context, since a sleeping allocation inside a
	// context would itself be reported.
	struct page *low = alloc_page(GFP_KERNEL);
	struct page *high = alloc_page(GFP_HIGHUSER);
	ASSERT_TRUE(low && high);
	const struct {
		const char *name;
		std::function<void()> call;
	} calls[] = {
		{"vmalloc", [] { vfree(vmalloc(100)); }},
		{"kmap of a low page", [low] {
			 kmap(low);
			 kunmap(low);
		 }},
		{"kmap of a high page", [high] {
			 kmap(high);
			 kunmap(high);
		 }},
		{"kmem_cache_create", [] { kmem_cache_destroy(mmtest::make_cache("sleepy", 16)); }},
	};
	for (auto &ctx : contexts)
		for (auto &c : calls) {
			SCOPED_TRACE(std::string(ctx.name) + " " + c.name);
			ctx.run(c.call);
			// Every call is expected to be reported in every context, whatever the page or size.
			EXPECT_TRUE(reported_sleeping());
		}
	__free_page(low);
	__free_page(high);
}

TEST_F(AllocationContext, frees_do_not_sleep)
{
	struct kmem_cache *cache = mmtest::make_cache("free_cache", 32);
	ASSERT_NE(cache, nullptr);
	void *k = kmalloc(16, GFP_KERNEL);
	void *o = kmem_cache_alloc(cache, GFP_KERNEL);
	struct page *p = alloc_page(GFP_KERNEL);
	struct page *h = alloc_page(GFP_HIGHUSER);
	// The high page is kmapped here, in process context, so that only its kunmap runs under the
	// spinlock.
	void *mapped = kmap(h);
	ASSERT_TRUE(k && o && p && mapped);
	// The first context holds a spinlock; the kunmap comes before the page is freed, and get_page
	// and put_page cancel out before __free_page.
	contexts[0].run([&] {
		kunmap(h);
		kfree(k);
		kmem_cache_free(cache, o);
		get_page(p);
		put_page(p);
		__free_page(p);
		__free_page(h);
	});
	// The bug list is read without being cleared.
	EXPECT_TRUE(emu::bugs().empty());
	kmem_cache_destroy(cache);
}

}  // namespace
