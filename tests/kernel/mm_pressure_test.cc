// Memory pressure: allocations that may wait for I/O where that I/O may
// be the caller's own (inside a request function, in a task that writes
// back), the i386 limits of low memory and of the vmalloc window, and the
// bio reserve a sleeping bio_alloc waits on instead of failing.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu/emu.h"
#include "emu/machine.h"
#include "testbed/world.h"

#include "emu/fault.h"
#include "tests/kernel/block_util.h"
#include "mm_util.h"
#include "linux/bio.h"
#include "linux/gfp.h"
#include "linux/highmem.h"
#include "linux/mm.h"
#include "linux/sched.h"
#include "linux/slab.h"
#include "linux/vmalloc.h"

namespace {

using blocktest::queue_hook;
using mmtest::has;
using mmtest::take_bugs;

class MemoryPressure : public mmtest::MemoryTest {
protected:
	void TearDown() override
	{
		EXPECT_EQ(emu::live_bios(), 0u) << "bios leaked";
		mmtest::MemoryTest::TearDown();
	}
};

// One allocation and its undoing, made with the class given.
struct planted {
	const char *name;
	std::function<void(gfp_t)> alloc_and_free;
};

const planted allocations[] = {
	{"kmalloc", [](gfp_t gfp) { kfree(kmalloc(64, gfp)); }},
	{"alloc_pages", [](gfp_t gfp) {
		 if (struct page *p = alloc_page(gfp))
			 __free_page(p);
	 }},
	{"kmem_cache_alloc", [](gfp_t gfp) {
		 struct kmem_cache *c = mmtest::make_cache("pressure_cache", 32);
		 kmem_cache_free(c, kmem_cache_alloc(c, gfp));
		 kmem_cache_destroy(c);
	 }},
	{"bio_alloc", [](gfp_t gfp) { bio_put(bio_alloc(gfp, 1)); }},
};

struct gfp_case {
	const char *name;
	gfp_t gfp;
	bool may_recurse;	// may start I/O or enter a file system
};

const gfp_case classes[] = {
	{"GFP_KERNEL", GFP_KERNEL, true},
	{"GFP_NOFS", GFP_NOFS, true},
	{"GFP_HIGHUSER", GFP_HIGHUSER, true},
	{"GFP_NOIO", GFP_NOIO, false},
	{"GFP_ATOMIC", GFP_ATOMIC, false},
};

// Slab memory is never high memory: those pairs are not allocations.
bool applies(const planted &a, const gfp_case &c)
{
	return !(c.gfp & __GFP_HIGHMEM) || std::string(a.name) == "alloc_pages";
}

TEST_F(MemoryPressure, allocation_that_may_start_io_inside_a_request_function_is_reported)
{
	testbed::disk d;
	struct block_device *bdev = d.open(0);
	for (const auto &a : allocations)
		for (const auto &c : classes) {
			if (!applies(a, c))
				continue;
			SCOPED_TRACE(std::string(a.name) + " with " + c.name);
			{
				queue_hook hook(d.queue(), [&](struct request_queue *q, struct bio *bio) {
					a.alloc_and_free(c.gfp);
					return queue_hook::pass(q, bio);
				});
				uint8_t data[512] = {};
				ASSERT_EQ(testbed::bdev_write(bdev, 8, data, sizeof(data)), 0);
			}
			auto bugs = take_bugs();
			if (c.may_recurse) {
				ASSERT_EQ(bugs.size(), 1u);
				EXPECT_TRUE(has(bugs[0], std::string(a.name) + " with gfp")) << bugs[0];
				EXPECT_TRUE(has(bugs[0], "inside a request function")) << bugs[0];
			} else {
				EXPECT_TRUE(bugs.empty()) << bugs[0];
			}
			// Outside the request function the same call is fine.
			a.alloc_and_free(c.gfp);
			EXPECT_TRUE(take_bugs().empty());
		}
	d.close(bdev);
}

TEST_F(MemoryPressure, vmalloc_inside_a_request_function_is_reported)
{
	testbed::disk d;
	struct block_device *bdev = d.open(0);
	{
		queue_hook hook(d.queue(), [&](struct request_queue *q, struct bio *bio) {
			vfree(vmalloc(8192));
			return queue_hook::pass(q, bio);
		});
		uint8_t data[512] = {};
		ASSERT_EQ(testbed::bdev_write(bdev, 8, data, sizeof(data)), 0);
	}
	auto bugs = take_bugs();
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_TRUE(has(bugs[0], "vmalloc with gfp")) << bugs[0];
	d.close(bdev);
}

TEST_F(MemoryPressure, allocation_that_may_start_io_in_a_task_that_writes_back_is_reported)
{
	for (const auto &c : classes) {
		SCOPED_TRACE(c.name);
		struct task_struct *t = emu::task_start("kwriteback", [&] {
			current->flags |= PF_MEMALLOC;
			allocations[1].alloc_and_free(c.gfp);
		});
		emu::task_join(t);
		auto bugs = take_bugs();
		if (c.may_recurse) {
			ASSERT_EQ(bugs.size(), 1u);
			EXPECT_TRUE(has(bugs[0], "in kwriteback/")) << bugs[0];
			EXPECT_TRUE(has(bugs[0], "PF_MEMALLOC")) << bugs[0];
		} else {
			EXPECT_TRUE(bugs.empty()) << bugs[0];
		}
	}
}

// The test world names the driver's worker; a thread daemonizing under a
// named writeback worker's name carries the flag without asking for it.
TEST_F(MemoryPressure, a_named_writeback_worker_is_marked_when_it_daemonizes)
{
	emu::writeback_task_name("kwbnamed");
	unsigned long flags[2] = {};
	const char *names[2] = {"kwbnamed", "kwbother"};
	for (int i = 0; i < 2; i++) {
		struct task_struct *t = emu::task_start("starter", [&, i] {
			daemonize(names[i]);
			flags[i] = current->flags;
			void *p = kmalloc(64, GFP_KERNEL);
			kfree(p);
		});
		emu::task_join(t);
	}
	EXPECT_TRUE(flags[0] & PF_MEMALLOC);
	EXPECT_FALSE(flags[1] & PF_MEMALLOC);
	auto bugs = take_bugs();
	ASSERT_EQ(bugs.size(), 1u);
	EXPECT_TRUE(has(bugs[0], "in kwbnamed/")) << bugs[0];
}

#ifdef __i386__
TEST_F(MemoryPressure, vmalloc_fails_once_its_128_mib_window_would_overflow)
{
	EXPECT_EQ(vmalloc(129u << 20), nullptr);
	EXPECT_EQ(logged("<4>vmalloc: allocation of 135266304 bytes failed: out of vmalloc space"), 1u);
	void *big = vmalloc(100u << 20);
	ASSERT_NE(big, nullptr);
	// Each fits alone; together they pass the window.
	EXPECT_EQ(vmalloc(28u << 20), nullptr);
	void *small = vmalloc(24u << 20);
	EXPECT_NE(small, nullptr);
	vfree(big);
	void *again = vmalloc(100u << 20);
	EXPECT_NE(again, nullptr) << "a vfree gives its space back";
	vfree(again);
	vfree(small);
}

TEST_F(MemoryPressure, low_memory_runs_out_where_an_i386_kernel_does_but_high_memory_does_not)
{
	constexpr unsigned int order = 10;
	constexpr size_t block = PAGE_SIZE << order;
	std::vector<struct page *> blocks;
	while (struct page *p = alloc_pages(GFP_KERNEL, order)) {
		blocks.push_back(p);
		ASSERT_LT(blocks.size(), size_t(240)) << "low memory never ran out";
	}
	size_t held = blocks.size() * block;
	EXPECT_GT(held, size_t(640) << 20);
	EXPECT_LE(held, size_t(896) << 20);
	EXPECT_GE(logged("<4>test: page allocation failure. order:10, mode:0xd0"), 1u);
	// Every low memory allocator meets the same limit.
	EXPECT_EQ(alloc_pages(GFP_KERNEL, order), nullptr);
	EXPECT_EQ(kmalloc(128u << 10, GFP_KERNEL), nullptr);
	struct page *high = alloc_pages(GFP_HIGHUSER, order);
	EXPECT_NE(high, nullptr) << "high memory is not low memory";
	if (high)
		__free_pages(high, order);
	__free_pages(blocks.back(), order);
	blocks.pop_back();
	void *p = kmalloc(128u << 10, GFP_KERNEL);
	EXPECT_NE(p, nullptr) << "a freed block gives its memory back";
	kfree(p);
	for (struct page *b : blocks)
		__free_pages(b, order);
}
#endif

// Pages asked from high memory come from it up to its size, then from low
// memory, as the zone fallback gives them; with both full the allocation
// fails as in 2.6. A freed page makes room in the zone it came from.
TEST_F(MemoryPressure, high_memory_pages_come_from_low_memory_once_it_is_full_and_fail_once_both_are)
{
	const emu::memory_zones used = emu::memory_used();
	emu::set_memory_size({used.low + 4 * PAGE_SIZE, used.high + 8 * PAGE_SIZE});
	std::vector<struct page *> pages;
	while (struct page *p = alloc_page(GFP_HIGHUSER)) {
		pages.push_back(p);
		ASSERT_LT(pages.size(), size_t(100)) << "memory never ran out";
	}
	ASSERT_EQ(pages.size(), size_t(12));
	for (size_t i = 0; i < pages.size(); i++)
		EXPECT_EQ(PageHighMem(pages[i]) != 0, i < 8) << "page " << i;
	// A page from low memory has its address for good, as every low page.
	EXPECT_EQ(page_address(pages[0]), nullptr);
	EXPECT_NE(page_address(pages[8]), nullptr);
	EXPECT_EQ(kmap(pages[8]), page_address(pages[8]));
	kunmap(pages[8]);
	EXPECT_EQ(emu::memory_used().low, used.low + 4 * PAGE_SIZE);
	EXPECT_EQ(emu::memory_used().high, used.high + 8 * PAGE_SIZE);
	size_t failures = 0;
	for (const std::string &l : emu::klog_since(log_mark))
		failures += l.find("page allocation failure. order:0") != std::string::npos;
	EXPECT_EQ(failures, 1u);
	EXPECT_EQ(kmalloc(64, GFP_KERNEL), nullptr) << "low memory is full";

	__free_page(pages[0]);
	EXPECT_EQ(alloc_page(GFP_KERNEL), nullptr) << "a high page freed makes no room in low memory";
	pages[0] = alloc_page(GFP_HIGHUSER);
	ASSERT_NE(pages[0], nullptr);
	EXPECT_TRUE(PageHighMem(pages[0]));
	__free_page(pages[8]);
	pages[8] = alloc_page(GFP_KERNEL);
	EXPECT_NE(pages[8], nullptr) << "a low page freed makes room in low memory";
	for (struct page *p : pages)
		if (p)
			__free_page(p);
	EXPECT_EQ(emu::memory_used().low, used.low);
	EXPECT_EQ(emu::memory_used().high, used.high);
}

// A task that retries a refused allocation in a loop, as the I/O path
// does, logs the allocator's warning ten times in five seconds, as the
// kernel's rate limit lets it, not once a try.
TEST_F(MemoryPressure, a_refused_allocation_retried_in_a_loop_does_not_flood_the_log)
{
	const emu::memory_zones used = emu::memory_used();
	emu::set_memory_size({used.low, used.high});
	for (int i = 0; i < 1000; i++)
		ASSERT_EQ(kmalloc(64, GFP_NOIO), nullptr);
	size_t warnings = 0;
	for (const std::string &l : emu::klog_since(log_mark))
		warnings += l.find("page allocation failure") != std::string::npos;
	EXPECT_EQ(warnings, 10u);
}

// KORVEL_LOWMEM_MB and KORVEL_HIGHMEM_MB size the zones when the kernel
// starts: seen in a child program started with them. A value the kernel
// cannot take is named in one line of its log, as a bad boot parameter
// is, and its zone keeps the default.
TEST_F(MemoryPressure, environment_sizes_the_zones_at_start)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	constexpr size_t MiB = size_t(1) << 20;
	const size_t low = emu::kLowmemDefault, high = emu::kHighmemDefault;
	struct setting {
		const char *low, *high;
		size_t want_low, want_high;
		const char *line;	// the kernel's line, or none
	} cases[] = {
		{"48", "3", 48 * MiB, 3 * MiB, nullptr},
		{"768", "0", 768 * MiB, 0, nullptr},
		{"1", "512", 1 * MiB, 512 * MiB, nullptr},
		{"abc", nullptr, low, high, "KORVEL_LOWMEM_MB='abc' is not a whole number of MiB in 1..768: low memory keeps its default"},
		{"", "8", low, 8 * MiB, "KORVEL_LOWMEM_MB='' is not a whole number of MiB in 1..768"},
		{"0", nullptr, low, high, "KORVEL_LOWMEM_MB='0' is not"},
		{"769", nullptr, low, high, "KORVEL_LOWMEM_MB='769' is not"},
		{"99999999999999999999", nullptr, low, high, "KORVEL_LOWMEM_MB='99999999999999999999' is not"},
		{"32", "-5", 32 * MiB, high, "KORVEL_HIGHMEM_MB='-5' is not a whole number of MiB in 0..512: high memory keeps its default"},
		{"32", "64M", 32 * MiB, high, "KORVEL_HIGHMEM_MB='64M' is not"},
		{"32", "513", 32 * MiB, high, "KORVEL_HIGHMEM_MB='513' is not"},
	};
	for (const setting &c : cases) {
		SCOPED_TRACE(std::string("KORVEL_LOWMEM_MB=") + (c.low ? c.low : "(unset)") +
			     " KORVEL_HIGHMEM_MB=" + (c.high ? c.high : "(unset)"));
		c.low ? setenv("KORVEL_LOWMEM_MB", c.low, 1) : unsetenv("KORVEL_LOWMEM_MB");
		c.high ? setenv("KORVEL_HIGHMEM_MB", c.high, 1) : unsetenv("KORVEL_HIGHMEM_MB");
		auto child = [&c] {
			bool sized = emu::memory_size().low == c.want_low && emu::memory_size().high == c.want_high;
			size_t lines = 0, named = 0;
			for (const std::string &l : emu::klog_since(0)) {
				lines += l.find("KORVEL_") != std::string::npos;
				named += c.line && l.find(c.line) != std::string::npos;
			}
			std::exit(sized && lines == (c.line ? 1u : 0u) && named == lines ? 0 : 1);
		};
		EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
	}
	unsetenv("KORVEL_LOWMEM_MB");
	unsetenv("KORVEL_HIGHMEM_MB");
}

