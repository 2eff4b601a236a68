// The blocks the main job's writers write: a random choice that favours
// the low blocks yet reaches every one; and, while a test's world holds the
// reads until the raw writers have written n distinct blocks
// (KORVEL_RAW_WRITES_FIRST), one walk they share that visits every block
// once, so n writes done are n distinct blocks, whatever n up to the file
// system's size. The walk takes a writer a few relaxed atomics a write, no
// lock, and a world that does not count never calls it.
#ifndef TOOLS_KORVEL_BACKUP_BLOCKS_H
#define TOOLS_KORVEL_BACKUP_BLOCKS_H
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace korvel_backup {

// A block of blocks chosen by the random bits r: half the choices fall in
// the first eighth, so blocks are written again while a backup still needs
// them. The bit that chooses is not one of the block's own, or
// half the blocks could never be written.
inline uint64_t random_block(uint64_t r, uint64_t blocks)
{
	return (r & 1) ? (r >> 1) % blocks : (r >> 1) % (blocks / 8 + 1);
}

class block_sweep {
public:
	// A walk of blocks blocks (fewer than 2^32) in an order the seed picks.
	block_sweep(uint64_t blocks, uint64_t seed);
	// Starts the walk at its first block, counting no write so far. Only
	// while no writer is inside next(): the writers are held.
	void begin()
	{
		written_.store(0, std::memory_order_relaxed);
		next_.store(0, std::memory_order_relaxed);
	}
	// Ends the walk: next() hands out no more blocks.
	void end() { next_.store(blocks_, std::memory_order_relaxed); }
	// The walk's next block; false once it handed out every block, or
	// while it is not walking. A load alone when it is not.
	bool next(uint64_t &block)
	{
		if (next_.load(std::memory_order_relaxed) >= blocks_)
			return false;
		uint64_t k = next_.fetch_add(1, std::memory_order_relaxed);
		if (k >= blocks_)
			return false;
		block = (start_ + k * stride_) % blocks_;
		return true;
	}
	// A block next() handed out is written.
	void written() { written_.fetch_add(1, std::memory_order_relaxed); }
	uint64_t written_count() const { return written_.load(std::memory_order_relaxed); }
	uint64_t blocks() const { return blocks_; }

private:
	uint64_t blocks_, start_, stride_;
	std::atomic<uint64_t> next_;
	std::atomic<uint64_t> written_{0};
};

// How a wait for the walk's writes ended.
enum class sweep_end {
	written,	// n blocks written
	writer_failed,	// a writer ended on an error: its block may never be written
	stalled,	// no block written for the stall limit
};

// Waits until n blocks of the walk are written since its begin(), handing
// each new count to progress. Ends early when failed() is true, or when no
// block was written for stall_limit: a wait that cannot end never holds on.
sweep_end wait_written(const block_sweep &sweep, uint64_t n, const std::function<bool()> &failed,
		       std::chrono::milliseconds stall_limit, const std::function<void(uint64_t)> &progress);

}  // namespace korvel_backup
#endif
