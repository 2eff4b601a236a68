// The copy-on-write cache store of one backup.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "emu/emu.h"
#include "emu/fault.h"
#include "emu/ledger.h"
#include "tests/driver/agent_fixture.h"
#include "tests/probe/probe.h"

#include "linux/slab.h"
#include "linux/version.h"

namespace {

// The major sits above bit 20; the cache names below carry it and the minor as 08 and 01.
const unsigned int kDev = (8u << 20) | 1;  // major 8, minor 1
const int kBlockSize = 1024;

// Content depends on both the block number and the salt, so distinct blocks and re-stores of one
// block can be told apart.
std::vector<uint8_t> block_of(unsigned int n, uint8_t salt = 0)
{
	std::vector<uint8_t> data(kBlockSize);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = uint8_t(n * 31 + i + salt);
	return data;
}

// Fixture holding one backup with its store; make builds it and TearDown frees it if a test left
// it.
class CowStore : public testbed::DriverTest {
protected:
	void TearDown() override
	{
		if (b)
			probe_store_free(b);
		DriverTest::TearDown();
	}
	void make(unsigned int maxCacheBlocks, unsigned int cacheMapSize = 100000)
	{
		// maxCacheBlocks bounds the entries held at once; cacheMapSize sets how many blocks the
		// cache map covers.
		b = probe_store_backup(kDev, kBlockSize, maxCacheBlocks, cacheMapSize);
	}
	// Returns what saveBlock does: 0 when stored or skipped, 1 when the store failed.
	int save(unsigned int n, uint8_t salt = 0)
	{
		auto data = block_of(n, salt);
		return probe_saveBlock(b, data.data(), n);
	}
	int counter(const char *name) { return probe_counter(b, name); }
	void *b = nullptr;
};

// The bucket record is a pointer and the kernel's semaphore, whose size
// each i386 release lays out its own way.
size_t hash_table_size_on_i386()
{
	// Used only where pointers are 4 bytes; elsewhere the bucket cache's object size is not
	// checked.
	if (LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 26))
		return 20;
	if (LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 21))
		return 24;
	if (LINUX_VERSION_CODE >= KERNEL_VERSION(2, 6, 17))
		return 36;
	return 28;
}

TEST_F(CowStore, caches_are_named_after_the_device_with_their_object_sizes)
{
	make(10);
	const char *names[] = {"korHT0801", "korCP0801", "korDC0801"};
	// Entry records take 8 + 4 × 4 = 24 bytes and data objects one block.
	const size_t sizes[] = {sizeof(void *) == 4 ? hash_table_size_on_i386() : 0, 8 + 4 * 4, kBlockSize};
	for (int i = 0; i < 3; i++) {
		EXPECT_STREQ(probe_cache_name(b, i), names[i]);
		struct kmem_cache *cache = emu::find_cache(names[i]);
		ASSERT_NE(cache, nullptr) << names[i];
		// The cache keeps the very name the driver passed.
		EXPECT_EQ(emu::cache_name(cache), probe_cache_name(b, i));
		// Each cache is created with hardware cache-line alignment.
		EXPECT_EQ(emu::cache_flags(cache) & SLAB_HWCACHE_ALIGN, SLAB_HWCACHE_ALIGN);
		if (sizes[i]) {
			EXPECT_EQ(emu::cache_object_size(cache), sizes[i]) << names[i];
		}
	}
}

TEST_F(CowStore, limit_zero_refuses_the_first_store_with_state_10)
{
	make(0);
	size_t mark = emu::klog_mark();
	// With a limit of 0 the first store fails with 1, moves the backup to state 10, and allocates
	// nothing.
	EXPECT_EQ(save(7), 1);
	EXPECT_EQ(probe_backup_state(b), 10u);
	EXPECT_EQ(emu::klog_since(mark),
		  std::vector<std::string>{
			  "<3>getCacheBlock: configured max cache memory reached (0 blocks) failed to allocate cache object"});
	EXPECT_EQ(counter("curAllocCPs"), 0);
	EXPECT_EQ(counter("totalCBs"), 0);
}

