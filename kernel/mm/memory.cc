// Page tables of the emulated processes and the page fault path: what the
// MMU and the kernel's fault handler do between a user address and a page.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "emu/emu.h"
#include "emu/process.h"
#include "linux/errno.h"
#include "linux/fs.h"
#include "linux/gfp.h"
#include "linux/mm.h"
#include "linux/sched.h"

#include "kernel/lockdep.h"
#include "mm/user_vm.h"
#include "host/book_lock.h"

// One page table entry: the page mapped and whether a write may go to it.
// An anonymous page belongs to this mapping alone (zero-filled or a
// private copy); any other page came from a fault entry.
struct pte {
	struct page *page;
	bool writable;
	bool anon;
};

// The page tables of one address space, keyed by virtual page number.
// Changed under `lock` (the page table lock); read under it too.
struct emu_mm {
	emu::book_lock lock;
	std::map<unsigned long, pte> ptes;
};

namespace {

unsigned long vpn(unsigned long addr) { return addr >> PAGE_SHIFT; }

// The MMU's view of a page: its bytes are always reachable, mapped into a
// kernel address or not.
void *page_bytes(struct page *page) { return page->mem; }

struct page *new_anon_page(const struct page *copy_of)
{
	struct page *page = alloc_page(GFP_HIGHUSER);
	if (!page)
		return nullptr;
	if (copy_of)
		std::memcpy(page_bytes(page), copy_of->mem, PAGE_SIZE);
	else
		std::memset(page_bytes(page), 0, PAGE_SIZE);
	return page;
}

// Puts page at addr unless a racing fault got there first; the caller's
// reference on page goes to the table either way.
void install_pte(struct mm_struct *mm, unsigned long addr, struct page *page, bool writable, bool anon)
{
	struct page *lost = nullptr;
	{
		std::lock_guard<emu::book_lock> l(mm->emu->lock);
		auto it = mm->emu->ptes.find(vpn(addr));
		if (it == mm->emu->ptes.end())
			mm->emu->ptes[vpn(addr)] = pte{page, writable, anon};
		else
			lost = page;
	}
	if (lost)
		put_page(lost);
}

// Asks the mapping's fault entry for the page behind addr. 0 with *out
// holding a reference, or EMU_FAULT_SIGBUS / EMU_FAULT_OOM.
int device_page(struct vm_area_struct *vma, unsigned long addr, int write, struct page **out)
{
	unsigned long page_addr = addr & PAGE_MASK;
	const struct vm_operations_struct *ops = vma->vm_ops;
	(void)write;	/* only the fault entry is told */
#if EMU_VM_FAULT
	if (ops->fault) {
		struct vm_fault vmf = {};
		vmf.flags = write ? FAULT_FLAG_WRITE : 0;
		vmf.pgoff = ((page_addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
		vmf.virtual_address = (void __user *)page_addr;
		int ret = ops->fault(vma, &vmf);
		if (ret & VM_FAULT_OOM)
			return EMU_FAULT_OOM;
		if (ret & VM_FAULT_SIGBUS)
			return EMU_FAULT_SIGBUS;
		if (!vmf.page) {
			emu::report_bug("fault entry of a mapping at %#lx returned %d without a page", page_addr, ret);
			return EMU_FAULT_SIGBUS;
		}
		*out = vmf.page;
		return 0;
	}
#endif
#if EMU_VM_NOPAGE
	int type = 0;
	struct page *page = ops->nopage(vma, page_addr, &type);
	if (page == NOPAGE_SIGBUS)
		return EMU_FAULT_SIGBUS;
	if (page == NOPAGE_OOM)
		return EMU_FAULT_OOM;
	*out = page;
	return 0;
#else
	return EMU_FAULT_SIGBUS;
#endif
}

bool has_fault_entry(const struct vm_area_struct *vma)
{
	if (!vma->vm_ops)
		return false;
#if EMU_VM_FAULT
	if (vma->vm_ops->fault)
		return true;
#endif
#if EMU_VM_NOPAGE
	if (vma->vm_ops->nopage)
		return true;
#endif
	return false;
}

// A write to a page mapped read-only in a private mapping: the mapping
// gets a copy of its own.
int break_cow(struct mm_struct *mm, unsigned long addr)
{
	struct page *old;
	{
		std::lock_guard<emu::book_lock> l(mm->emu->lock);
		auto it = mm->emu->ptes.find(vpn(addr));
		if (it == mm->emu->ptes.end())
			return 1;  // unmapped meanwhile: fault again
		if (it->second.writable)
			return 0;
		old = it->second.page;
		get_page(old);
	}
	struct page *copy = new_anon_page(old);
	if (!copy) {
		put_page(old);
		return EMU_FAULT_OOM;
	}
	struct page *drop = copy;
	{
		std::lock_guard<emu::book_lock> l(mm->emu->lock);
		auto it = mm->emu->ptes.find(vpn(addr));
		if (it != mm->emu->ptes.end() && it->second.page == old && !it->second.writable) {
			it->second = pte{copy, true, true};
			drop = old;  // the table's reference on the old page
		}
	}
	put_page(drop);
	put_page(old);
	return 0;
}

// Called with mmap_sem held for reading and the access allowed by vma.
int fault_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int write)
{
	bool present;
	{
		std::lock_guard<emu::book_lock> l(mm->emu->lock);
		auto it = mm->emu->ptes.find(vpn(addr));
		present = it != mm->emu->ptes.end();
		if (present && (!write || it->second.writable))
			return 0;
	}
	if (present) {
		// A write to a read-only page: only private mappings have them.
		int ret = break_cow(mm, addr);
		if (ret <= 0)
			return ret;
	}
	if (!has_fault_entry(vma)) {
		struct page *page = new_anon_page(nullptr);
		if (!page)
			return EMU_FAULT_OOM;
		install_pte(mm, addr, page, (vma->vm_flags & VM_WRITE) != 0, true);
		return 0;
	}
	struct page *page = nullptr;
	int ret = device_page(vma, addr, write, &page);
	if (ret)
		return ret;
	if (write && !(vma->vm_flags & VM_SHARED)) {
		// A private mapping never writes to the device's page.
		struct page *copy = new_anon_page(page);
		put_page(page);
		if (!copy)
			return EMU_FAULT_OOM;
		install_pte(mm, addr, copy, true, true);
		return 0;
	}
	bool writable = (vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_WRITE);
	install_pte(mm, addr, page, writable, false);
	return 0;
}

// The page at addr with a reference, when mapped and allowing the access.
struct page *follow_page(struct mm_struct *mm, unsigned long addr, int write)
{
	std::lock_guard<emu::book_lock> l(mm->emu->lock);
	auto it = mm->emu->ptes.find(vpn(addr));
	if (it == mm->emu->ptes.end() || (write && !it->second.writable))
		return nullptr;
	get_page(it->second.page);
	return it->second.page;
}

}  // namespace

struct mm_struct *emu_mm_new(void)
{
	auto *mm = new mm_struct{};
	init_rwsem(&mm->mmap_sem);
	atomic_set(&mm->mm_users, 1);
	mm->emu = new emu_mm;
	return mm;
}

void emu_mm_free(struct mm_struct *mm)
{
	if (mm->mmap || !mm->emu->ptes.empty())
		emu::report_bug("address space freed with %d mappings and %zu pages", mm->map_count,
				mm->emu->ptes.size());
	delete mm->emu;
	delete mm;
}

struct vm_area_struct *emu_find_vma(struct mm_struct *mm, unsigned long addr)
{
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
		if (addr < vma->vm_end)
			return addr >= vma->vm_start ? vma : nullptr;
	return nullptr;
}

int emu_handle_fault(struct mm_struct *mm, unsigned long addr, int write)
{
	down_read(&mm->mmap_sem);
	int ret;
	struct vm_area_struct *vma = emu_find_vma(mm, addr);
	if (!vma)
		ret = -EFAULT;
	else if (write ? !(vma->vm_flags & VM_WRITE) : !(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC)))
		ret = -EFAULT;
	else
		ret = fault_page(mm, vma, addr, write);
	up_read(&mm->mmap_sem);
	return ret;
}

