// Mappings of a process: mmap, munmap with the splitting of mappings that
// stick out of the range, the copy at fork and the teardown at exit.
#include <cstdint>

#include "emu/emu.h"
#include "emu/process.h"
#include "linux/errno.h"
#include "linux/fs.h"
#include "linux/mm.h"
#include "linux/sched.h"

#include "fs/file_table.h"
#include "kernel/lockdep.h"
#include "mm/user_vm.h"

namespace {

// Where mappings without an address hint go, as on i386.
constexpr unsigned long TASK_UNMAPPED_BASE = TASK_SIZE / 3;

bool range_free(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
		if (vma->vm_start < end && start < vma->vm_end)
			return false;
	return true;
}

// A free range of len bytes: the hint when it is free, else the first gap
// from the base. 0 when the address space is full.
unsigned long get_unmapped_area(struct mm_struct *mm, unsigned long hint, unsigned long len)
{
	hint = PAGE_ALIGN(hint);
	if (hint && hint <= TASK_SIZE - len && range_free(mm, hint, hint + len))
		return hint;
	unsigned long addr = TASK_UNMAPPED_BASE;
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (vma->vm_end <= addr)
			continue;
		if (addr + len <= vma->vm_start)
			break;
		addr = vma->vm_end;
	}
	return addr <= TASK_SIZE - len ? addr : 0;
}

// The mapping calls and the driver entries they run (mmap, open, close)
// are made with mmap_sem held for writing; a path of the kernel's that
// forgets it is reported.
void check_mmap_sem_written(struct mm_struct *mm, const char *call)
{
	if (__atomic_load_n(&mm->mmap_sem.activity, __ATOMIC_SEQ_CST) != -1)
		emu::report_bug("%s without mmap_sem held for writing", call);
}

void link_vma(struct mm_struct *mm, struct vm_area_struct *vma)
{
	struct vm_area_struct **pp = &mm->mmap;
	while (*pp && (*pp)->vm_start < vma->vm_start)
		pp = &(*pp)->vm_next;
	vma->vm_next = *pp;
	*pp = vma;
	mm->map_count++;
}

// The mapping's last steps once it is out of the list and its pages are
// gone: the close entry, then the file reference.
void remove_vma(struct vm_area_struct *vma)
{
	if (vma->vm_ops && vma->vm_ops->close)
		vma->vm_ops->close(vma);
	if (vma->vm_file)
		fput(vma->vm_file);
	delete vma;
}

// Cuts vma in two at addr. The new piece (below addr when new_below) is
// the copy that the open entry is told about; vma keeps the other part.
void split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
	auto *piece = new vm_area_struct(*vma);
	unsigned long pages = (addr - vma->vm_start) >> PAGE_SHIFT;
	if (new_below) {
		piece->vm_end = addr;
		vma->vm_start = addr;
		vma->vm_pgoff += pages;
	} else {
		piece->vm_start = addr;
		piece->vm_pgoff += pages;
		vma->vm_end = addr;
	}
	if (piece->vm_file)
		get_file(piece->vm_file);
	if (piece->vm_ops && piece->vm_ops->open)
		piece->vm_ops->open(piece);
	link_vma(mm, piece);
}

unsigned long vm_flags_for(struct file *file, int prot, int flags)
{
	unsigned long vm_flags = VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
	if (prot & emu::PROT_READ)
		vm_flags |= VM_READ;
	if (prot & emu::PROT_WRITE)
		vm_flags |= VM_WRITE;
	if (flags & emu::MAP_SHARED) {
		vm_flags |= VM_SHARED | VM_MAYSHARE;
		// A shared mapping of a file that cannot be written can never
		// write, so it is not treated as shared.
		if (file && !(file->f_mode & FMODE_WRITE))
			vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
	}
	return vm_flags;
}

struct process_context {
	struct mm_struct *mm;
	struct files_struct *files;
};

