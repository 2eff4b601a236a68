// The blocks the main job's writers write: a random choice that favours
// the low blocks yet reaches every one.
#ifndef TOOLS_KORVEL_BACKUP_BLOCKS_H
#define TOOLS_KORVEL_BACKUP_BLOCKS_H
#include <cstdint>

namespace korvel_backup {

// A block of blocks chosen by the random bits r: half the choices fall in
// the first eighth, so blocks are written again while a backup still needs
// them. The bit that chooses is not one of the block's own, or
// half the blocks could never be written.
inline uint64_t random_block(uint64_t r, uint64_t blocks)
{
	return (r & 1) ? (r >> 1) % blocks : (r >> 1) % (blocks / 8 + 1);
}

}  // namespace korvel_backup
#endif