struct page *emu_get_user_page(struct mm_struct *mm, unsigned long addr, int write, int *err)
{
	for (;;) {
		struct page *page = follow_page(mm, addr, write);
		if (page)
			return page;
		// The page may be unmapped again between the fault and the look,
		// as on a real machine; the access then faults again.
		int ret = emu_handle_fault(mm, addr, write);
		if (ret) {
			*err = ret;
			return nullptr;
		}
	}
}

void emu_zap_range(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	std::map<unsigned long, pte> gone;
	{
		std::lock_guard<emu::book_lock> l(mm->emu->lock);
		auto first = mm->emu->ptes.lower_bound(vpn(start));
		auto last = mm->emu->ptes.lower_bound(vpn(end));
		gone.insert(first, last);
		mm->emu->ptes.erase(first, last);
	}
	for (auto &e : gone)
		put_page(e.second.page);
}

int emu_copy_page_range(struct mm_struct *child, struct mm_struct *parent, struct vm_area_struct *vma)
{
	std::map<unsigned long, pte> copy;
	{
		std::lock_guard<emu::book_lock> l(parent->emu->lock);
		auto first = parent->emu->ptes.lower_bound(vpn(vma->vm_start));
		auto last = parent->emu->ptes.lower_bound(vpn(vma->vm_end));
		bool any_anon = false;
		for (auto it = first; it != last; ++it)
			any_anon = any_anon || it->second.anon;
		// Pages a fault entry gave are found again by faulting in the
		// child; only a mapping with pages of its own is copied.
		if (!any_anon)
			return 0;
		for (auto it = first; it != last; ++it) {
			get_page(it->second.page);
			copy.insert(*it);
		}
	}
	int ret = 0;
	for (auto &e : copy) {
		struct page *page = e.second.page;
		if (e.second.anon) {
			struct page *own = ret ? nullptr : new_anon_page(page);
			put_page(page);
			if (!own) {
				ret = -ENOMEM;
				continue;
			}
			page = own;
		} else if (ret) {
			put_page(page);
			continue;
		}
		std::lock_guard<emu::book_lock> l(child->emu->lock);
		child->emu->ptes[e.first] = pte{page, e.second.writable, e.second.anon};
	}
	return ret;
}

