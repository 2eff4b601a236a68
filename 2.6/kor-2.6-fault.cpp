/*
 * kor-2.6-fault.cpp - page faults of the read windows: the driver's own
 * window page behind the faulting address, or a bus error.
 */
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/mm.h>
#include <linux/rwsem.h>

#include "korlib.h"

struct vm_operations_struct korVMOps = {
	.open = korVMopen,
	.close = korVMclose,
	KOR_VM_PAGE_ENTRY,
};

/*
 * The window page at address with a reference for the kernel, or none
 * (a bus error). A fork's copy or a split-off piece is served from the
 * window it came from, at the index its offset gives. type is never used.
 * Called with the faulting process's mmap_sem held for reading; holds
 * vmUsers shared so the window cannot be freed under it. May sleep.
 */
struct page *korVMnopage(struct vm_area_struct *vma, unsigned long address, int *type)
{
	struct page *page = NULL;
	unsigned long index;
	Backup *b;
	int slot;

	(void)type;
	b = vma->vm_file ? (Backup *)vma->vm_file->private_data : NULL;
	if (!b) {
		printk("<4>%s: vma does not have associated backup%s", __func__, "\n");
		return NULL;
	}
	down_read(&b->vmUsers);
	if (!windowOfVMA(b, vma, &slot)) {
		printk("<3>%s: vma is not found in associated backup%s", __func__, "\n");
		goto out_unlock;
	}
	index = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	if (index >= (unsigned long)b->vmAreas[slot].vmPages) {
		printk("<4>%s: Bad vm address%s", __func__, "\n");
		goto out_unlock;
	}
	page = b->vmAreas[slot].mmPages[index];
	get_page(page);
out_unlock:
	up_read(&b->vmUsers);
	return page;
}

#if KOR_VM_FAULT
/* The fault entry: the same lookup, its page in vmf. May sleep. */
int korVMfault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct page *page = korVMnopage(vma, (unsigned long)vmf->virtual_address, NULL);

	if (!page)
		return VM_FAULT_SIGBUS;
	vmf->page = page;
	return 0;
}
#endif
