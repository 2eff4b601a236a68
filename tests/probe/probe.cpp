// Built with the driver's flags and headers into the test program (never
// into the module), so tests can look into the driver's records and call
// its functions in the loaded module.
#include <linux/fs.h>
#include <linux/highmem.h>
#include <linux/slab.h>

#include "korlib.h"
#include "probe.h"

#define CALL(name) ((__typeof__(&name))probe_sym(#name))

void *probe_backup(struct file *f) { return f->private_data; }
int probe_ioctl_count(struct file *f) { return atomic_read(&((Backup *)f->private_data)->ioctlCount); }
unsigned int probe_state(struct file *f) { return ((Backup *)f->private_data)->state; }

void *probe_map_alloc(void) { return kzalloc(sizeof(BlockMap), GFP_KERNEL); }

void probe_map_free(void *bm)
{
	u32 freed = 0;
	CALL(closeBlockMap)((BlockMap *)bm, &freed);
	kfree(bm);
}

int probe_newBlockMap(void *bm, unsigned int size, unsigned long data, int zeroFill, unsigned int *pages)
{
	return CALL(newBlockMap)((BlockMap *)bm, size, (void __user *)data, zeroFill, pages);
}

int probe_setBlock(void *bm, unsigned int n) { return CALL(setBlock)((BlockMap *)bm, n); }
int probe_unSetBlock(void *bm, unsigned int n) { return CALL(unSetBlock)((BlockMap *)bm, n); }
int probe_blockInMap(void *bm, unsigned int n) { return CALL(blockInMap)((BlockMap *)bm, n); }
void probe_closeBlockMap(void *bm, unsigned int *freed) { CALL(closeBlockMap)((BlockMap *)bm, freed); }
unsigned int probe_map_size(void *bm) { return ((BlockMap *)bm)->size; }
unsigned int probe_map_numBytes(void *bm) { return ((BlockMap *)bm)->numBytes; }
int probe_map_has_pages(void *bm) { return ((BlockMap *)bm)->map != NULL; }

int probe_map_byte(void *bm, unsigned int k)
{
	struct page *page = ((BlockMap *)bm)->map[k / PAGE_SIZE];
	unsigned char *addr = (unsigned char *)kmap(page);
	int v = addr[k % PAGE_SIZE];
	kunmap(page);
	return v;
}

int probe_map_users(void *bm) { return atomic_read(&((BlockMap *)bm)->users); }
void probe_map_enter(void *bm) { CALL(enterUsersGate)(&((BlockMap *)bm)->users, &((BlockMap *)bm)->usersLock); }
void probe_map_leave(void *bm) { CALL(leaveUsersGate)(&((BlockMap *)bm)->users); }

unsigned long probe_map_wait_exclusive(void *bm)
{
	unsigned long flags = 0;
	CALL(waitForBlockMapUsers)((BlockMap *)bm, &flags);
	return flags;
}

void probe_map_release_exclusive(void *bm, unsigned long flags)
{
	spin_unlock_irqrestore(&((BlockMap *)bm)->usersLock, flags);
}

void *probe_backup_alloc(void)
{
	Backup *b = (Backup *)kzalloc(sizeof(Backup), GFP_KERNEL);
	spin_lock_init(&b->mrLock);
	return b;
}

void probe_backup_free(void *b) { kfree(b); }

void *probe_mr_new(unsigned int startBN, unsigned int endBN)
{
	MakeRequest *mr = (MakeRequest *)kzalloc(sizeof(MakeRequest), GFP_NOIO);
	mr->startBN = startBN;
	mr->endBN = endBN;
	return mr;
}

void probe_addMRToQueue(void *b, void *mr) { CALL(addMRToQueue)((Backup *)b, (MakeRequest *)mr); }
void *probe_getTopMR(void *b) { return CALL(getTopMR)((Backup *)b); }
void probe_closeMR(void *mr) { CALL(closeMR)((MakeRequest *)mr); }
unsigned int probe_mr_start(void *mr) { return ((MakeRequest *)mr)->startBN; }
unsigned int probe_mr_end(void *mr) { return ((MakeRequest *)mr)->endBN; }
void *probe_mr_next(void *mr) { return ((MakeRequest *)mr)->next; }
int probe_mr_in_queue(void *b) { return atomic_read(&((Backup *)b)->mrInQueue); }
void *probe_mr_head(void *b) { return ((Backup *)b)->mrHead; }
void *probe_mr_tail(void *b) { return ((Backup *)b)->mrTail; }

unsigned int probe_signal_thread_count(void) { return ((struct semaphore *)probe_sym("signalThread"))->count; }
