// Block bitmaps and the users gate.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "emu/emu.h"
#include "emu/fault.h"
#include "emu/process.h"
#include "tests/driver/agent_fixture.h"
#include "tests/probe/probe.h"

#include "linux/sched.h"
#include "linux/spinlock.h"

namespace {

// Fixture for block-map tests; every map it hands out is released in TearDown, however the test
// ends.
class BlockMap : public AgentTest {
protected:
	// Maps are freed before the base fixture's own teardown runs.
	void TearDown() override
	{
		for (void *bm : maps)
			probe_map_free(bm);
		AgentTest::TearDown();
	}
	void *new_map()
	{
		// Recording the map here is what lets TearDown free it even when an ASSERT leaves the test
		// early.
		maps.push_back(probe_map_alloc());
		return maps.back();
	}
	std::vector<void *> maps;
};

TEST_F(BlockMap, sizes_whose_byte_count_is_zero_are_refused_with_status_2)
{
	// The expectations match a byte count of (size + 7) / 8 taken in 32 bits: 0 gives 0, and
	// 0xFFFFFFF9 + 7 wraps to 0, as do the larger sizes, so each size here yields zero bytes.
	for (uint32_t size : {0u, 0xFFFFFFF9u, 0xFFFFFFFAu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
		void *bm = new_map();
		// 77 is a sentinel: a refused size must leave the page count untouched.
		uint32_t pages = 77;
		size_t mark = emu::klog_mark();
		EXPECT_EQ(probe_newBlockMap(bm, size, 0, 1, &pages), 2) << size;
		EXPECT_EQ(pages, 77u);
		EXPECT_FALSE(probe_map_has_pages(bm));
		EXPECT_EQ(emu::klog_since(mark),
			  std::vector<std::string>{"<3>newBlockMap: block size size=" + std::to_string(size) + " invalid"});
	}
}

TEST_F(BlockMap, largest_size_is_accepted)
{
	void *bm = new_map();
	uint32_t pages = 0;
	// 0xFFFFFFF8 + 7 = 0xFFFFFFFF, so the byte count is 0x1FFFFFFF, and at 4096 bytes a page that
	// rounds up to 131072 pages.
	ASSERT_EQ(probe_newBlockMap(bm, 0xFFFFFFF8u, 0, 1, &pages), 0);
	EXPECT_EQ(pages, 131072u);
	EXPECT_EQ(probe_map_numBytes(bm), 0x1FFFFFFFu);
	// 0xFFFFFFF7 is size − 1, the last block inside the map; a set bit reads back as −1 from
	// blockInMap.
	EXPECT_EQ(probe_setBlock(bm, 0xFFFFFFF7u), 0);
	EXPECT_EQ(probe_blockInMap(bm, 0xFFFFFFF7u), -1);
}

// Page counts and fill at the page and byte boundaries.
TEST_F(BlockMap, pages_and_fill_follow_the_size)
{
	struct Case {
		uint32_t size;
		int zeroFill;
		uint32_t pages;
		uint32_t numBytes;
		int lastByte;
	};
	// One page of 4096 bytes holds 32768 blocks, so 32769 needs a second page holding a single
	// byte and 65537 a third; lastByte is the byte that holds the final block.
	const Case cases[] = {
		{1, 0, 1, 1, 0xFF},		// ones everywhere, beyond-map bits included
		{1, 1, 1, 1, 0x00},
		{32768, 7, 1, 4096, 0xFF},	// any zeroFill but 1 fills with ones
		{32769, 1, 2, 4097, 0x00},
		{2 * 32768 + 1, 0, 3, 8193, 0xFF},
	};
	for (const Case &c : cases) {
		void *bm = new_map();
		uint32_t pages = 0;
		ASSERT_EQ(probe_newBlockMap(bm, c.size, 0, c.zeroFill, &pages), 0);
		EXPECT_EQ(pages, c.pages) << c.size;
		EXPECT_EQ(probe_map_numBytes(bm), c.numBytes);
		EXPECT_EQ(probe_map_byte(bm, c.numBytes - 1), c.lastByte) << c.size;
		EXPECT_EQ(probe_map_users(bm), 1);
		uint32_t freed = 0;
		// Closing frees the pages, reports their count through freed, and leaves the size at 0.
		probe_closeBlockMap(bm, &freed);
		EXPECT_EQ(freed, c.pages);
		EXPECT_FALSE(probe_map_has_pages(bm));
		EXPECT_EQ(probe_map_size(bm), 0u);
	}
}

TEST_F(BlockMap, bit_operations_address_page_byte_and_bit_and_ignore_blocks_beyond)
{
	void *bm = new_map();
	uint32_t pages = 0;
	const uint32_t size = 3 * 32768;
	ASSERT_EQ(probe_newBlockMap(bm, size, 0, 1, &pages), 0);
	// Block 65536 + 43 lies in page 2, byte 5, bit 3, which probe_map_byte reaches as byte 2 ×
	// 4096 + 5.
	const uint32_t n = 2 * 32768 + 8 * 5 + 3;
	EXPECT_EQ(probe_setBlock(bm, n), 0);
	EXPECT_EQ(probe_map_byte(bm, 2 * 4096 + 5), 1 << 3);
	EXPECT_EQ(probe_blockInMap(bm, n), -1);
	// The next bit stays clear, so only one bit was touched.
	EXPECT_EQ(probe_blockInMap(bm, n + 1), 0);
	EXPECT_EQ(probe_unSetBlock(bm, n), 0);
	EXPECT_EQ(probe_blockInMap(bm, n), 0);
	EXPECT_EQ(probe_map_byte(bm, 2 * 4096 + 5), 0);

	// Blocks at or past size leave the map alone: setBlock returns the block number itself,
	// unSetBlock returns 1 and blockInMap reads 0.
	EXPECT_EQ(probe_setBlock(bm, size), (int)size);
	EXPECT_EQ(probe_unSetBlock(bm, size), 1);
	EXPECT_EQ(probe_blockInMap(bm, size), 0);
	// None of the bit operations changes the users count.
	EXPECT_EQ(probe_map_users(bm), 1);
}

// A map that newBlockMap never gave pages: every block is out of range, so setBlock returns the
// block number (0 for block 0) and closing reports no freed pages.
TEST_F(BlockMap, map_without_pages_answers_out_of_range)
{
	void *bm = new_map();
	EXPECT_EQ(probe_setBlock(bm, 0), 0);
	EXPECT_EQ(probe_setBlock(bm, 5), 5);
	EXPECT_EQ(probe_unSetBlock(bm, 0), 1);
	EXPECT_EQ(probe_blockInMap(bm, 0), 0);
	uint32_t freed = 99;
	probe_closeBlockMap(bm, &freed);
	EXPECT_EQ(freed, 99u);
}

TEST_F(BlockMap, built_from_the_agents_bytes)
{
	as_agent([&] {
		// 65548 blocks need (65548 + 7) / 8 = 8194 bytes: two full pages and 2 more.
		const uint32_t size = 2 * 32768 + 12;  // three pieces, the last of 2 bytes
		uint32_t data = emu::user_alloc(3 * 4096);
		std::vector<uint8_t> bytes(8194);
		// Consecutive bytes differ by 7, so a copy off by one byte shows.
		for (size_t i = 0; i < bytes.size(); i++)
			bytes[i] = uint8_t(i * 7 + 1);
		ASSERT_EQ(emu::user_write(data, bytes.data(), bytes.size()), 0);
		void *bm = new_map();
		uint32_t pages = 0;
		ASSERT_EQ(probe_newBlockMap(bm, size, data, 1, &pages), 0);
		EXPECT_EQ(pages, 3u);
		// The offsets probe both sides of each page boundary and the last byte.
		for (uint32_t k : {0u, 1u, 4095u, 4096u, 8191u, 8192u, 8193u})
			EXPECT_EQ(probe_map_byte(bm, k), bytes[k]) << k;
	});
}

TEST_F(BlockMap, copy_failing_on_the_third_piece_gives_6_and_leaves_no_pages)
{
	as_agent([&] {
		// Two mapped pages, then a hole where the third piece would be.
		uint32_t data = emu::user_alloc(3 * 4096);
		ASSERT_EQ(emu::sys_munmap(data + 2 * 4096, 4096), 0);
		void *bm = new_map();
		uint32_t pages = 55;
		size_t mark = emu::klog_mark();
		// 65636 blocks give 8205 bytes; the third piece is the 13 bytes past 8192, and its copy
		// from the unmapped page fails, giving status 6 and no pages.
		EXPECT_EQ(probe_newBlockMap(bm, 2 * 32768 + 100, data, 1, &pages), 6);
		char addr[32];
		// The kernel prints a pointer as all its hex digits, without "0x".
		std::snprintf(addr, sizeof(addr), "%0*lx", (int)(2 * sizeof(void *)), (unsigned long)(data + 8192));
		EXPECT_EQ(emu::klog_since(mark),
			  (std::vector<std::string>{
				  std::string("<3>newBlockMap: copy to user space failed data=") + addr +
					  " bytesCopied=13 bytesInMap=8205",
				  "<3>newBlockMap: Out of Memory Error."}));
		EXPECT_EQ(pages, 55u);
		EXPECT_FALSE(probe_map_has_pages(bm));
		EXPECT_EQ(probe_map_size(bm), 0u);
	});
}

// The exclusive side waits for users inside and returns with the gate's
// spinlock held and interrupts disabled; releasing restores the caller's
// interrupt state.
TEST_F(BlockMap, exclusive_waiter_waits_for_the_user_inside)
{
	void *bm = new_map();
	uint32_t pages = 0;
	ASSERT_EQ(probe_newBlockMap(bm, 100, 0, 1, &pages), 0);

	// With no user inside, the exclusive wait returns at once.
	unsigned long flags = probe_map_wait_exclusive(bm);  // idle: at once
	EXPECT_TRUE(irqs_disabled());
	// users is 1 after newBlockMap, and neither the exclusive section nor an enter/leave pair
	// leaves it changed.
	EXPECT_EQ(probe_map_users(bm), 1);
	probe_map_release_exclusive(bm, flags);
	EXPECT_FALSE(irqs_disabled());

	std::atomic<int> stage{0};
	std::atomic<bool> got_in{false};
	// The user task enters, signals stage 1, and stays inside until the test moves stage to 2.
	struct task_struct *user = emu::task_start("user", [&] {
		probe_map_enter(bm);
		stage = 1;
		while (stage != 2)
			yield();
		// Clearing got_in just before leaving means a true seen at the end can only come from an
		// entry after this leave.
		got_in.store(false);
		probe_map_leave(bm);
	});
	while (stage != 1)
		yield();
	struct task_struct *excl = emu::task_start("exclusive", [&] {
		unsigned long f = probe_map_wait_exclusive(bm);
		got_in = true;
		probe_map_release_exclusive(bm, f);
	});
	// The yields give the exclusive task time to reach its wait; got_in must still be false
	// afterwards.
	for (int i = 0; i < 1000; i++)
		yield();
	EXPECT_FALSE(got_in.load()) << "entered while a user was inside";
	stage = 2;
	emu::task_join(user);
	emu::task_join(excl);
	EXPECT_TRUE(got_in.load());
	EXPECT_EQ(probe_map_users(bm), 1);
}

}  // namespace

namespace {

// The page array or a page that cannot be had: status 5, the messages, a
// map without pages, and nothing kept.
TEST_F(BlockMap, allocation_failures_give_5_and_leave_no_pages)
{
	struct Case {
		const char *what;
		emu::fault_rule rule;
		std::vector<std::string> log;
	};
	// 65537 blocks take 8193 bytes, three pages, so the page array holds 3 pointers.
	const uint32_t size = 2 * 32768 + 1;  // three pages
	const std::string array_bytes = std::to_string(3 * sizeof(void *));
	// nth counts calls of one class: the first vmalloc is the page array, and the second page
	// allocation is page number 1, counted from 0.
	const Case cases[] = {
		{"page array",
		 {emu::fault_class::vmalloc, 1},
		 {"<3>newBlockMap: failed allocating (" + array_bytes + ") bytes of memory for block map page array"}},
		{"second page",
		 {emu::fault_class::pages, 2},
		 {"<3>newBlockMap: failed allocating page number (1) for block map", "<3>newBlockMap: Out of Memory Error."}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		void *bm = new_map();
		emu::fault_inject(c.rule);
		uint32_t pages = 77;
		size_t mark = emu::klog_mark();
		EXPECT_EQ(probe_newBlockMap(bm, size, 0, 1, &pages), 5);
		emu::fault_clear();
		std::vector<std::string> log;
		// Lines carrying FAULT_INJECTION come from the fault injector, not the driver, and are
		// left out of the comparison.
		for (auto &line : emu::klog_since(mark))
			if (line.find("FAULT_INJECTION") == std::string::npos)
				log.push_back(line);
		EXPECT_EQ(log, c.log);
		EXPECT_EQ(pages, 77u);
		EXPECT_FALSE(probe_map_has_pages(bm));
		EXPECT_EQ(probe_map_size(bm), 0u);
	}
}

}  // namespace
