// Probes of the read windows and the block-read command.
#include <linux/fs.h>
#include <linux/mm.h>
#include <linux/string.h>
#include <asm/uaccess.h>

#include "korlib.h"
#include "probe.h"

#define CALL(name) ((__typeof__(&name))probe_sym(#name))

// The caller supplies b. numBlocks is set before getDiskInfo, which fills the rest of diskInfo.
// The first failing step's status is returned without undoing the steps before it, and the state
// is set only after every step succeeded.
int probe_window_backup(void *p, unsigned int kdev, unsigned int cacheMapSize, unsigned int maxCacheBlocks,
			unsigned int state)
{
	Backup *b = (Backup *)p;
	s32 pages;
	int ret;

	b->diskInfo.numBlocks = cacheMapSize;
	ret = CALL(getDiskInfo)(&b->diskInfo, kdev);
	if (ret)
		return ret;
	/* As the start records it: the queue is not hooked yet. */
	b->diskInfo.realMRF = CALL(getRealMRF)(CALL(getRequestQueue)(&b->diskInfo));
	// blockSize * 256 / 4096, capped at KOR_MAX_VM_PAGES; a 1024-byte block gives 64.
	pages = b->diskInfo.blockSize * 256 / 4096;
	b->maxVMPages = pages > KOR_MAX_VM_PAGES ? KOR_MAX_VM_PAGES : pages;
	ret = CALL(allocateBlockRequests)(b);
	if (ret)
		return ret;
	ret = probe_store_build(b, maxCacheBlocks, cacheMapSize);
	if (ret)
		return ret;
	setBackupState(b, state);
	return 0;
}

void probe_window_teardown(void *p)
{
	Backup *b = (Backup *)p;

	// Teardown runs the setup's steps in reverse.
	probe_store_close(b);
	CALL(freeMMBRs)(b);
	CALL(closeDiskInfo)(&b->diskInfo);
}

void probe_set_max_vm_pages(void *b, int pages) { ((Backup *)b)->maxVMPages = pages; }
int probe_max_vm_pages(void *b) { return ((Backup *)b)->maxVMPages; }

int probe_window(void *p, int slot, int *vmPages)
{
	Backup *b = (Backup *)p;

	*vmPages = b->vmAreas[slot].vmPages;
	// vmPages is reported even for a slot with no vma. The return value says whether a vma is
	// recorded.
	return b->vmAreas[slot].vma != NULL;
}

void *probe_slot_page(void *b, int slot, int i) { return ((Backup *)b)->vmAreas[slot].mmPages[i]; }
int probe_page_count(void *page) { return page_count((struct page *)page); }
void probe_page_fill(void *page, unsigned char v) { memset(page_address((struct page *)page), v, PAGE_SIZE); }
int probe_getVMAPageCount(void *b) { return CALL(getVMAPageCount)((Backup *)b); }
int probe_copy_in_under_bsem(void *p, unsigned long addr, void *out, unsigned long len)
{
	Backup *b = (Backup *)p;
	unsigned long left;

	down(&b->bSem);
	// The copy runs with bSem held. Any bytes left uncopied give -EFAULT.
	left = copy_from_user(out, (const void __user *)addr, len);
	up(&b->bSem);
	return left ? -EFAULT : 0;
}

int probe_mmap_without_backup(void)
{
	struct file file;
	struct vm_area_struct vma;

	// The zeroed file carries no private data, and the single read-only page at a fixed address is
	// all korMMAP gets.
	memset(&file, 0, sizeof(file));
	memset(&vma, 0, sizeof(vma));
	vma.vm_start = 0x40000000;
	vma.vm_end = vma.vm_start + PAGE_SIZE;
	vma.vm_flags = VM_READ;
	vma.vm_file = &file;
	return CALL(korMMAP)(&file, &vma);
}

void *probe_nopage_without_file(void)
{
	struct vm_area_struct vma;

	memset(&vma, 0, sizeof(vma));
	vma.vm_start = 0x40000000;
	vma.vm_end = vma.vm_start + PAGE_SIZE;
	vma.vm_flags = VM_READ;
	// The fault is raised with no file attached to the vma and a NULL third argument.
	return CALL(korVMnopage)(&vma, vma.vm_start, NULL);
}

int probe_vm_users_contended(void *p)
{
	Backup *b = (Backup *)p;

	// A failed trylock means a writer holds vmUsers or is waiting for it; otherwise the read hold
	// is released at once.
	if (!down_read_trylock(&b->vmUsers))
		return 1;
	up_read(&b->vmUsers);
	return 0;
}
