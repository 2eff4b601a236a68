// The description of a mounted partition: geometry from the file system
// and the disk, and the devices the driver refuses.
#include <cstdint>
#include <string>
#include <vector>

#include "emu/emu.h"
#include "emu/fault.h"
#include "tests/driver/disk_fixture.h"

namespace {

// Expected geometry of one case. With sectors of 512 bytes, sectorsPerBlock is blockSize / 512,
// shift is its log2, blocksPerPage is 4096 / blockSize, and kb is len / 2 rounded down. For
// example, 801 sectors give 400 KB, and 4096-byte blocks give 8 sectors, shift 3 and 1 block per
// page.
struct Geometry {
	uint64_t start, len, kb;
	int blockSize;
	unsigned blocksPerPage;
	int sectorsPerBlock, shift;
};

// Keeps every DiskInfo made by fresh_info, so TearDown closes and frees it even when a test stops
// at a failed ASSERT.
class DiskGeometry : public DiskWorldTest {
protected:
	// A DiskInfo as command 1 hands it over: zeroed, numBlocks and a
	// function already stored.
	void *fresh_info()
	{
		void *di = probe_disk_info_new();
		// numBlocks and the function are preset so the tests can check that getDiskInfo leaves
		// both as it found them.
		probe_disk_info_preset(di, 12345, kSomeFn);
		infos_.push_back(di);
		return di;
	}
	static probe_disk_info read(void *di)
	{
		probe_disk_info out;
		probe_disk_info_read(di, &out);
		return out;
	}
	void TearDown() override
	{
		// Closing comes before freeing, so any block device reference an info still holds is given
		// back first.
		for (void *di : infos_) {
			probe_closeDiskInfo(di);
			probe_disk_info_free(di);
		}
		DiskWorldTest::TearDown();
	}
	// A marker value, only stored and compared here.
	void *const kSomeFn = reinterpret_cast<void *>(0x5a5a0);
	std::vector<void *> infos_;
};

TEST_F(DiskGeometry, geometry_follows_the_file_system_and_the_partition)
{
	auto &parted = add_disk({.name = "sda", .major = 8, .first_minor = 0, .sectors = 16384,
				 .partitions = {{63, 801}, {1000, 2000}, {4000, 7}}});
	auto &whole = add_disk({.name = "sdb", .major = 8, .first_minor = 16, .sectors = 4096});
	struct Case {
		dev_t dev;
		unsigned long blocksize;
		struct request_queue *queue;
		Geometry want;
	};
	// Partition 3 shows the rounding: 7 sectors give 3 KB. The whole disk of 4096 sectors starts
	// at 0 with 2048 KB.
	const Case cases[] = {
		{parted.dev(1), 4096, parted.queue(), {63, 801, 400, 4096, 1, 8, 3}},
		{parted.dev(2), 1024, parted.queue(), {1000, 2000, 1000, 1024, 4, 2, 1}},
		{parted.dev(3), 512, parted.queue(), {4000, 7, 3, 512, 8, 1, 0}},
		{whole.dev(0), 2048, whole.queue(), {0, 4096, 2048, 2048, 2, 4, 2}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << "device " << MAJOR(c.dev) << ":" << MINOR(c.dev));
		mount(c.dev, c.blocksize);
		// Read after the mount, so the one extra reference checked below comes from getDiskInfo
		// alone.
		int refs = bd_refs(c.dev);
		void *di = fresh_info();
		size_t mark = emu::klog_mark();
		ASSERT_EQ(probe_getDiskInfo(di, c.dev), 0);
		// A successful description logs nothing.
		EXPECT_TRUE(emu::klog_since(mark).empty());
		probe_disk_info g = read(di);
		EXPECT_EQ(g.kdev, c.dev);
		EXPECT_EQ(g.partitionStart, c.want.start);
		EXPECT_EQ(g.partitionLen, c.want.len);
		EXPECT_EQ(g.partitionSizeKB, c.want.kb);
		EXPECT_EQ(g.blockSize, c.want.blockSize);
		EXPECT_EQ(g.blocksPerPage, c.want.blocksPerPage);
		EXPECT_EQ(g.sectorsPerBlock, c.want.sectorsPerBlock);
		EXPECT_EQ(g.sectorsPerBlockShift, c.want.shift);
		EXPECT_EQ(g.superBlock, nullptr);
		EXPECT_EQ(g.numBlocks, 12345u);
		EXPECT_EQ(g.realMRF, kSomeFn);
		EXPECT_EQ(probe_getRequestQueue(di), c.queue);
		// The DiskInfo holds one block device reference until it is closed.
		EXPECT_EQ(bd_refs(c.dev), refs + 1);
		probe_closeDiskInfo(di);
		// The close clears bdev as well as dropping the reference.
		EXPECT_EQ(read(di).bdev, nullptr);
		EXPECT_EQ(bd_refs(c.dev), refs);
	}
}

TEST_F(DiskGeometry, device_without_a_mounted_file_system_gives_8)
{
	auto &d = add_disk({.sectors = 8192, .partitions = {{64, 800}, {1000, 800}}});
	mount(d.dev(2), 1024);
	// Mounted and unmounted at once, so the device has had a file system but has none now.
	mount(d.dev(1), 1024).unmount();
	struct Case {
		const char *what;
		dev_t dev;
	};
	// Even a number with no device behind it ends in status 8, not in an earlier refusal.
	const Case cases[] = {
		{"partition never mounted", d.dev(3)},
		{"partition unmounted again", d.dev(1)},
		{"whole disk of a mounted partition", d.dev(0)},
		{"number of no device", MKDEV(200u, 300u)},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		void *di = fresh_info();
		size_t mark = emu::klog_mark();
		EXPECT_EQ(probe_getDiskInfo(di, c.dev), 8);
		EXPECT_EQ(emu::klog_since(mark),
			  std::vector<std::string>{"<3>getDiskInfo: device major=" + std::to_string(MAJOR(c.dev)) +
						   " minor=" + std::to_string(MINOR(c.dev)) +
						   " not found, getting super block failed"});
		probe_disk_info g = read(di);
		EXPECT_EQ(g.kdev, c.dev);
		// The block device is opened before the super block lookup fails, so the failure still
		// holds it.
		EXPECT_NE(g.bdev, nullptr);
		EXPECT_EQ(g.superBlock, nullptr);
		EXPECT_EQ(g.blockSize, 0);
		EXPECT_EQ(g.partitionLen, 0u);
		EXPECT_EQ(g.numBlocks, 12345u);
		EXPECT_EQ(g.realMRF, kSomeFn);
		// Read before the close; a drop of one shows that the refused lookup kept exactly one
		// reference.
		int refs = bd_refs(c.dev);
		probe_closeDiskInfo(di);
		EXPECT_EQ(bd_refs(c.dev), refs - 1);
	}
}

// Blocks smaller than a sector or larger than a page cannot be served: the
// windows, the cache and the reads work in whole blocks per page.
TEST_F(DiskGeometry, block_size_below_512_or_above_4096_gives_3)
{
	auto &d = add_disk({.sectors = 8192, .partitions = {{64, 800}, {1000, 800}}});
	auto &small = mount(d.dev(1), 256);
	auto &large = mount(d.dev(2), 4096);
	// No test file system mounts blocks above a page; this one reports them.
	large.sb()->s_blocksize = 8192;
	struct Case {
		testbed::filesystem *fs;
		int blockSize;
		int sectorsPerBlock;
		const char *message;
	};
	// The device is logged as its dev_t in hex: 8:1 with the major shifted by 20 is 0x800001.
	// sectorsPerBlock is still derived, 256 / 512 = 0 and 8192 / 512 = 16, while the partition
	// fields stay zero.
	const Case cases[] = {
		{&small, 256, 0, "<4>getDiskInfo: device 800001 has bad block size 256"},
		{&large, 8192, 16, "<4>getDiskInfo: device 800002 has bad block size 8192"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.blockSize);
		void *di = fresh_info();
		// Taken before the call; an unchanged count afterwards shows the super block reference was
		// dropped on the refusal path.
		int count = c.fs->sb()->s_count;
		size_t mark = emu::klog_mark();
		EXPECT_EQ(probe_getDiskInfo(di, c.fs->bdev()->bd_dev), 3);
		EXPECT_EQ(emu::klog_since(mark), std::vector<std::string>{c.message});
		probe_disk_info g = read(di);
		EXPECT_EQ(g.blockSize, c.blockSize);
		EXPECT_EQ(g.sectorsPerBlock, c.sectorsPerBlock);
		EXPECT_EQ(g.blocksPerPage, 0u);
		EXPECT_EQ(g.partitionStart, 0u);
		EXPECT_EQ(g.partitionLen, 0u);
		EXPECT_EQ(g.superBlock, nullptr);
		EXPECT_EQ(c.fs->sb()->s_count, count) << "super block reference kept";
	}
	// Put back to the size it was mounted with before the fixture tears the file system down.
	large.sb()->s_blocksize = 4096;
}

// Nothing of the file system stays held: it unmounts right after, on the
// success path and on the refusal alike.
TEST_F(DiskGeometry, file_system_can_be_unmounted_right_after)
{
	auto &d = add_disk({.sectors = 8192, .partitions = {{64, 800}, {1000, 800}}});
	struct Case {
		int partno;
		unsigned long blocksize;
		int status;
	};
	// One case succeeds and one is refused with 3, so both paths are checked for references left
	// behind.
	const Case cases[] = {{1, 4096, 0}, {2, 256, 3}};
	for (const Case &c : cases) {
		auto &fs = mount(d.dev(c.partno), c.blocksize);
		void *di = fresh_info();
		EXPECT_EQ(probe_getDiskInfo(di, d.dev(c.partno)), c.status);
		// The unmount runs in its own task, so a reference still held makes the bounded wait fail
		// instead of hanging the test.
		struct task_struct *unmounter = emu::task_start("umount", [&] { fs.unmount(); });
		ASSERT_TRUE(testbed::wait_until([&] { return emu::task_exited(unmounter); }))
			<< "unmount waits for a super block reference";
		emu::task_join(unmounter);
		void *again = fresh_info();
		// Status 8 now confirms that the file system is really gone.
		EXPECT_EQ(probe_getDiskInfo(again, d.dev(c.partno)), 8);
	}
}

TEST_F(DiskGeometry, disk_minor_is_the_containing_disks)
{
	auto &d = add_disk({.name = "sdb", .major = 8, .first_minor = 16, .sectors = 8192,
			    .partitions = {{64, 800}}});
	mount(d.dev(1), 1024);
	// A partition and its whole disk both give the disk's first minor.
	EXPECT_EQ(probe_getDiskMinor(d.dev(1)), 16);
	EXPECT_EQ(probe_getDiskMinor(d.dev(0)), 16);

	int refs = bd_refs(MKDEV(200u, 7u));
	size_t mark = emu::klog_mark();
	EXPECT_EQ(probe_getDiskMinor(MKDEV(200u, 7u)), -1);
	EXPECT_EQ(emu::klog_since(mark),
		  std::vector<std::string>{"<3>getDiskMinor: Parent block device not valid for MAJOR=200, MINOR=7"});
	// A failed lookup keeps no reference to the unknown device.
	EXPECT_EQ(bd_refs(MKDEV(200u, 7u)), refs);

	// The next kmalloc fails, so the block device for 201:1 cannot be allocated; both the
	// injection and the driver's message are logged.
	emu::fault_inject({.cls = emu::fault_class::kmalloc});
	mark = emu::klog_mark();
	EXPECT_EQ(probe_getDiskMinor(MKDEV(201u, 1u)), -1);
	EXPECT_EQ(emu::klog_since(mark),
		  (std::vector<std::string>{"<4>FAULT_INJECTION: kmalloc(" + std::to_string(sizeof(struct block_device)) +
						    ") failed (injected)",
					    "<3>getDiskMinor: Could not get block device for MAJOR=201, MINOR=1"}));
	// Cleared so the fault cannot reach later tests.
	emu::fault_clear();
}

}  // namespace