// The calling task's process, or none (reported) for a task that has none.
bool in_process(const char *call, process_context *ctx)
{
	struct task_struct *t = current;
	ctx->mm = t->mm;
	ctx->files = t->files;
	if (ctx->mm && ctx->files)
		return true;
	emu::report_bug("%s called by %s, which is not a task of a process", call, t->comm);
	return false;
}

}  // namespace

int emu_do_mmap(struct mm_struct *mm, struct file *file, unsigned long *addr, unsigned long len, int prot,
		int flags, unsigned long pgoff)
{
	check_mmap_sem_written(mm, "mmap");
	int type = flags & (emu::MAP_SHARED | emu::MAP_PRIVATE);
	if (!len || (type != emu::MAP_SHARED && type != emu::MAP_PRIVATE))
		return -EINVAL;
	if (len > TASK_SIZE)
		return -ENOMEM;
	len = PAGE_ALIGN(len);
	if (file) {
		if (!file->f_op || !file->f_op->mmap)
			return -ENODEV;
		if (!(file->f_mode & FMODE_READ))
			return -EACCES;
		if (type == emu::MAP_SHARED && (prot & emu::PROT_WRITE) && !(file->f_mode & FMODE_WRITE))
			return -EACCES;
	}
	unsigned long start = *addr;
	if (flags & emu::MAP_FIXED) {
		if (start & ~PAGE_MASK)
			return -EINVAL;
		if (start > TASK_SIZE - len)
			return -ENOMEM;
		int ret = emu_do_munmap(mm, start, len);
		if (ret)
			return ret;
	} else {
		start = get_unmapped_area(mm, start, len);
		if (!start)
			return -ENOMEM;
	}

	auto *vma = new vm_area_struct{};
	vma->vm_mm = mm;
	vma->vm_start = start;
	vma->vm_end = start + len;
	vma->vm_flags = vm_flags_for(file, prot, flags);
	vma->vm_pgoff = pgoff;
	if (file) {
		get_file(file);
		vma->vm_file = file;
		int ret = file->f_op->mmap(file, vma);
		if (ret) {
			fput(file);
			delete vma;
			return ret;
		}
	}
	link_vma(mm, vma);
	*addr = start;
	return 0;
}

int emu_do_munmap(struct mm_struct *mm, unsigned long start, unsigned long len)
{
	check_mmap_sem_written(mm, "munmap");
	if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start)
		return -EINVAL;
	len = PAGE_ALIGN(len);
	if (!len)
		return -EINVAL;
	unsigned long end = start + len;

	struct vm_area_struct *vma = mm->mmap;
	while (vma && vma->vm_end <= start)
		vma = vma->vm_next;
	if (!vma || vma->vm_start >= end)
		return 0;
	if (vma->vm_start < start)
		split_vma(mm, vma, start, 0);
	struct vm_area_struct *last = emu_find_vma(mm, end - 1);
	if (last && last->vm_end > end)
		split_vma(mm, last, end, 1);

	// Take the mappings out, drop their pages, then close them.
	struct vm_area_struct *gone = nullptr, **tail = &gone;
	struct vm_area_struct **pp = &mm->mmap;
	while (*pp) {
		struct vm_area_struct *v = *pp;
		if (v->vm_start >= start && v->vm_end <= end) {
			*pp = v->vm_next;
			v->vm_next = nullptr;
			*tail = v;
			tail = &v->vm_next;
			mm->map_count--;
		} else {
			pp = &v->vm_next;
		}
	}
	emu_zap_range(mm, start, end);
	while (gone) {
		struct vm_area_struct *next = gone->vm_next;
		remove_vma(gone);
		gone = next;
	}
	return 0;
}

void emu_exit_mmap(struct mm_struct *mm)
{
	struct vm_area_struct *vma = mm->mmap;
	mm->mmap = nullptr;
	mm->map_count = 0;
	emu_zap_range(mm, 0, TASK_SIZE);
	while (vma) {
		struct vm_area_struct *next = vma->vm_next;
		remove_vma(vma);
		vma = next;
	}
}

