// The main job's image files: every write reads back wherever and in
// whatever order and size it came, no file of them is ever seen in their
// directory, a failure is kept in words naming what failed and where,
// two images compare block by block, and a directory that cannot hold
// the images is named with what is wrong.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/korvel_backup_image.h"

namespace {

using korvel_backup::image_file;

// Each test has TMPDIR name a fresh directory of its own, removed after;
// the TMPDIR it found is put back.
class ImageFile : public testing::Test {
protected:
	void SetUp() override
	{
		const char *old = std::getenv("TMPDIR");
		had_tmpdir_ = old != nullptr;
		if (old)
			old_tmpdir_ = old;
		std::string tmpl = korvel_backup::image_dir() + "/korvel-image-test-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
		dir_ = tmpl;
		setenv("TMPDIR", dir_.c_str(), 1);
	}
	void TearDown() override
	{
		if (had_tmpdir_)
			setenv("TMPDIR", old_tmpdir_.c_str(), 1);
		else
			unsetenv("TMPDIR");
		for (const std::string &name : entries())
			unlink((dir_ + "/" + name).c_str());
		rmdir(dir_.c_str());
	}
	// The names in the directory, but for . and ..
	std::vector<std::string> entries() const
	{
		std::vector<std::string> names;
		if (DIR *d = opendir(dir_.c_str())) {
			while (struct dirent *e = readdir(d))
				if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
					names.push_back(e->d_name);
			closedir(d);
		}
		return names;
	}
	static std::vector<uint8_t> bytes_of(uint64_t seed, size_t len)
	{
		std::mt19937_64 rng(seed);
		std::vector<uint8_t> v(len);
		for (auto &b : v)
			b = uint8_t(rng());
		return v;
	}

