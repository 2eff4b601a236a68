// A character device defined by the test program itself (its operations
// have no owner module), recording what the kernel hands its entries, and
// a fixture with it registered and a process to act as the agent.
#ifndef TESTS_KERNEL_CHRDEV_FIXTURE_H
#define TESTS_KERNEL_CHRDEV_FIXTURE_H
#include <atomic>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "testbed/wait.h"

#include "emu/emu.h"
#include "emu/ledger.h"
#include "emu/process.h"
#include "testbed/world.h"
#include "linux/completion.h"
#include "linux/errno.h"
#include "linux/fs.h"
#include "linux/gfp.h"
#include "linux/mm.h"
#include "linux/poll.h"
#include "linux/sched.h"
#include "asm/uaccess.h"

namespace chrdev_fixture {

// This is the major that the fixture registers its device under. Tests use kMajor + 1 for a second
// device of their own.
constexpr unsigned int kMajor = 231;
// There are this many device pages; a mapped offset at or past this count faults with SIGBUS.
constexpr int kPages = 4;

// What the device's entries saw and what they are told to do.
struct test_device {
	// These counters are atomic because the entries run in agent tasks while the test thread reads
	// them. SetUp zeroes them before each test.
	std::atomic<int> opens, releases, vm_opens, vm_closes, nopage_calls, fault_calls;
	std::atomic<int> ioctls_done;
	// The big kernel lock's depth in the task as open ran.
	std::atomic<int> lock_depth_in_open;
	// When nonzero, the entry fails with this value. open fails before it counts or sets
	// private_data, and mmap fails after its optional pause.
	int open_result, mmap_result;
	unsigned int poll_mask;
	// When set, td_ioctl returns whatever this gives; when unset, the command number itself is
	// returned.
	std::function<long(struct file *, unsigned int, unsigned long)> ioctl;
	// mmap_sem's activity as each entry saw it: -1 a writer, n readers.
	std::atomic<int> mmap_sem_in_mmap, mmap_sem_in_fault;
	// This takes a snapshot of ioctls_done at release, so a test can tell whether release ran
	// after an ioctl had returned.
	std::atomic<int> ioctls_done_at_release;
	struct vm_area_struct *mmap_vma;
	std::atomic<struct vm_area_struct *> opened_vma, closed_vma;
	std::atomic<unsigned long> fault_address, fault_pgoff;
	struct completion mmap_entered, mmap_go;
	// When true, td_mmap signals mmap_entered and then blocks on mmap_go, letting a test act while
	// the entry is inside mmap.
	bool mmap_waits;
	// The device's memory: page i is filled with 'A' + i.
	struct page *pages[kPages];
	char data[64];
};
// One instance is shared by every entry and every test; SetUp resets it.
inline test_device dev;

// The read is atomic because the semaphore may be taken or released by another task at the same
// moment.
inline int rwsem_activity(struct rw_semaphore *sem) { return __atomic_load_n(&sem->activity, __ATOMIC_SEQ_CST); }

inline struct page *device_page(struct vm_area_struct *vma, unsigned long address)
{
	// The index is the fault's page offset within the vma plus vm_pgoff. Example: with vm_pgoff 1,
	// a fault one page past vm_start gives index 2, the page filled with 'C'.
	unsigned long index = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	dev.mmap_sem_in_fault = rwsem_activity(&vma->vm_mm->mmap_sem);
	dev.fault_address = address;
	dev.fault_pgoff = index;
	// The values above are recorded even when the index falls past the device, and the caller
	// turns the null into SIGBUS.
	if (index >= kPages)
		return nullptr;
	// This reference belongs to the mapping. TearDown expects each page's count back at 1, so
	// every mapped reference must be dropped by then.
	get_page(dev.pages[index]);
	return dev.pages[index];
}

inline void td_vm_open(struct vm_area_struct *vma)
{
	dev.opened_vma = vma;
	dev.vm_opens++;
}
inline void td_vm_close(struct vm_area_struct *vma)
{
	dev.closed_vma = vma;
	dev.vm_closes++;
}
#if EMU_VM_NOPAGE
inline struct page *td_nopage(struct vm_area_struct *vma, unsigned long address, int *)
{
	dev.nopage_calls++;
	struct page *page = device_page(vma, address);
	return page ? page : NOPAGE_SIGBUS;
}
#endif
#if EMU_VM_FAULT
inline int td_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	dev.fault_calls++;
	// The pgoff the kernel passed is checked against the one derived from the address. A mismatch
	// returns VM_FAULT_OOM, so it shows as a failure distinct from the SIGBUS of an out-of-range
	// page.
	if (vmf->pgoff != ((unsigned long)vmf->virtual_address - vma->vm_start) / PAGE_SIZE + vma->vm_pgoff)
		return VM_FAULT_OOM;
	vmf->page = device_page(vma, (unsigned long)vmf->virtual_address);
	return vmf->page ? 0 : VM_FAULT_SIGBUS;
}
#endif