// The limit counts entries held at once: dropped entries free their room.
TEST_F(CowStore, limit_is_on_entries_held_at_once)
{
	// Blocks 1 and 2 fill the limit of 2; reading 1 in state 6 drops it and the clean-up drops 2,
	// as only 1 is wanted, leaving room for 3 and 4, so 5 exceeds the limit.
	make(2);
	EXPECT_EQ(save(1), 0);
	EXPECT_EQ(save(2), 0);
	EXPECT_EQ(counter("peakAllocCPs"), 2);
	const unsigned int wanted[] = {1};
	// The block map is loaded before state 6 so the read and the clean-up see block 1 as the only
	// wanted one.
	ASSERT_EQ(probe_load_block_map(b, 100000, wanted, 1), 0);
	probe_set_state(b, 6);
	std::vector<uint8_t> out(kBlockSize);
	EXPECT_EQ(probe_cacheRead(b, out.data(), 1), kBlockSize);  // handed out once, dropped
	EXPECT_EQ(probe_cleanUpCache(b), 0);			     // block 2 is not wanted
	EXPECT_EQ(counter("curAllocCPs"), 0);
	const unsigned int more[] = {3, 4, 5};
	probe_set_state(b, 4);
	ASSERT_EQ(probe_load_block_map(b, 100000, more, 3), 0);
	EXPECT_EQ(save(3), 0);
	EXPECT_EQ(save(4), 0);
	EXPECT_EQ(save(5), 1);
	EXPECT_EQ(probe_backup_state(b), 10u);
	// Four entries were ever stored (blocks 1 to 4), two are held, one was read out and one
	// cleaned.
	EXPECT_EQ(counter("totalCBs"), 4);
	EXPECT_EQ(counter("totalAllocCPs"), 4);
	EXPECT_EQ(counter("curCBs"), 2);
	EXPECT_EQ(counter("peakAllocCPs"), 2);
	EXPECT_EQ(counter("totalReadCBs"), 1);
	EXPECT_EQ(counter("totalCleanedCBs"), 1);
}

TEST_F(CowStore, reads_in_state_4_keep_the_copy_and_in_state_6_hand_it_out_once)
{
	make(10);
	ASSERT_EQ(save(9), 0);
	std::vector<uint8_t> out(kBlockSize), none(kBlockSize, 0xEE);
	// A block not in the store returns 0 and leaves the buffer untouched.
	EXPECT_EQ(probe_cacheRead(b, none.data(), 10), 0);
	EXPECT_EQ(none, std::vector<uint8_t>(kBlockSize, 0xEE));
	// In state 4 the copy stays, so two reads return the same data.
	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(probe_cacheRead(b, out.data(), 9), kBlockSize);
		EXPECT_EQ(out, block_of(9));
	}
	const unsigned int wanted[] = {9};
	ASSERT_EQ(probe_load_block_map(b, 100000, wanted, 1), 0);
	// Setting the cache-map bit lets the test see the state 6 read clear it.
	probe_setBlock(probe_backup_cache_map(b), 9);
	probe_set_state(b, 6);
	// In state 6 the first read hands the copy out and drops it, clearing the block's bits in both
	// maps; a second read finds nothing.
	EXPECT_EQ(probe_cacheRead(b, out.data(), 9), kBlockSize);
	EXPECT_EQ(probe_cacheRead(b, out.data(), 9), 0);
	EXPECT_EQ(probe_blockInMap(probe_backup_block_map(b), 9), 0);
	EXPECT_EQ(probe_blockInMap(probe_backup_cache_map(b), 9), 0);
	EXPECT_EQ(counter("curCBs"), 0);
}

TEST_F(CowStore, nothing_is_read_once_closing)
{
	make(10);
	ASSERT_EQ(save(9), 0);
	// In state 7 reads, dirty-block searches and clean-up all do nothing, and the entry stays.
	probe_set_state(b, 7);
	std::vector<uint8_t> out(kBlockSize);
	EXPECT_EQ(probe_cacheRead(b, out.data(), 9), 0);
	EXPECT_EQ(probe_anyDirtyBlock(b), 0xFFFFFFFFu);
	EXPECT_EQ(probe_cleanUpCache(b), 0);
	EXPECT_EQ(counter("curCBs"), 1);
}

TEST_F(CowStore, blocks_preserved_or_unwanted_are_not_stored)
{
	make(10);
	// A block already marked in the cache map is preserved, so it is not stored and save still
	// reports 0.
	probe_setBlock(probe_backup_cache_map(b), 4);
	EXPECT_EQ(probe_doWeCacheBlock(b, 4), 0);
	EXPECT_EQ(save(4), 0);
	EXPECT_EQ(probe_doWeCacheBlock(b, 5), 1);
	const unsigned int wanted[] = {6};
	ASSERT_EQ(probe_load_block_map(b, 100000, wanted, 1), 0);
	// In state 6 only blocks in the block map are wanted: 5 is skipped, 6 would be stored.
	probe_set_state(b, 6);
	EXPECT_EQ(probe_doWeCacheBlock(b, 5), 0);
	EXPECT_EQ(save(5), 0);
	EXPECT_EQ(probe_doWeCacheBlock(b, 6), 1);
	EXPECT_EQ(counter("totalCBs"), 0);
}

