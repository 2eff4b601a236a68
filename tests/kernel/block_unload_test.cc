// Unloading a module is checked against the block layer: a request queue,
// a bio or a buffer head still pointing at the module's functions is
// reported as left behind.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/fs.h"
#include "testbed/world.h"

// Kernel headers last: their macros must not meet the standard library.
#include "tests/kernel/block_util.h"

#include "emu/loader.h"
#include "linux/buffer_head.h"
#include "linux/completion.h"
#include "linux/module.h"

namespace {

class BlockUnload : public blocktest::block_test {};

void set_queue_fn(struct request_queue *q, make_request_fn *fn)
{
	unsigned long flags;
	spin_lock_irqsave(q->queue_lock, flags);
	q->make_request_fn = fn;
	spin_unlock_irqrestore(q->queue_lock, flags);
}

TEST_F(BlockUnload, module_functions_left_in_block_layer_are_reported)
{
	testbed::disk d({.queue_lock = true});
	for (bool restore_first : {true, false}) {
		SCOPED_TRACE(restore_first ? "given back before the unload" : "left behind");
		struct module *mod = nullptr;
		ASSERT_EQ(emu::insmod(TEST_MODULE_DIR "/blkhook.ko", &mod), 0);
		auto *mrf = reinterpret_cast<make_request_fn *>(dlsym(mod->handle, "blkhook_make_request"));
		auto *bio_end = reinterpret_cast<bio_end_io_t *>(dlsym(mod->handle, "blkhook_bio_end_io"));
		auto *bh_end = reinterpret_cast<bh_end_io_t *>(dlsym(mod->handle, "blkhook_bh_end_io"));
		ASSERT_TRUE(mrf && bio_end && bh_end);
		set_queue_fn(d.queue(), mrf);
		struct bio *bio = bio_alloc(GFP_NOIO, 1);
		bio->bi_end_io = bio_end;
		struct buffer_head *bh = alloc_buffer_head(GFP_NOIO);
		bh->b_end_io = bh_end;
		if (restore_first) {
			set_queue_fn(d.queue(), testbed::disk::make_request);
			bio->bi_end_io = nullptr;
			bh->b_end_io = nullptr;
		}
		ASSERT_EQ(emu::rmmod(mod), 0);
		auto left = emu::last_unload_leftovers();
		if (restore_first) {
			EXPECT_TRUE(left.empty());
		} else {
			ASSERT_EQ(left.size(), 3u);
			std::string all = left[0] + "\n" + left[1] + "\n" + left[2];
			EXPECT_NE(all.find("request queue"), std::string::npos) << all;
			EXPECT_NE(all.find("still completes through bi_end_io"), std::string::npos) << all;
			EXPECT_NE(all.find("a buffer head"), std::string::npos) << all;
			EXPECT_EQ(emu::bugs().size(), 3u);
			emu::bugs_clear();
			set_queue_fn(d.queue(), testbed::disk::make_request);
		}
		bio_put(bio);
		free_buffer_head(bh);
	}
}

// Ends a bio in the test's stead once its module is gone.
#if EMU_BIO_PARTIAL_COMPLETION
int taken_over_end_io(struct bio *bio, unsigned int, int)
{
	if (bio->bi_size)
		return 1;
	auto *done = static_cast<struct completion *>(bio->bi_private);
	bio_put(bio);
	complete(done);
	return 0;
}
#else
void taken_over_end_io(struct bio *bio, int)
{
	auto *done = static_cast<struct completion *>(bio->bi_private);
	bio_put(bio);
	complete(done);
}
#endif

// A write the module submitted and the disk has not completed would end in
// the module's code after its unload: rmmod names the bio and its end_io.
TEST_F(BlockUnload, a_bio_in_flight_to_the_modules_end_io_is_reported_at_unload)
{
	testbed::disk d({.queue_lock = true});
	struct block_device *whole = d.open(0);
	struct page *page = alloc_page(GFP_KERNEL);
	for (bool completed_first : {true, false}) {
		SCOPED_TRACE(completed_first ? "completed before the unload" : "in flight at the unload");
		struct module *mod = nullptr;
		ASSERT_EQ(emu::insmod(TEST_MODULE_DIR "/blkhook.ko", &mod), 0);
		auto write = reinterpret_cast<struct bio *(*)(struct block_device *, sector_t, struct page *)>(
			dlsym(mod->handle, "blkhook_write"));
		auto wait = reinterpret_cast<void (*)(void)>(dlsym(mod->handle, "blkhook_wait_write"));
		ASSERT_TRUE(write && wait);
		d.hold_completions();
		struct bio *bio = write(whole, 8, page);
		ASSERT_TRUE(d.wait_queued(1));
		if (completed_first) {
			d.release_completions();
			wait();
		}
		ASSERT_EQ(emu::rmmod(mod), 0);
		auto left = emu::last_unload_leftovers();
		if (completed_first) {
			EXPECT_TRUE(left.empty()) << left[0];
			continue;
		}
		char bio_line[96], owned_line[96];
		std::snprintf(bio_line, sizeof(bio_line), "bio %p still completes through bi_end_io 0x", (void *)bio);
		std::snprintf(owned_line, sizeof(owned_line), "a bio (%p) it allocated was not freed", (void *)bio);
		std::sort(left.begin(), left.end());
		ASSERT_EQ(left.size(), 2u);
		EXPECT_EQ(left[0], owned_line);
		EXPECT_EQ(left[1].rfind(bio_line, 0), 0u) << left[1];
		EXPECT_TRUE(left[1].ends_with(" in the module")) << left[1];
		EXPECT_EQ(emu::bugs().size(), 2u);
		emu::bugs_clear();
		// The module is gone: the test ends the bio in its stead, under
		// the lock the disk completes under.
		struct completion done;
		init_completion(&done);
		unsigned long flags;
		spin_lock_irqsave(d.queue()->queue_lock, flags);
		bio->bi_end_io = taken_over_end_io;
		bio->bi_private = &done;
		spin_unlock_irqrestore(d.queue()->queue_lock, flags);
		d.release_completions();
		wait_for_completion(&done);
	}
	__free_page(page);
	d.close(whole);
}

// Bios, buffer heads, references and freezes taken by a module's code
// belong to it: its unload reports each one it has not given back.
TEST_F(BlockUnload, what_module_took_and_kept_is_reported_at_unload)
{
	struct hold_case {
		const char *name;
		int kind;
		std::vector<std::string> expected;
	};
	const std::vector<hold_case> cases = {
		{"bio", 0, {"a bio ("}},
		{"buffer head", 1, {"a buffer head ("}},
		{"bdget", 2, {"a bdget reference on block device 8:1 was not dropped"}},
		{"get_super", 3, {"a get_super reference on the super block of 8:1 was not dropped"}},
		{"freeze", 4, {"a bdget reference on block device 8:1 was not dropped",
			       "block device 8:1 was frozen and not thawed"}},
	};
	testbed::disk d({.sectors = 32768, .partitions = {{64, 8192}}});
	auto fs = std::make_unique<testbed::filesystem>(d.dev(1), 1024);
	ASSERT_EQ(fs->result(), 0);
	for (auto &c : cases)
		for (bool give_back : {true, false}) {
			SCOPED_TRACE(std::string(c.name) + (give_back ? ", given back" : ", kept"));
			struct module *mod = nullptr;
			ASSERT_EQ(emu::insmod(TEST_MODULE_DIR "/blkhook.ko", &mod), 0);
			auto take = reinterpret_cast<int (*)(int, dev_t)>(dlsym(mod->handle, "blkhook_take"));
			auto give = reinterpret_cast<void (*)(int)>(dlsym(mod->handle, "blkhook_give"));
			ASSERT_TRUE(take && give);
			auto holds = reinterpret_cast<void *(*)(void)>(dlsym(mod->handle, "blkhook_holds"));
			ASSERT_TRUE(holds);
			ASSERT_EQ(take(c.kind, d.dev(1)), 0);
			// The module's record: bio, buffer head, block device, super block.
			struct held {
				struct bio *bio;
				struct buffer_head *bh;
				struct block_device *bdev;
				struct super_block *sb;
			} kept = *static_cast<held *>(holds());
			// Another holder's reference on the same object is not the module's.
			struct block_device *mine = bdget(d.dev(1));
			if (give_back)
				give(c.kind);
			ASSERT_EQ(emu::rmmod(mod), 0);
			bdput(mine);
			auto left = emu::last_unload_leftovers();
			if (give_back) {
				EXPECT_TRUE(left.empty()) << left[0];
				continue;
			}
			ASSERT_EQ(left.size(), c.expected.size());
			std::sort(left.begin(), left.end());
			for (size_t i = 0; i < left.size(); i++)
				EXPECT_EQ(left[i].rfind(c.expected[i], 0), 0u) << left[i];
			EXPECT_EQ(emu::bugs().size(), c.expected.size());
			emu::bugs_clear();
			// The module is gone: the test gives back what it kept.
			if (kept.bio)
				bio_put(kept.bio);
			if (kept.bh)
				free_buffer_head(kept.bh);
			if (c.kind == 4)
				thaw_bdev(kept.bdev, kept.sb);
			else if (kept.sb)
				drop_super(kept.sb);
			if (kept.bdev)
				bdput(kept.bdev);
		}
}

}  // namespace
