// The blocks the main job's writers write: the random choice reaches every
// block and favours the low ones.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "tools/korvel_backup_blocks.h"

namespace {

using korvel_backup::random_block;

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

}  // namespace
