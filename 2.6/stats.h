/*
 * stats.h - the statistics record logged when a backup closes.
 */
#ifndef _KOR_STATS_H
#define _KOR_STATS_H

#include <linux/types.h>

/* Seconds and nanoseconds, each 32-bit signed. */
typedef struct _StatsTime {
	/* Both fields are fixed 32-bit signed values. For example, 1.5 s is stored as tv_sec 1 and
	   tv_nsec 500000000. */
	s32 tv_sec;
	s32 tv_nsec;
} StatsTime;

/* setStats fills this record from a Backup, and printStats logs it. Its last two fields are such
   seconds-and-nanoseconds times. */
typedef struct _Stats {
	u32 driverVerMajor;
	u32 driverVerMinor;
	u32 driverVerMinor2;
	u32 major;
	u32 minor;
	u32 state;
	u32 partitionStart;
	s32 blockSize;
	s32 blocksPerPage;
	u32 partitionSizeKB;
	u32 numBlocks;
	s32 maxVMPages;
	s32 vmPages;
	u32 maxCacheBlocks;
	s32 curAllocAMPages;
	s32 totalAllocPages;
	s32 curAllocPages;
	s32 totalAllocBRs;
	s32 curAllocBRs;
	s32 totalAllocCPs;
	s32 curAllocCPs;
	s32 peakAllocCPs;
	s32 totalCBs;
	s32 curCBs;
	s32 totalReadBlocks;
	s32 totalReadCBs;
	s32 totalCleanedCBs;
	s32 ioctlCount;
	StatsTime eTimeToFreeze;
	StatsTime eTimeFrozen;
} Stats;

#endif
