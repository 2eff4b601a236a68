/*
 * The driver's figures the main job plans its memory with, compiled like
 * the driver so they are the driver's own: what one saved block costs the
 * copy-on-write cache.
 */
#include "globals.h"
#include "tools/korvel_backup_driver.h"

/* The entry of one saved block, from the cache-page cache: its size. */
extern "C" unsigned long korvel_cache_entry_bytes(unsigned long block_size)
{
	return korCachePageSize((u32)(PAGE_SIZE / block_size));
}
