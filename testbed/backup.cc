#include "testbed/backup.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "emu/process.h"
#include "testbed/fs.h"

namespace testbed {

block_bitmap::block_bitmap(uint32_t blocks, bool all)
	: blocks_(blocks), bytes_((uint64_t(blocks) + 7) / 8, all ? 0xFF : 0)
{
	// Bits past the last block stay clear, so counts and compares see
	// only blocks.
	if (all && blocks % 8)
		bytes_.back() = uint8_t((1u << (blocks % 8)) - 1);
}

uint32_t block_bitmap::count() const
{
	uint32_t n = 0;
	for (uint8_t b : bytes_)
		n += __builtin_popcount(b);
	return n;
}

backup_session::backup_session(agent &a) : a_(a), fd_(a.open(KOR_MAJOR, 0)) {}

backup_session::backup_session(agent &a, int fd) : a_(a), fd_(fd), owns_fd_(false) {}

backup_session::~backup_session()
{
	if (owns_fd_)
		close();
	else if (window_)
		a_.munmap(window_, window_len_);
}

int backup_session::close()
{
	if (fd_ < 0)
		return 0;
	if (window_)
		a_.munmap(window_, window_len_);
	window_ = 0;
	int ret = a_.close(fd_);
	fd_ = -1;
	return ret;
}

// Runs a command whose record names an output record in the agent's
// memory: out_len bytes at the address the record's field out_field holds.
template <class Rec, class Out>
static long command_with_output(agent &a, int fd, unsigned int cmd, Rec rec, __u32 Rec::*out_field, Out &out)
{
	uint32_t addr = a.alloc(sizeof(Out));
	if (!addr)
		return -12;
	rec.*out_field = addr;
	long ret = a.ioctl_record(fd, cmd, rec);
	a.read(addr, &out, sizeof(Out));
	a.munmap(addr, sizeof(Out));
	return ret;
}

long backup_session::block_size(uint32_t major, uint32_t minor, BlockSize &out)
{
	GetBlockSize rec = {major, minor, 0, sizeof(BlockSize)};
	return command_with_output(a_, fd_, KOR_IOCTL_GET_BLOCK_SIZE, rec, &GetBlockSize::bs, out);
}

long backup_session::start(uint32_t major, uint32_t minor, uint32_t total_blocks, uint32_t max_cache_blocks)
{
	StartBackup rec = {major, minor, total_blocks, max_cache_blocks};
	return a_.ioctl_record(fd_, KOR_IOCTL_START_BACKUP, rec);
}

long backup_session::snapshot(const AMSessionKey &key, uint32_t len)
{
	uint32_t addr = a_.alloc(sizeof(key));
	if (!addr || a_.write(addr, &key, sizeof(key)))
		return -12;
	SnapShot rec = {addr, len};
	long ret = a_.ioctl_record(fd_, KOR_IOCTL_SNAPSHOT, rec);
	a_.munmap(addr, sizeof(key));
	return ret;
}

long backup_session::state(State &out)
{
	GetState rec = {0, sizeof(State)};
	return command_with_output(a_, fd_, KOR_IOCTL_GET_STATE, rec, &GetState::s, out);
}

long backup_session::automap_state(AutoMapState &out)
{
	GetAutoMapState rec = {0, sizeof(AutoMapState)};
	return command_with_output(a_, fd_, KOR_IOCTL_GET_AUTOMAP_STATE, rec, &GetAutoMapState::ams, out);
}

long backup_session::no_load_from_automap() { return a_.ioctl(fd_, KOR_IOCTL_NO_LOAD_FROM_AUTOMAP); }

long backup_session::no_start_automap() { return a_.ioctl(fd_, KOR_IOCTL_NO_START_AUTOMAP); }

long backup_session::sync() { return a_.ioctl(fd_, KOR_IOCTL_SYNC); }

// Commands 7 and 8 pass a UserBlockMap that points at the bitmap; both
// sit in agent memory for the call. fill_out copies the bitmap back;
// without_bitmap the record's map address is 0.
static long map_command(agent &a, int fd, unsigned int cmd, block_bitmap &map, bool fill_out,
			bool without_bitmap = false)
{
	size_t len = map.bytes().size() + sizeof(UserBlockMap);
	uint32_t addr = a.alloc(len);
	if (!addr)
		return -12;
	uint32_t bits = addr + sizeof(UserBlockMap);
	UserBlockMap ubm = {without_bitmap ? 0 : bits, map.blocks()};
	long ret = -14;
	if (!a.write(addr, &ubm, sizeof(ubm)) && !a.write(bits, map.bytes().data(), map.bytes().size())) {
		LoadBlockMap rec = {addr, sizeof(UserBlockMap)};	// GetAutoMap has the same layout
		ret = a.ioctl_record(fd, cmd, rec);
		if (fill_out)
			a.read(bits, map.bytes().data(), map.bytes().size());
	}
	a.munmap(addr, len);
	return ret;
}

long backup_session::load_block_map(const block_bitmap &map)
{
	block_bitmap copy = map;
	return map_command(a_, fd_, KOR_IOCTL_LOAD_BLOCK_MAP, copy, false);
}

long backup_session::load_block_map_without_bitmap(uint32_t blocks)
{
	block_bitmap none(blocks);
	none.bytes().clear();
	return map_command(a_, fd_, KOR_IOCTL_LOAD_BLOCK_MAP, none, false, true);
}

long backup_session::changed_blocks(block_bitmap &map)
{
	return map_command(a_, fd_, KOR_IOCTL_GET_AUTOMAP, map, true);
}

long backup_session::dirty_block(uint32_t &block)
{
	DirtyBlock rec = {0};
	return command_with_output(a_, fd_, KOR_IOCTL_GET_DIRTY_BLOCK, rec, &DirtyBlock::blockNum, block);
}

// Maps the largest window the started backup allows: 0 or an error.
int backup_session::map_window()
{
	State s;
	long ret = state(s);
	if (ret)
		return int(ret);
	if (s.blockSize <= 0 || s.mmapSize <= 0)
		return -22;
	int64_t addr = a_.mmap(fd_, uint32_t(s.mmapSize), emu::PROT_READ, emu::MAP_PRIVATE, 0);
	if (addr < 0)
		return int(addr);
	window_ = uint32_t(addr);
	window_len_ = uint32_t(s.mmapSize);
	block_size_ = s.blockSize;
	return 0;
}

uint32_t backup_session::window_blocks()
{
	if (!window_ && map_window())
		return 0;
	return window_len_ / uint32_t(block_size_);
}

long backup_session::read_blocks_into(uint32_t start, uint32_t n, uint32_t window)
{
	ReadBlocks rec = {start, n, window};
	return a_.ioctl_record(fd_, KOR_IOCTL_READ_BLOCKS, rec);
}

long backup_session::read_blocks(uint32_t start, uint32_t n, uint8_t *out)
{
	if (!window_) {
		int err = map_window();
		if (err)
			return err;
	}
	long ret = read_blocks_into(start, n, window_);
	if ((ret == 0 || ret == 12) && a_.read(window_, out, size_t(n) * uint32_t(block_size_)))
		return -14;
	return ret;
}

// States the driver's I/O path sets when it fails a backup on its own: a
// failed read of a block's old content (8), a full or starved
// copy-on-write cache (10), no memory to hold a write (13).
static bool failed_in_io_path(int32_t state) { return state == 8 || state == 10 || state == 13; }

// The backup's steps on s, up to the close of a backup that went well; a
// failed one returns with its handle still open.
static backup_outcome backup_steps(backup_session &s, const backup_plan &plan, const image_sink &sink)
{
	backup_outcome out;
	auto mark = std::chrono::steady_clock::now();
	// Seconds since the previous lap.
	auto lap = [&] {
		auto now = std::chrono::steady_clock::now();
		double d = std::chrono::duration<double>(now - mark).count();
		mark = now;
		return d;
	};
	auto failed_by_state = [&](int32_t state, const char *step) {
		out.status = state;
		out.by_state = true;
		out.failed_step = step;
		return out;
	};
	// A command that fails after the I/O path has failed the backup only
	// reports the state it found: the backup is put down to that path.
	auto fail = [&](const char *step, long status) {
		State st;
		if (s.fd() >= 0 && s.state(st) == 0 && failed_in_io_path(st.state)) {
			failed_by_state(st.state, "copy-on-write");
			out.refused_step = step;
			out.refused_status = status;
		} else {
			out.status = status;
			out.failed_step = step;
		}
		return out;
	};
	if (s.fd() < 0)
		return fail("open", s.fd());

	BlockSize bs = {};
	if (long ret = s.block_size(plan.major, plan.minor, bs))
		return fail("block size", ret);
	out.block_size = uint32_t(bs.blockSize);
	out.total_blocks = uint32_t(uint64_t(bs.partitionSizeKB) * 1024 / out.block_size);

	if (long ret = s.start(plan.major, plan.minor, out.total_blocks, plan.max_cache_blocks))
		return fail("start", ret);
	// Without a key the device's changes since an earlier backup are of
	// no use: the driver is told to start its tracking afresh.
	AMSessionKey key = {};
	if (plan.key)
		key = *plan.key;
	else if (long ret = s.no_load_from_automap())
		return fail("no load from automap", ret);
	out.times.start = lap();
	if (plan.before_snapshot)
		plan.before_snapshot();
	if (plan.fs)
		plan.fs->on_frozen(plan.at_frozen);
	long snap = s.snapshot(key);
	if (plan.fs)
		plan.fs->on_frozen(nullptr);
	if (plan.after_snapshot)
		plan.after_snapshot();
	out.times.snapshot = lap();
	if (snap)
		return fail("snapshot", snap);
	State st;
	if (long ret = s.state(st))
		return fail("state", ret);
	// A snapshot that returned 0 was taken (state 4) or refused the key
	// (state 2); by now the I/O path may already have failed the backup.
	if (st.state != 4)
		return failed_by_state(st.state, failed_in_io_path(st.state) ? "copy-on-write"
						 : st.state == 2		? "snapshot refused the key"
										: "snapshot");

	// With a key that still matched, the driver hands over the blocks
	// changed since the previous snapshot; otherwise (status 2) the whole
	// device is backed up.
	block_bitmap map(out.total_blocks);
	long got = plan.key ? s.changed_blocks(map) : 2;
	out.incremental = got == 0;
	if (!out.incremental)
		map = block_bitmap(out.total_blocks, true);
	if (long ret = s.load_block_map(map))
		return fail("load block map", ret);

	uint32_t per_window = s.window_blocks();
	if (!per_window)
		return fail("map window", -22);
	out.times.map = lap();
	std::vector<uint8_t> buf(size_t(per_window) * out.block_size);
	out.read = block_bitmap(out.total_blocks);
	uint64_t total = map.count(), done = 0;
	if (plan.progress)
		plan.progress(0, total);
	for (uint32_t b = 0; b < out.total_blocks;) {
		if (!map.test(b)) {
			b++;
			continue;
		}
		// A run of wanted blocks, at most one window long.
		uint32_t n = 1;
		while (n < per_window && b + n < out.total_blocks && map.test(b + n))
			n++;
		long ret = s.read_blocks(b, n, buf.data());
		if (ret == 12)
			out.statuses_12++;
		else if (ret)
			return fail("read blocks", ret);
		sink(uint64_t(b) * out.block_size, buf.data(), size_t(n) * out.block_size);
		for (uint32_t i = 0; i < n; i++)
			out.read.set(b + i);
		done += n;
		b += n;
		if (plan.progress)
			plan.progress(done, total);
	}
	out.times.read = lap();

	if (plan.after_reads)
		plan.after_reads(s);
	AutoMapState ams;
	if (long ret = s.automap_state(ams))
		return fail("automap state", ret);
	out.next_key = ams.amsKey;
	// The last look at the state: a write whose old content could not be
	// saved while the last read ran has failed the backup, though every
	// read returned.
	if (long ret = s.state(st))
		return fail("state", ret);
	if (failed_in_io_path(st.state))
		return failed_by_state(st.state, "copy-on-write");
	if (int ret = s.close())
		return fail("close", ret);
	out.times.close = lap();
	return out;
}

backup_outcome run_backup(agent &a, const backup_plan &plan, const image_sink &sink)
{
	backup_session s(a);
	backup_outcome out = backup_steps(s, plan, sink);
	// Only a failed backup's handle is still open here.
	if (s.fd() >= 0) {
		if (plan.before_failed_close)
			plan.before_failed_close(s);
		s.close();
	}
	return out;
}

backup_outcome run_backup(agent &a, const backup_plan &plan, std::vector<uint8_t> &image)
{
	backup_outcome out = run_backup(a, plan, [&image](uint64_t offset, const uint8_t *data, size_t len) {
		if (image.size() < offset + len)
			image.resize(size_t(offset + len));
		std::memcpy(image.data() + offset, data, len);
	});
	if (out.block_size)
		image.resize(size_t(out.total_blocks) * out.block_size);
	return out;
}

}  // namespace testbed
