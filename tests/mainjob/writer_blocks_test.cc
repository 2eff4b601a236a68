// The blocks the main job's writers write: the random choice reaches every
// block and favours the low ones; the raw writers' walk of a test's world
// hands out every block once a walk, whatever the file system's size and
// however many writers share it; and a wait for its writes ends however
// they end.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tools/korvel_backup_blocks.h"

namespace {

using korvel_backup::block_sweep;
using korvel_backup::random_block;
using korvel_backup::sweep_end;
using korvel_backup::wait_written;
using namespace std::chrono_literals;

// File systems of one block, of few, of prime and even sizes, and the
// main job's smallest and largest at 4096- and 512-byte blocks.
const uint64_t sizes[] = {1, 2, 3, 7, 8, 9, 256, 1792, 2048, 30720, 65521, 65536, 261888, 2095104};

// Every value of the random bits up to a multiple of the blocks: each
// block is chosen, and a block of the first eighth more often than one
// past it.
TEST(RandomBlock, ReachesEveryBlockFavouringTheLowOnes)
{
	for (uint64_t blocks : sizes) {
		if (blocks > 65536)
			continue;
		SCOPED_TRACE(testing::Message() << blocks << " blocks");
		std::vector<uint64_t> hits(blocks);
		for (uint64_t r = 0; r < 32 * blocks; r++) {
			uint64_t b = random_block(r, blocks);
			ASSERT_LT(b, blocks);
			hits[b]++;
		}
		EXPECT_EQ(std::count(hits.begin(), hits.end(), 0), 0) << "blocks never chosen";
		if (blocks >= 16) {
			EXPECT_GT(hits[0], hits[blocks - 1]);
		}
	}
}

// Walks s to its end: whether it handed out each of its blocks once.
testing::AssertionResult walks_every_block_once(block_sweep &s)
{
	std::vector<bool> seen(s.blocks());
	uint64_t block, handed = 0;
	while (s.next(block)) {
		if (block >= s.blocks())
			return testing::AssertionFailure() << "block " << block << " is past the file system";
		if (seen[block])
			return testing::AssertionFailure() << "block " << block << " handed out twice";
		seen[block] = true;
		handed++;
	}
	if (handed != s.blocks())
		return testing::AssertionFailure() << handed << " blocks handed out";
	return testing::AssertionSuccess();
}

TEST(BlockSweep, EachWalkHandsOutEveryBlockOnce)
{
	for (uint64_t blocks : sizes) {
		// The largest walks once, so the sanitizer builds take seconds.
		const bool large = blocks > 65536;
		for (uint64_t seed : {12345678901ull, 0ull, 1ull}) {
			if (large && seed != 12345678901ull)
				continue;
			SCOPED_TRACE(testing::Message() << blocks << " blocks, seed " << seed);
			block_sweep s(blocks, seed);
			uint64_t block;
			EXPECT_FALSE(s.next(block)) << "a walk not begun hands out a block";
			for (int lap = 0; lap < (large ? 1 : 2); lap++) {
				s.begin();
				EXPECT_TRUE(walks_every_block_once(s));
			}
		}
	}
}

TEST(BlockSweep, AnEndedWalkHandsOutNoMore)
{
	block_sweep s(256, 1);
	s.begin();
	uint64_t block;
	ASSERT_TRUE(s.next(block));
	s.end();
	EXPECT_FALSE(s.next(block));
}

// Writers sharing the walk write each block once between them, and the
// count says so: n writes done are n distinct blocks.
TEST(BlockSweep, WritersSharingTheWalkWriteEachBlockOnce)
{
	const uint64_t blocks = 30720;
	block_sweep s(blocks, 7);
	s.written();	// before the walk began: not counted
	s.begin();
	std::vector<std::vector<uint64_t>> wrote(8);
	std::vector<std::thread> writers;
	for (auto &mine : wrote)
		writers.emplace_back([&s, &mine] {
			uint64_t block;
			while (s.next(block)) {
				mine.push_back(block);
				s.written();
			}
		});
	for (auto &t : writers)
		t.join();
	std::vector<uint64_t> all;
	for (auto &mine : wrote)
		all.insert(all.end(), mine.begin(), mine.end());
	std::sort(all.begin(), all.end());
	EXPECT_EQ(all.size(), blocks);
	EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
	EXPECT_EQ(s.written_count(), blocks);
}

// The wait ends when the count is reached, each new count handed on; when
// a writer failed; and when nothing is written for the stall limit, which
// no writer here can beat: none writes.
TEST(BlockSweep, TheWaitEndsHoweverTheWritersEnd)
{
	const uint64_t blocks = 256;
	block_sweep s(blocks, 3);
	s.begin();
	std::vector<uint64_t> counts;
	std::thread writer([&s] {
		uint64_t block;
		while (s.next(block))
			s.written();
	});
	EXPECT_EQ(wait_written(s, blocks, [] { return false; }, 60s, [&](uint64_t k) { counts.push_back(k); }),
		  sweep_end::written);
	writer.join();
	ASSERT_FALSE(counts.empty());
	EXPECT_EQ(counts.back(), blocks);
	EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
	EXPECT_EQ(std::adjacent_find(counts.begin(), counts.end()), counts.end()) << "a count handed on twice";

	s.begin();
	EXPECT_EQ(wait_written(s, 1, [] { return true; }, 60s, [](uint64_t) {}), sweep_end::writer_failed);

	s.begin();
	const auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(wait_written(s, 1, [] { return false; }, 50ms, [](uint64_t) {}), sweep_end::stalled);
	EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
}

}  // namespace
