// Fault injection: which calls fail, how they are counted, and the line
// each injected failure leaves in the kernel log.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/world.h"

#include "emu/fault.h"
#include "emu/ledger.h"
#include "mm_util.h"
#include "emu/loader.h"
#include "linux/bio.h"
#include "linux/errno.h"
#include "linux/gfp.h"
#include "linux/mm.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/vmalloc.h"

extern "C" int emu_fault_register_chrdev(unsigned long caller);

namespace {

using emu::fault_class;

class FaultInjection : public mmtest::MemoryTest {};

std::string injected(const std::string &call) { return "<4>FAULT_INJECTION: " + call + " failed (injected)"; }

// Makes n kmalloc calls; true for each that succeeded.
std::vector<bool> kmalloc_calls(int n, size_t size = 64)
{
	std::vector<bool> ok;
	for (int i = 0; i < n; i++) {
		void *p = kmalloc(size, GFP_KERNEL);
		ok.push_back(p != nullptr);
		kfree(p);
	}
	return ok;
}

TEST_F(FaultInjection, transient_rule_fails_only_the_nth_call)
{
	emu::fault_inject({.cls = fault_class::kmalloc, .nth = 3});
	EXPECT_EQ(kmalloc_calls(5), (std::vector<bool>{true, true, false, true, true}));
	EXPECT_EQ(logged(injected("kmalloc(64)")), 1u);
	EXPECT_EQ(emu::fault_injected(), 1u);
	EXPECT_EQ(emu::fault_calls(fault_class::kmalloc), 5u);
}

TEST_F(FaultInjection, persistent_rule_fails_every_call_from_the_nth_on)
{
	emu::fault_inject({.cls = fault_class::kmalloc, .nth = 2, .persistent = true});
	EXPECT_EQ(kmalloc_calls(5), (std::vector<bool>{true, false, false, false, false}));
	EXPECT_EQ(logged(injected("kmalloc(64)")), 4u);
}

TEST_F(FaultInjection, rule_counts_calls_from_when_it_is_set)
{
	kmalloc_calls(4);
	emu::fault_inject({.cls = fault_class::kmalloc, .nth = 2});
	EXPECT_EQ(kmalloc_calls(3), (std::vector<bool>{true, false, true}));
}

static int thread_body(void *) { return 0; }

// Each class fails its own call, logs it, and leaves nothing behind; the
// call after it succeeds again.
TEST_F(FaultInjection, every_class_fails_with_a_tagged_line)
{
	struct kmem_cache *cache = mmtest::make_cache("fault_cache", 40);
	ASSERT_NE(cache, nullptr);
	const struct {
		fault_class cls;
		std::string line;
		std::function<bool()> call;  // true when it succeeded (and was undone)
	} cases[] = {
		{fault_class::kmalloc, "kmalloc(64)",
		 [] {
			 void *p = kmalloc(64, GFP_NOIO);
			 kfree(p);
			 return p != nullptr;
		 }},
		{fault_class::kmalloc, "kmalloc(10)",
		 [] {
			 void *p = kzalloc(10, GFP_KERNEL);
			 kfree(p);
			 return p != nullptr;
		 }},
		{fault_class::vmalloc, "vmalloc(8192)",
		 [] {
			 void *p = vmalloc(8192);
			 vfree(p);
			 return p != nullptr;
		 }},
		{fault_class::pages, "alloc_pages(order 1)",
		 [] {
			 struct page *p = alloc_pages(GFP_HIGHUSER, 1);
			 if (p)
				 __free_pages(p, 1);
			 return p != nullptr;
		 }},
		{fault_class::pages, "alloc_pages(order 0)",
		 [] {
			 unsigned long a = get_zeroed_page(GFP_KERNEL);
			 free_page(a);
			 return a != 0;
		 }},
		{fault_class::cache_alloc, "kmem_cache_alloc(fault_cache)",
		 [cache] {
			 void *p = kmem_cache_alloc(cache, GFP_NOIO);
			 if (p)
				 kmem_cache_free(cache, p);
			 return p != nullptr;
		 }},
		{fault_class::cache_create, "kmem_cache_create(other_cache)",
		 [] {
			 struct kmem_cache *c = mmtest::make_cache("other_cache", 16);
			 if (c)
				 kmem_cache_destroy(c);
			 return c != nullptr;
		 }},
		{fault_class::kernel_thread, "kernel_thread",
		 [] {
			 int pid = kernel_thread(thread_body, nullptr, CLONE_KERNEL);
			 EXPECT_TRUE(pid > 0 || pid == -EAGAIN) << pid;
			 return pid > 0 && emu::wait_kernel_threads_gone(testbed::kWaitMs);
		 }},
		{fault_class::register_chrdev, "register_chrdev", [] { return emu_fault_register_chrdev(0) == 0; }},
		// An atomic one: a sleeping bio_alloc would be served by the reserve.
		{fault_class::bio_alloc, "bio_alloc",
		 [] {
			 struct bio *bio = bio_alloc(GFP_ATOMIC, 1);
			 if (bio)
				 bio_put(bio);
			 return bio != nullptr;
		 }},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.line);
		emu::fault_clear();
		emu::fault_inject({.cls = c.cls});
		size_t held = emu::ledger_count("kernel");
		EXPECT_FALSE(c.call());
		EXPECT_EQ(emu::ledger_count("kernel"), held);
		EXPECT_EQ(logged(injected(c.line)), 1u);
		EXPECT_TRUE(c.call());
		EXPECT_EQ(logged(injected(c.line)), 1u);
		EXPECT_EQ(emu::fault_calls(c.cls), 2u);
	}
	kmem_cache_destroy(cache);
}