// A block beyond cacheMap can never be marked preserved, and the agent
// cannot read it: it is never held for preserving.
TEST_F(CowStore, blocks_beyond_the_cache_map_need_no_preserving)
{
	// A cache map of 1000 blocks covers blocks 0 to 999.
	make(10, 1000);
	EXPECT_EQ(probe_doWeCacheBlock(b, 999), 1);
	EXPECT_EQ(probe_doWeCacheBlock(b, 1000), 0);
	EXPECT_EQ(probe_doWeCacheBlock(b, 0xFFFFFFFF), 0);
}

TEST_F(CowStore, dirty_block_is_the_newest_entry_of_the_lowest_bucket)
{
	make(10);
	EXPECT_EQ(probe_anyDirtyBlock(b), 0xFFFFFFFFu);
	// The expectations treat blocks 4096 apart as one bucket: 5 and 4101 share the lowest, and 7's
	// comes after.
	ASSERT_EQ(save(5), 0);
	ASSERT_EQ(save(4096 + 5), 0);
	ASSERT_EQ(save(7), 0);
	const unsigned int all[] = {5, 4101, 7};
	ASSERT_EQ(probe_load_block_map(b, 100000, all, 3), 0);
	probe_set_state(b, 6);
	// 4101 was stored after 5, so it is the newest of that bucket and comes first; once read out,
	// 5 follows, then 7.
	EXPECT_EQ(probe_anyDirtyBlock(b), 4101u);
	std::vector<uint8_t> out(kBlockSize);
	EXPECT_EQ(probe_cacheRead(b, out.data(), 4101), kBlockSize);
	EXPECT_EQ(out, block_of(4101));
	EXPECT_EQ(probe_anyDirtyBlock(b), 5u);
	EXPECT_EQ(probe_cacheRead(b, out.data(), 5), kBlockSize);
	EXPECT_EQ(out, block_of(5));
	EXPECT_EQ(probe_anyDirtyBlock(b), 7u);
}

TEST_F(CowStore, clean_up_keeps_exactly_the_wanted_blocks)
{
	make(100);
	// n × 4096 + n % 3 spreads the 20 blocks over three buckets of six or seven entries.
	for (unsigned int n = 0; n < 20; n++)
		ASSERT_EQ(save(n * 4096 + n % 3), 0);  // a few buckets with long lists
	std::vector<unsigned int> wanted;
	// n = 0, 3, …, 18: seven wanted blocks.
	for (unsigned int n = 0; n < 20; n += 3)
		wanted.push_back(n * 4096 + n % 3);
	ASSERT_EQ(probe_load_block_map(b, 200000, wanted.data(), int(wanted.size())), 0);
	// In state 5 clean-up returns 3 and removes nothing; in state 6 it removes the 13 unwanted
	// entries and returns 0.
	probe_set_state(b, 5);
	EXPECT_EQ(probe_cleanUpCache(b), 3);
	EXPECT_EQ(counter("curCBs"), 20);
	probe_set_state(b, 6);
	EXPECT_EQ(probe_cleanUpCache(b), 0);
	EXPECT_EQ(counter("curCBs"), int(wanted.size()));
	EXPECT_EQ(counter("totalCleanedCBs"), int(20 - wanted.size()));
	std::vector<uint8_t> out(kBlockSize);
	for (unsigned int n : wanted) {
		EXPECT_EQ(probe_cacheRead(b, out.data(), n), kBlockSize) << n;
		EXPECT_EQ(out, block_of(n));
	}
}

// In states 4 and 5 a block stored again is found newest first.
TEST_F(CowStore, newest_entry_of_a_block_is_read)
{
	make(10);
	ASSERT_EQ(save(3, 1), 0);
	// The same block stored twice, with salt 1 then 2; the read returns the later copy.
	ASSERT_EQ(save(3, 2), 0);
	std::vector<uint8_t> out(kBlockSize);
	EXPECT_EQ(probe_cacheRead(b, out.data(), 3), kBlockSize);
	EXPECT_EQ(out, block_of(3, 2));
}

// Every allocation of the store, made to fail once: the status and message
// the store gives, and nothing kept (the unload finds nothing left).
class CowStoreFaults : public CowStore {
protected:
	// Clears any fault rule a failed assertion left armed before the frees run.
	void TearDown() override
	{
		emu::fault_clear();
		if (bare) {
			probe_closeBlockTable(bare);
			probe_backup_free(bare);
		}
		CowStore::TearDown();
	}
	void *bare = nullptr;  // a Backup of device 0:0 with nothing built
};

