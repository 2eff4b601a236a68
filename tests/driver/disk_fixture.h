// Driver tests that need disks and mounted file systems: the world is
// built per test and torn down after the module is gone, so whatever the
// unload gives back (sessions, hooked queues, block device references)
// still finds its disk.
#ifndef TESTS_DRIVER_DISK_FIXTURE_H
#define TESTS_DRIVER_DISK_FIXTURE_H
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/driver/agent_fixture.h"
#include "testbed/disk.h"
#include "testbed/fs.h"

#include "emu/block.h"
#include "emu/emu.h"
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

// A task that takes something (a lock, a session) and keeps it until told
// to let go. Going out of scope lets go and waits for the task, so a test
// that returns early leaves nothing held and no task looking at its frame.
class HoldingTask {
public:
	HoldingTask() = default;
	HoldingTask(const char *name, std::function<void()> take, std::function<void()> give)
	{
		start(name, std::move(take), std::move(give));
	}
	HoldingTask(const HoldingTask &) = delete;
	HoldingTask &operator=(const HoldingTask &) = delete;
	~HoldingTask() { join(); }

	void start(const char *name, std::function<void()> take, std::function<void()> give)
	{
		task_ = emu::task_start(name, [this, take = std::move(take), give = std::move(give)] {
			take();
			holding_ = true;
			while (!letGo_)
				std::this_thread::sleep_for(std::chrono::microseconds(200));
			give();
		});
	}
	bool holding() const { return holding_; }
	struct task_struct *task() const { return task_; }
	// Tells the task to let go; it does so on its own time.
	void let_go() { letGo_ = true; }
	// Lets go and waits for the task to end.
	void join()
	{
		if (!task_)
			return;
		let_go();
		emu::task_join(task_);
		task_ = nullptr;
	}

private:
	std::atomic<bool> holding_{false}, letGo_{false};
	struct task_struct *task_ = nullptr;
};

#endif
