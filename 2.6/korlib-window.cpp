/*
 * korlib-window.cpp - the read windows the agent maps from the control
 * device (their slots, mapping and unmapping) and the block-read command
 * that fills them.
 *
 * Lock order: the kernel holds the agent's mmap_sem around mmap, munmap
 * and faults, while commands may fault in the agent's memory (and so take
 * mmap_sem) with bSem held. So mapping does not take bSem: the slots have
 * their own lock, vmUsers, which nests inside both mmap_sem and bSem and
 * whose holders never touch the agent's memory. The read command holds it
 * shared while it fills a window, so an unmapping waits for the command
 * instead of freeing pages under it, and a fault holds it shared while it
 * takes its page reference.
 */
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/rwsem.h>
#include <linux/sched.h>

#include "korlib.h"

/* Window serials; 0 marks a slot that never held a window. */
static atomic_t windowSerial = ATOMIC_INIT(0);

/* 0 and the first free slot (slot 0 first), or 1 when both are in use.
 * Called with vmUsers held. */
int maxBVMAs(Backup *b, int *slot)
{
	int i;

	for (i = 0; i < 2; i++) {
		if (!b->vmAreas[i].vma) {
			*slot = i;
			return 0;
		}
	}
	return 1;
}

/*
 * 1 and the slot whose window starts at addr in the caller's memory, else
 * 0. Called with vmUsers held. After a fork two processes may each map a
 * window of the handle at one address: only the caller's own is the one
 * its address names. A window whose front the agent has unmapped still has
 * its mapping registered, now starting further on (vm_pgoff above 0): a
 * read fills the window from its first page, so the agent would find other
 * blocks at addr than it asked for. Such a window takes no reads at all: a
 * refusal is plain to the agent, which maps a whole window again.
 */
int checkVMA(Backup *b, unsigned long addr, int *slot)
{
	int i;

	for (i = 0; i < 2; i++) {
		struct vm_area_struct *vma = b->vmAreas[i].vma;

		if (vma && vma->vm_mm == current->mm && vma->vm_start == addr && vma->vm_pgoff == 0) {
			*slot = i;
			return 1;
		}
	}
	return 0;
}

/* 1 and the slot that registered this very mapping, else 0. Called with
 * vmUsers held. */
int findVMA(Backup *b, struct vm_area_struct *vma, int *slot)
{
	int i;

	for (i = 0; i < 2; i++) {
		if (b->vmAreas[i].vma == vma) {
			*slot = i;
			return 1;
		}
	}
	return 0;
}

/*
 * 1 and the slot of the window the mapping belongs to: the registered
 * mapping itself, or a fork's copy or a split-off piece of it, which carry
 * the window's serial. 0 once that window is gone, even when its slot
 * holds a new window. Called with vmUsers held.
 */
int windowOfVMA(Backup *b, struct vm_area_struct *vma, int *slot)
{
	unsigned long serial = (unsigned long)vma->vm_private_data;
	int i;

	if (findVMA(b, vma, slot))
		return 1;
	for (i = 0; i < 2; i++) {
		if (b->vmAreas[i].vma && serial && b->vmAreas[i].serial == serial) {
			*slot = i;
			return 1;
		}
	}
	return 0;
}

/* Pages of the windows in use. */
s32 getVMAPageCount(Backup *b)
{
	s32 n = 0;
	int i;

	for (i = 0; i < 2; i++)
		if (b->vmAreas[i].vma)
			n += b->vmAreas[i].vmPages;
	return n;
}

/*
 * Drops the driver's reference on each page of the slot; a page a mapping
 * still maps lives on until the kernel unmaps it. Leaves vma alone.
 * Called with vmUsers held exclusively, or with no mapping left.
 */
void freeMMPages(Backup *b, int slot)
{
	BackupVMA *w = &b->vmAreas[slot];
	int i;

	for (i = 0; i < w->vmPages; i++) {
		if (!w->mmPages[i])
			continue;
		__free_pages(w->mmPages[i], 0);
		w->mmPages[i] = NULL;
		atomic_dec(&b->curAllocPages);
	}
	w->vmPages = 0;
}

/* The kernel address of block i of a read into the window. */
void *mmPageAddr(Backup *b, u32 i, BackupVMA *bVMA)
{
	u32 perPage = b->diskInfo.blocksPerPage;

	if (perPage == 1)
		return page_address(bVMA->mmPages[i]);
	return (char *)page_address(bVMA->mmPages[i / perPage]) + (i % perPage) * b->diskInfo.blockSize;
}

