// Unloading a module is checked against the block layer: a request queue,
// a bio or a buffer head still pointing at the module's functions is
// reported as left behind.
#include <dlfcn.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/world.h"

// Kernel headers last: their macros must not meet the standard library.
#include "tests/kernel/block_util.h"

#include "emu/loader.h"
#include "linux/buffer_head.h"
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
			EXPECT_NE(all.find("a bio"), std::string::npos) << all;
			EXPECT_NE(all.find("a buffer head"), std::string::npos) << all;
			EXPECT_EQ(emu::bugs().size(), 3u);
			emu::bugs_clear();
			set_queue_fn(d.queue(), testbed::disk::make_request);
		}
		bio_put(bio);
		free_buffer_head(bh);
	}
}

}  // namespace
