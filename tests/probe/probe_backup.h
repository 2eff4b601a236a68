// Test-side views of a backup's start, close, snapshot and statistics.
#ifndef TESTS_PROBE_BACKUP_H
#define TESTS_PROBE_BACKUP_H
#ifdef __cplusplus
extern "C" {
#endif

// The system-wide backup slot and the active handle's Backup.
int probe_busy(void);
int probe_backup_cache_pid(void);
int probe_took_busy(void *b);
int probe_has_block_table(void *b);
int probe_has_read_requests(void *b);
int probe_started_cache_thread(void *b);
void *probe_real_mrf(void *b);
void probe_freeze_times(void *b, int *toFreeze, int *frozen);  // {sec, nsec} each

// What setStats and printStats make of a Backup holding these values.
struct probe_stats_input {
	unsigned int kdev;
	unsigned int state;
	unsigned long long partitionStart;
	int blockSize;
	unsigned long long partitionSizeKB;
	unsigned long long numBlocks;
	int maxVMPages;
	unsigned int maxCacheBlocks;
	int counters[13];	// totalAllocPages .. ioctlCount, in the record's order
	int times[4];		// eTimeToFreeze sec, nsec, eTimeFrozen sec, nsec
};
// Fills a Stats record (out, 32 words) and logs it.
void probe_stats(const struct probe_stats_input *in, unsigned int *out);
unsigned int probe_stats_size(void);

void probe_calcTimeDiff(const int *start, const int *end, int *diff);

#ifdef __cplusplus
}
#endif
#endif
