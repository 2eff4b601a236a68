/* The driver's figures the main job plans with (korvel_backup_driver.cpp). */
#ifndef TOOLS_KORVEL_BACKUP_DRIVER_H
#define TOOLS_KORVEL_BACKUP_DRIVER_H

/* A saved block takes block_size bytes from the data cache and an entry of
 * this size from the cache-page cache; both caches align to a cache line. */
extern "C" unsigned long korvel_cache_entry_bytes(unsigned long block_size);

#endif
