// Driver tests that need disks and mounted file systems: the world is
// built per test and torn down after the module is gone, so whatever the
// unload gives back (sessions, hooked queues, block device references)
// still finds its disk.
#ifndef TESTS_DRIVER_DISK_FIXTURE_H
#define TESTS_DRIVER_DISK_FIXTURE_H
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/driver/agent_fixture.h"
#include "testbed/disk.h"
#include "testbed/fs.h"

#include "emu/block.h"
#include "emu/loader.h"
#include "linux/fs.h"
#include "tests/probe/probe.h"

class DiskWorldTest : public AgentTest {
protected:
	void TearDown() override
	{
		for (void *b : backups_)
			probe_dev_backup_free(b);
		backups_.clear();
		if (agent)
			emu::process_exit(agent);
		agent = nullptr;
		if (mod) {
			EXPECT_EQ(unload(), 0) << "the module could not be unloaded";
			for (auto &l : emu::last_unload_leftovers())
				ADD_FAILURE() << "left behind at unload: " << l;
		}
		filesystems_.clear();
		for (auto *bdev : opened_) {
			emu::blkdev_close(bdev);
			bdput(bdev);
		}
		opened_.clear();
		disks_.clear();
		EXPECT_EQ(emu::live_bios(), 0u) << "bios leaked";
		AgentTest::TearDown();
	}

	testbed::disk &add_disk(const testbed::disk_options &opts)
	{
		disks_.push_back(std::make_unique<testbed::disk>(opts));
		return *disks_.back();
	}
	// A file system of the block size, mounted for the rest of the test
	// (or until its unmount).
	testbed::filesystem &mount(dev_t dev, unsigned long blocksize)
	{
		filesystems_.push_back(std::make_unique<testbed::filesystem>(dev, blocksize));
		EXPECT_EQ(filesystems_.back()->result(), 0) << "mount of " << dev;
		return *filesystems_.back();
	}
	// The device opened as its node is, for raw I/O; closed at the end.
	struct block_device *open(testbed::disk &d, int partno)
	{
		struct block_device *bdev = d.open(partno);
		EXPECT_NE(bdev, nullptr);
		if (bdev)
			opened_.push_back(bdev);
		return bdev;
	}
	// A Backup of the mounted device, as command 1 leaves it.
	void *backup_of(dev_t dev, uint64_t numBlocks)
	{
		int status = -1;
		void *b = probe_dev_backup(dev, numBlocks, &status);
		backups_.push_back(b);
		EXPECT_EQ(status, 0) << "geometry of " << dev;
		return b;
	}
	// Frees a Backup before the end of the test.
	void drop_backup(void *b)
	{
		probe_dev_backup_free(b);
		std::erase(backups_, b);
	}
	// A Backup of dev with a new automap session in the given state.
	void *session_of(void *b, unsigned int state)
	{
		void *ams = nullptr;
		EXPECT_EQ(probe_newAMS(b, &ams), 0);
		if (ams)
			probe_set_ams_state(ams, state);
		return ams;
	}
	static int bd_refs(dev_t dev)
	{
		struct block_device *bdev = bdget(dev);
		int refs = bdev->__bd_refs - 1;
		bdput(bdev);
		return refs;
	}
	static void *fn(const char *name) { return probe_sym(name); }
	static std::vector<unsigned int> devs_of(struct request_queue *q)
	{
		unsigned int kdevs[16];
		int n = probe_registry_devs(q, kdevs, 16);
		if (n < 0)
			return {0xFFFFFFFFu};  // no entry at all
		return std::vector<unsigned int>(kdevs, kdevs + n);
	}
	static int registry_entries()
	{
		void *queues[8], *fns[8];
		return probe_registry_queues(queues, fns, 8);
	}
	static const std::vector<unsigned int> kNoEntry;

private:
	std::vector<std::unique_ptr<testbed::disk>> disks_;
	std::vector<std::unique_ptr<testbed::filesystem>> filesystems_;
	std::vector<struct block_device *> opened_;
	std::vector<void *> backups_;
};

inline const std::vector<unsigned int> DiskWorldTest::kNoEntry = {0xFFFFFFFFu};

#endif
