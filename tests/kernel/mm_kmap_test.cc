// The kmap pool: a high memory page keeps its slot, and so its address,
// from its kmap until the pool's next flush, which comes when the search
// for a free slot wraps; a kmap of a page still in its slot takes it
// again; a kmap finding every slot in use sleeps until a kunmap.
#include <atomic>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/world.h"

#include "core_util.h"
#include "emu/ledger.h"
#include "mm_util.h"
#include "linux/gfp.h"
#include "linux/highmem.h"
#include "linux/mm.h"

namespace {

using mmtest::all_bytes;

class KmapPool : public mmtest::MemoryTest {
protected:
	void TearDown() override
	{
		for (auto *p : pages)
			__free_page(p);
		MemoryTest::TearDown();
	}
	// n high memory pages, each filled with its own index, none kmapped.
	void make_pages(size_t n)
	{
		for (size_t i = 0; i < n; i++) {
			struct page *p = alloc_page(GFP_HIGHUSER);
			ASSERT_NE(p, nullptr);
			memset(kmap(p), (int)(pages.size() & 0xff), PAGE_SIZE);
			kunmap(p);
			pages.push_back(p);
		}
	}
	std::vector<struct page *> pages;
};

TEST_F(KmapPool, page_keeps_its_address_from_kmap_until_the_flush)
{
	make_pages(1);
	struct page *page = pages[0];
	emu::kmap_flush();
	EXPECT_EQ(page_address(page), nullptr);

	void *a = kmap(page);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(page_address(page), a);
	EXPECT_EQ(kmap(page), a);  // nested
	kunmap(page);
	kunmap(page);
	// Unused, the slot still maps the page: a kmap takes it again.
	EXPECT_EQ(page_address(page), a);
	EXPECT_EQ(kmap(page), a);
	kunmap(page);

	emu::kmap_flush();
	EXPECT_EQ(page_address(page), nullptr);
	EXPECT_TRUE(all_bytes(kmap(page), PAGE_SIZE, 0));  // the contents stay
	kunmap(page);
	EXPECT_TRUE(emu::bugs().empty());
}

// Going round the pool flushes every slot nobody uses, and only those.
TEST_F(KmapPool, wrap_of_the_pool_flushes_unused_slots)
{
	make_pages(LAST_PKMAP + 2);
	emu::kmap_flush();
	struct page *unused = pages[0], *held = pages[1];
	void *held_at = kmap(held);
	kmap(unused);
	kunmap(unused);
	// Each kmap of a page without a slot moves the search on by a slot at
	// least, so the pool wraps within one round of new pages.
	size_t mapped = 0;
	for (size_t i = 2; i < pages.size() && page_address(unused); i++, mapped++) {
		ASSERT_TRUE(all_bytes(kmap(pages[i]), PAGE_SIZE, i & 0xff));
		kunmap(pages[i]);
		ASSERT_NE(page_address(pages[i]), nullptr) << "a page lost its slot before the pool wrapped";
	}
	EXPECT_EQ(page_address(unused), nullptr) << "the pool went round without a flush";
	EXPECT_LE(mapped, (size_t)LAST_PKMAP);
	EXPECT_EQ(page_address(held), held_at);
	EXPECT_TRUE(all_bytes(held_at, PAGE_SIZE, 1));
	kunmap(held);
	EXPECT_TRUE(emu::bugs().empty());
}

// Many tasks map more pages than the pool has slots, some pages shared:
// whatever the flushes do meanwhile, an address in use shows its page.
TEST_F(KmapPool, addresses_in_use_survive_the_flushes_of_other_tasks)
{
	constexpr int kTasks = 4, kRounds = 3;
	make_pages(2 * LAST_PKMAP);
	std::atomic<int> wrong{0};
	std::vector<struct task_struct *> tasks;
	for (int t = 0; t < kTasks; t++)
		tasks.push_back(emu::task_start("kmapper", [&, t] {
			for (int r = 0; r < kRounds; r++)
				for (size_t i = t; i < pages.size(); i += kTasks / 2) {
					auto *a = static_cast<unsigned char *>(kmap(pages[i]));
					if (!all_bytes(a, PAGE_SIZE, i & 0xff) || page_address(pages[i]) != a)
						wrong++;
					kunmap(pages[i]);
				}
		}));
	for (auto *t : tasks)
		emu::task_join(t);
	EXPECT_EQ(wrong.load(), 0);
	EXPECT_TRUE(emu::bugs().empty());
}

// With every slot in use, kmap sleeps; the kunmap that lets a slot go
// wakes it.
TEST_F(KmapPool, kmap_waits_while_every_slot_is_in_use)
{
	// Twice the usual bound: on a loaded machine this wait has needed it.
	constexpr int kGenerousWaitMs = 2 * testbed::kWaitMs;
	make_pages(LAST_PKMAP + 1);
	for (int i = 0; i < LAST_PKMAP; i++)
		ASSERT_NE(kmap(pages[i]), nullptr);
	struct page *last = pages[LAST_PKMAP];
	std::atomic<unsigned char *> got{nullptr};
	struct task_struct *t = emu::task_start("kmap_waiter", [&] { got = (unsigned char *)kmap(last); });
	core_test::await_asleep(t, "kmap with every slot in use", kGenerousWaitMs);
	core_test::settle();
	EXPECT_EQ(got.load(), nullptr) << "kmap found a slot while all were in use";
	// A page that has a slot is still served at once.
	EXPECT_EQ(kmap(pages[7]), page_address(pages[7]));
	kunmap(pages[7]);
	EXPECT_EQ(got.load(), nullptr);

	kunmap(pages[5]);
	core_test::await([&] { return got.load() != nullptr; }, "kmap woken by a kunmap", kGenerousWaitMs);
	emu::task_join(t);
	EXPECT_TRUE(all_bytes(got.load(), PAGE_SIZE, LAST_PKMAP & 0xff));
	EXPECT_EQ(page_address(pages[5]), nullptr) << "the slot let go was not flushed to serve the waiter";
	kunmap(last);
	for (int i = 0; i < LAST_PKMAP; i++)
		if (i != 5)
			kunmap(pages[i]);
	EXPECT_TRUE(emu::bugs().empty());
}

// A page freed while its slot still maps it (after its kunmap) lets the
// slot go: flushing or reusing it later touches nothing of the page.
TEST_F(KmapPool, freed_page_lets_its_slot_go)
{
	struct page *page = alloc_page(GFP_HIGHUSER);
	ASSERT_NE(page, nullptr);
	memset(kmap(page), 9, PAGE_SIZE);
	kunmap(page);
	__free_page(page);
	emu::quarantine_flush();  // its struct page is gone
	emu::kmap_flush();
	make_pages(LAST_PKMAP + 1);
	for (auto *p : pages) {
		kmap(p);
		kunmap(p);
	}
	EXPECT_TRUE(emu::bugs().empty());
}

}  // namespace
