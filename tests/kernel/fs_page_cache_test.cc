// A file system's data travels in page cache pages, which on i386 are
// mostly high memory: a bio of the file system carries pages without a
// kernel address, so code must kmap them to touch the data.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/world.h"

// Kernel headers last: their macros must not meet the standard library.
#include "tests/kernel/block_util.h"
#include "testbed/fs.h"
#include "linux/bio.h"
#include "linux/highmem.h"

namespace {

using blocktest::queue_hook;

class PageCache : public blocktest::block_test {
protected:
	testbed::disk d{{.sectors = 16384, .partitions = {{64, 8192}}}};
	std::unique_ptr<testbed::filesystem> fs = std::make_unique<testbed::filesystem>(d.dev(1), 1024);
};

// What the disk's queue saw of one page of a bio.
struct seen_page {
	bool write;
	bool high;
	bool has_address;
	uint8_t first_byte;	// through kmap, for a write
};

TEST_F(PageCache, file_data_travels_in_high_memory_pages)
{
	ASSERT_EQ(fs->result(), 0);
	std::mutex m;
	std::vector<seen_page> seen;
	std::vector<uint8_t> back(1024);
	{
		queue_hook hook(d.queue(), [&](struct request_queue *q, struct bio *bio) {
			for (int i = 0; i < bio->bi_vcnt; i++) {
				struct bio_vec *bv = &bio->bi_io_vec[i];
				seen_page s{(bio->bi_rw & 1) != 0, PageHighMem(bv->bv_page) != 0,
					    page_address(bv->bv_page) != nullptr, 0};
				if (s.write) {
					s.first_byte = static_cast<uint8_t *>(kmap(bv->bv_page))[bv->bv_offset];
					kunmap(bv->bv_page);
				}
				std::lock_guard<std::mutex> l(m);
				seen.push_back(s);
			}
			return queue_hook::pass(q, bio);
		});
		ASSERT_EQ(fs->write(3, std::vector<uint8_t>(1024, 0x3c).data(), true), 0);
		ASSERT_EQ(fs->write(5, std::vector<uint8_t>(1024, 0x5d).data()), 0);
		ASSERT_EQ(fs->sync(), 0);
		ASSERT_EQ(fs->read(3, back.data()), 0);
	}
	EXPECT_EQ(back, std::vector<uint8_t>(1024, 0x3c));
	ASSERT_EQ(seen.size(), 3u);
	std::vector<uint8_t> written;
	for (auto &s : seen) {
		EXPECT_TRUE(s.high) << "a file system page in low memory";
		EXPECT_FALSE(s.has_address) << "a high memory page with an address while not kmapped";
		if (s.write)
			written.push_back(s.first_byte);
	}
	EXPECT_EQ(written, (std::vector<uint8_t>{0x3c, 0x5d}));
}

}  // namespace