int emu_dup_mmap(struct mm_struct *child, struct mm_struct *parent)
{
	int ret = 0;
	down_write(&parent->mmap_sem);
	struct vm_area_struct **tail = &child->mmap;
	for (struct vm_area_struct *vma = parent->mmap; vma && !ret; vma = vma->vm_next) {
		if (vma->vm_flags & VM_DONTCOPY)
			continue;
		auto *copy = new vm_area_struct(*vma);
		copy->vm_mm = child;
		copy->vm_next = nullptr;
		if (copy->vm_file)
			get_file(copy->vm_file);
		*tail = copy;
		tail = &copy->vm_next;
		child->map_count++;
		ret = emu_copy_page_range(child, parent, vma);
		if (copy->vm_ops && copy->vm_ops->open)
			copy->vm_ops->open(copy);
	}
	up_write(&parent->mmap_sem);
	return ret;
}

namespace emu {

int64_t sys_mmap(uint32_t addr, size_t len, int prot, int flags, int fd, long offset)
{
	process_context ctx;
	if (!in_process("mmap", &ctx))
		return -EINVAL;
	if (offset < 0 || (offset & ~PAGE_MASK))
		return -EINVAL;
	struct file *file = emu_fget(ctx.files, fd);
	if (!file)
		return -EBADF;
	unsigned long start = addr;
	down_write(&ctx.mm->mmap_sem);
	int ret = emu_do_mmap(ctx.mm, file, &start, len, prot, flags, (unsigned long)offset >> PAGE_SHIFT);
	up_write(&ctx.mm->mmap_sem);
	fput(file);
	lockdep_sys_exit("mmap");
	return ret ? ret : int64_t(start);
}

int sys_munmap(uint32_t addr, size_t len)
{
	process_context ctx;
	if (!in_process("munmap", &ctx))
		return -EINVAL;
	down_write(&ctx.mm->mmap_sem);
	int ret = emu_do_munmap(ctx.mm, addr, len);
	up_write(&ctx.mm->mmap_sem);
	lockdep_sys_exit("munmap");
	return ret;
}

int64_t sys_mremap(uint32_t addr, size_t old_len, size_t new_len)
{
	process_context ctx;
	if (!in_process("mremap", &ctx))
		return -EINVAL;
	if ((addr & ~PAGE_MASK) || !new_len || old_len > TASK_SIZE || new_len > TASK_SIZE)
		return -EINVAL;
	unsigned long start = addr;
	unsigned long old_end = start + PAGE_ALIGN(old_len), new_end = start + PAGE_ALIGN(new_len);
	int ret = 0;
	down_write(&ctx.mm->mmap_sem);
	struct vm_area_struct *vma = emu_find_vma(ctx.mm, start);
	if (!vma || old_end > vma->vm_end) {
		ret = -EFAULT;
	} else if (new_end <= old_end) {
		if (new_end < old_end)
			ret = emu_do_munmap(ctx.mm, new_end, old_end - new_end);
	} else if (vma->vm_flags & VM_DONTEXPAND) {
		ret = -EFAULT;
	} else if (old_end != vma->vm_end || new_end > TASK_SIZE ||
		   (vma->vm_next && vma->vm_next->vm_start < new_end)) {
		ret = -ENOMEM;	// growing in place only
	} else {
		vma->vm_end = new_end;
	}
	up_write(&ctx.mm->mmap_sem);
	return ret ? ret : int64_t(start);
}

uint32_t user_alloc(size_t len)
{
	process_context ctx;
	if (!in_process("user_alloc", &ctx))
		return 0;
	unsigned long start = 0;
	down_write(&ctx.mm->mmap_sem);
	int ret = emu_do_mmap(ctx.mm, nullptr, &start, len, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0);
	up_write(&ctx.mm->mmap_sem);
	return ret ? 0 : uint32_t(start);
}

}  // namespace emu
