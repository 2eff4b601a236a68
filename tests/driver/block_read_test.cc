// The driver's own block reads for the agent: straight into the window's
// pages from the partition's absolute sectors, all in flight before the
// first wait, failed blocks zeroed and still protected, every buffer head
// and bio released once.
#include <set>
#include <string>
#include <vector>

#include "tests/driver/road_fixture.h"

#include "emu/fault.h"
#include "emu/ledger.h"
#include "linux/release.h"

namespace {

class BlockReads : public RoadTest {};

// Blocks of every size land at i × blockSize in the window, read from the
// partition's absolute sectors; a request of 256 blocks fills the window.
TEST_F(BlockReads, blocks_land_at_their_place_in_the_window)
{
	const unsigned int sizes[] = {512, 1024, 2048, 4096};
	int k = 0;
	for (unsigned int bs : sizes) {
		SCOPED_TRACE(bs);
		close_backup();
		testbed::disk_options opts{.name = "sd" + std::string(1, char('a' + k)), .first_minor = 16 * k,
					   .delay_us = 30};
		k++;
		road_disk(opts, bs, 600);
		start();
		ASSERT_NE(b, nullptr);
		const unsigned int first = 7, n = 256;
		probe_window_new(b, n * bs / 4096);
		size_t mark = disk->served().size();
		ASSERT_EQ(probe_readBlocks(b, first, n), int(n));
		EXPECT_EQ(probe_road_counter(b, "curAllocBRs"), int(n));
		EXPECT_EQ(probe_waitForSubmitted(b, first, n), 0);
		probe_freeSubmitted(b, n);
		for (unsigned int i = 0; i < n; i++)
			ASSERT_EQ(describe(in_window(i).data(), bs), describe(block_data(first + i, 0, bs).data(), bs))
				<< "block " << i << " of the request";
		auto served = disk->served();
		ASSERT_EQ(served.size(), mark + n);
		std::set<uint64_t> sectors, want;
		for (size_t i = mark; i < served.size(); i++) {
			sectors.insert(served[i].sector);
			EXPECT_EQ(served[i].size, bs);
		}
		for (unsigned int i = 0; i < n; i++)
			want.insert(kStart + (first + i) * (bs / 512));
		EXPECT_EQ(sectors, want);
		EXPECT_EQ(probe_road_counter(b, "curAllocBRs"), 0);
		EXPECT_EQ(probe_road_counter(b, "totalAllocBRs"), int(n));
		EXPECT_EQ(probe_road_counter(b, "totalReadBlocks"), int(n));
		for (unsigned int i = 0; i < n; i++)
			ASSERT_EQ(probe_isRequestSubmitted(b, i), 0);
		EXPECT_EQ(emu::live_buffer_heads(), 0u);
	}
}

// Nothing of a request is waited for before the last block is sent.
TEST_F(BlockReads, every_read_is_in_the_disk_before_the_first_wait)
{
	road_disk({.delay_us = 20, .max_queued = 0});
	start();
	probe_window_new(b, 16);
	disk->hold_completions();
	ASSERT_EQ(probe_readBlocks(b, 100, 16), 16);
	EXPECT_TRUE(disk->wait_queued(16));
	EXPECT_EQ(disk->queued(), 16u);
	disk->release_completions();
	EXPECT_EQ(probe_waitForSubmitted(b, 100, 16), 0);
	probe_freeSubmitted(b, 16);
	for (unsigned int i = 0; i < 16; i++)
		EXPECT_EQ(in_window(i), block_data(100 + i, 0, 4096));
}

// Blocks whose old content the store holds are not read from the disk:
// their slots stay empty and the wait skips them, blockMap included.
TEST_F(BlockReads, cached_blocks_are_not_read_from_the_disk)
{
	road_disk({.delay_us = 20});
	snapshot();
	probe_road_load_map(b, std::vector<unsigned int>{0, 1, 2, 3, 4, 5, 6, 7}.data(), 8);
	probe_window_new(b, 8);
	for (unsigned int n : {3u, 5u})
		ASSERT_EQ(probe_setBlock(probe_backup_cache_map(b), n), 0);
	size_t mark = disk->served().size();
	ASSERT_EQ(probe_readBlocks(b, 0, 8), 6);
	for (unsigned int i = 0; i < 8; i++)
		EXPECT_EQ(probe_isRequestSubmitted(b, i), i == 3 || i == 5 ? 0 : 1) << i;
	EXPECT_EQ(probe_waitForSubmitted(b, 0, 8), 0);
	probe_freeSubmitted(b, 8);
	EXPECT_EQ(disk->served().size(), mark + 6);
	for (unsigned int n = 0; n < 8; n++)
		EXPECT_EQ(probe_blockInMap(probe_backup_block_map(b), n) != 0, n == 3 || n == 5) << n;

	// A request whose every block is cached sends nothing and changes nothing.
	for (unsigned int n = 0; n < 8; n++)
		probe_setBlock(probe_backup_cache_map(b), n);
	probe_setBlock(probe_backup_block_map(b), 0);
	ASSERT_EQ(probe_readBlocks(b, 0, 8), 0);
	EXPECT_EQ(probe_waitForSubmitted(b, 0, 8), 0);
	EXPECT_NE(probe_blockInMap(probe_backup_block_map(b), 0), 0);
	EXPECT_EQ(disk->served().size(), mark + 6);
}

// A failing sector gives status 12 and zeros for its block only; in state
// 6 that block stays protected (a retry reads it as at the snapshot),
// while the blocks read well are released; state 4 releases nothing.
TEST_F(BlockReads, failed_block_reads_as_zeros_and_stays_protected)
{
	road_disk({.delay_us = 20});
	snapshot();
	probe_window_new(b, 8);
	struct Case {
		unsigned int state;
		std::vector<unsigned int> protected_after;
	};
	const Case cases[] = {
		{4, {0, 1, 2, 3, 4, 5, 6, 7}},
		{6, {5}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.state);
		if (c.state == 6)
			probe_road_load_map(b, std::vector<unsigned int>{0, 1, 2, 3, 4, 5, 6, 7}.data(), 8);
		disk->fail_sector(sector_of(5) + 3);
		probe_window_fill(b, 0xEE);
		size_t mark = emu::klog_mark();
		EXPECT_EQ(read_into_window(0, 8, 8), 12);
		for (unsigned int i = 0; i < 8; i++)
			EXPECT_EQ(in_window(i), i == 5 ? std::vector<uint8_t>(4096, 0) : block_data(i, 0, 4096)) << i;
		std::vector<unsigned int> still;
		for (unsigned int n = 0; n < 16; n++)
			if (probe_blockInMap(probe_backup_block_map(b), n))
				still.push_back(n);
		std::vector<unsigned int> want = c.protected_after;
		if (c.state == 4)
			for (unsigned int n = 8; n < 16; n++)
				want.push_back(n);
		EXPECT_EQ(still, want);
		auto lines = emu::klog_since(mark);
		size_t bh_lines = 0, bio_lines = 0;
		for (auto &l : lines) {
			bh_lines += l.rfind("<4>korBHEndIO: buffer_head I/O error bh=", 0) == 0 &&
				    l.find(", block=5") != std::string::npos;
			// The block layer has moved bi_sector past the bytes it
			// ended by the time the bio completes: the line names
			// the sector after the block.
			bio_lines += l.rfind("<4>korBIOEndIO: IO error, bio=", 0) == 0 &&
				     l.find(", sector=" + std::to_string(sector_of(6))) != std::string::npos;
		}
		EXPECT_EQ(bh_lines, 1u);
		// Before 2.6.24 a read failing in one piece is told by the buffer
		// head's line alone.
		EXPECT_EQ(bio_lines, EMU_BIO_PARTIAL_COMPLETION ? 0u : 1u);
		// Healed, a retry of the failed block reads it as at the snapshot.
		disk->heal_sector(sector_of(5) + 3);
		EXPECT_EQ(read_into_window(5, 1, 1), 0);
		EXPECT_EQ(in_window(0), block_data(5, 0, 4096));
		EXPECT_EQ(probe_road_counter(b, "curAllocBRs"), 0);
	}
}

// A read that the disk serves in pieces and that fails in a later one has
// the earlier pieces' data in the window already: the whole block reads
// as zeros, not only what the failing piece left. Every read is split and
// the bad sector is the block's last, so it always lies past the first
// piece, whatever the seed.
TEST_F(BlockReads, failed_read_in_pieces_reads_as_zeros_throughout)
{
	road_disk({.delay_us = 20, .split_percent = 100, .max_pieces = 4});
	snapshot();
	probe_window_new(b, 4);
	disk->fail_sector(sector_of(2) + 7);
	probe_window_fill(b, 0xEE);
	EXPECT_EQ(read_into_window(0, 4, 4), 12);
	for (unsigned int i = 0; i < 4; i++)
		EXPECT_EQ(in_window(i), i == 2 ? std::vector<uint8_t>(4096, 0) : block_data(i, 0, 4096)) << i;
	for (const auto &r : disk->served())
		if (r.sector == sector_of(2)) {
			EXPECT_GE(r.pieces, 2);
		}
	disk->heal_sector(sector_of(2) + 7);
}

// Every allocation of a read failing once is retried: the same blocks
// arrive and nothing is kept.
TEST_F(BlockReads, allocation_failing_once_is_retried)
{
	road_disk({.delay_us = 20});
	start();
	probe_window_new(b, 4);
	const emu::fault_rule rules[] = {
		{.cls = emu::fault_class::bio_alloc, .nth = 1},
		{.cls = emu::fault_class::kmalloc, .nth = 1},  // the request record
		{.cls = emu::fault_class::kmalloc, .nth = 2},  // the buffer head
		{.cls = emu::fault_class::kmalloc, .nth = 5},  // the second block's
	};
	size_t held = emu::ledger_count("korvel");
	for (const auto &rule : rules) {
		SCOPED_TRACE(rule.nth);
		probe_window_fill(b, 0xEE);
		emu::fault_clear();
		emu::fault_inject(rule);
		EXPECT_EQ(read_into_window(40, 4, 4), 0);
		EXPECT_EQ(emu::fault_injected(), 1u);
		emu::fault_clear();
		for (unsigned int i = 0; i < 4; i++)
			EXPECT_EQ(in_window(i), block_data(40 + i, 0, 4096));
		EXPECT_EQ(probe_road_counter(b, "curAllocBRs"), 0);
		EXPECT_EQ(emu::ledger_count("korvel"), held);
		EXPECT_EQ(emu::live_buffer_heads(), 0u);
	}
}

// The read-request table: 256 slots, or status 5 and none.
TEST_F(BlockReads, request_table_that_cannot_be_made_gives_status_5)
{
	road_disk({});
	start();
	probe_freeMMBRs(b);
	EXPECT_EQ(probe_has_block_requests(b), 0);
	emu::fault_inject({.cls = emu::fault_class::vmalloc, .nth = 1});
	EXPECT_EQ(probe_allocateBlockRequests(b), 5);
	EXPECT_EQ(probe_has_block_requests(b), 0);
	emu::fault_clear();
	EXPECT_EQ(probe_allocateBlockRequests(b), 0);
	EXPECT_EQ(probe_has_block_requests(b), 1);
	probe_freeMMBRs(b);
	probe_freeMMBRs(b);
	EXPECT_EQ(probe_has_block_requests(b), 0);
}

// A read whose device has no queue cannot be sent: it ends at once as
// failed, after its message, so nobody waits for it without end.
TEST_F(BlockReads, read_of_a_device_without_a_queue_fails_at_once)
{
	size_t mark = emu::klog_mark();
	EXPECT_EQ(probe_read_without_queue(8u << 20 | 17), 0);
	auto lines = emu::klog_since(mark);
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines[0], "<3>callRealMRF: Block read error: (bdev queue is null) MAJOR=8 MINOR=17");
	EXPECT_EQ(emu::live_buffer_heads(), 0u);
}

#if EMU_BIO_PARTIAL_COMPLETION
// Before 2.6.24 a block may complete in pieces: each piece but the last
// is logged and leaves the buffer locked; the last one ends the read.
TEST_F(BlockReads, piecewise_completion_ends_the_read_with_its_last_piece)
{
	// Every read completes in exactly two pieces: one that leaves bytes and
	// the last.
	road_disk({.delay_us = 20, .split_percent = 100, .max_pieces = 2});
	start();
	probe_window_new(b, 4);
	size_t mark = emu::klog_mark();
	EXPECT_EQ(read_into_window(0, 4, 4), 0);
	for (unsigned int i = 0; i < 4; i++)
		EXPECT_EQ(in_window(i), block_data(i, 0, 4096));
	size_t info = 0, error = 0;
	for (auto &l : emu::klog_since(mark)) {
		info += l.rfind("<4>korBIOEndIO: IO info, size=", 0) == 0;
		error += l.rfind("<4>korBIOEndIO: IO error, bio=", 0) == 0;
	}
	EXPECT_EQ(info, 4u);
	EXPECT_EQ(error, 4u);
}
#endif

}  // namespace
