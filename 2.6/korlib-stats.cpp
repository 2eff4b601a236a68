/*
 * korlib-stats.cpp - the statistics a backup leaves in the kernel log when
 * its handle closes.
 */
#include <linux/kernel.h>

#include "korlib.h"
#include "stats.h"

/*
 * Fills every field of stats but the three version fields. Reads each
 * counter once, without a lock. Called by the close with bSem and
 * writers held.
 */
void setStats(Backup *b, Stats *stats)
{
	// kdev keeps the major above bit 20 and the minor in the low 20 bits. For example, 0x00800003
	// gives major 8 and minor 3.
	stats->major = b->diskInfo.kdev >> 20;
	stats->minor = b->diskInfo.kdev & 0xFFFFF;
	// The state as the close leaves it after its moveState, so it may be the closing state or an
	// error the I/O path set.
	stats->state = backupState(b);
	// partitionStart, partitionSizeKB and numBlocks keep only their low 32 bits in the record.
	stats->partitionStart = (u32)b->diskInfo.partitionStart;
	stats->blockSize = b->diskInfo.blockSize;
	stats->blocksPerPage = (s32)b->diskInfo.blocksPerPage;
	stats->partitionSizeKB = (u32)b->diskInfo.partitionSizeKB;
	stats->numBlocks = (u32)b->diskInfo.numBlocks;
	stats->maxVMPages = b->maxVMPages;
	// Sums vmPages over the slots that still hold a window.
	stats->vmPages = getVMAPageCount(b);
	stats->maxCacheBlocks = b->maxCacheBlocks;
	// A global counter shared by every device, not one of this backup's.
	stats->curAllocAMPages = atomic_read(&curAllocAMPages);
	stats->totalAllocPages = atomic_read(&b->totalAllocPages);
	stats->curAllocPages = atomic_read(&b->curAllocPages);
	// Each total/current pair is read separately without a lock, so the two may differ by
	// allocations that land between the reads.
	stats->totalAllocBRs = atomic_read(&b->totalAllocBRs);
	stats->curAllocBRs = atomic_read(&b->curAllocBRs);
	stats->totalAllocCPs = atomic_read(&b->totalAllocCPs);
	stats->curAllocCPs = atomic_read(&b->curAllocCPs);
	stats->peakAllocCPs = atomic_read(&b->peakAllocCPs);
	stats->totalCBs = atomic_read(&b->totalCBs);
	stats->curCBs = atomic_read(&b->curCBs);
	stats->totalReadBlocks = atomic_read(&b->totalReadBlocks);
	stats->totalReadCBs = atomic_read(&b->totalReadCBs);
	stats->totalCleanedCBs = atomic_read(&b->totalCleanedCBs);
	stats->ioctlCount = atomic_read(&b->ioctlCount);
	// Seconds and nanoseconds are cut to 32 bits to fit the record's fields.
	stats->eTimeToFreeze.tv_sec = (s32)b->eTimeToFreeze.tv_sec;
	stats->eTimeToFreeze.tv_nsec = (s32)b->eTimeToFreeze.tv_nsec;
	stats->eTimeFrozen.tv_sec = (s32)b->eTimeFrozen.tv_sec;
	stats->eTimeFrozen.tv_nsec = (s32)b->eTimeFrozen.tv_nsec;
}

/* Logs the record as 26 lines; unsigned fields under %i or %d print as
 * signed numbers, as the lines have always read. */
void printStats(Stats *s)
{
	// The device numbers print unsigned, matching how the record was filled.
	printk("<6>%s: device: major(%u) minor(%u)\n", __func__, s->major, s->minor);
	printk("<6>%s: state: %u\n", __func__, s->state);
	printk("<6>%s: block size: %i\n", __func__, s->blockSize);
	printk("<6>%s: partition size (KB): %u\n", __func__, s->partitionSizeKB);
	printk("<6>%s: file system size (blocks): %u\n", __func__, s->numBlocks);
	printk("<6>%s: pages allocated for write journal: %d\n", __func__, s->curAllocAMPages);
	// Cast to signed, so a maximum above 0x7FFFFFFF prints negative; for example, 0xFFFFFFFF
	// prints -1.
	printk("<6>%s: max cache size in blocks: %i\n", __func__, (s32)s->maxCacheBlocks);
	printk("<6>%s: total pages allocated: %d\n", __func__, s->totalAllocPages);
	printk("<6>%s: current pages allocated: %d\n", __func__, s->curAllocPages);
	printk("<6>%s: total Block Requests allocated: %d\n", __func__, s->totalAllocBRs);
	printk("<6>%s: current Block Requests allocated: %d\n", __func__, s->curAllocBRs);
	printk("<6>%s: total cached blocks: %d\n", __func__, s->totalAllocCPs);
	printk("<6>%s: current cached blocks: %d\n", __func__, s->curAllocCPs);
	printk("<6>%s: peak cached blocks: %d\n", __func__, s->peakAllocCPs);
	printk("<6>%s: total block cache data structures: %d\n", __func__, s->totalCBs);
	printk("<6>%s: current block cache data structures: %d\n", __func__, s->curCBs);
	printk("<6>%s: total reads from disk: %d\n", __func__, s->totalReadBlocks);
	printk("<6>%s: total reads from cache: %d\n", __func__, s->totalReadCBs);
	printk("<6>%s: blocks cleaned from cache: %d\n", __func__, s->totalCleanedCBs);
	printk("<6>%s: partition start (sector): %u\n", __func__, s->partitionStart);
	printk("<6>%s: blocks per page: %i\n", __func__, s->blocksPerPage);
	printk("<6>%s: max buffer size in pages: %i\n", __func__, s->maxVMPages);
	printk("<6>%s: buffer pages allocated: %i\n", __func__, s->vmPages);
	printk("<6>%s: commands processed: %d\n", __func__, s->ioctlCount);
	// The nanoseconds are padded to nine digits. For example, tv_sec 2 with tv_nsec 5000000 prints
	// 2.005000000.
	printk("<6>%s: time to freeze in seconds: %d.%09d\n", __func__, s->eTimeToFreeze.tv_sec,
	       s->eTimeToFreeze.tv_nsec);
	printk("<6>%s: time frozen in seconds: %d.%09d\n", __func__, s->eTimeFrozen.tv_sec, s->eTimeFrozen.tv_nsec);
}
