// Probes for the engine's edge cases, compiled with the driver's headers
// (see probe_edges.h).
#include <linux/fs.h>
#include <linux/slab.h>

#include "korlib.h"
#include "probe_edges.h"

void probe_bucket_down(void *b, unsigned int bucket) { down(&((Backup *)b)->blockTable[bucket]->sem); }
void probe_bucket_up(void *b, unsigned int bucket) { up(&((Backup *)b)->blockTable[bucket]->sem); }

void probe_cache_users_down_write(void *b) { down_write(&((Backup *)b)->cacheUsers); }
void probe_cache_users_up_write(void *b) { up_write(&((Backup *)b)->cacheUsers); }
