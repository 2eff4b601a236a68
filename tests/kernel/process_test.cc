// Processes and their address spaces: mmap and munmap of a device under
// mmap_sem, faults through the release's fault entry, bus errors, splits,
// fork and exit, and the file references mappings hold.
#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/agent.h"
#include "tests/kernel/chrdev_fixture.h"
#include "kernel/mm/user_vm.h"

namespace {

using chrdev_fixture::dev;
using chrdev_fixture::eventually;
using chrdev_fixture::kPages;
using chrdev_fixture::task_sleeps;

class ProcessTest : public chrdev_fixture::DeviceTest {};

// The test expects each call made through process_run to run on the process's own task, with
// current->mm the process's mm; main_task and files are captured there for the checks after it.
TEST_F(ProcessTest, process_tasks_share_the_address_space_and_files)
{
	struct mm_struct *mm = emu::process_mm(p);
	struct task_struct *main_task = nullptr;
	struct files_struct *files = nullptr;
	emu::process_run(p, [&] {
		main_task = current;
		files = current->files;
		EXPECT_EQ(current->mm, mm);
	});
	EXPECT_NE(main_task, current) << "process_run ran on the caller";
	EXPECT_NE(files, nullptr);
	int fd = open();
	uint32_t buf = in([] { return emu::user_alloc(100); });
	// A second thread of the same process must see the same mm and files table: the descriptor
	// opened by the first task works in it, the ioctl is expected to return its command number
	// (5), and its write through buf is read back by the main test task below.
	struct task_struct *t = emu::process_thread(p, "agent-2", [&] {
		EXPECT_EQ(current->mm, mm);
		EXPECT_EQ(current->files, files);
		EXPECT_EQ(emu::sys_ioctl(fd, 5, 0), 5);
		EXPECT_EQ(emu::user_write(buf, "x", 1), 0);
	});
	emu::task_join(t);
	EXPECT_EQ(peek(buf), 'x');
}

TEST_F(ProcessTest, mmap_entry_runs_under_mmap_sem_held_for_writing)
{
	int fd = open();
	// The offset argument is two pages, so the driver's vma must start at device page 2 (vm_pgoff
	// 2) and span the three pages asked for.
	uint32_t addr = map(fd, 3, emu::PROT_READ, emu::MAP_PRIVATE, 2 * PAGE_SIZE);
	ASSERT_NE(addr, 0u);
	// The test expects -1 as the state the driver recorded for mmap_sem inside its mmap entry, for
	// held for writing; the fault test below expects a positive value for held for reading.
	EXPECT_EQ(dev.mmap_sem_in_mmap, -1);
	struct vm_area_struct *vma = dev.mmap_vma;
	ASSERT_NE(vma, nullptr);
	EXPECT_EQ(vma->vm_start, addr);
	EXPECT_EQ(vma->vm_end, addr + 3 * PAGE_SIZE);
	EXPECT_EQ(vma->vm_pgoff, 2u);
	EXPECT_EQ(vma->vm_mm, emu::process_mm(p));
	EXPECT_EQ(vma->vm_file->private_data, &dev);
	EXPECT_EQ(atomic_read(&vma->vm_file->f_count), 2) << "descriptor and mapping";
	EXPECT_EQ(addr % PAGE_SIZE, 0u);
	EXPECT_LT(addr, TASK_SIZE);
}

TEST_F(ProcessTest, mapping_flags_follow_protection_type_and_open_mode)
{
	// result is 0 for a case expected to map, else the error sys_mmap must return; set lists
	// vm_flags bits that must all be on and clear lists bits that must all be off.
	struct case_ {
		int open_flags, prot, type;
		long result;	// 0: mapped
		unsigned long set, clear;
	} cases[] = {
		{O_RDONLY, emu::PROT_READ, emu::MAP_PRIVATE, 0, VM_READ | VM_MAYWRITE, VM_WRITE | VM_SHARED},
		{O_RDWR, emu::PROT_READ | emu::PROT_WRITE, emu::MAP_SHARED, 0,
		 VM_READ | VM_WRITE | VM_SHARED | VM_MAYSHARE, 0},
		// A shared mapping of a read-only file cannot write: not shared.
		{O_RDONLY, emu::PROT_READ, emu::MAP_SHARED, 0, VM_READ | VM_MAYSHARE, VM_SHARED | VM_MAYWRITE},
		{O_RDONLY, emu::PROT_READ | emu::PROT_WRITE, emu::MAP_SHARED, -EACCES, 0, 0},
		{O_WRONLY, emu::PROT_READ, emu::MAP_PRIVATE, -EACCES, 0, 0},
		{O_RDWR, emu::PROT_READ, emu::MAP_SHARED | emu::MAP_PRIVATE, -EINVAL, 0, 0},
		{O_RDWR, emu::PROT_READ, 0, -EINVAL, 0, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "open " << c.open_flags << " prot " << c.prot << " type " << c.type);
		// Cleared before each case so a refused case can show that the driver's mmap entry was
		// never reached.
		dev.mmap_vma = nullptr;
		int fd = open(c.open_flags);
		int64_t r = in([&] { return emu::sys_mmap(0, PAGE_SIZE, c.prot, c.type, fd, 0); });
		if (c.result) {
			EXPECT_EQ(r, c.result);
			EXPECT_EQ(dev.mmap_vma, nullptr) << "the driver was asked anyway";
		} else {
			ASSERT_GT(r, 0);
			ASSERT_NE(dev.mmap_vma, nullptr);
			EXPECT_EQ(dev.mmap_vma->vm_flags & c.set, c.set);
			EXPECT_EQ(dev.mmap_vma->vm_flags & c.clear, 0u);
			// Each mapped case is unmapped and each descriptor closed, so opens and releases stay
			// equal across all cases, as checked after the loop.
			in([&] { return emu::sys_munmap(uint32_t(r), PAGE_SIZE); });
		}
		in([&] { return emu::sys_close(fd); });
	}
	EXPECT_EQ(dev.releases, dev.opens);
	// Descriptor 9 is expected not to be open in the process, so the call fails before any file is
	// looked at.
	EXPECT_EQ(in([] { return emu::sys_mmap(0, PAGE_SIZE, emu::PROT_READ, emu::MAP_PRIVATE, 9, 0); }), -EBADF);
	int fd = open();
	EXPECT_EQ(in([&] { return emu::sys_mmap(0, PAGE_SIZE, emu::PROT_READ, emu::MAP_PRIVATE, fd, 100); }),
		  -EINVAL)
		<< "offset not page aligned";
	// A zero length is refused as well as an unaligned offset.
	EXPECT_EQ(in([&] { return emu::sys_mmap(0, 0, emu::PROT_READ, emu::MAP_PRIVATE, fd, 0); }), -EINVAL);
}

TEST_F(ProcessTest, refused_mmap_leaves_no_mapping_and_no_file_reference)
{
	int fd = open();
	// Makes the driver's mmap entry fail; the kernel must then drop the half-built mapping and its
	// file reference.
	dev.mmap_result = -ENOMEM;
	EXPECT_EQ(in([&] { return emu::sys_mmap(0x50000000, PAGE_SIZE, emu::PROT_READ, emu::MAP_PRIVATE, fd, 0); }),
		  -ENOMEM);
	// Nothing stays mapped at the address the refused call asked for.
	EXPECT_EQ(peek(0x50000000), -EFAULT);
	in([&] { return emu::sys_close(fd); });
	EXPECT_EQ(dev.releases, 1) << "the refused mapping kept a file reference";
	// The close entry is not run for a mapping the driver itself refused.
	EXPECT_EQ(dev.vm_closes, 0);
}

TEST_F(ProcessTest, first_access_faults_through_the_release_entry_under_mmap_sem_read)
{
	int fd = open();
	uint32_t addr = map(fd, 3, emu::PROT_READ, emu::MAP_PRIVATE, PAGE_SIZE);
	// mmap alone must not populate pages: the count of fault entry calls is still zero before the
	// first access.
	EXPECT_EQ(dev.nopage_calls + dev.fault_calls, 0) << "mmap mapped pages itself";
	// The mapping starts at device page 1, so mapping page 1 is device page 2, which holds 'C'
	// ('A' plus 2).
	EXPECT_EQ(peek(addr + PAGE_SIZE + 5), 'C') << "page 1 of the mapping is device page 2";
	EXPECT_EQ(dev.fault_address, addr + PAGE_SIZE);
	EXPECT_EQ(dev.fault_pgoff, 2u);
	EXPECT_GT(dev.mmap_sem_in_fault, 0) << "fault entry ran without mmap_sem held for reading";
#if EMU_VM_NOPAGE
	EXPECT_EQ(dev.nopage_calls, 1);
	EXPECT_EQ(dev.fault_calls, 0);
#else
	EXPECT_EQ(dev.fault_calls, 1);
	EXPECT_EQ(dev.nopage_calls, 0);
#endif
	// One reference is the device's own and one is held by the page table entry after the fault.
	EXPECT_EQ(page_count(dev.pages[2]), 2) << "the mapping holds the entry's reference";
	// A second read of the same page must be served from the page table without another fault
	// entry call.
	EXPECT_EQ(peek(addr + PAGE_SIZE + 6), 'C');
	EXPECT_EQ(dev.nopage_calls + dev.fault_calls, 1) << "a mapped page faulted again";
	// What the device writes later shows through the mapping.
	static_cast<char *>(page_address(dev.pages[2]))[7] = 'z';
	EXPECT_EQ(peek(addr + PAGE_SIZE + 7), 'z');
}

TEST_F(ProcessTest, refused_fault_is_a_bus_error_and_other_bad_accesses_are_faults)
{
	int fd = open();
	uint32_t addr = map(fd, kPages + 2);
	// Device pages are laid out as 'A' plus their index; a mapping two pages longer than the
	// device reaches pages the fault entry refuses, which must be a bus error, not -EFAULT.
	EXPECT_EQ(peek(addr + kPages * PAGE_SIZE), emu::kBusError) << "beyond the device's pages";
	EXPECT_EQ(peek(addr + (kPages - 1) * PAGE_SIZE), 'A' + kPages - 1);
	EXPECT_EQ(poke(addr, 'x'), -EFAULT) << "write to a read-only mapping";
	// Past the mapping's end, at address 0, and at 0xC0000000 nothing is mapped for the process,
	// so these reads fail with -EFAULT rather than a bus error.
	EXPECT_EQ(peek(addr + (kPages + 2) * PAGE_SIZE), -EFAULT) << "past the mapping";
	EXPECT_EQ(peek(0), -EFAULT);
	EXPECT_EQ(peek(0xC0000000u), -EFAULT);
}

TEST_F(ProcessTest, write_to_private_writable_mapping_gets_a_copy)
{
	int fd = open();
	uint32_t addr = map(fd, 2, emu::PROT_READ | emu::PROT_WRITE, emu::MAP_PRIVATE);
	EXPECT_EQ(peek(addr), 'A');
	// A write to a private writable mapping must land in a private copy; the device page still
	// holds 'A' afterwards.
	EXPECT_EQ(poke(addr, 'q'), 0);
	EXPECT_EQ(peek(addr), 'q');
	EXPECT_EQ(static_cast<char *>(page_address(dev.pages[0]))[0], 'A') << "the device page was written";
	// After the copy replaces it, the mapping no longer holds the device page, so only the
	// device's own reference is left.
	EXPECT_EQ(page_count(dev.pages[0]), 1) << "the copy still holds the device page";
	// The second page was never read, so this write takes the fault and the copy in one step.
	EXPECT_EQ(poke(addr + PAGE_SIZE, 'r'), 0) << "write fault on a page never read";
	EXPECT_EQ(static_cast<char *>(page_address(dev.pages[1]))[0], 'B');

	// A shared writable mapping of the same descriptor must instead write straight into device
	// page 0.
	uint32_t shared = map(fd, 1, emu::PROT_READ | emu::PROT_WRITE, emu::MAP_SHARED);
	EXPECT_EQ(poke(shared + 1, 's'), 0);
	EXPECT_EQ(static_cast<char *>(page_address(dev.pages[0]))[1], 's') << "shared mapping writes the device";
}

TEST_F(ProcessTest, munmap_closes_the_mapping_and_drops_its_page_references)
{
	int fd = open();
	uint32_t addr = map(fd, kPages);
	for (int i = 0; i < kPages; i++)
		EXPECT_EQ(peek(addr + i * PAGE_SIZE), 'A' + i);
	// After each page is read once, every device page carries the device's reference and the
	// mapping's.
	for (int i = 0; i < kPages; i++)
		EXPECT_EQ(page_count(dev.pages[i]), 2);
	struct vm_area_struct *vma = dev.mmap_vma;
	// Unmapping the whole length runs the close entry once for the driver's vma and no open entry.
	EXPECT_EQ(in([&] { return emu::sys_munmap(addr, kPages * PAGE_SIZE); }), 0);
	EXPECT_EQ(dev.vm_closes, 1);
	EXPECT_EQ(dev.closed_vma, vma);
	EXPECT_EQ(dev.vm_opens, 0);
	for (int i = 0; i < kPages; i++)
		EXPECT_EQ(page_count(dev.pages[i]), 1) << "page " << i;
	EXPECT_EQ(peek(addr), -EFAULT);
	// An unaligned munmap address is rejected; unmapping a range that is already empty succeeds.
	EXPECT_EQ(in([&] { return emu::sys_munmap(addr + 1, PAGE_SIZE); }), -EINVAL);
	EXPECT_EQ(in([&] { return emu::sys_munmap(addr, PAGE_SIZE); }), 0) << "nothing mapped there any more";
}

// The kernel's own mapping paths check that mmap_sem is held for writing
// around the driver's entries: one that took it for reading, or not at
// all, is reported.
TEST_F(ProcessTest, mapping_changes_without_mmap_sem_held_for_writing_are_reported)
{
	enum class held { none, read, write };
	struct lock_case {
		const char *name;
		held how;
	};
	// Each case performs one mmap and one munmap with mmap_sem held in the chosen way; only the
	// write case must stay silent.
	const lock_case locks[] = {{"no lock", held::none}, {"read", held::read}, {"write", held::write}};
	for (const auto &l : locks) {
		SCOPED_TRACE(l.name);
		std::vector<std::string> bugs;
		emu::process_run(p, [&] {
			struct mm_struct *mm = current->mm;
			// Takes the lock chosen by the case around fn and releases it in the matching mode
			// afterwards.
			auto locked = [&](const std::function<void()> &fn) {
				if (l.how == held::read)
					down_read(&mm->mmap_sem);
				else if (l.how == held::write)
					down_write(&mm->mmap_sem);
				fn();
				if (l.how == held::read)
					up_read(&mm->mmap_sem);
				else if (l.how == held::write)
					up_write(&mm->mmap_sem);
			};
			unsigned long addr = 0;
			locked([&] {
				// A null file makes this an anonymous mapping, so only the kernel's own check on
				// mmap_sem can report anything here.
				EXPECT_EQ(emu_do_mmap(mm, nullptr, &addr, PAGE_SIZE, emu::PROT_READ, emu::MAP_PRIVATE, 0), 0);
			});
			locked([&] { EXPECT_EQ(emu_do_munmap(mm, addr, PAGE_SIZE), 0); });
		});
		bugs = emu::bugs();
		emu::bugs_clear();
		if (l.how == held::write) {
			EXPECT_TRUE(bugs.empty()) << bugs[0];
		} else {
			// Two reports are expected in call order: the mmap one first, then the munmap one.
			ASSERT_EQ(bugs.size(), 2u);
			EXPECT_EQ(bugs[0].find("mmap without mmap_sem held for writing") != std::string::npos, true) << bugs[0];
			EXPECT_EQ(bugs[1].find("munmap without mmap_sem held for writing") != std::string::npos, true)
				<< bugs[1];
		}
	}
}

TEST_F(ProcessTest, mapping_keeps_the_file_until_munmap)
{
	int fd = open();
	uint32_t addr = map(fd, 1);
	// Closing the descriptor drops only its reference; the mapping still holds the file, so
	// release must not run yet.
	EXPECT_EQ(in([&] { return emu::sys_close(fd); }), 0);
	EXPECT_EQ(dev.releases, 0) << "released while mapped";
	EXPECT_EQ(peek(addr), 'A') << "the mapping still works after close";
	EXPECT_EQ(in([&] { return emu::sys_munmap(addr, PAGE_SIZE); }), 0);
	EXPECT_EQ(dev.releases, 1);
}

TEST_F(ProcessTest, exit_closes_mappings_before_files_and_releases)
{
	int fd = open();
	uint32_t addr = map(fd, 2);
	EXPECT_EQ(peek(addr + PAGE_SIZE), 'B');
	(void)fd;
	// Exit must tear down the mapping (one close) and the descriptor (one release), and drop the
	// mapping's reference to page 1.
	emu::process_exit(p);
	// Cleared because the process is gone after process_exit.
	p = nullptr;
	EXPECT_EQ(dev.vm_closes, 1);
	EXPECT_EQ(dev.releases, 1);
	EXPECT_EQ(page_count(dev.pages[1]), 1);
}

// Unmapping the middle of a mapping leaves two pieces: the piece split
// off is a new mapping whose open entry runs, and each piece still
// reaches the device pages of its own offsets.
TEST_F(ProcessTest, partial_munmap_splits_the_mapping_and_opens_the_piece)
{
	int fd = open();
	uint32_t addr = map(fd, kPages);
	struct vm_area_struct *original = dev.mmap_vma;
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(peek(addr + i * PAGE_SIZE), 'A' + i);
	// Removing page 1 of the mapping leaves a lower piece (the original vma, now one page long)
	// and an upper piece starting at page 2.
	EXPECT_EQ(in([&] { return emu::sys_munmap(addr + PAGE_SIZE, PAGE_SIZE); }), 0);
	EXPECT_EQ(dev.vm_opens, 2) << "two splits: above the hole and the hole itself";
	EXPECT_EQ(dev.vm_closes, 1);
	// The vma closed is the one-page piece split off for the hole; the original stays mapped.
	EXPECT_NE(dev.closed_vma, original) << "the mapping the driver knows was closed";
	EXPECT_EQ(original->vm_start, addr);
	EXPECT_EQ(original->vm_end, addr + PAGE_SIZE);
	EXPECT_EQ(page_count(dev.pages[1]), 1);
	// Page 1's mapping reference went away with the hole; page 2 is still mapped by the upper
	// piece.
	EXPECT_EQ(page_count(dev.pages[2]), 2);
	EXPECT_EQ(peek(addr + PAGE_SIZE), -EFAULT);
	EXPECT_EQ(peek(addr), 'A');
	EXPECT_EQ(peek(addr + 2 * PAGE_SIZE), 'C');
	// A page of the upper piece never touched faults at its own offset.
	EXPECT_EQ(peek(addr + 3 * PAGE_SIZE), 'D');
	EXPECT_EQ(dev.fault_pgoff, 3u);
	EXPECT_EQ(dev.fault_address, addr + 3 * PAGE_SIZE);

	EXPECT_EQ(in([&] { return emu::sys_close(fd); }), 0);
	EXPECT_EQ(dev.releases, 0) << "the pieces still hold the file";
	EXPECT_EQ(in([&] { return emu::sys_munmap(addr, kPages * PAGE_SIZE); }), 0);
	// Opens were 2 and the hole's close was 1; the final munmap closes the original and the upper
	// piece, giving 3 closes, one more than opens.
	EXPECT_EQ(dev.vm_closes, dev.vm_opens + 1) << "every mapping closed once";
	EXPECT_EQ(dev.releases, 1);
}

TEST_F(ProcessTest, unmapping_the_top_keeps_the_driver_mapping_below)
{
	int fd = open();
	uint32_t addr = map(fd, 3);
	struct vm_area_struct *original = dev.mmap_vma;
	// Removing the top two pages of three splits off one piece for them and closes it, so the
	// original keeps one page.
	EXPECT_EQ(in([&] { return emu::sys_munmap(addr + PAGE_SIZE, 2 * PAGE_SIZE); }), 0);
	EXPECT_EQ(dev.vm_opens, 1);
	EXPECT_EQ(dev.opened_vma, dev.closed_vma.load()) << "the split-off piece is the one closed";
	EXPECT_EQ(original->vm_end, addr + PAGE_SIZE);
	// Unmapping the bottom of what is left moves the mapping's start.
	uint32_t two = map(fd, 2, emu::PROT_READ, emu::MAP_PRIVATE, PAGE_SIZE);
	struct vm_area_struct *second = dev.mmap_vma;
	EXPECT_EQ(in([&] { return emu::sys_munmap(two, PAGE_SIZE); }), 0);
	EXPECT_EQ(second->vm_start, two + PAGE_SIZE);
	EXPECT_EQ(second->vm_pgoff, 2u);
	EXPECT_EQ(peek(two + PAGE_SIZE), 'C');
}

TEST_F(ProcessTest, grown_mapping_faults_beyond_the_device_into_a_bus_error)
{
	int fd = open();
	// The test passes 3 as the old length and expects 'D' at page 3 and a bus error at page 4,
	// which matches only a device of four pages.
	uint32_t addr = map(fd, chrdev_fixture::kPages - 1);
	struct vm_area_struct *vma = dev.mmap_vma;
	uint32_t grown_len = (chrdev_fixture::kPages + 1) * PAGE_SIZE;
	// Growth in place returns the same address and must neither create a new vma nor call the open
	// entry.
	EXPECT_EQ(in([&] { return emu::sys_mremap(addr, 3 * PAGE_SIZE, grown_len); }), int64_t(addr));
	EXPECT_EQ(vma->vm_end, addr + grown_len) << "grown in place, the same mapping";
	EXPECT_EQ(dev.vm_opens, 0);
	EXPECT_EQ(peek(addr + 3 * PAGE_SIZE), 'D');
	EXPECT_EQ(peek(addr + 4 * PAGE_SIZE), emu::kBusError);

	// Shrinking unmaps the tail; a neighbour stops growth.
	EXPECT_EQ(in([&] { return emu::sys_mremap(addr, grown_len, PAGE_SIZE); }), int64_t(addr));
	EXPECT_EQ(page_count(dev.pages[3]), 1);
	EXPECT_EQ(peek(addr + PAGE_SIZE), -EFAULT);
	int64_t next = in([&] {
		return emu::sys_mmap(addr + PAGE_SIZE, PAGE_SIZE, emu::PROT_READ, emu::MAP_PRIVATE | emu::MAP_FIXED, fd, 0);
	});
	EXPECT_EQ(next, int64_t(addr + PAGE_SIZE));
	// The fixed mapping just placed at addr plus one page blocks growth in place, so mremap fails
	// with -ENOMEM.
	EXPECT_EQ(in([&] { return emu::sys_mremap(addr, PAGE_SIZE, 2 * PAGE_SIZE); }), -ENOMEM);
	// No mapping exists at addr plus eight pages, so mremap fails with -EFAULT.
	EXPECT_EQ(in([&] { return emu::sys_mremap(addr + 8 * PAGE_SIZE, PAGE_SIZE, 2 * PAGE_SIZE); }), -EFAULT);
	// dev.mmap_vma is now the fixed mapping at next; marking it VM_DONTEXPAND makes the kernel
	// refuse to grow it.
	dev.mmap_vma->vm_flags |= VM_DONTEXPAND;
	EXPECT_EQ(in([&] { return emu::sys_mremap(uint32_t(next), PAGE_SIZE, 2 * PAGE_SIZE); }), -EFAULT);
}

TEST_F(ProcessTest, fixed_mapping_replaces_what_was_there)
{
	int fd = open();
	uint32_t addr = map(fd, 2);
	EXPECT_EQ(peek(addr), 'A');
	// MAP_FIXED over the first page replaces it with a mapping of device page 3 ('D'), while page
	// 1 of the old mapping stays ('B').
	int64_t r = in([&] {
		return emu::sys_mmap(addr, PAGE_SIZE, emu::PROT_READ, emu::MAP_PRIVATE | emu::MAP_FIXED, fd,
				     3 * PAGE_SIZE);
	});
	EXPECT_EQ(r, int64_t(addr));
	EXPECT_EQ(peek(addr), 'D');
	EXPECT_EQ(peek(addr + PAGE_SIZE), 'B');
	// Page 0's mapping reference went away with the replaced mapping.
	EXPECT_EQ(page_count(dev.pages[0]), 1);
	// A fixed address that is not page aligned is refused.
	EXPECT_EQ(in([&] {
		return emu::sys_mmap(addr + 1, PAGE_SIZE, emu::PROT_READ, emu::MAP_PRIVATE | emu::MAP_FIXED, fd, 0);
	}),
		  -EINVAL);
}

// Fork copies each mapping (its open entry runs, it holds the file) and
// the anonymous memory; pages a fault entry gave are faulted in again.
TEST_F(ProcessTest, fork_copies_mappings_and_calls_their_open_entry)
{
	int fd = open();
	uint32_t window = map(fd, 2);
	uint32_t anon = in([] { return emu::user_alloc(PAGE_SIZE); });
	EXPECT_EQ(peek(window), 'A');
	EXPECT_EQ(poke(anon, 'p'), 0);
	// Fault entry calls so far, so the child's own fault can be counted on its own.
	int faults = dev.nopage_calls + dev.fault_calls;

	emu::process *child = emu::process_fork(p);
	ASSERT_NE(child, nullptr);
	EXPECT_EQ(dev.vm_opens, 1);
	struct vm_area_struct *copy = dev.opened_vma;
	EXPECT_NE(copy, dev.mmap_vma);
	EXPECT_EQ(copy->vm_mm, emu::process_mm(child));
	EXPECT_EQ(copy->vm_file, dev.mmap_vma->vm_file);
	// The count is 4 because the parent and the child each hold one descriptor and one mapping.
	EXPECT_EQ(atomic_read(&copy->vm_file->f_count), 4) << "two descriptors and two mappings";

	EXPECT_EQ(peek(window, child), 'A');
	EXPECT_EQ(dev.nopage_calls + dev.fault_calls, faults + 1) << "the child's page came from the fault entry";
	EXPECT_EQ(peek(anon, child), 'p');
	// The child's anonymous page must be its own copy: its write does not reach the parent.
	EXPECT_EQ(poke(anon, 'c', child), 0);
	EXPECT_EQ(peek(anon), 'p') << "the child wrote the parent's memory";

	// The child's descriptor is its own: closing it releases nothing.
	EXPECT_EQ(in(child, [&] { return emu::sys_close(fd); }), 0);
	EXPECT_EQ(in(child, [&] { return emu::sys_ioctl(fd, 1, 0); }), -EBADF);
	EXPECT_EQ(in([&] { return emu::sys_ioctl(fd, 4, 0); }), 4);
	emu::process_exit(child);
	EXPECT_EQ(dev.vm_closes, 1);
	EXPECT_EQ(dev.closed_vma, copy);
	EXPECT_EQ(dev.releases, 0);
	// After the child exits, page 0 keeps the device's reference and the parent mapping's.
	EXPECT_EQ(page_count(dev.pages[0]), 2) << "the parent's mapping of page 0 is left";
	EXPECT_EQ(peek(window), 'A');
}

TEST_F(ProcessTest, fork_copies_private_pages_written_in_a_device_mapping)
{
	int fd = open();
	uint32_t addr = map(fd, 2, emu::PROT_READ | emu::PROT_WRITE, emu::MAP_PRIVATE);
	EXPECT_EQ(poke(addr, 'w'), 0);
	EXPECT_EQ(peek(addr + PAGE_SIZE), 'B');
	emu::process *child = emu::process_fork(p);
	ASSERT_NE(child, nullptr);
	// Counted after fork, so any fault the child takes below would show.
	int faults = dev.nopage_calls + dev.fault_calls;
	EXPECT_EQ(peek(addr, child), 'w');
	EXPECT_EQ(peek(addr + PAGE_SIZE, child), 'B');
	EXPECT_EQ(dev.nopage_calls + dev.fault_calls, faults) << "a mapping with own pages is copied whole";
	// Page 1 was only read, so it is referenced by the device, the parent's mapping and the
	// child's copy.
	EXPECT_EQ(page_count(dev.pages[1]), 3);
	emu::process_exit(child);
	EXPECT_EQ(page_count(dev.pages[1]), 2);
}

// A fault waits while another thread of the process holds mmap_sem for
// writing in an mmap entry; an access to a page already mapped does not.
TEST_F(ProcessTest, fault_waits_for_mmap_in_progress)
{
	int fd = open();
	uint32_t mem = in([] { return emu::user_alloc(2 * PAGE_SIZE); });
	EXPECT_EQ(poke(mem, 'm'), 0);
	// Makes the driver's mmap entry signal mmap_entered and then wait for mmap_go while mmap_sem
	// is held for writing.
	dev.mmap_waits = true;
	struct task_struct *mapper = emu::process_thread(p, "mapper", [&] {
		emu::sys_mmap(0, PAGE_SIZE, emu::PROT_READ, emu::MAP_PRIVATE, fd, 0);
	});
	// Without this wait the reads below could run before the mapper holds mmap_sem, and nothing
	// would show they were blocked.
	wait_for_completion(&dev.mmap_entered);

	std::atomic<int> mapped_read{0}, fresh_read{0};
	struct task_struct *reader = emu::process_thread(p, "reader", [&] {
		unsigned char c = 0;
		emu::user_read(mem, &c, 1);
		mapped_read = c;
	});
	emu::task_join(reader);
	EXPECT_EQ(mapped_read, 'm') << "a mapped page needed mmap_sem";

	struct task_struct *faulter = emu::process_thread(p, "faulter", [&] {
		// c starts at 1, so a failed read would leave 101; the second page was never touched, and
		// a zero read gives 0 plus 100, so 100 marks a finished fault and 0 a thread still
		// waiting.
		unsigned char c = 1;
		emu::user_read(mem + PAGE_SIZE, &c, 1);
		fresh_read = c + 100;
	});
	EXPECT_TRUE(eventually([&] { return task_sleeps(faulter); }));
	EXPECT_EQ(fresh_read, 0) << "the fault did not wait for the writer";
	// Releasing the mapper lets it drop mmap_sem, after which the waiting fault completes.
	complete(&dev.mmap_go);
	emu::task_join(mapper);
	emu::task_join(faulter);
	EXPECT_EQ(fresh_read, 100);
}

TEST_F(ProcessTest, anonymous_memory_reads_zero_and_keeps_what_is_written)
{
	// The allocation is expected to cover four whole pages: a read of four pages succeeds and only
	// a write past the fourth fails.
	uint32_t a = in([] { return emu::user_alloc(3 * PAGE_SIZE + 1); });
	ASSERT_NE(a, 0u);
	std::vector<unsigned char> buf(4 * PAGE_SIZE, 0xEE);
	EXPECT_EQ(in([&] { return emu::user_read(a, buf.data(), buf.size()); }), 0);
	for (unsigned char c : buf)
		ASSERT_EQ(c, 0);
	// Each byte is the low 8 bits of i times 7, so a shifted or missing byte shows in the
	// comparison.
	for (size_t i = 0; i < buf.size(); i++)
		buf[i] = (unsigned char)(i * 7);
	// Starting one byte in and writing one byte less, the write ends exactly at the end of the
	// fourth page.
	EXPECT_EQ(in([&] { return emu::user_write(a + 1, buf.data(), buf.size() - 1); }), 0);
	std::vector<unsigned char> back(buf.size() - 1);
	EXPECT_EQ(in([&] { return emu::user_read(a + 1, back.data(), back.size()); }), 0);
	EXPECT_TRUE(std::equal(back.begin(), back.end(), buf.begin()));
	// Two bytes starting at the last byte of the fourth page cross into unmapped memory.
	EXPECT_EQ(in([&] { return emu::user_write(a + 4 * PAGE_SIZE - 1, "xy", 2); }), -EFAULT)
		<< "past the end of the allocation";
}

TEST_F(ProcessTest, agent_passes_records_through_its_memory)
{
	struct record {
		uint32_t in, out;
	};
	// The handler reads a record from user memory, sets out to in times 2 plus the command and
	// writes it back, returning 3 on success: 20 with command 1 gives 41, 5 with command 2 gives
	// 12.
	dev.ioctl = [](struct file *, unsigned int cmd, unsigned long arg) {
		struct record r;
		if (copy_from_user(&r, (void __user *)arg, sizeof(r)))
			return -14L;
		r.out = r.in * 2 + cmd;
		return copy_to_user((void __user *)arg, &r, sizeof(r)) ? -14L : 3L;
	};
	auto agent = std::make_unique<testbed::agent>();
	int fd = agent->open(chrdev_fixture::kMajor);
	ASSERT_GE(fd, 0);
	record r = {20, 0};
	EXPECT_EQ(agent->ioctl_record(fd, 1, r), 3);
	EXPECT_EQ(r.out, 41u);
	// The forked agent keeps its own copy of the descriptor, so the file is released only when
	// both agents are gone.
	std::unique_ptr<testbed::agent> child(agent->fork());
	ASSERT_NE(child, nullptr);
	r.in = 5;
	EXPECT_EQ(child->ioctl_record(fd, 2, r), 3);
	EXPECT_EQ(r.out, 12u);
	agent.reset();
	EXPECT_EQ(dev.releases, 0) << "the child still holds the file";
	child.reset();
	EXPECT_EQ(dev.releases, 1);
}

}  // namespace
