// Buffer heads and bio references: waiting on a locked buffer really
// sleeps until the unlock, a read set up the way the driver sets it up
// completes through the buffer head from the completion context, and
// misuse of references is reported.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/world.h"

// Kernel headers last: their macros must not meet the standard library.
#include "tests/kernel/block_util.h"

#include "emu/block.h"
#include "linux/buffer_head.h"
#include "linux/highmem.h"

namespace {

// Adds nothing to blocktest::block_test; every test in this file runs with that fixture's setup.
class BufferHead : public blocktest::block_test {};

// True only when exactly one bug report was recorded and it contains text: two reports fail even
// if both match. The list is cleared either way, so each later check starts from no reports.
bool one_bug_containing(const char *text)
{
	auto bugs = emu::bugs();
	bool ok = bugs.size() == 1 && bugs[0].find(text) != std::string::npos;
	emu::bugs_clear();
	return ok;
}

TEST_F(BufferHead, waiters_sleep_until_unlock)
{
	struct buffer_head *bh = alloc_buffer_head(GFP_NOIO);
	ASSERT_NE(bh, nullptr);
	lock_buffer(bh);
	std::atomic<bool> waited{false}, relocked{false};
	struct task_struct *waiter = emu::task_start("waiter", [&] {
		wait_on_buffer(bh);
		waited = true;
	});
	struct task_struct *locker = emu::task_start("locker", [&] {
		lock_buffer(bh);
		relocked = true;
		unlock_buffer(bh);
	});
	// Both tasks must be seen asleep before the flags are checked; otherwise false flags could
	// mean only that the tasks had not run yet.
	ASSERT_TRUE(blocktest::wait_sleeping(waiter));
	ASSERT_TRUE(blocktest::wait_sleeping(locker));
	EXPECT_TRUE(blocktest::stays_asleep(waiter));
	EXPECT_FALSE(waited);
	EXPECT_FALSE(relocked);
	// This unlock wakes both tasks. The joins come before the checks so the flags are final, and
	// the locker's own unlock leaves the buffer unlocked.
	unlock_buffer(bh);
	emu::task_join(waiter);
	emu::task_join(locker);
	EXPECT_TRUE(waited);
	EXPECT_TRUE(relocked);
	EXPECT_FALSE(buffer_locked(bh));
	free_buffer_head(bh);
}

// A low page gives b_data as the page's address plus the offset. A high page has no kernel
// address, so b_data holds just the offset, here 2048.
TEST_F(BufferHead, page_data_address_is_offset_for_high_memory)
{
	struct buffer_head *bh = alloc_buffer_head(GFP_NOIO);
	struct page *low = alloc_page(GFP_KERNEL);
	struct page *high = alloc_page(GFP_HIGHUSER);
	set_bh_page(bh, low, 1024);
	EXPECT_EQ(bh->b_page, low);
	EXPECT_EQ(bh->b_data, static_cast<char *>(page_address(low)) + 1024);
	set_bh_page(bh, high, 2048);
	EXPECT_EQ(bh->b_page, high);
	EXPECT_EQ(reinterpret_cast<unsigned long>(bh->b_data), 2048u);
	__free_page(low);
	__free_page(high);
	free_buffer_head(bh);
}

// The driver's read of one block: a locked buffer head with one reference
// hangs from a bio with two; the bio's completion signals the buffer head,
// whose completion unlocks it and drops its reference.
struct driver_read {
	// Marks the buffer up to date only on success. The unlock wakes wait_on_buffer, and the put
	// then drops the reference taken by get_bh, which is why the test polls b_count afterwards.
	static void bh_end_io(struct buffer_head *bh, int uptodate)
	{
		if (uptodate)
			set_buffer_uptodate(bh);
		unlock_buffer(bh);
		put_bh(bh);
	}
#if EMU_BIO_PARTIAL_COMPLETION
	// While bi_size is nonzero part of the bio is still pending; returning 1 defers the buffer
	// head's completion until the whole bio is done.
	static int bio_end_io(struct bio *bio, unsigned int, int)
	{
		if (bio->bi_size)
			return 1;
		auto *bh = static_cast<struct buffer_head *>(bio->bi_private);
		bh->b_end_io(bh, bio_flagged(bio, BIO_UPTODATE));
		bio_put(bio);
		return 0;
	}
#else
	static void bio_end_io(struct bio *bio, int)
	{
		auto *bh = static_cast<struct buffer_head *>(bio->bi_private);
		bh->b_end_io(bh, bio_flagged(bio, BIO_UPTODATE));
		bio_put(bio);
	}
#endif
};

TEST_F(BufferHead, driver_style_read_completes_through_buffer_head)
{
	// The partition starts at sector 64 and a 1024-byte block spans two sectors, so block 2 starts
	// at sector 68 (marked) and block 5 at sector 74 (made to fail).
	testbed::disk d({.partitions = {{64, 1000}}, .split_percent = 100});
	struct block_device *part = d.open(1);
	uint8_t mark[1024];
	std::memset(mark, 0x2d, sizeof(mark));
	d.write_raw(64 + 2 * 2, mark, sizeof(mark));
	d.fail_sector(64 + 2 * 5);
	for (sector_t block : {2, 5}) {
		SCOPED_TRACE(testing::Message() << "block " << block);
		struct page *page = alloc_page(GFP_HIGHUSER);
		struct buffer_head *bh = alloc_buffer_head(GFP_NOIO);
		struct bio *bio = bio_alloc(GFP_NOIO, 1);
		bh->b_blocknr = block;
		bh->b_bdev = part;
		set_bh_page(bh, page, 1024);
		bh->b_end_io = driver_read::bh_end_io;
		bh->b_size = 1024;
		bh->b_state = (1UL << BH_Lock) | (1UL << BH_Req) | (1UL << BH_Mapped);
		// The buffer head's one reference, which bh_end_io drops.
		get_bh(bh);
		bio->bi_bdev = part;
		// For example, block 5 gives 5 * 2 + 64 = 74, the failing sector.
		bio->bi_sector = block * 2 + get_start_sect(part);
		// For the high page b_data is just the offset 1024, and its low 12 bits are still 1024.
		bio->bi_io_vec[0] = {page, 1024, static_cast<unsigned int>(reinterpret_cast<unsigned long>(bh->b_data) & 0xfff)};
		bio->bi_vcnt = 1;
		bio->bi_idx = 0;
		bio->bi_size = 1024;
		bio->bi_private = bh;
		bio->bi_end_io = driver_read::bio_end_io;
		bio->bi_rw = READ;
		bio_get(bio);
		struct request_queue *q = bdev_get_queue(part);
		if (q->make_request_fn(q, bio))
			generic_make_request(bio);
		wait_on_buffer(bh);
		// The completion may still be on its way out of the buffer head.
		while (atomic_read(&bh->b_count))
			yield();
		// Only block 2 reads successfully; block 5 hits the failed sector, so neither the buffer
		// nor the bio is up to date.
		EXPECT_EQ(buffer_uptodate(bh), block == 2);
		EXPECT_EQ(bio_flagged(bio, BIO_UPTODATE), block == 2);
		if (block == 2) {
			// The page is high memory, so it must be kmapped; the read landed at offset 1024.
			EXPECT_EQ(static_cast<uint8_t *>(kmap(page))[1024], 0x2d);
			kunmap(page);
		}
		free_buffer_head(bh);
		bio_put(bio);
		__free_page(page);
	}
	EXPECT_EQ(emu::live_bios(), 0u);
	EXPECT_EQ(emu::live_buffer_heads(), 0u);
	d.close(part);
}

TEST_F(BufferHead, misuse_of_references_is_reported)
{
	// Each misuse undoes itself after the reported step, so nothing is leaked for the checks at
	// the end.
	struct {
		const char *name;
		void (*misuse)();
		const char *report;
	} cases[] = {
		{"free while referenced",
		 [] {
			 struct buffer_head *bh = alloc_buffer_head(GFP_NOIO);
			 get_bh(bh);
			 free_buffer_head(bh);
			 put_bh(bh);
			 free_buffer_head(bh);
		 },
		 "still in use (b_count 1)"},
		{"free while locked for I/O",
		 [] {
			 struct buffer_head *bh = alloc_buffer_head(GFP_NOIO);
			 lock_buffer(bh);
			 free_buffer_head(bh);
			 unlock_buffer(bh);
			 free_buffer_head(bh);
		 },
		 "locked for I/O"},
		{"put_bh without a reference",
		 [] {
			 struct buffer_head *bh = alloc_buffer_head(GFP_NOIO);
			 put_bh(bh);
			 // Resets the count so that the closing free is not reported as a second bug.
			 atomic_set(&bh->b_count, 0);
			 free_buffer_head(bh);
		 },
		 "put_bh of a buffer head"},
		{"put_bh after the free",
		 [] {
			 struct buffer_head *bh = alloc_buffer_head(GFP_NOIO);
			 free_buffer_head(bh);
			 put_bh(bh);
		 },
		 "put_bh of a freed buffer head"},
		{"bio_put after the last reference",
		 [] {
			 struct bio *bio = bio_alloc(GFP_NOIO, 1);
			 // One reference from bio_alloc and one from bio_get: two puts free the bio, and the
			 // third is the misuse.
			 bio_get(bio);
			 bio_put(bio);
			 bio_put(bio);
			 bio_put(bio);
		 },
		 "bio_put of a freed bio"},
		{"bio completed twice",
		 [] {
			 struct bio *bio = bio_alloc(GFP_NOIO, 0);
#if EMU_BIO_PARTIAL_COMPLETION
			 bio_endio(bio, 0, 0);
			 bio_endio(bio, 0, 0);
#else
			 bio_endio(bio, 0);
			 bio_endio(bio, 0);
#endif
			 bio_put(bio);
		 },
		 "already completed"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		c.misuse();
		// Because the reports are cleared here, each case is judged by its own report alone.
		EXPECT_TRUE(one_bug_containing(c.report));
	}
	EXPECT_EQ(emu::live_bios(), 0u);
	EXPECT_EQ(emu::live_buffer_heads(), 0u);
}

}  // namespace