// The host refusing memory or a thread ends the program through the
// handler it set, after one line saying so: never through an uncaught
// exception. On i386 the child's address space is capped at what it uses;
// elsewhere the request is beyond any host, and the sanitizers' allocators
// are asked to return null rather than report.
#ifdef __i386__
constexpr size_t kRefused = size_t(100) << 20;
#else
constexpr size_t kRefused = size_t(1) << 46;
#endif

void refuse_host_memory()
{
	emu::on_host_out_of_memory([] { _exit(42); });
#ifdef __i386__
	unsigned long vm_pages = 0;
	if (FILE *f = std::fopen("/proc/self/statm", "r")) {
		if (std::fscanf(f, "%lu", &vm_pages) != 1)
			vm_pages = 0;
		std::fclose(f);
	}
	struct rlimit r;
	r.rlim_cur = r.rlim_max = vm_pages * 4096 + (size_t(16) << 20);
	setrlimit(RLIMIT_AS, &r);
#endif
}

TEST_F(MemoryPressure, a_host_that_refuses_memory_ends_the_program_through_its_handler)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	setenv("ASAN_OPTIONS", "allocator_may_return_null=1", 1);
	setenv("TSAN_OPTIONS", "allocator_may_return_null=1", 1);
	EXPECT_EXIT(
		{
			refuse_host_memory();
			vmalloc(kRefused);
		},
		testing::ExitedWithCode(42),
		// A sanitizer's allocator may warn before it.
		"korvel kernel: the host process is out of memory \\(kernel memory of [0-9]+ bytes\\)\n$");
