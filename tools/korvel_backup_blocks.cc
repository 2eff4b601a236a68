#include "tools/korvel_backup_blocks.h"

#include <numeric>
#include <thread>

namespace korvel_backup {

// A stride coprime to the blocks visits each once a lap; one near the
// golden section of the disk scatters the writes over it, as the random
// choice does, rather than walking it from one end.
block_sweep::block_sweep(uint64_t blocks, uint64_t seed)
	: blocks_(blocks), start_(blocks ? seed % blocks : 0), stride_(blocks * 618 / 1000 | 1), next_(blocks)
{
	while (blocks_ && std::gcd(stride_, blocks_) != 1)
		stride_ += 2;
	stride_ = blocks_ ? stride_ % blocks_ : 0;
}

sweep_end wait_written(const block_sweep &sweep, uint64_t n, const std::function<bool()> &failed,
		       std::chrono::milliseconds stall_limit, const std::function<void(uint64_t)> &progress)
{
	using clock = std::chrono::steady_clock;
	uint64_t seen = sweep.written_count();
	progress(seen);
	auto last_write = clock::now();
	for (;;) {
		uint64_t now_written = sweep.written_count();
		if (now_written != seen) {
			seen = now_written;
			last_write = clock::now();
			progress(seen);
		}
		if (seen >= n)
			return sweep_end::written;
		if (failed())
			return sweep_end::writer_failed;
		if (clock::now() - last_write >= stall_limit)
			return sweep_end::stalled;
		// The writers are not slowed by a lock or a wake-up: the count is
		// looked at often enough that the reads wait little past it.
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
}

}  // namespace korvel_backup
