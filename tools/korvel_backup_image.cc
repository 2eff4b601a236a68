// Images past 2 GiB need 64-bit file offsets in the agent's 32-bit process.
#define _FILE_OFFSET_BITS 64
#include "tools/korvel_backup_image.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvel_backup {
namespace {

// Writes gathered into one before they go out, and the pieces a compare
// reads: large enough that the capture's sectors cost few system calls,
// small beside the process's addresses.
constexpr size_t gather_bytes = 1 << 20;
constexpr size_t piece_bytes = 1 << 20;
constexpr uint64_t MiB = 1 << 20;

// A file in dir that has no name from the start, so a crash leaves
// nothing behind: its descriptor, or -errno.
int open_unlinked(const std::string &dir)
{
	int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
	if (fd >= 0)
		return fd;
	// A file system without O_TMPFILE: a named file, unlinked at once.
	std::string path = dir + "/korvel-image-XXXXXX";
	fd = mkostemp(path.data(), O_CLOEXEC);
	if (fd < 0)
		return -errno;
	if (unlink(path.c_str())) {
		int err = errno;
		close(fd);
		return -err;
	}
	return fd;
}

}  // namespace

std::string image_dir()
{
	const char *dir = std::getenv("TMPDIR");
	return dir && *dir ? dir : "/tmp";
}

int64_t free_bytes(const std::string &dir)
{
	struct statvfs st;
	if (statvfs(dir.c_str(), &st))
		return -errno;
	const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
	return int64_t(std::min<uint64_t>(uint64_t(st.f_bavail) * unit, INT64_MAX));
}

int can_make_file(const std::string &dir)
{
	int fd = open_unlinked(dir);
	if (fd < 0)
		return fd;
	close(fd);
	return 0;
}

std::string image_dir_problem(uint64_t image_bytes)
{
	const std::string dir = image_dir();
	const char *env = std::getenv("TMPDIR");
	const std::string where = dir + (!env ? " (TMPDIR is not set)" : !*env ? " (TMPDIR is empty)" : " (TMPDIR)");
	if (int err = can_make_file(dir))
		return "cannot make the images of the partition in " + where + ": " + std::strerror(-err);
	int64_t free = free_bytes(dir);
	if (free < 0)
		return "cannot tell the free space of " + where + ": " + std::strerror(int(-free));
	const uint64_t need = image_bytes > UINT64_MAX / 2 ? UINT64_MAX : 2 * image_bytes;
	if (uint64_t(free) >= need)
		return "";
	// Rounded apart, so what is free never shows as enough.
	char line[512];
	std::snprintf(line, sizeof(line), "the two images of the partition need %llu MiB in %s, which has %llu MiB free",
		      (unsigned long long)(need / MiB + (need % MiB != 0)), where.c_str(),
		      (unsigned long long)(uint64_t(free) / MiB));
	return line;
}

image_file::image_file(std::string what) : what_(std::move(what)), dir_(image_dir())
{
	fd_ = open_unlinked(dir_);
	if (fd_ < 0) {
		fail("making", "in", -fd_);
		fd_ = -1;
		return;
	}
	gathered_.reserve(gather_bytes);
}

image_file::~image_file()
{
	if (fd_ >= 0)
		close(fd_);
}

void image_file::fail(const char *doing, const char *prep, int err)
{
	if (error_.empty())
		error_ = std::string(doing) + " " + what_ + " " + prep + " " + dir_ + ": " + std::strerror(err);
}

bool image_file::write_out(uint64_t offset, const uint8_t *data, size_t len)
{
	while (len) {
		ssize_t n = pwrite(fd_, data, len, off_t(offset));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			fail("writing", "to", n < 0 ? errno : EIO);
			return false;
		}
		data += n;
		offset += uint64_t(n);
		len -= size_t(n);
	}
	return true;
}

bool image_file::flush()
{
	if (failed())
		return false;
	if (gathered_.empty())
		return true;
	bool ok = write_out(gathered_at_, gathered_.data(), gathered_.size());
	gathered_.clear();
	return ok;
}

void image_file::write(uint64_t offset, const void *data, size_t len)
{
	if (failed() || !len)
		return;
	const uint8_t *p = static_cast<const uint8_t *>(data);
	size_ = std::max(size_, offset + len);
	if (!gathered_.empty() && offset == gathered_at_ + gathered_.size() &&
	    gathered_.size() + len <= gather_bytes) {
		gathered_.insert(gathered_.end(), p, p + len);
		return;
	}
	// Anything else goes out after what is gathered, so a later write
	// over the same bytes still lands last.
	if (!flush())
		return;
	if (len >= gather_bytes) {
		write_out(offset, p, len);
		return;
	}
	gathered_at_ = offset;
	gathered_.assign(p, p + len);
}

// Growing only moves the end: the file holds what was written, and the
// rest reads as zeros.
void image_file::resize(uint64_t bytes)
{
	if (!flush())
		return;
	if (bytes < size_ && ftruncate(fd_, off_t(bytes))) {
		fail("sizing", "in", errno);
		return;
	}
	size_ = bytes;
}

bool image_file::read(uint64_t offset, void *data, size_t len)
{
	if (!flush())
		return false;
	uint8_t *p = static_cast<uint8_t *>(data);
	while (len) {
		ssize_t n = pread(fd_, p, len, off_t(offset));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			fail("reading", "from", errno);
			return false;
		}
		if (n == 0) {
			// Past the last byte written.
			std::memset(p, 0, len);
			break;
		}
		p += n;
		offset += uint64_t(n);
		len -= size_t(n);
	}
	return true;
}

image_difference compare_images(image_file &a, image_file &b, uint32_t block_size, size_t first_few)
{
	image_difference d;
	if (a.failed() || b.failed()) {
		d.error = a.failed() ? a.error() : b.error();
		return d;
	}
	const uint64_t blocks = std::min(a.size(), b.size()) / block_size;
	const uint64_t per_piece = std::max<uint64_t>(1, piece_bytes / block_size);
	std::vector<uint8_t> x(per_piece * block_size), y(per_piece * block_size);
	for (uint64_t at = 0; at < blocks;) {
		const uint64_t n = std::min(per_piece, blocks - at);
		const size_t bytes = size_t(n * block_size);
		if (!a.read(at * block_size, x.data(), bytes) || !b.read(at * block_size, y.data(), bytes)) {
			d = {};
			d.error = a.failed() ? a.error() : b.error();
			return d;
		}
		// Most pieces are alike: only a piece that differs is looked at
		// block by block.
		const bool alike = !std::memcmp(x.data(), y.data(), bytes);
		for (uint64_t i = 0; !alike && i < n; i++) {
			if (!std::memcmp(x.data() + i * block_size, y.data() + i * block_size, block_size))
				continue;
			if (d.first.size() < first_few)
				d.first.push_back(at + i);
			d.blocks++;
		}
		at += n;
	}
	return d;
}

}  // namespace korvel_backup