	std::string dir_;

private:
	bool had_tmpdir_ = false;
	std::string old_tmpdir_;
};

// A write of the model: len bytes at offset, their content from seed.
struct piece {
	uint64_t offset;
	size_t len;
};

// The capture's sectors one by one and ascending, the backup's windows,
// writes larger than what is gathered, a write over bytes still gathered,
// descending and scattered sectors, and a hole past the last write: each
// reads back as a plain buffer written the same way holds it.
TEST_F(ImageFile, every_write_reads_back_whatever_its_order_and_size)
{
	constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;
	struct pattern {
		const char *what;
		std::vector<piece> writes;
	};
	std::vector<pattern> cases;
	{
		pattern p{"ascending sectors, over two gathers", {}};
		for (uint64_t s = 0; s < 3 * 2048 + 5; s++)
			p.writes.push_back({s * 512, 512});
		cases.push_back(p);
	}
	cases.push_back({"windows of 1 MiB and one of 3 MiB", {{0, MiB}, {MiB, MiB}, {2 * MiB, 3 * MiB}}});
	cases.push_back({"rewrites of bytes still gathered",
			 {{0, 512}, {512, 512}, {1024, 4096}, {512, 512}, {0, 100}, {5000, 3}, {4000, 2000}}});
	{
		pattern p{"descending and scattered sectors", {}};
		for (uint64_t s = 64; s-- > 0;)
			p.writes.push_back({s * 512, 512});
		for (uint64_t s : {900u, 3u, 7000u, 901u, 902u, 2u})
			p.writes.push_back({s * 512, 512});
		cases.push_back(p);
	}
	cases.push_back({"a run filling what is gathered exactly, then more",
			 {{0, MiB - 512}, {MiB - 512, 512}, {MiB, 512}, {MiB + 512, MiB}}});
	cases.push_back({"a hole before a far write", {{0, 512}, {40 * MiB, 4096}}});
	uint64_t seed = 1;
	for (const pattern &c : cases) {
		SCOPED_TRACE(c.what);
		image_file img("the backup's image");
		ASSERT_FALSE(img.failed()) << img.error();
		std::vector<uint8_t> model;
		for (const piece &w : c.writes) {
			auto data = bytes_of(seed++, w.len);
			if (model.size() < w.offset + w.len)
				model.resize(w.offset + w.len);
			std::copy(data.begin(), data.end(), model.begin() + w.offset);
			img.write(w.offset, data.data(), data.size());
		}
		EXPECT_EQ(img.size(), model.size());
		std::vector<uint8_t> back(model.size());
		ASSERT_TRUE(img.read(0, back.data(), back.size())) << img.error();
		EXPECT_TRUE(back == model);
		// A read in the middle, and one past the last write: zeros.
		std::vector<uint8_t> some(777);
		const uint64_t mid = model.size() / 3;
		ASSERT_TRUE(img.read(mid, some.data(), some.size()));
		EXPECT_TRUE(std::equal(some.begin(), some.end(), model.begin() + mid));
		ASSERT_TRUE(img.read(model.size() + 4096, some.data(), some.size()));
		EXPECT_EQ(std::count(some.begin(), some.end(), 0), 777);
		EXPECT_FALSE(img.failed()) << img.error();
	}
}

// The images never have a name in their directory: not while they are
// written, nor after; nor the trial file of the up-front check.
TEST_F(ImageFile, images_leave_no_name_in_their_directory)
{
	{
		image_file a("the backup's image"), b("the check's reference image");
		ASSERT_FALSE(a.failed()) << a.error();
		ASSERT_FALSE(b.failed()) << b.error();
		auto data = bytes_of(7, 64 * 1024);
		a.write(0, data.data(), data.size());
		b.write(4096, data.data(), data.size());
		ASSERT_TRUE(a.flush() && b.flush());
		EXPECT_TRUE(entries().empty()) << entries()[0];
	}
	EXPECT_EQ(korvel_backup::can_make_file(dir_), 0);
	EXPECT_TRUE(entries().empty()) << entries()[0];
}

// What failed, which image and where, in one line; once failed, an image
// neither reads nor writes.
TEST_F(ImageFile, a_failure_names_what_failed_which_image_and_where)
{
	const std::string missing = dir_ + "/missing", file = dir_ + "/a file";
	FILE *f = std::fopen(file.c_str(), "w");
	ASSERT_NE(f, nullptr);
	std::fclose(f);
	struct bad_dir {
		std::string dir;
		std::string want;
	};
	for (const bad_dir &c : {bad_dir{missing, "making the backup's image in " + missing + ": No such file or directory"},
				 bad_dir{file, "making the backup's image in " + file + ": Not a directory"}}) {
		setenv("TMPDIR", c.dir.c_str(), 1);
		image_file img("the backup's image");
		EXPECT_TRUE(img.failed());
		EXPECT_EQ(img.error(), c.want);
		uint8_t b[512] = {};
		img.write(0, b, sizeof(b));
		EXPECT_FALSE(img.read(0, b, sizeof(b)));
		EXPECT_EQ(img.error(), c.want);
	}
	setenv("TMPDIR", dir_.c_str(), 1);

	// A write the file-size limit refuses, gathered first and failing when
	// it goes out; the signal that limit sends is ignored, as the error is
	// what the image reports.
	struct rlimit old;
	ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
	auto old_handler = signal(SIGXFSZ, SIG_IGN);
	struct rlimit small = old;
	small.rlim_cur = 64 * 1024;
	ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
	image_file img("the check's reference image");
	auto data = bytes_of(3, 512);
	for (uint64_t s = 0; s < 256; s++)
		img.write(s * 512, data.data(), data.size());
	const bool flushed = img.flush();
	setrlimit(RLIMIT_FSIZE, &old);
	signal(SIGXFSZ, old_handler);
	EXPECT_FALSE(flushed);
	EXPECT_EQ(img.error(), "writing the check's reference image to " + dir_ + ": File too large");
	std::vector<uint8_t> back(512);
	EXPECT_FALSE(img.read(0, back.data(), back.size()));
}

// Two images compared block by block in pieces: every block that differs
// is counted and the first five named, at the edges of the pieces and of
// the images too, whatever the block size; a failed image is no verdict.
TEST_F(ImageFile, compare_counts_differing_blocks_and_names_the_first_five)
{
	struct compare_case {
		uint32_t block_size;
		uint64_t blocks;
		std::vector<uint64_t> differ;	// ascending
	};
	const compare_case cases[] = {
		{4096, 700, {}},
		{4096, 700, {0}},
		{4096, 700, {699}},
		{4096, 700, {255, 256, 511, 512, 513, 699}},	// 256 blocks to a piece
		{512, 5000, {2047, 2048, 4095, 4096, 4999}},	// 2048 blocks to a piece
		{512, 5000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 4999}},
	};
	for (const compare_case &c : cases) {
		SCOPED_TRACE(testing::Message() << c.block_size << "-byte blocks, " << c.differ.size() << " differ");
		image_file a("the backup's image"), b("the check's reference image");
		auto data = bytes_of(c.block_size, size_t(c.blocks * c.block_size));
		a.write(0, data.data(), data.size());
		for (uint64_t n : c.differ)
			data[n * c.block_size + (n % c.block_size)] ^= 0x40;
		// The reference written as a capture does, a sector at a time.
		for (size_t at = 0; at < data.size(); at += 512)
			b.write(at, data.data() + at, 512);
		auto d = korvel_backup::compare_images(a, b, c.block_size);
		EXPECT_EQ(d.error, "");
		EXPECT_EQ(d.blocks, c.differ.size());
		std::vector<uint64_t> first(c.differ.begin(), c.differ.begin() + std::min<size_t>(5, c.differ.size()));
		EXPECT_EQ(d.first, first);
	}
	setenv("TMPDIR", (dir_ + "/missing").c_str(), 1);
	image_file lost("the backup's image");
	setenv("TMPDIR", dir_.c_str(), 1);
	image_file fine("the check's reference image");
	auto d = korvel_backup::compare_images(lost, fine, 4096);
	EXPECT_EQ(d.error, lost.error());
	EXPECT_EQ(d.blocks, 0u);
}