// The release's fault entry, as a driver sets it: nopage up to 2.6.25,
// fault from 2.6.26.
inline struct vm_operations_struct make_vm_ops()
{
	struct vm_operations_struct ops = {};
	ops.open = td_vm_open;
	ops.close = td_vm_close;
#if EMU_VM_NOPAGE
	ops.nopage = td_nopage;
#else
	ops.fault = td_fault;
#endif
	return ops;
}
// The operations are built once at start-up; each successful td_mmap points its vma here.
inline struct vm_operations_struct td_vm_ops = make_vm_ops();

inline int td_open(struct inode *, struct file *f)
{
	// A forced failure returns before anything is counted, so a failed open leaves opens and
	// private_data untouched.
	if (dev.open_result)
		return dev.open_result;
	f->private_data = &dev;
	dev.lock_depth_in_open = current->lock_depth;
	dev.opens++;
	return 0;
}
inline int td_release(struct inode *, struct file *)
{
	dev.ioctls_done_at_release = dev.ioctls_done.load();
	dev.releases++;
	return 0;
}
inline int td_ioctl(struct inode *, struct file *f, unsigned int cmd, unsigned long arg)
{
	// Without a handler, the command is echoed, so a test can see its value come back.
	long ret = dev.ioctl ? dev.ioctl(f, cmd, arg) : (long)cmd;
	dev.ioctls_done++;
	// The handler's long result is narrowed to the entry's int return.
	return (int)ret;
}
inline int td_mmap(struct file *, struct vm_area_struct *vma)
{
	dev.mmap_sem_in_mmap = rwsem_activity(&vma->vm_mm->mmap_sem);
	if (dev.mmap_waits) {
		complete(&dev.mmap_entered);
		wait_for_completion(&dev.mmap_go);
	}
	if (dev.mmap_result)
		return dev.mmap_result;
	dev.mmap_vma = vma;
	// Only a successful mmap installs the vm operations, so a failed one gets no open, close or
	// fault calls from the device.
	vma->vm_ops = &td_vm_ops;
	return 0;
}
inline ssize_t td_read(struct file *, char __user *buf, size_t count, loff_t *pos)
{
	// At most sizeof(dev.data) (64) bytes are copied, always from the start of data. The position
	// is advanced but never used as an offset.
	size_t n = count < sizeof(dev.data) ? count : sizeof(dev.data);
	if (copy_to_user(buf, dev.data, n))
		return -EFAULT;
	*pos += n;
	return (ssize_t)n;
}
inline ssize_t td_write(struct file *, const char __user *buf, size_t count, loff_t *)
{
	// A write always overwrites data from its start and ignores the file position.
	size_t n = count < sizeof(dev.data) ? count : sizeof(dev.data);
	if (copy_from_user(dev.data, buf, n))
		return -EFAULT;
	return (ssize_t)n;
}
inline unsigned int td_poll(struct file *, poll_table *) { return dev.poll_mask; }

inline struct file_operations make_fops()
{
	struct file_operations fops = {};
	fops.read = td_read;
	fops.write = td_write;
	fops.poll = td_poll;
	fops.ioctl = td_ioctl;
	fops.mmap = td_mmap;
	fops.open = td_open;
	fops.release = td_release;
	return fops;
}
inline const struct file_operations td_fops = make_fops();