TEST_F(FaultInjection, cache_rule_counts_only_calls_for_its_cache)
{
	const char *names[] = {"korCP0801", "korDC0801", "korHT0801"};
	struct kmem_cache *cp = mmtest::make_cache(names[0], 24);
	struct kmem_cache *dc = mmtest::make_cache(names[1], 512);
	struct kmem_cache *ht = mmtest::make_cache(names[2], 64);
	ASSERT_TRUE(cp && dc && ht);
	auto alloc = [](struct kmem_cache *c) {
		void *p = kmem_cache_alloc(c, GFP_NOIO);
		if (p)
			kmem_cache_free(c, p);
		return p != nullptr;
	};

	emu::fault_inject({.cls = fault_class::cache_alloc, .nth = 2, .cache = "korDC0801"});
	EXPECT_TRUE(alloc(cp));
	EXPECT_TRUE(alloc(dc));
	EXPECT_TRUE(alloc(cp));
	EXPECT_TRUE(alloc(ht));
	EXPECT_FALSE(alloc(dc));
	EXPECT_TRUE(alloc(dc));
	EXPECT_EQ(logged(injected("kmem_cache_alloc(korDC0801)")), 1u);
	EXPECT_EQ(emu::fault_calls(fault_class::cache_alloc, "korDC0801"), 3u);
	EXPECT_EQ(emu::fault_calls(fault_class::cache_alloc, "kor*"), 6u);

	// A prefix: every cache whose name starts with it, from the first call.
	emu::fault_clear();
	emu::fault_inject({.cls = fault_class::cache_alloc, .persistent = true, .cache = "korDC*"});
	EXPECT_TRUE(alloc(cp));
	EXPECT_FALSE(alloc(dc));
	EXPECT_FALSE(alloc(dc));
	EXPECT_TRUE(alloc(ht));

	// Cache creation filters on the name being created.
	emu::fault_clear();
	emu::fault_inject({.cls = fault_class::cache_create, .cache = "korX*"});
	struct kmem_cache *other = mmtest::make_cache("korY0801", 8);
	EXPECT_NE(other, nullptr);
	EXPECT_EQ(mmtest::make_cache("korX0801", 8), nullptr);
	EXPECT_EQ(logged(injected("kmem_cache_create(korX0801)")), 1u);

	kmem_cache_destroy(other);
	kmem_cache_destroy(cp);
	kmem_cache_destroy(dc);
	kmem_cache_destroy(ht);
}