TEST_F(CowStoreFaults, block_table_failures_give_5_and_leave_what_was_built_for_close)
{
	struct Case {
		const char *what;
		emu::fault_rule rule;
		std::vector<std::string> log;
	};
	// A failing bucket cache logs its message; the bucket table (first vmalloc) and the 100th
	// bucket fail silently, and all three give 5.
	const Case cases[] = {
		{"bucket cache",
		 {emu::fault_class::cache_create, 1, false, 0, "korHT*"},
		 {"<3>newBlockTable: kmem_cache_create failed for HashTable structs during backup start major=0 minor=0"}},
		{"bucket table", {emu::fault_class::vmalloc, 1}, {}},
		{"bucket 100", {emu::fault_class::cache_alloc, 100, false, 0, "korHT*"}, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		bare = probe_backup_alloc();
		emu::fault_inject(c.rule);
		size_t mark = emu::klog_mark();
		EXPECT_EQ(probe_newBlockTable(bare), 5);
		std::vector<std::string> log;
		for (auto &line : emu::klog_since(mark))
			if (line.find("FAULT_INJECTION") == std::string::npos)
				log.push_back(line);
		EXPECT_EQ(log, c.log);
		emu::fault_clear();
		// closeBlockTable undoes whatever part was built, so afterwards the bucket cache is gone
		// and no bug is reported.
		probe_closeBlockTable(bare);
		probe_backup_free(bare);
		bare = nullptr;
		// korHT0000 is the bucket-cache name a backup of device 0:0 gets.
		EXPECT_EQ(emu::find_cache("korHT0000"), nullptr);
		EXPECT_TRUE(emu::bugs().empty());
	}
}

TEST_F(CowStoreFaults, entry_or_data_failure_fails_the_store_with_state_10)
{
	struct Case {
		const char *cache;
		const char *message;
	};
	const Case cases[] = {
		{"korCP*", "<3>getCacheBlock: system out of memory, failed to allocate cache object."},
		{"korDC*", "<3>getCacheBlock: system out of memory failed to allocate block for write cache"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.cache);
		make(10);
		// The first allocation from the entry-record or data cache fails.
		emu::fault_inject({emu::fault_class::cache_alloc, 1, false, 0, c.cache});
		size_t mark = emu::klog_mark();
		EXPECT_EQ(save(3), 1);
		EXPECT_EQ(probe_backup_state(b), 10u);
		auto log = emu::klog_since(mark);
		ASSERT_FALSE(log.empty());
		EXPECT_EQ(log.back(), c.message);
		EXPECT_EQ(counter("curAllocCPs"), 0);
		EXPECT_EQ(counter("totalCBs"), 0);
		// The entry record taken before the data failed went back.
		EXPECT_EQ(emu::cache_live_objects(emu::find_cache("korCP0801")), 0u);
		emu::fault_clear();
		probe_store_free(b);
		b = nullptr;
	}
}

// A store that fails keeps the first failure: a backup that is closing or
// has failed already stays in that state, whatever made the store fail.
TEST_F(CowStoreFaults, a_failing_store_leaves_an_earlier_failure_or_the_close_in_place)
{
	struct Cause {
		const char *what;
		unsigned int maxCacheBlocks;
		const char *cache;  // the entry cache whose allocation fails, or none
	};
	const Cause causes[] = {
		{"store full", 0, nullptr},
		{"entry record", 10, "korCP*"},
		{"entry data", 10, "korDC*"},
	};
	struct Before {
		unsigned int state, after;
	};
	// Only state 4 moves to 10; a backup already in 7, 8, 9 or 13 keeps that state.
	const Before befores[] = {{4, 10}, {7, 7}, {8, 8}, {9, 9}, {13, 13}};
	for (const Cause &c : causes) {
		for (const Before &s : befores) {
			SCOPED_TRACE(std::string(c.what) + " in state " + std::to_string(s.state));
			make(c.maxCacheBlocks);
			probe_set_state(b, s.state);
			if (c.cache)
				emu::fault_inject({emu::fault_class::cache_alloc, 1, false, 0, c.cache});
			// Each cause fails the store with 1, whatever the state before.
			EXPECT_EQ(save(3), 1);
			EXPECT_EQ(probe_backup_state(b), s.after);
			emu::fault_clear();
			probe_store_free(b);
			b = nullptr;
		}
	}
}

}  // namespace