// The up-front check: a directory that can hold both images passes; one
// that is missing, not a directory, not writable or too small is named,
// with TMPDIR, and the need and the free room in MiB.
TEST_F(ImageFile, a_directory_that_cannot_hold_both_images_is_named_with_why)
{
	const std::string missing = dir_ + "/missing", file = dir_ + "/a file", locked = dir_ + "/locked";
	FILE *f = std::fopen(file.c_str(), "w");
	ASSERT_NE(f, nullptr);
	std::fclose(f);
	ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
	const int64_t free = korvel_backup::free_bytes(dir_);
	ASSERT_GT(free, 0);
	const uint64_t huge = uint64_t(1) << 61;	// 2 × 2^61 bytes: 4 EiB
	struct dir_case {
		std::string tmpdir;
		uint64_t image_bytes;
		// The line: these two around a number of MiB when free names
		// one, else the first alone; none at all when both are empty.
		std::string want, then;
		bool free;
	};
	const std::string cannot = "cannot make the images of the partition in ";
	std::vector<dir_case> cases = {
		{dir_, 1 << 20, "", "", false},
		{dir_, uint64_t(free) / 4, "", "", false},
		{missing, 1 << 20, cannot + missing + " (TMPDIR): No such file or directory", "", false},
		{file, 1 << 20, cannot + file + " (TMPDIR): Not a directory", "", false},
		{dir_, huge, "the two images of the partition need 4398046511104 MiB in " + dir_ + " (TMPDIR), which has ",
		 " MiB free", true},
		// Twice the image is needed: a little more than half the free
		// room does not do.
		{dir_, uint64_t(free) / 2 + (64 << 20), "the two images of the partition need ", " MiB free", true},
	};
	// Root writes in any directory.
	if (geteuid() != 0)
		cases.push_back({locked, 1 << 20, cannot + locked + " (TMPDIR): Permission denied", "", false});
	for (const dir_case &c : cases) {
		SCOPED_TRACE(c.tmpdir + ", images of " + std::to_string(c.image_bytes) + " bytes");
		setenv("TMPDIR", c.tmpdir.c_str(), 1);
		const std::string problem = korvel_backup::image_dir_problem(c.image_bytes);
		if (!c.free) {
			EXPECT_EQ(problem, c.want);
			continue;
		}
		ASSERT_GT(problem.size(), c.want.size() + c.then.size()) << problem;
		EXPECT_EQ(problem.substr(0, c.want.size()), c.want) << problem;
		EXPECT_EQ(problem.substr(problem.size() - c.then.size()), c.then) << problem;
	}
	setenv("TMPDIR", dir_.c_str(), 1);
	// Without TMPDIR, or with it empty, the images go to /tmp, and the
	// line says why.
	for (bool empty : {false, true}) {
		if (empty)
			setenv("TMPDIR", "", 1);
		else
			unsetenv("TMPDIR");
		EXPECT_EQ(korvel_backup::image_dir(), "/tmp");
		const std::string problem = korvel_backup::image_dir_problem(huge);
		EXPECT_NE(problem.find(empty ? "in /tmp (TMPDIR is empty), which has" : "in /tmp (TMPDIR is not set), which has"),
			  std::string::npos)
			<< problem;
	}
	rmdir(locked.c_str());
}

}  // namespace
