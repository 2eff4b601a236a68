// Copies between the kernel and the current process's memory. They reach
// the process's pages through its page tables and fault missing pages in
// as the kernel's exception fix-ups would, so they may take mmap_sem for
// reading and sleep.
#include <cstring>

#include "linux/errno.h"
#include "linux/mm.h"
#include "linux/sched.h"
#include "asm/uaccess.h"

#include "mm/user_vm.h"

namespace {

int range_ok(unsigned long addr, unsigned long size) { return addr <= TASK_SIZE && size <= TASK_SIZE - addr; }

// Copies n bytes between kbuf and the user address; the bytes not copied.
unsigned long user_copy(unsigned long uaddr, void *kbuf, unsigned long n, int to_user)
{
	might_sleep();
	struct mm_struct *mm = current->mm;
	if (!n)
		return 0;
	if (!mm || !range_ok(uaddr, n))
		return n;
	char *k = static_cast<char *>(kbuf);
	unsigned long done = 0;
	while (done < n) {
		unsigned long addr = uaddr + done;
		unsigned long off = addr & ~PAGE_MASK;
		unsigned long chunk = PAGE_SIZE - off < n - done ? PAGE_SIZE - off : n - done;
		int err = 0;
		struct page *page = emu_get_user_page(mm, addr, to_user, &err);
		if (!page)
			break;
		char *bytes = static_cast<char *>(page->mem) + off;
		if (to_user)
			std::memcpy(bytes, k + done, chunk);
		else
			std::memcpy(k + done, bytes, chunk);
		put_page(page);
		done += chunk;
	}
	return n - done;
}

}  // namespace

int access_ok(int, const void __user *addr, unsigned long size)
{
	return range_ok(reinterpret_cast<unsigned long>(addr), size);
}

unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
	return user_copy(reinterpret_cast<unsigned long>(to), const_cast<void *>(from), n, 1);
}

unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
	unsigned long left = user_copy(reinterpret_cast<unsigned long>(from), to, n, 0);
	// What could not be read reads as zeros, so no kernel memory leaks out.
	if (left)
		std::memset(static_cast<char *>(to) + (n - left), 0, left);
	return left;
}

int __put_user_bytes(void __user *to, const void *from, unsigned long n)
{
	return copy_to_user(to, from, n) ? -EFAULT : 0;
}

int __get_user_bytes(void *to, const void __user *from, unsigned long n)
{
	if (copy_from_user(to, from, n)) {
		std::memset(to, 0, n);
		return -EFAULT;
	}
	return 0;
}