/*
 * The mmap entry of the control device: a read-only private window of 1
 * to maxVMPages pages at offset 0, in a free slot. Its pages are
 * allocated here, zeroed, so the agent never sees old kernel memory, and
 * handed out by the fault entry. Refusals (nothing logged): -ENODEV no
 * handle, -EACCES writable or shared, -ENXIO backup not started, -EINVAL
 * an offset or a size out of bounds, -EBUSY both slots in use, -ENOMEM.
 * Called with the process's mmap_sem held for writing. May sleep.
 */
int korMMAP(struct file *file, struct vm_area_struct *vma)
{
	Backup *b = (Backup *)file->private_data;
	BackupVMA *w;
	unsigned long n;
	u32 state;
	int slot, i, ret = 0;

	if (!b)
		return -ENODEV;
	if ((vma->vm_flags & (VM_READ | VM_WRITE | VM_SHARED)) != VM_READ)
		return -EACCES;

	down_write(&b->vmUsers);
	/* The start sets maxVMPages before it leaves state 1, and nothing
	 * changes it later, so it needs no bSem here. */
	state = backupState(b);
	if (state == KOR_STATE_IDLE || state == KOR_STATE_STARTING) {
		ret = -ENXIO;
		goto out_unlock;
	}
	if (vma->vm_pgoff != 0) {
		ret = -EINVAL;
		goto out_unlock;
	}
	if (maxBVMAs(b, &slot)) {
		ret = -EBUSY;
		goto out_unlock;
	}
	n = (vma->vm_end - vma->vm_start) / 4096;
	if (n > (unsigned long)b->maxVMPages || n < 1) {
		ret = -EINVAL;
		goto out_unlock;
	}

	w = &b->vmAreas[slot];
	w->vmPages = n;
	for (i = 0; i < (int)n; i++) {
		w->mmPages[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
		if (!w->mmPages[i])
			goto out_free_pages;
		atomic_inc(&b->totalAllocPages);
		atomic_inc(&b->curAllocPages);
	}
	w->serial = atomic_inc_return(&windowSerial);
	vma->vm_private_data = (void *)w->serial;
	vma->vm_ops = &korVMOps;
	w->vma = vma;
	goto out_unlock;

out_free_pages:
	w->vma = NULL;
	freeMMPages(b, slot);
	ret = -ENOMEM;
out_unlock:
	up_write(&b->vmUsers);
	return ret;
}

/* A fork's copy or a split-off piece is not registered; it finds its
 * window through the serial it carries. */
void korVMopen(struct vm_area_struct *vma)
{
	(void)vma;
}

/*
 * Releases the window of the registered mapping that goes away; copies
 * and pieces free nothing. Waits for a read command filling the window.
 * Called with the process's mmap_sem held for writing, or at its exit.
 * May sleep.
 */
void korVMclose(struct vm_area_struct *vma)
{
	Backup *b;
	int slot;

	if (!vma->vm_file)
		return;
	b = (Backup *)vma->vm_file->private_data;
	if (!b)
		return;
	down_write(&b->vmUsers);
	if (findVMA(b, vma, &slot)) {
		b->vmAreas[slot].vma = NULL;
		freeMMPages(b, slot);
	}
	up_write(&b->vmUsers);
}

/* ---- The block-read command ---- */

/*
 * Fills each block of the read that was not sent to the disk from the
 * copy-on-write cache: the count found. Called with bSem held. May sleep.
 */
u32 readFromCache(Backup *b, u32 startBlockNum, u32 numBlocks, BackupVMA *bVMA)
{
	u32 i, count = 0;

	for (i = 0; i < numBlocks; i++) {
		if (isRequestSubmitted(b, i))
			continue;
		if (cacheRead(b, mmPageAddr(b, i, bVMA), startBlockNum + i))
			count++;
		else
			printk("<4>%s: expected to read block number (%u) from cache and block not found in cache\n",
			       __func__, startBlockNum + i);
	}
	return count;
}

/*
 * A held write's old content reaches the cache before its block is marked
 * in cacheMap, so a block may have been sent to the disk and overwritten
 * there meanwhile: its saved content replaces what the disk returned.
 * Called with bSem held, after the disk reads have been waited for. May
 * sleep.
 */
void readCheckCache(Backup *b, u32 startBlockNum, u32 numBlocks, BackupVMA *bVMA)
{
	u32 i;

	for (i = 0; i < numBlocks; i++)
		if (isRequestSubmitted(b, i))
			cacheRead(b, mmPageAddr(b, i, bVMA), startBlockNum + i);
}

/*
 * Command 10: reads numBlocks blocks from startBlockNum, as they were at
 * the snapshot, into the window that starts at data. 0; 12 when some disk
 * reads failed (those blocks are zeros); 2 refused, a block missing from
 * the cache, or an error state set by the I/O path meanwhile. Holds bSem,
 * and vmUsers shared so the window stays while it is filled. May sleep.
 */
int ioctlReadBlocks(Backup *b, u32 startBlockNum, u32 numBlocks, u32 data)
{
	u32 endBlockNum = startBlockNum + numBlocks;
	u32 state, fromCache = 0;
	s32 fromDisk;
	BackupVMA *w;
	unsigned long region;
	int slot, ret = 0;

	down(&b->bSem);
	down_read(&b->vmUsers);
	state = backupState(b);
	if (state != KOR_STATE_MAP_LOADED && state != KOR_STATE_SNAPSHOT) {
		printk("<3>%s: state (%d) not valid\n", __func__, state);
		ret = 2;
		goto out_unlock;
	}
	if (endBlockNum < startBlockNum) {
		printk("<3>%s: invalid block read range (%u-%u)\n", __func__, startBlockNum, endBlockNum);
		ret = 2;
		goto out_unlock;
	}
	if (state == KOR_STATE_MAP_LOADED) {
		if (!b->blockMap.map) {
			printk("<3>%s: block map is null%s", __func__, "\n");
			ret = 2;
			goto out_unlock;
		}
		if (endBlockNum > b->blockMap.size) {
			printk("<3>%s: end block number out of block map range%s", __func__, "\n");
			ret = 2;
			goto out_unlock;
		}
	}
	if (!b->cacheMap.map) {
		printk("<3>%s: cache map is null%s", __func__, "\n");
		ret = 2;
		goto out_unlock;
	}
	if (endBlockNum > b->cacheMap.size) {
		printk("<3>%s: block num (%u) out of range (%u)\n", __func__, endBlockNum, b->cacheMap.size);
		ret = 2;
		goto out_unlock;
	}
	if (!checkVMA(b, data, &slot)) {
		printk("<3>%s: invalid data pointer%s", __func__, "\n");
		ret = 2;
		goto out_unlock;
	}
	w = &b->vmAreas[slot];
	/* The region is what the agent still maps of the window: blocks
	 * filled into pages it unmapped from the tail would count as
	 * delivered without the agent ever seeing them. */
	region = w->vma->vm_end - w->vma->vm_start;
	if (region > (unsigned long)w->vmPages * 4096)
		region = (unsigned long)w->vmPages * 4096;
	if ((u64)numBlocks * (u32)b->diskInfo.blockSize > (u64)region) {
		printk("<3>%s: tried to read (%u) number of blocks size (%u) and mmap region can hold (%lu) bytes\n",
		       __func__, numBlocks, b->diskInfo.blockSize, region);
		ret = 2;
		goto out_unlock;
	}

	fromDisk = readBlocks(b, startBlockNum, numBlocks, w);
	if ((u32)fromDisk < numBlocks)
		fromCache = readFromCache(b, startBlockNum, numBlocks, w);
	if ((u32)fromDisk + fromCache != numBlocks) {
		printk("<3>%s: read (%u) blocks from disk and (%u) blocks from cache and expected to read (%u) blocks\n",
		       __func__, fromDisk, fromCache, numBlocks);
		/* freeSubmitted waits for each read before it frees it, and
		 * unprotects nothing: the range stays protected. */
		ret = 2;
		goto out_free_reads;
	}
	if (waitForSubmitted(b, startBlockNum, numBlocks) == 12) {
		printk("<4>%s: Received an IO error while reading sectors for backup.  Some sectors could not be read%s",
		       __func__, "\n");
		ret = 12;
	}
	readCheckCache(b, startBlockNum, numBlocks, w);
	/* Once the I/O path has failed, the cache no longer answers and a
	 * block read from the disk may already be overwritten: never report
	 * such data as delivered. */
	state = backupState(b);
	if (state > KOR_STATE_MAP_LOADED) {
		printk("<3>%s: state (%d) not valid\n", __func__, state);
		ret = 2;
	}

out_free_reads:
	if (fromDisk)
		freeSubmitted(b, numBlocks);
out_unlock:
	up_read(&b->vmUsers);
	up(&b->bSem);
	return ret;
}