// Waits a bounded time for cond; false when it never held.
template <class Cond> bool eventually(Cond cond) { return testbed::wait_until(cond); }

inline bool task_sleeps(struct task_struct *t)
{
	// Only uninterruptible sleep counts here; a running or interruptibly sleeping task does not.
	return __atomic_load_n(&t->state, __ATOMIC_SEQ_CST) == TASK_UNINTERRUPTIBLE;
}

class DeviceTest : public testbed::KernelTest {
protected:
	void SetUp() override
	{
		dev.opens = dev.releases = dev.vm_opens = dev.vm_closes = 0;
		dev.nopage_calls = dev.fault_calls = dev.ioctls_done = 0;
		dev.open_result = dev.mmap_result = 0;
		// The value -2 marks "open never ran", apart from -1 (lock not held) and 0 (held once).
		dev.lock_depth_in_open = -2;
		dev.poll_mask = 0;
		dev.ioctl = nullptr;
		dev.mmap_sem_in_mmap = dev.mmap_sem_in_fault = 0;
		dev.mmap_vma = nullptr;
		dev.opened_vma = dev.closed_vma = nullptr;
		dev.mmap_waits = false;
		// The ledger count is taken before the test's pages are allocated; TearDown compares it
		// after they are freed.
		pages_at_start = emu::ledger_count("kernel");
		init_completion(&dev.mmap_entered);
		init_completion(&dev.mmap_go);
		for (int i = 0; i < kPages; i++) {
			dev.pages[i] = alloc_page(GFP_KERNEL);
			memset(page_address(dev.pages[i]), 'A' + i, PAGE_SIZE);
		}
		// The registration holds until TearDown's unregister; tests that unregister it register it
		// again before they end.
		ASSERT_EQ(register_chrdev(kMajor, "testdev", &td_fops), 0);
		p = emu::process_create("agent");
	}

	void TearDown() override
	{
		// The process exits first, so its files are released and its mappings drop their page
		// references before the counts are checked.
		if (p)
			emu::process_exit(p);
		unregister_chrdev(kMajor, "testdev");
		for (int i = 0; i < kPages; i++) {
			EXPECT_EQ(page_count(dev.pages[i]), 1) << "page " << i << " still referenced";
			__free_page(dev.pages[i]);
		}
		EXPECT_EQ(emu::ledger_count("kernel"), pages_at_start) << "the processes left memory behind";
		testbed::KernelTest::TearDown();
	}

	// Runs f as the process's main task and gives its result.
	template <class F> auto in(emu::process *q, F &&f)
	{
		// The result is default-initialised and assigned inside the process's task, so f's result
		// type must be default-constructible.
		decltype(f()) r{};
		emu::process_run(q, [&] { r = f(); });
		return r;
	}
	template <class F> auto in(F &&f) { return in(p, std::forward<F>(f)); }

	int open(int flags = O_RDWR)
	{
		return in([&] { return emu::sys_open_chrdev(kMajor, 0, flags); });
	}
	uint32_t map(int fd, size_t pages, int prot = emu::PROT_READ, int flags = emu::MAP_PRIVATE, long offset = 0)
	{
		// sys_mmap gives an address or a negative error; map turns every failure into 0.
		int64_t addr = in([&] { return emu::sys_mmap(0, pages * PAGE_SIZE, prot, flags, fd, offset); });
		EXPECT_GT(addr, 0) << "mmap failed";
		return addr > 0 ? uint32_t(addr) : 0;
	}
	// The agent's load of one byte: the byte, or the failure.
	int peek(uint32_t addr, emu::process *q = nullptr)
	{
		return in(q ? q : p, [&] {
			unsigned char c;
			int ret = emu::user_read(addr, &c, 1);
			// A nonzero error from user_read is returned as is; otherwise the byte comes back as 0
			// to 255.
			return ret ? ret : int(c);
		});
	}
	int poke(uint32_t addr, unsigned char c, emu::process *q = nullptr)
	{
		return in(q ? q : p, [&] { return emu::user_write(addr, &c, 1); });
	}

	emu::process *p = nullptr;
	size_t pages_at_start = 0;
};

}  // namespace chrdev_fixture
#endif
