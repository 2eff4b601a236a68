// Probes of a backup's start, close, snapshot and statistics.
#include <linux/fs.h>
#include <linux/slab.h>
#include <linux/time.h>

#include "korlib.h"
#include "stats.h"
#include "probe_backup.h"
#include "probe.h"

// Looks the named function up in the loaded korvel module through probe_sym, which aborts when the
// symbol is missing, and casts it to the declared function's pointer type so calls are
// type-checked against the driver's headers.
#define CALL(name) ((__typeof__(&name))probe_sym(#name))

int probe_busy(void) { return atomic_read((atomic_t *)probe_sym("busy")); }
int probe_backup_cache_pid(void) { return *(pid_t *)probe_sym("backup_cachePID"); }
int probe_took_busy(void *b) { return ((Backup *)b)->tookBusy; }
int probe_has_block_table(void *b) { return ((Backup *)b)->blockTable != NULL; }
int probe_has_read_requests(void *b) { return ((Backup *)b)->mmBIORequests != NULL; }
int probe_started_cache_thread(void *b) { return ((Backup *)b)->startedCacheThread; }
void *probe_real_mrf(void *b) { return (void *)((Backup *)b)->diskInfo.realMRF; }

// Splits each timespec into {sec, nsec}, truncating both to int.
void probe_freeze_times(void *p, int *toFreeze, int *frozen)
{
	Backup *b = (Backup *)p;
	toFreeze[0] = b->eTimeToFreeze.tv_sec;
	toFreeze[1] = b->eTimeToFreeze.tv_nsec;
	frozen[0] = b->eTimeFrozen.tv_sec;
	frozen[1] = b->eTimeFrozen.tv_nsec;
}

void probe_stats(const struct probe_stats_input *in, unsigned int *out)
{
	Backup *b = (Backup *)kmalloc(sizeof(Backup), GFP_KERNEL);
	Stats *s = (Stats *)kmalloc(sizeof(Stats), GFP_KERNEL);
	// Only the addresses are taken here, so building the table before the memset is harmless. Its
	// order must match in->counters, index for index, 13 entries.
	atomic_t *counters[] = {&b->totalAllocPages, &b->curAllocPages, &b->totalAllocBRs, &b->curAllocBRs,
				&b->totalAllocCPs,   &b->curAllocCPs,   &b->peakAllocCPs,  &b->totalCBs,
				&b->curCBs,	     &b->totalReadBlocks, &b->totalReadCBs, &b->totalCleanedCBs,
				&b->ioctlCount};

	memset(b, 0, sizeof(Backup));
	memset(s, 0, sizeof(Stats));
	b->diskInfo.kdev = in->kdev;
	b->state = in->state;
	b->diskInfo.partitionStart = in->partitionStart;
	b->diskInfo.blockSize = in->blockSize;
	// 4096 / blockSize, for example 1024 gives 4. A zero block size gives 0 instead of dividing by
	// zero.
	b->diskInfo.blocksPerPage = in->blockSize ? 4096 / in->blockSize : 0;
	b->diskInfo.partitionSizeKB = in->partitionSizeKB;
	b->diskInfo.numBlocks = in->numBlocks;
	b->maxVMPages = in->maxVMPages;
	b->maxCacheBlocks = in->maxCacheBlocks;
	for (unsigned int i = 0; i < sizeof(counters) / sizeof(counters[0]); i++)
		atomic_set(counters[i], in->counters[i]);
	b->eTimeToFreeze.tv_sec = in->times[0];
	b->eTimeToFreeze.tv_nsec = in->times[1];
	b->eTimeFrozen.tv_sec = in->times[2];
	b->eTimeFrozen.tv_nsec = in->times[3];
	// setStats fills s from b, and printStats logs s. out must have room for probe_stats_size()
	// bytes.
	CALL(setStats)(b, s);
	CALL(printStats)(s);
	memcpy(out, s, sizeof(Stats));
	kfree(s);
	kfree(b);
}

unsigned int probe_stats_size(void) { return sizeof(Stats); }

void probe_calcTimeDiff(const int *start, const int *end, int *diff)
{
	struct timespec a, z, d;
	a.tv_sec = start[0];
	a.tv_nsec = start[1];
	z.tv_sec = end[0];
	z.tv_nsec = end[1];
	// calcTimeDiff takes both times by value and returns the difference as a timespec.
	d = CALL(calcTimeDiff)(a, z);
	diff[0] = d.tv_sec;
	diff[1] = d.tv_nsec;
}