#ifdef __i386__
	// The sanitizers' own operator new reports a refusal itself.
	EXPECT_EXIT(
		{
			refuse_host_memory();
			char *volatile kept = new char[kRefused];
			(void)kept;
		},
		testing::ExitedWithCode(42), "^korvel kernel: the host process is out of memory \\(an object\\)\n$");
	// Tasks that never end take the address space left a stack at a time.
	EXPECT_EXIT(
		{
			refuse_host_memory();
			for (;;)
				emu::task_start("holder", [] { pause(); });
		},
		testing::ExitedWithCode(42),
		"^korvel kernel: the host process is out of memory \\(a thread's stack of 1048576 bytes\\)\n$");
#endif
}

// With the allocator refusing every bio, a sleeping bio_alloc lives on the
// reserve: it takes what the reserve holds, then waits for a freed bio.
TEST_F(MemoryPressure, sleeping_bio_alloc_waits_for_a_freed_bio_when_the_reserve_is_lent_out)
{
	emu::fault_inject({.cls = emu::fault_class::bio_alloc, .persistent = true});
	EXPECT_EQ(bio_alloc(GFP_ATOMIC, 1), nullptr) << "an atomic bio_alloc does not wait";
	std::mutex m;
	std::vector<struct bio *> got;
	constexpr size_t kWanted = 8;
	struct task_struct *t = emu::task_start("bio_user", [&] {
		for (size_t i = 0; i < kWanted; i++) {
			struct bio *bio = bio_alloc(GFP_NOIO, 1);
			std::lock_guard<std::mutex> l(m);
			got.push_back(bio);
		}
	});
	auto count = [&] {
		std::lock_guard<std::mutex> l(m);
		return got.size();
	};
	ASSERT_TRUE(blocktest::wait_sleeping(t));
	ASSERT_TRUE(blocktest::stays_asleep(t));
	size_t reserve = count();
	EXPECT_GE(reserve, 1u);
	EXPECT_LT(reserve, kWanted);
	// One freed bio lets one more allocation through, and no more.
	struct bio *first;
	{
		std::lock_guard<std::mutex> l(m);
		first = got.front();
		got.front() = nullptr;
	}
	bio_put(first);
	testbed::wait_until([&] { return count() == reserve + 1; });
	ASSERT_TRUE(blocktest::wait_sleeping(t));
	ASSERT_TRUE(blocktest::stays_asleep(t));
	EXPECT_EQ(count(), reserve + 1);
	// Freeing every bio as it comes lets the rest through.
	size_t freed = 1;
	while (!emu::task_exited(t)) {
		struct bio *bio = nullptr;
		{
			std::lock_guard<std::mutex> l(m);
			if (freed < got.size()) {
				bio = got[freed];
				got[freed++] = nullptr;
			}
		}
		if (bio)
			bio_put(bio);
		else
			std::this_thread::yield();
	}
	emu::task_join(t);
	ASSERT_EQ(got.size(), kWanted);
	for (size_t i = freed; i < got.size(); i++) {
		EXPECT_NE(got[i], nullptr);
		bio_put(got[i]);
	}
}

}  // namespace
