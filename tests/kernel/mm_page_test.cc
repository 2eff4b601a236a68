// Pages: addresses of low memory (high memory's are in mm_kmap_test.cc), reference counts on the head of
// a compound page, the life of a block, and the misuse the kernel reports.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/world.h"

#include "emu/ledger.h"
#include "mm_util.h"
#include "linux/gfp.h"
#include "linux/highmem.h"
#include "linux/mm.h"

namespace {

using mmtest::all_bytes;

class Pages : public mmtest::MemoryTest {};

TEST_F(Pages, low_memory_page_always_has_its_address)
{
	// None of these three classes has __GFP_HIGHMEM, so each page is in low memory and
	// page_address gives a direct address.
	for (gfp_t gfp : {GFP_KERNEL, GFP_NOIO, GFP_ATOMIC}) {
		struct page *page = alloc_page(gfp);
		ASSERT_NE(page, nullptr);
		void *a = page_address(page);
		ASSERT_NE(a, nullptr);
		EXPECT_EQ((unsigned long)a % PAGE_SIZE, 0u);
		// For a low memory page, kmap returns the address the page already has, and kunmap leaves
		// it in place.
		EXPECT_EQ(kmap(page), a);
		kunmap(page);
		EXPECT_EQ(page_address(page), a);
		EXPECT_EQ(virt_to_page(a), page);
		// Any byte of the page maps back to it, even the last one at PAGE_SIZE - 1.
		EXPECT_EQ(virt_to_page((char *)a + PAGE_SIZE - 1), page);
		__free_page(page);
	}

	// Order 2 is 4 contiguous pages: page i sits at base + i * PAGE_SIZE, and an address 5 bytes
	// into page i maps back to block + i.
	struct page *block = alloc_pages(GFP_KERNEL, 2);
	ASSERT_NE(block, nullptr);
	char *base = static_cast<char *>(page_address(block));
	for (int i = 0; i < 4; i++) {
		EXPECT_EQ(page_address(block + i), base + i * PAGE_SIZE);
		EXPECT_EQ(virt_to_page(base + i * PAGE_SIZE + 5), block + i);
	}
	// __get_free_pages returns an address rather than a page; order 1 is 2 pages, freed with the
	// same order.
	unsigned long addr = __get_free_pages(GFP_KERNEL, 1);
	ASSERT_NE(addr, 0u);
	EXPECT_EQ(page_address(virt_to_page((void *)addr)), (void *)addr);
	free_pages(addr, 1);
	__free_pages(block, 2);
}

TEST_F(Pages, compound_page_counts_references_on_its_head)
{
	// __GFP_COMP makes the 4 pages one compound page whose reference count lives on its head.
	struct page *head = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
	ASSERT_NE(head, nullptr);
	EXPECT_EQ(page_count(head), 1);
	// References taken through tail pages land on the head: 1 + 2 = 3 in head->_count, and
	// page_count of any page in the block reads that count.
	get_page(head + 3);
	get_page(head + 1);
	EXPECT_EQ(atomic_read(&head->_count), 3);
	EXPECT_EQ(page_count(head + 2), 3);
	// Two puts, one through a tail and one through the head: 3 - 2 = 1.
	put_page(head + 2);
	put_page(head);
	EXPECT_EQ(page_count(head + 3), 1);
	// Still one kernel allocation, because the block's own reference stays until __free_pages.
	EXPECT_EQ(kernel_held(), 1u);
	__free_pages(head, 2);
	EXPECT_EQ(kernel_held(), 0u);
}

// A reference taken after allocation keeps the block past its free: the
// block goes, poisoned, with the last reference.
TEST_F(Pages, block_lives_until_its_last_reference)
{
	struct page *page = alloc_page(GFP_KERNEL);
	ASSERT_NE(page, nullptr);
	void *a = page_address(page);
	memset(a, 0x33, PAGE_SIZE);
	// With the extra reference, the free only drops the count from 2 to 1.
	get_page(page);
	__free_page(page);
	EXPECT_EQ(page_count(page), 1);
	EXPECT_EQ(kernel_held(), 1u);
	EXPECT_TRUE(all_bytes(a, PAGE_SIZE, 0x33));
	// Not poisoned yet: the bytes written before the free are intact.
	EXPECT_FALSE(emu::freed_memory_poisoned(a, PAGE_SIZE));
	put_page(page);
	EXPECT_EQ(kernel_held(), 0u);
	EXPECT_TRUE(emu::freed_memory_poisoned(a, PAGE_SIZE));
}

TEST_F(Pages, fresh_pages_are_zeroed_only_when_asked)
{
	struct page *page = alloc_page(GFP_KERNEL);
	ASSERT_NE(page, nullptr);
	// Without __GFP_ZERO, a fresh page holds the emulator's poison for new memory, not zeros.
	EXPECT_TRUE(all_bytes(page_address(page), PAGE_SIZE, emu::kPoisonNew));
	__free_page(page);

	// GFP_HIGHUSER may give high memory, so the page is reached through kmap.
	page = alloc_page(GFP_HIGHUSER | __GFP_ZERO);
	ASSERT_NE(page, nullptr);
	EXPECT_TRUE(all_bytes(kmap(page), PAGE_SIZE, 0));
	kunmap(page);
	__free_page(page);

	unsigned long a = get_zeroed_page(GFP_KERNEL);
	ASSERT_NE(a, 0u);
	EXPECT_TRUE(all_bytes((void *)a, PAGE_SIZE, 0));
	free_page(a);
	// No other reference held the page, so free_page poisons it at once.
	EXPECT_TRUE(emu::freed_memory_poisoned((void *)a, PAGE_SIZE));
}

TEST_F(Pages, references_taken_on_many_tasks_are_all_counted)
{
	// Order 1 compound block: two pages sharing one count on the head.
	struct page *head = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
	ASSERT_NE(head, nullptr);
	constexpr int kTasks = 4, kRefs = 5000;
	auto run = [&](void (*op)(struct page *)) {
		std::vector<struct task_struct *> tasks;
		for (int t = 0; t < kTasks; t++)
			tasks.push_back(emu::task_start("refs", [&, t] {
				// Odd tasks take references through the tail and even tasks through the head, so
				// updates from both race on the one count.
				for (int i = 0; i < kRefs; i++)
					op(head + (t & 1));
			}));
		for (auto *t : tasks)
			emu::task_join(t);
	};
	run(get_page);
	// 1 + 4 * 5000 = 20001.
	EXPECT_EQ(page_count(head), 1 + kTasks * kRefs);
	run(put_page);
	EXPECT_EQ(page_count(head), 1);
	__free_pages(head, 1);
	EXPECT_EQ(kernel_held(), 0u);
}

// Each misuse is reported once, as a bug of the kernel's checks.
TEST_F(Pages, misuse_is_reported)
{
	// Each case pairs an action with the text its one bug report must contain.
	const mmtest::misuse cases[] = {
		{"double free",
		 [] {
			 struct page *p = alloc_page(GFP_KERNEL);
			 __free_page(p);
			 __free_page(p);
		 },
		 "double free"},
		{"put_page after the last reference",
		 [] {
			 struct page *p = alloc_page(GFP_KERNEL);
			 put_page(p);
			 put_page(p);
		 },
		 "double free"},
		{"get_page on a freed page",
		 [] {
			 struct page *p = alloc_page(GFP_KERNEL);
			 __free_page(p);
			 get_page(p);
		 },
		 "which is free"},
		{"free with the wrong order",
		 [] {
			 struct page *p = alloc_pages(GFP_KERNEL, 1);
			 __free_pages(p, 0);
			 // The second free, with the order the block was allocated with, releases it so
			 // nothing is held at the end.
			 __free_pages(p, 1);
		 },
		 "allocated with order 1"},
		{"free of a page inside a block",
		 [] {
			 struct page *p = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
			 // p + 1 is a tail of the compound block, not an allocation of its own.
			 __free_pages(p + 1, 0);
			 __free_pages(p, 1);
		 },
		 "a page inside an allocation of order 1"},
		{"free of an address never given",
		 [] {
			 // A static array is memory the page allocator never handed out.
			 static char not_a_page[64];
			 free_pages((unsigned long)not_a_page, 0);
		 },
		 "never gave"},
		{"kunmap without kmap",
		 [] {
			 struct page *p = alloc_page(GFP_HIGHUSER);
			 kunmap(p);
			 __free_page(p);
		 },
		 "which is not kmapped"},
		{"free while kmapped",
		 [] {
			 struct page *p = alloc_page(GFP_HIGHUSER);
			 kmap(p);
			 __free_page(p);
		 },
		 "still kmapped"},
		{"virt_to_page of a high memory page's mapping",
		 [] {
			 struct page *p = alloc_page(GFP_HIGHUSER);
			 // A kmap'ed high memory address has no page under virt_to_page, which returns null as
			 // well as reporting.
			 EXPECT_EQ(virt_to_page(kmap(p)), nullptr);
			 kunmap(p);
			 __free_page(p);
		 },
		 "not an address of a low memory page"},
		{"__get_free_pages of high memory",
		 [] { EXPECT_EQ(__get_free_pages(GFP_HIGHUSER, 0), 0u); },
		 "__GFP_HIGHMEM"},
	};
	mmtest::expect_one_bug_each(cases);
	// Zero after all the cases: every case gave its pages back, despite the reports.
	EXPECT_EQ(kernel_held(), 0u);
}

}  // namespace