unsigned long emu_mm_mapped_pages(struct mm_struct *mm)
{
	std::lock_guard<emu::book_lock> l(mm->emu->lock);
	return mm->emu->ptes.size();
}

namespace {

// The agent's own load or store: a failed access is the signal it would
// get (SIGSEGV as -EFAULT, SIGBUS as kBusError).
int user_access(uint32_t addr, void *buf, size_t len, int write)
{
	struct mm_struct *mm = current->mm;
	if (!mm) {
		emu::report_bug("user memory access from %s, which has no address space", current->comm);
		return -EFAULT;
	}
	char *p = static_cast<char *>(buf);
	unsigned long a = addr;
	while (len) {
		if (a >= TASK_SIZE)
			return -EFAULT;
		size_t off = a & ~PAGE_MASK;
		size_t chunk = std::min<size_t>(PAGE_SIZE - off, len);
		int err = 0;
		struct page *page = emu_get_user_page(mm, a, write, &err);
		lockdep_sys_exit("page fault");
		if (!page)
			return err == EMU_FAULT_SIGBUS ? emu::kBusError : err;
		char *bytes = static_cast<char *>(page_bytes(page)) + off;
		if (write)
			std::memcpy(bytes, p, chunk);
		else
			std::memcpy(p, bytes, chunk);
		put_page(page);
		p += chunk;
		a += chunk;
		len -= chunk;
	}
	return 0;
}

}  // namespace

namespace emu {

int user_read(uint32_t addr, void *buf, size_t len) { return user_access(addr, buf, len, 0); }
int user_write(uint32_t addr, const void *buf, size_t len) { return user_access(addr, const_cast<void *>(buf), len, 1); }

}  // namespace emu
