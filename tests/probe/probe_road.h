// Probes of the backup road: a Backup set up as commands 1 and 2 leave
// it, the driver's block reads into a window, and the close's teardown.
#ifndef TESTS_PROBE_ROAD_H
#define TESTS_PROBE_ROAD_H
#ifdef __cplusplus
extern "C" {
#endif

// A Backup of kdev as command 1 leaves it (state 2, "vazevara" running,
// store, cacheMap, realMRF and read-request table made, activeSession
// set); none when a step failed, with that step's status in *status.
void *probe_road_start(unsigned int kdev, unsigned int totalBlocks, unsigned int maxCacheBlocks, int *status);
// The snapshot's part that matters here: the queue hooked with korMRF and
// state 4, under writers held exclusively. blockMap is made all ones.
int probe_road_snapshot(void *b);
// The block map load's end: blockMap with the listed blocks, state 6.
void probe_road_load_map(void *b, const unsigned int *blocks, int count);
// The close: state 7, the queue given back, the drain, activeSession
// cleared, the worker stopped, everything freed.
void probe_road_close(void *b);
// The close in two halves: bSem and writers taken; the rest.
void probe_road_close_begin(void *b);
void probe_road_close_finish(void *b);
void probe_road_state(void *b, unsigned int state);
// Counters of the Backup not covered by probe_counter.
int probe_road_counter(void *b, const char *name);
void *probe_active_session(void);
unsigned int probe_worker_pid(void);

// Window slot 0 of pages pages, zero-filled.
void probe_window_new(void *b, int pages);
void probe_window_read(void *b, unsigned int offset, void *out, unsigned int len);
void probe_window_fill(void *b, unsigned char byte);
void probe_window_free(void *b);

int probe_readBlocks(void *b, unsigned int start, unsigned int n);
int probe_waitForSubmitted(void *b, unsigned int start, unsigned int n);
void probe_freeSubmitted(void *b, unsigned int n);
int probe_isRequestSubmitted(void *b, int i);
int probe_allocateBlockRequests(void *b);
void probe_freeMMBRs(void *b);
int probe_has_block_requests(void *b);
// A whole read command's road into window slot 0: disk reads, blocks from
// the cache, the wait, the overlay of blocks saved meanwhile, the release.
int probe_read_command(void *b, unsigned int start, unsigned int n);

// A driver read of block 3 of kdev on a block device without a disk:
// whether the bio ended up to date.
int probe_read_without_queue(unsigned int kdev);

// A held request of b's queue, as korMRF would make it, for the worker.
void probe_hold(void *b, void *q, void *bio, unsigned int startBN, unsigned int endBN);

// The thread lifecycle alone.
int probe_startWorkQueue(void *b);
void probe_killWorkQueue(void *b);
// Clears the worker's run flag and wakes it once more: frees a test from
// a worker that slept through its stop.
void probe_stop_worker_again(void);
void probe_writers_down(void *b);
void probe_writers_up(void *b);
int probe_mrf_users(void *b);
// Sets the own function recorded in q's registry entry.
void probe_registry_set_real(void *q, void *fn);
#ifdef __cplusplus
}
#endif
#endif