// A sleeping bio_alloc never fails: the general kmalloc rules leave it
// alone and its own class sends it to the reserve; an atomic one fails.
TEST_F(FaultInjection, sleeping_bio_alloc_is_served_where_an_atomic_one_fails)
{
	struct bio_case {
		const char *name;
		fault_class cls;
		gfp_t gfp;
		bool fails;
	};
	const std::vector<bio_case> cases = {
		{"kmalloc rule, sleeping", fault_class::kmalloc, GFP_NOIO, false},
		{"kmalloc rule, atomic", fault_class::kmalloc, GFP_ATOMIC, true},
		{"bio rule, sleeping", fault_class::bio_alloc, GFP_NOIO, false},
		{"bio rule, atomic", fault_class::bio_alloc, GFP_ATOMIC, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		emu::fault_clear();
		emu::fault_inject({.cls = c.cls, .persistent = true});
		struct bio *bio = bio_alloc(c.gfp, 1);
		EXPECT_EQ(bio == nullptr, c.fails);
		if (bio)
			bio_put(bio);
	}
	// And no rule at all: bio_alloc's class is off unless asked.
	emu::fault_clear();
	struct bio *bio = bio_alloc(GFP_NOIO, 1);
	EXPECT_NE(bio, nullptr);
	bio_put(bio);
}

// A rule with an owner fails only the calls that module's code makes.
TEST_F(FaultInjection, owner_rule_fails_only_that_modules_calls)
{
	struct owner_case {
		std::string owner;
		int load;		// what loading leaky (which allocates at load) gives
		bool kernel_fails;	// a kmalloc made by the kernel's side
	};
	const std::vector<owner_case> cases = {
		{"leaky", -ENOMEM, false},
		{"another", 0, false},
		{"", -ENOMEM, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE("owner '" + c.owner + "'");
		emu::fault_clear();
		emu::fault_inject({.cls = fault_class::kmalloc, .persistent = true, .owner = c.owner});
		void *p = kmalloc(32, GFP_KERNEL);
		EXPECT_EQ(p == nullptr, c.kernel_fails);
		kfree(p);
		struct module *mod = nullptr;
		EXPECT_EQ(emu::insmod(LEAKY_MODULE_PATH, &mod), c.load);
		if (c.load == 0) {
			EXPECT_EQ(emu::rmmod(mod), 0);
		}
	}
}

// The same seed gives the same failures, so a failing run can be replayed.
TEST_F(FaultInjection, probability_rule_draws_from_the_seeded_source)
{
	auto run = [](uint64_t seed, double p) {
		emu::fault_clear();
		emu::seed(seed);
		emu::fault_inject({.cls = fault_class::kmalloc, .probability = p});
		return kmalloc_calls(200, 16);
	};
	auto first = run(7, 0.3);
	size_t failed = std::count(first.begin(), first.end(), false);
	EXPECT_GT(failed, 30u);
	EXPECT_LT(failed, 90u);
	EXPECT_EQ(logged(injected("kmalloc(16)")), failed);
	EXPECT_EQ(emu::fault_injected(), failed);
	EXPECT_EQ(run(7, 0.3), first);
	EXPECT_NE(run(8, 0.3), first);
	auto all = run(9, 1.0);
	EXPECT_EQ(std::count(all.begin(), all.end(), true), 0);
}

TEST_F(FaultInjection, clear_drops_every_rule_and_count)
{
	emu::fault_inject({.cls = fault_class::kmalloc, .persistent = true});
	emu::fault_inject({.cls = fault_class::vmalloc, .persistent = true});
	EXPECT_EQ(kmalloc_calls(2), (std::vector<bool>{false, false}));
	emu::fault_clear();
	EXPECT_EQ(emu::fault_calls(fault_class::kmalloc), 0u);
	EXPECT_EQ(emu::fault_injected(), 0u);
	EXPECT_EQ(kmalloc_calls(2), (std::vector<bool>{true, true}));
	void *v = vmalloc(100);
	EXPECT_NE(v, nullptr);
	vfree(v);
}

}  // namespace
