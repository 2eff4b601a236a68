// Freed memory and flushed kmap addresses touched by a stale pointer:
// what each build catches and how it says so. The AddressSanitizer build
// stops at any access; the builds without a sanitizer fault on freed
// memory of whole pages (vmalloc areas, pages, kmalloc blocks and cache
// objects of a page or more) and on flushed kmap addresses and report it,
// and find writes to smaller freed blocks when the quarantine gives them
// back; the ThreadSanitizer build finds only those writes.
#include <sys/mman.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "testbed/world.h"

#include "emu/ledger.h"
#include "emu/loader.h"
#include "mm_util.h"
#include "linux/highmem.h"
#include "linux/mm.h"
#include "linux/slab.h"
#include "linux/vmalloc.h"

namespace {

enum class build { asan, tsan, plain };
#if defined(__SANITIZE_ADDRESS__)
constexpr build kBuild = build::asan;
#elif defined(__SANITIZE_THREAD__)
constexpr build kBuild = build::tsan;
#else
constexpr build kBuild = build::plain;
#endif

enum class access { read, write };
constexpr size_t kOffset = 5;

// Touches one byte the way driver code would through a stale pointer.
void touch(unsigned char *p, access a)
{
	if (a == access::write)
		*(volatile unsigned char *)(p + kOffset) = 0x17;
	else
		(void)*(volatile unsigned char *)(p + kOffset);
}

struct stale_case {
	const char *what;
	// Allocates, uses and frees (or kunmaps) the memory; the stale address.
	std::function<unsigned char *()> make_stale;
	// The report's name for the memory.
	const char *named;
	// Whole pages (a vmalloc area, pages, an object of a page or more) or a
	// kmap address: a build without a sanitizer faults on any access to it.
	bool faults;
	// A kmap address, torn down while its page lives on.
	bool kmap;
	// Gives back what the case kept.
	std::function<void()> cleanup = [] {};
};

struct kmem_cache *test_cache;
struct page *kmapped_page;

const stale_case cases[] = {
	{"kmalloc",
	 [] {
		 auto *p = static_cast<unsigned char *>(kmalloc(32, GFP_KERNEL));
		 kfree(p);
		 return p;
	 },
	 "use after free: kmalloc(32)", false, false},
	{"cache object",
	 [] {
		 test_cache = mmtest::make_cache("stale_objects", 48);
		 auto *p = static_cast<unsigned char *>(kmem_cache_alloc(test_cache, GFP_KERNEL));
		 kmem_cache_free(test_cache, p);
		 return p;
	 },
	 "use after free: object of cache stale_objects", false, false, [] { kmem_cache_destroy(test_cache); }},
	{"kmalloc of two pages",
	 [] {
		 auto *p = static_cast<unsigned char *>(kmalloc(2 * PAGE_SIZE, GFP_KERNEL));
		 kfree(p);
		 return p;
	 },
	 "kmalloc(8192)", true, false},
	{"cache object of a page",
	 [] {
		 test_cache = mmtest::make_cache("stale_blocks", PAGE_SIZE);
		 auto *p = static_cast<unsigned char *>(kmem_cache_alloc(test_cache, GFP_NOIO));
		 kmem_cache_free(test_cache, p);
		 return p;
	 },
	 "object of cache stale_blocks", true, false, [] { kmem_cache_destroy(test_cache); }},
	{"vmalloc",
	 [] {
		 auto *p = static_cast<unsigned char *>(vmalloc(10000));
		 vfree(p);
		 return p;
	 },
	 "vmalloc(10000)", true, false},
	{"page freed by __free_pages",
	 [] {
		 struct page *page = alloc_pages(GFP_KERNEL, 1);
		 auto *p = static_cast<unsigned char *>(page_address(page));
		 __free_pages(page, 1);
		 return p;
	 },
	 "alloc_pages(order 1)", true, false},
	{"page freed by its last put_page",
	 [] {
		 struct page *page = alloc_page(GFP_NOIO);
		 auto *p = static_cast<unsigned char *>(page_address(page));
		 get_page(page);
		 __free_page(page);
		 put_page(page);
		 return p;
	 },
	 "alloc_pages(order 0)", true, false},
	{"kmap address after kunmap",
	 [] {
		 struct page *page = alloc_page(GFP_HIGHUSER);
		 auto *p = static_cast<unsigned char *>(kmap(page));
		 memset(p, 1, PAGE_SIZE);
		 kunmap(page);
		 // The page lives on; only its kernel address is gone.
		 emu::kmap_flush();
		 kmapped_page = page;
		 return p;
	 },
	 "kmap address used after kunmap", true, true, [] { __free_page(kmapped_page); }},
};

// What the build reports for an access, or none when it cannot see it.
const char *expected_report(const stale_case &c, access a)
{
	switch (kBuild) {
	case build::asan:
		return "use-after-poison";
	case build::plain:
		if (c.faults)
			return a == access::read ? "read of" : "write of";
		return a == access::write ? "written at offset 5" : nullptr;
	case build::tsan:
		return !c.kmap && a == access::write ? "written at offset 5" : nullptr;
	}
	return nullptr;
}

using stale_param = std::tuple<int, access, mmtest::held_at>;

class StaleAccess : public mmtest::MemoryTest, public testing::WithParamInterface<stale_param> {
protected:
	void SetUp() override
	{
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		MemoryTest::SetUp();
	}
};

// The access comes while the memory is where the case puts it; a write
// the build sees only as changed poison shows when the memory leaves the
// quarantine, at the flush or past the shared queue's limit.
TEST_P(StaleAccess, is_reported_where_the_build_can_see_it)
{
	const stale_case &c = cases[std::get<0>(GetParam())];
	const access a = std::get<1>(GetParam());
	const mmtest::held_at at = std::get<2>(GetParam());
	const char *report = expected_report(c, a);
	if (!report)
		GTEST_SKIP() << "this build cannot see a " << (a == access::read ? "read" : "write") << " of a stale "
			     << c.what;
	unsigned char *p = c.make_stale();
	ASSERT_NE(p, nullptr);
	const void *marker = nullptr;
	if (at != mmtest::held_at::cpu_queue) {
		marker = mmtest::hand_to_shared_queue(p);
		ASSERT_FALSE(emu::quarantine_on_cpu(p)) << "the batch holding the " << c.what << " was not handed over";
		ASSERT_TRUE(emu::freed_memory_poisoned(p, 1)) << "the " << c.what << " is no longer held back";
	}
	if (kBuild == build::asan) {
		EXPECT_DEATH(touch(p, a), report);
		c.cleanup();
		return;
	}
	touch(p, a);
	if (at == mmtest::held_at::past_the_limit) {
		// No flush: the shared queue's own check must see it.
		ASSERT_TRUE(mmtest::push_out_of_quarantine(marker)) << "the shared queue kept the " << c.what;
	}
	c.cleanup();
	if (at != mmtest::held_at::past_the_limit)
		emu::quarantine_flush();
	auto bugs = mmtest::take_bugs();
	ASSERT_FALSE(bugs.empty()) << "a " << c.what << " touched after its end went unnoticed";
	// The first report is the one the access itself gave.
	EXPECT_TRUE(mmtest::has(bugs[0], c.named)) << bugs[0];
	EXPECT_TRUE(mmtest::has(bugs[0], report)) << bugs[0];
	if (c.faults && !c.kmap) {
		EXPECT_TRUE(mmtest::has(bugs[0], "offset 5")) << bugs[0];
	}
}

// Every case in its CPU queue and, but for the kmap address, which the
// quarantine never holds, in the shared queue and pushed past its limit.
std::vector<stale_param> stale_params()
{
	using mmtest::held_at;
	std::vector<stale_param> params;
	for (int i = 0; i < (int)(sizeof(cases) / sizeof(cases[0])); i++)
		for (auto at : {held_at::cpu_queue, held_at::shared_queue, held_at::past_the_limit})
			if (at == held_at::cpu_queue || !cases[i].kmap)
				for (auto a : {access::read, access::write})
					params.emplace_back(i, a, at);
	return params;
}

std::string case_name(const testing::TestParamInfo<stale_param> &info)
{
	std::string name = cases[std::get<0>(info.param)].what;
	for (auto &ch : name)
		if (!isalnum((unsigned char)ch))
			ch = '_';
	name += std::get<1>(info.param) == access::read ? "_read" : "_write";
	if (cases[std::get<0>(info.param)].kmap)
		return name;
	return name + "_" + mmtest::held_at_name(std::get<2>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Memory, StaleAccess, testing::ValuesIn(stale_params()), case_name);

class FreedMemory : public mmtest::MemoryTest {};

// After its last kunmap a kmap address still maps its page until the kmap
// pool is flushed, as in the kernel: the builds without a sanitizer see a
// use of it from the flush on, the AddressSanitizer build at once.
TEST_F(FreedMemory, kmap_address_used_after_kunmap_is_caught_at_the_flush)
{
	if (kBuild == build::tsan)
		GTEST_SKIP() << "this build does not check kmap addresses";
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	struct page *page = alloc_page(GFP_HIGHUSER);
	ASSERT_NE(page, nullptr);
	auto *p = static_cast<unsigned char *>(kmap(page));
	memset(p, 1, PAGE_SIZE);
	kunmap(page);
	if (kBuild == build::asan) {
		EXPECT_DEATH(touch(p, access::read), "use-after-poison");
		__free_page(page);
		return;
	}
	touch(p, access::write);
	EXPECT_EQ(p[kOffset], 0x17) << "before the flush the address is the page's";
	EXPECT_TRUE(emu::bugs().empty());
	emu::kmap_flush();
	touch(p, access::read);
	auto bugs = mmtest::take_bugs();
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_TRUE(mmtest::has(bugs[0], "kmap address used after kunmap: read")) << bugs[0];
	EXPECT_EQ(static_cast<unsigned char *>(kmap(page))[kOffset], 0x17);
	kunmap(page);
	__free_page(page);
}

// A freed page mapped and written through its kmap address: the write
// lands in the freed page, whose quarantine reports it.
TEST_F(FreedMemory, write_through_the_kmap_of_a_freed_page_is_reported)
{
	struct page *page = alloc_page(GFP_HIGHUSER);
	ASSERT_NE(page, nullptr);
	__free_page(page);
	touch(static_cast<unsigned char *>(kmap(page)), access::write);
	EXPECT_NONFATAL_FAILURE(KernelTest::TearDown(), "use after free: alloc_pages");
}

// A test that ends with freed memory written finds out in its teardown,
// without anyone flushing the quarantine for it.
TEST_F(FreedMemory, write_after_free_fails_the_test_at_its_teardown)
{
	if (kBuild == build::asan)
		GTEST_SKIP() << "the write itself stops this build";
	auto *p = static_cast<unsigned char *>(kmalloc(64, GFP_KERNEL));
	kfree(p);
	p[kOffset] = 0;
	EXPECT_NONFATAL_FAILURE(KernelTest::TearDown(), "use after free: kmalloc(64)");
}

// A module's late write shows at its unload at the latest.
TEST_F(FreedMemory, write_after_free_is_reported_at_module_unload)
{
	if (kBuild == build::asan)
		GTEST_SKIP() << "the write itself stops this build";
	struct module *mod = nullptr;
	ASSERT_EQ(emu::insmod(std::string(TEST_MODULE_DIR) + "/simple.ko", &mod), 0);
	auto *p = static_cast<unsigned char *>(kmalloc(64, GFP_KERNEL));
	kfree(p);
	p[kOffset] = 0;
	ASSERT_EQ(emu::rmmod(mod), 0);
	auto bugs = mmtest::take_bugs();
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_TRUE(mmtest::has(bugs[0], "use after free: kmalloc(64)")) << bugs[0];
}

// Guarded memory leaves the quarantine usable: the host takes it back and
// hands it out again without a fault.
TEST_F(FreedMemory, memory_leaving_the_quarantine_is_open_again)
{
	for (int round = 0; round < 3; round++) {
		void *v = vmalloc(3 * PAGE_SIZE);
		struct page *high = alloc_page(GFP_HIGHUSER);
		ASSERT_TRUE(v && high);
		memset(v, 2, 3 * PAGE_SIZE);
		memset(kmap(high), 3, PAGE_SIZE);
		kunmap(high);
		vfree(v);
		__free_page(high);
		emu::quarantine_flush();
	}
	EXPECT_TRUE(emu::bugs().empty());
}

// The fault handler claims only faults on memory it guards: any other bad
// access still ends the program.
TEST(FreedMemoryFaults, other_faults_still_crash)
{
	if (kBuild != build::plain)
		GTEST_SKIP() << "the sanitizer handles faults in this build";
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			vfree(vmalloc(PAGE_SIZE));  // the handler is in place
			void *closed = mmap(nullptr, PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			*(volatile int *)closed = 1;
		},
		"");
}

}  // namespace
