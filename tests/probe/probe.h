// Test-side views of the driver's records and calls into the loaded
// module, compiled with the driver's own headers (probe.cpp). Host code
// sees driver records only as opaque pointers.
#ifndef TESTS_PROBE_H
#define TESTS_PROBE_H
#ifdef __cplusplus
extern "C" {
#endif
struct file;

// Implemented on the host side: a symbol of the loaded korvel module.
void *probe_sym(const char *name);

// The handle's Backup, or 0 when the file holds none.
void *probe_backup(struct file *f);
int probe_ioctl_count(struct file *f);
unsigned int probe_state(struct file *f);

// Block bitmaps. A probe map is a zeroed BlockMap of the test's own.
void *probe_map_alloc(void);
void probe_map_free(void *bm);
int probe_newBlockMap(void *bm, unsigned int size, unsigned long data, int zeroFill, unsigned int *pages);
int probe_setBlock(void *bm, unsigned int n);
int probe_unSetBlock(void *bm, unsigned int n);
int probe_blockInMap(void *bm, unsigned int n);
void probe_closeBlockMap(void *bm, unsigned int *freed);
unsigned int probe_map_size(void *bm);
unsigned int probe_map_numBytes(void *bm);
int probe_map_has_pages(void *bm);
// Byte k of the map's bitmap, read through a temporary mapping.
int probe_map_byte(void *bm, unsigned int k);
int probe_map_users(void *bm);
void probe_map_enter(void *bm);
void probe_map_leave(void *bm);
// Waits for the map's gate exclusively; returns the saved interrupt state.
unsigned long probe_map_wait_exclusive(void *bm);
void probe_map_release_exclusive(void *bm, unsigned long flags);
// Holds the semaphore of the map's bit operations: they wait meanwhile.
void probe_map_sem_down(void *bm);
void probe_map_sem_up(void *bm);

// The held-request queue of a test Backup.
void *probe_backup_alloc(void);
void probe_backup_free(void *b);
void *probe_mr_new(unsigned int startBN, unsigned int endBN);
void probe_addMRToQueue(void *b, void *mr);
void *probe_getTopMR(void *b);
void probe_closeMR(void *mr);
unsigned int probe_mr_start(void *mr);
unsigned int probe_mr_end(void *mr);
void *probe_mr_next(void *mr);
int probe_mr_in_queue(void *b);
void *probe_mr_head(void *b);
void *probe_mr_tail(void *b);
// A Backup with a copy-on-write store as command 1 builds it: block
// table, entry caches named after kdev, and a zeroed cacheMap.
void *probe_store_backup(unsigned int kdev, int blockSize, unsigned int maxCacheBlocks, unsigned int cacheMapSize);
// Tears the store down as the close does, and frees the Backup.
void probe_store_free(void *b);
// The same store built into, and torn down from, a Backup of the caller's.
int probe_store_build(void *b, unsigned int maxCacheBlocks, unsigned int cacheMapSize);
void probe_store_close(void *b);
void probe_set_state(void *b, unsigned int state);
unsigned int probe_backup_state(void *b);
// Fails the backup as the driver's own paths do (failBackup).
void probe_failBackup(void *b, unsigned int error);
// Builds b's blockMap of size blocks with every block in list set.
int probe_load_block_map(void *b, unsigned int size, const unsigned int *blocks, int count);
void *probe_backup_block_map(void *b);
void *probe_backup_cache_map(void *b);
int probe_doWeCacheBlock(void *b, unsigned int n);
int probe_saveBlock(void *b, const void *data, unsigned int n);
int probe_cacheRead(void *b, void *data, unsigned int n);
int probe_cleanUpCache(void *b);
unsigned int probe_anyDirtyBlock(void *b);
int probe_newBlockTable(void *b);
void probe_closeBlockTable(void *b);
void probe_closeCache(void *b);
// The store's counters, by name: "curAllocCPs", "totalCBs", ...
int probe_counter(void *b, const char *name);
const char *probe_cache_name(void *b, int which);  // 0 htCache, 1 cpCache, 2 dataCache

// Disk geometry. A probe DiskInfo is a zeroed one of the test's own.
struct probe_disk_info {
	unsigned int kdev;
	unsigned long long partitionStart;
	int blockSize;
	unsigned int blocksPerPage;
	void *superBlock;
	unsigned long long partitionSizeKB;
	unsigned long long numBlocks;
	void *realMRF;
	void *bdev;
	unsigned long long partitionLen;
	int sectorsPerBlock;
	int sectorsPerBlockShift;
};
void *probe_disk_info_new(void);
void probe_disk_info_free(void *di);
void probe_disk_info_preset(void *di, unsigned long long numBlocks, void *realMRF);
void probe_disk_info_read(void *di, struct probe_disk_info *out);
int probe_getDiskInfo(void *di, unsigned int kdev);
void probe_closeDiskInfo(void *di);
void *probe_getRequestQueue(void *di);
int probe_getDiskMinor(unsigned int kdev);

// A Backup of a real device as command 1 leaves it: its locks set up,
// numBlocks stored and its DiskInfo filled by getDiskInfo, whose status
// goes to *status. Freed with closeDiskInfo.
void *probe_dev_backup(unsigned int kdev, unsigned long long numBlocks, int *status);
void probe_dev_backup_free(void *b);
void *probe_backup_disk_info(void *b);
void probe_set_backup_kdev(void *b, unsigned int kdev);
void probe_set_backup_block_size(void *b, int blockSize);
void probe_backup_flags(void *b, int *noLoadFromAutoMap, int *noStartAutoMap);
void probe_set_active_session(void *b);

// Request interception, on a bio of the test's own that is not submitted.
int probe_BIOToMinor(void *bdev, unsigned long long sector, unsigned int size);
void probe_BIOToBlockNumbers(unsigned long long partitionStart, unsigned long long partitionLen, int shift,
			     unsigned long long sector, unsigned int size, unsigned int *startBN, unsigned int *endBN);

// The queue registry. Request functions are passed as plain pointers
// (probe_sym("korAMRF")).
int probe_setMRF(void *b, void *fn);
// Hooks again and again, as fast as it can, until *stop is set: the count.
int probe_setMRF_until(void *b, void *fn, const int *stop);
void *probe_getRealMRF(void *q);
void probe_unsetQueueMRFAMS(void *q);
int probe_isInQueueList(void *q, unsigned int kdev);
void probe_addQueueToList(void *q, unsigned int kdev);
void probe_unhookAllQueues(void);
// The registry's entries, oldest first: their count; the first max go to
// queues and realMRFs.
int probe_registry_queues(void **queues, void **realMRFs, int max);
// The devices of q's entry, oldest first: their count, or -1 without an
// entry.
int probe_registry_devs(void *q, unsigned int *kdevs, int max);
// Within one exclusive hold of the registry: q's function to *fn, and
// whether q has an entry.
int probe_registry_look(void *q, void **fn);
int probe_queue_list_users(void);
int probe_am_list_users(void);
int probe_mrf_callers(void);

// Automap sessions.
int probe_newAMS(void *b, void **ams);
int probe_closeAMS(void *b);
void probe_closeAllAMS(void);
void probe_errorAMS(void *b);
void probe_errorAMSDEV(unsigned int kdev);
int probe_countQueueAMS(void *q);
// The amList slot of kdev (both numbers below 256).
void *probe_ams(unsigned int kdev);
unsigned int probe_ams_state(void *ams);
void probe_set_ams_state(void *ams, unsigned int state);
void *probe_ams_map(void *ams);
void *probe_ams_disk_info(void *ams);
void probe_set_ams_key(void *ams, const unsigned char *key);
// The session's users gate: 1 when nobody is inside.
int probe_ams_users(void *ams);
// Holds the session as the automap update does, through its users gate.
void probe_ams_pin(void *ams);
void probe_ams_unpin(void *ams);
unsigned long probe_ams_hold(void *ams);
void probe_ams_release(void *ams, unsigned long flags);
int probe_cur_am_pages(void);

// The thin layer over module references and device registration.
int probe_korModGet(void);
void probe_korModPut(void);
// Registers a second table on a taken major; whether its owner was set.
int probe_korModRegister_taken(unsigned int major, int *owner_set);

// Read windows and the block-read command (probe_window.cpp). The
// handle's Backup b is set up as command 1 leaves it for the mounted
// device kdev (geometry, maxVMPages, store, cacheMap of cacheMapSize
// blocks) and then put in state: 0, or the failing step's status.
int probe_window_backup(void *b, unsigned int kdev, unsigned int cacheMapSize, unsigned int maxCacheBlocks,
			unsigned int state);
// Frees what probe_window_backup built; the handle can then be closed.
void probe_window_teardown(void *b);
void probe_set_max_vm_pages(void *b, int pages);
int probe_max_vm_pages(void *b);
// Slot k: whether a mapping is registered, its page count to *vmPages.
int probe_window(void *b, int slot, int *vmPages);
void *probe_slot_page(void *b, int slot, int i);
int probe_page_count(void *page);
// Fills the page with v through its kernel address.
void probe_page_fill(void *page, unsigned char v);
int probe_getVMAPageCount(void *b);
// korMMAP on a file that holds no Backup; the fault lookup of a mapping
// without a file.
int probe_mmap_without_backup(void);
void *probe_nopage_without_file(void);
// Copies len bytes in from the agent's addr with the handle's bSem held,
// as a command that copies its argument under bSem does: 0 or -EFAULT.
int probe_copy_in_under_bsem(void *b, unsigned long addr, void *out, unsigned long len);

// Whether a new shared hold of the handle's vmUsers would wait: held
// exclusively, or a writer waits for it.
int probe_vm_users_contended(void *b);
// Count of the module's signalThread semaphore.
unsigned int probe_signal_thread_count(void);

// Writes in flight: counts a write bio as the hooks do, and waits until
// every write to the bio's disk counted so far has completed.
struct bio;
void probe_track_write(struct bio *bio);
void probe_drain_writes(struct bio *bio);
#ifdef __cplusplus
}
#endif
#endif
