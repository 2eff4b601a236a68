// The ledger: every allocation belongs to the module whose code asked for
// it, and unloading a module reports whatever it still holds.
#include <dlfcn.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/world.h"

#include "emu/fault.h"
#include "emu/ledger.h"
#include "emu/loader.h"
#include "mm_util.h"
#include "linux/errno.h"
#include "linux/gfp.h"
#include "linux/module.h"
#include "linux/slab.h"
#include "linux/vmalloc.h"

namespace {

using emu::alloc_kind;

class ModuleLedger : public mmtest::MemoryTest {
protected:
	// EXPECT_EQ cannot return from this helper early, so a failed insmod still returns m, which
	// starts null unless insmod set it.
	struct module *load()
	{
		struct module *m = nullptr;
		EXPECT_EQ(emu::insmod(LEAKY_MODULE_PATH, &m), 0);
		return m;
	}
	// Looks the name up with dlsym in the module's own handle and casts the result to the function
	// type Fn that the caller names; dlsym gives null for a name it cannot find.
	template <typename Fn>
	Fn sym(struct module *m, const char *name)
	{
		return reinterpret_cast<Fn>(dlsym(m->handle, name));
	}
};

// One ledger entry as the test expects it: cache names the cache for cache and cache_object
// entries and is empty otherwise, and the cache entry itself has size 0.
struct expected_allocation {
	alloc_kind kind;
	size_t size;
	const char *cache;
};

// What leaky takes at load, in order.
const std::vector<expected_allocation> leaky_holds = {
	{alloc_kind::kmalloc, 100, ""},	    {alloc_kind::kmalloc, 24, ""},
	{alloc_kind::vmalloc, 5000, ""},    {alloc_kind::pages, 4096, ""},
	{alloc_kind::cache, 0, "leaky_cache"}, {alloc_kind::cache_object, 48, "leaky_cache"},
};

TEST_F(ModuleLedger, allocations_made_by_module_code_belong_to_the_module)
{
	// Taken before loading, so the check after it shows that the module's allocations added
	// nothing to the kernel's count.
	size_t kernel_count = emu::ledger_count("kernel");
	struct module *m = load();
	ASSERT_NE(m, nullptr);

	// Compared index by index with leaky_holds, so the ledger must list the module's allocations
	// in the order the module made them.
	auto held = emu::ledger_list("leaky");
	ASSERT_EQ(held.size(), leaky_holds.size());
	for (size_t i = 0; i < held.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(held[i].kind, leaky_holds[i].kind);
		EXPECT_EQ(held[i].size, leaky_holds[i].size);
		EXPECT_EQ(held[i].cache, leaky_holds[i].cache);
		EXPECT_EQ(held[i].owner, "leaky");
	}
	// The cache entry adds no bytes and the order-0 pages count as one 4096-byte page: 100 + 24 +
	// 5000 + 4096 + 48 = 9268.
	EXPECT_EQ(emu::ledger_bytes("leaky"), 100u + 24 + 5000 + 4096 + 48);
	EXPECT_EQ(emu::ledger_count("kernel"), kernel_count);

	// Leaky frees what it holds when it exits unless leaky_keep_at_exit has asked it to keep it,
	// so this unload leaves no leftovers and an empty ledger.
	EXPECT_EQ(emu::rmmod(m), 0);
	EXPECT_TRUE(emu::last_unload_leftovers().empty());
	EXPECT_EQ(emu::ledger_count("leaky"), 0u);
}

TEST_F(ModuleLedger, kernel_code_allocations_belong_to_the_kernel)
{
	struct module *m = load();
	// Baseline taken after the load, so the 33 bytes below must be the only change to the kernel's
	// total.
	size_t before = emu::ledger_bytes("kernel");
	void *p = kmalloc(33, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	auto held = emu::ledger_list("kernel");
	ASSERT_FALSE(held.empty());
	// The newest kernel entry comes last, so the block just allocated by test code is at back().
	EXPECT_EQ(held.back().addr, p);
	EXPECT_EQ(held.back().kind, alloc_kind::kmalloc);
	EXPECT_EQ(emu::ledger_bytes("kernel"), before + 33);
	// The module's six allocations stay under its own name while kernel code allocates.
	EXPECT_EQ(emu::ledger_count("leaky"), leaky_holds.size());
	kfree(p);
	EXPECT_EQ(emu::ledger_bytes("kernel"), before);
	EXPECT_EQ(emu::rmmod(m), 0);
}

TEST_F(ModuleLedger, unload_reports_everything_the_module_still_holds)
{
	struct module *m = load();
	ASSERT_NE(m, nullptr);
	// Tells the module to keep its allocations at exit, so unload finds all six.
	sym<void (*)(int)>(m, "leaky_keep_at_exit")(1);
	// The cache name as the module's own string. EXPECT_EQ on two const char pointers compares
	// addresses, so while the module is loaded the cache uses that very string.
	const char *name_in_module = sym<const char *(*)(void)>(m, "leaky_cache_name")();
	struct kmem_cache *cache = emu::find_cache("leaky_cache");
	ASSERT_NE(cache, nullptr);
	EXPECT_EQ(emu::cache_name(cache), name_in_module);

	EXPECT_EQ(emu::rmmod(m), 0);
	const std::vector<std::string> left = {
		"kmalloc(100) not freed",
		"kmalloc(24) not freed",
		"vmalloc(5000) not freed",
		"alloc_pages(order 0) not freed",
		"kmem_cache leaky_cache with 1 objects not destroyed",
		"kmem_cache_alloc(leaky_cache) object of 48 bytes not freed",
	};
	// One line per allocation, in the order they were made; the cache's line counts its one live
	// object.
	EXPECT_EQ(emu::last_unload_leftovers(), left);
	// Each leftover is also a bug report, prefixed with the module's name, in the same order.
	auto bugs = mmtest::take_bugs();
	ASSERT_EQ(bugs.size(), left.size());
	for (size_t i = 0; i < left.size(); i++)
		EXPECT_EQ(bugs[i], "module leaky left behind: " + left[i]);

	// The module's code and data are gone; what it leaked still counts
	// under its name, and the cache reads a name of its own.
	EXPECT_EQ(emu::ledger_count("leaky"), left.size());
	// The cache outlives the module under the same pointer.
	EXPECT_EQ(emu::find_cache("leaky_cache"), cache);
	EXPECT_STREQ(emu::cache_name(cache), "leaky_cache");
	EXPECT_EQ(emu::cache_live_objects(cache), 1u);

	// The kernel can still give it all back; the cache goes last.
	for (bool caches : {false, true})
		for (auto &a : emu::ledger_list("leaky")) {
			// The ledger gives addresses as const, and the free functions take them mutable.
			void *p = const_cast<void *>(a.addr);
			// Two passes: the first frees everything except caches and the second destroys the
			// caches, so the cache's object is freed before its cache goes.
			if ((a.kind == alloc_kind::cache) != caches)
				continue;
			switch (a.kind) {
			case alloc_kind::kmalloc:
			case alloc_kind::cache_object:
				// A cache object goes back through kfree here, as a kmalloc block does.
				kfree(p);
				break;
			case alloc_kind::vmalloc:
				vfree(p);
				break;
			case alloc_kind::pages:
				// a.order is the order the pages were allocated with, and __free_pages needs that
				// same order.
				__free_pages(static_cast<struct page *>(p), a.order);
				break;
			case alloc_kind::cache:
				kmem_cache_destroy(static_cast<struct kmem_cache *>(p));
				break;
			}
		}
	EXPECT_EQ(emu::ledger_count("leaky"), 0u);
	// A destroyed cache can no longer be found by its name.
	EXPECT_EQ(emu::find_cache("leaky_cache"), nullptr);
}

// Whichever allocation of its init fails, the module's error path must
// give back the rest: the loader's unload check sees anything it keeps.
TEST_F(ModuleLedger, init_failing_at_any_allocation_leaves_nothing)
{
	// Each case fails one allocation of the module's init; nth picks the call, so nth 1 is the
	// 100-byte kmalloc and nth 2 the 24-byte one.
	const struct {
		emu::fault_rule fault;
		const char *line;
	} cases[] = {
		{{.cls = emu::fault_class::kmalloc, .nth = 1}, "kmalloc(100)"},
		{{.cls = emu::fault_class::kmalloc, .nth = 2}, "kmalloc(24)"},
		{{.cls = emu::fault_class::vmalloc}, "vmalloc(5000)"},
		{{.cls = emu::fault_class::pages}, "alloc_pages(order 0)"},
		{{.cls = emu::fault_class::cache_create}, "kmem_cache_create(leaky_cache)"},
		{{.cls = emu::fault_class::cache_alloc}, "kmem_cache_alloc(leaky_cache)"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.line);
		// Clearing first keeps one case's rule from carrying into the next.
		emu::fault_clear();
		emu::fault_inject(c.fault);
		EXPECT_EQ(emu::insmod(LEAKY_MODULE_PATH), -ENOMEM);
		// Exactly one warning-level line shows the rule fired once, at the named allocation.
		EXPECT_EQ(logged(std::string("<4>FAULT_INJECTION: ") + c.line + " failed (injected)"), 1u);
		EXPECT_TRUE(emu::last_unload_leftovers().empty());
		EXPECT_EQ(emu::ledger_count("leaky"), 0u);
		// A failed init leaves no module registered under its name.
		EXPECT_EQ(emu::find_module("leaky"), nullptr);
	}
}

}  // namespace
