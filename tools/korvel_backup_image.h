// The main job's images of the partition, the backup's and the check's,
// kept in files as a real agent keeps its image on storage: the agent's
// 32-bit process then holds neither, and its addresses go to the disk and
// the emulated machine. Each file is unlinked from the start, so a run
// that crashes leaves nothing behind.
#ifndef TOOLS_KORVEL_BACKUP_IMAGE_H
#define TOOLS_KORVEL_BACKUP_IMAGE_H
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvel_backup {

// Where the images go: $TMPDIR, or /tmp when it is unset or empty.
std::string image_dir();
// Bytes this user may still write in dir, or -errno when statvfs fails.
int64_t free_bytes(const std::string &dir);
// 0 when a file can be made in dir (one is made and dropped at once), or
// -errno.
int can_make_file(const std::string &dir);
// "" when image_dir() can hold the two images of image_bytes each; else
// one line naming the directory and TMPDIR, and what is needed and free.
std::string image_dir_problem(uint64_t image_bytes);

// One image of the partition in an unlinked file of image_dir(). Writes
// go out at their offset; small adjacent ones (the capture's sectors, in
// ascending order) are gathered first, so the disk sees few large writes.
// The first error is kept, in words, and nothing more is written after it.
class image_file {
public:
	// what names the image in errors: "the backup's image".
	explicit image_file(std::string what);
	~image_file();
	image_file(const image_file &) = delete;
	image_file &operator=(const image_file &) = delete;

	bool failed() const { return !error_.empty(); }
	// "writing the backup's image to /tmp: No space left on device"
	const std::string &error() const { return error_; }
	// Bytes the image spans: the largest set by resize() or reached by a
	// write. What was never written reads as zeros.
	uint64_t size() const { return size_; }
	void resize(uint64_t bytes);
	void write(uint64_t offset, const void *data, size_t len);
	// Writes out what is gathered: false once the image has failed.
	bool flush();
	// len bytes at offset, after what is gathered went out: false once
	// the image has failed.
	bool read(uint64_t offset, void *data, size_t len);

private:
	void fail(const char *doing, const char *prep, int err);
	bool write_out(uint64_t offset, const uint8_t *data, size_t len);

	std::string what_, dir_, error_;
	int fd_ = -1;
	uint64_t size_ = 0;
	uint64_t gathered_at_ = 0;	// the offset of gathered_[0]
	std::vector<uint8_t> gathered_;
};

// How two images differ block by block over the length both span.
struct image_difference {
	uint64_t blocks = 0;		// blocks that differ
	std::vector<uint64_t> first;	// the first few of them, ascending
	std::string error;		// a read failed: nothing is judged
};
image_difference compare_images(image_file &a, image_file &b, uint32_t block_size, size_t first_few = 5);

}  // namespace korvel_backup
#endif
