// Read windows: mapping them from the control device, their slots and
// pages, the pages faults hand out, and what copies and pieces of a window
// see.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "emu/fault.h"
#include "emu/ledger.h"
#include "linux/errno.h"
#include "tests/driver/window_fixture.h"

namespace {

using Windows = WindowTest;

// Writes a byte pattern naming (slot, page) into every page of a window,
// through the driver's own kernel addresses.
void mark_pages(void *b, int slot, int pages, uint8_t tag)
{
	// Page i of the slot gets byte tag + i, kept to 8 bits, so with tag 0x10 page 3 holds 0x13;
	// the tests read these back to tell which page a fault mapped.
	for (int i = 0; i < pages; i++)
		probe_page_fill(probe_slot_page(b, slot, i), uint8_t(tag + i));
}

// True only when every byte equals v; an empty vector passes.
bool page_is(const std::vector<uint8_t> &bytes, uint8_t v)
{
	for (uint8_t c : bytes)
		if (c != v)
			return false;
	return true;
}

TEST_F(Windows, mapping_refusals_carry_their_error_numbers_and_leave_no_page)
{
	start(1024);
	// The case "one page above maxVMPages" asks for 65 pages, which is one above only while this
	// limit is 64.
	ASSERT_EQ(probe_max_vm_pages(b_), 64);
	struct Case {
		const char *what;
		unsigned int state;
		size_t pages;
		int prot, flags;
		long offset;
		int64_t want;
	};
	const Case cases[] = {
		{"before the start", 0, 1, emu::PROT_READ, emu::MAP_PRIVATE, 0, -ENXIO},
		{"while starting", 1, 1, emu::PROT_READ, emu::MAP_PRIVATE, 0, -ENXIO},
		{"writable", 4, 1, emu::PROT_READ | emu::PROT_WRITE, emu::MAP_PRIVATE, 0, -EACCES},
		{"shared", 4, 1, emu::PROT_READ, emu::MAP_SHARED, 0, -EACCES},
		{"not readable", 4, 1, 0, emu::MAP_PRIVATE, 0, -EACCES},
		{"at an offset", 4, 1, emu::PROT_READ, emu::MAP_PRIVATE, 4096, -EINVAL},
		{"one page above maxVMPages", 4, 65, emu::PROT_READ, emu::MAP_PRIVATE, 0, -EINVAL},
		{"start refused (state 12)", 12, 1, emu::PROT_READ, emu::MAP_PRIVATE, 0, -EINVAL},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Each case sets the handle's state first, so a refusal is checked against exactly that
		// state.
		probe_set_state(b_, c.state);
		// The refused start is modelled as state 12 with a maxVMPages of 0; the limit is put back
		// to 64 at the end of the loop so the next case sees it again.
		if (c.state == 12)
			probe_set_max_vm_pages(b_, 0);
		size_t mark = emu::klog_mark();
		EXPECT_EQ(map(c.pages, c.prot, c.flags, c.offset), c.want);
		// A refused mapping writes nothing to the kernel log, holds neither slot and has allocated
		// no page.
		EXPECT_TRUE(emu::klog_since(mark).empty());
		EXPECT_EQ(window_pages(0), -1);
		EXPECT_EQ(window_pages(1), -1);
		EXPECT_EQ(probe_counter(b_, "curAllocPages"), 0);
		probe_set_max_vm_pages(b_, 64);
	}
	EXPECT_EQ(probe_mmap_without_backup(), -ENODEV);
	size_t mark = emu::klog_mark();
	EXPECT_EQ(probe_nopage_without_file(), nullptr);
	EXPECT_EQ(emu::klog_since(mark), std::vector<std::string>{"<4>korVMnopage: vma does not have associated backup"});
	// Every state from 2 on passes, error states included.
	for (unsigned int state : {2u, 4u, 6u, 8u, 13u}) {
		probe_set_state(b_, state);
		int64_t addr = map(1);
		EXPECT_GT(addr, 0) << "state " << state;
		EXPECT_EQ(unmap(uint32_t(addr), 1), 0);
	}
}

TEST_F(Windows, a_handle_has_two_windows_and_a_freed_slot_takes_the_next)
{
	start(2048);
	ASSERT_EQ(probe_max_vm_pages(b_), 128);
	// The first window takes slot 0 with the full 128 pages and the second takes slot 1. With both
	// slots held, a third mapping gets -EBUSY.
	int64_t w0 = map(128), w1 = map(1);
	ASSERT_GT(w0, 0);
	ASSERT_GT(w1, 0);
	EXPECT_EQ(window_pages(0), 128);
	EXPECT_EQ(window_pages(1), 1);
	// 128 + 1 pages across both windows.
	EXPECT_EQ(probe_getVMAPageCount(b_), 129);
	EXPECT_EQ(map(1), -EBUSY);
	EXPECT_EQ(probe_counter(b_, "curAllocPages"), 129);

	ASSERT_EQ(unmap(uint32_t(w0), 128), 0);
	EXPECT_EQ(window_pages(0), -1);
	EXPECT_EQ(probe_getVMAPageCount(b_), 1);
	EXPECT_EQ(probe_counter(b_, "curAllocPages"), 1);
	// Slot 0 was freed by the unmap, so the 7-page window lands there while slot 1 keeps its page.
	int64_t w2 = map(7);
	ASSERT_GT(w2, 0);
	EXPECT_EQ(window_pages(0), 7);
	EXPECT_EQ(probe_counter(b_, "curAllocPages"), 8);
	// totalAllocPages only grows: 128 + 1 + 7 = 136. curAllocPages counts what is held now: 1 + 7
	// = 8.
	EXPECT_EQ(probe_counter(b_, "totalAllocPages"), 136);

	ASSERT_EQ(unmap(uint32_t(w1), 1), 0);
	ASSERT_EQ(unmap(uint32_t(w2), 7), 0);
	EXPECT_EQ(probe_counter(b_, "curAllocPages"), 0);
	EXPECT_EQ(probe_getVMAPageCount(b_), 0);
}

TEST_F(Windows, a_new_window_reads_as_zeros)
{
	start(4096);
	int64_t w = map(256);
	ASSERT_GT(w, 0);
	// The sample covers the first two pages, a middle page and the last of 256.
	for (int k : {0, 1, 128, 255})
		EXPECT_TRUE(page_is(bytes(uint32_t(w) + k * 4096, 4096), 0)) << "page " << k;
}

TEST_F(Windows, a_fault_on_page_k_maps_the_windows_page_k)
{
	for (unsigned long bs : {512ul, 4096ul}) {
		SCOPED_TRACE(testing::Message() << "block size " << bs);
		// Calling start again tears down the previous handle and builds a fresh disk with this
		// block size.
		start(bs);
		int pages = probe_max_vm_pages(b_);
		int64_t w = map(pages);
		ASSERT_GT(w, 0);
		mark_pages(b_, 0, pages, 0x10);
		for (int k : {0, 1, pages / 2, pages - 1}) {
			auto seen = bytes(uint32_t(w) + k * 4096, 4096);
			EXPECT_TRUE(page_is(seen, uint8_t(0x10 + k))) << "page " << k;
			// The kernel's mapping holds a reference of its own.
			EXPECT_EQ(probe_page_count(probe_slot_page(b_, 0, k)), 2);
		}
		// Later contents show through the mapping without a new fault.
		mark_pages(b_, 0, pages, 0x80);
		EXPECT_TRUE(page_is(bytes(uint32_t(w), 4096), 0x80));
		ASSERT_EQ(unmap(uint32_t(w), pages), 0);
	}
}

TEST_F(Windows, a_fault_beyond_the_window_is_a_bus_error)
{
	start(1024);
	int64_t w = map(2);
	ASSERT_GT(w, 0);
	int64_t grown = 0;
	// The mapping grows to 4 pages while the window stays at 2, so only pages 0 and 1 are backed.
	as_agent([&] { grown = emu::sys_mremap(uint32_t(w), 2 * 4096, 4 * 4096); });
	ASSERT_EQ(grown, w);
	char c;
	EXPECT_EQ(load(agent, uint32_t(w) + 4096, &c, 1), 0);
	size_t mark = emu::klog_mark();
	EXPECT_EQ(load(agent, uint32_t(w) + 2 * 4096, &c, 1), emu::kBusError);
	// The last byte of the grown range faults too, and each bad fault adds one log line.
	EXPECT_EQ(load(agent, uint32_t(w) + 4 * 4096 - 1, &c, 1), emu::kBusError);
	EXPECT_EQ(emu::klog_since(mark),
		  (std::vector<std::string>{"<4>korVMnopage: Bad vm address", "<4>korVMnopage: Bad vm address"}));
	ASSERT_EQ(unmap(uint32_t(w), 4), 0);
	EXPECT_EQ(probe_counter(b_, "curAllocPages"), 0);
}

TEST_F(Windows, a_forks_copy_reads_the_window_it_came_from_until_that_window_is_gone)
{
	start(1024);
	int64_t w0 = map(4), w1 = map(4);
	ASSERT_GT(w0, 0);
	ASSERT_GT(w1, 0);
	mark_pages(b_, 0, 4, 0x10);
	mark_pages(b_, 1, 4, 0x40);
	emu::process *child = emu::process_fork(agent);
	ASSERT_NE(child, nullptr);

	// The child reads the parent's tags: page 1 of slot 0 is 0x10 + 1 and page 2 of slot 1 is 0x40
	// + 2.
	EXPECT_TRUE(page_is(bytes(uint32_t(w0) + 4096, 4096, child), 0x11));
	EXPECT_TRUE(page_is(bytes(uint32_t(w1) + 2 * 4096, 4096, child), 0x42));

	// The parent lets the first window go and maps another into its slot:
	// the copy of the old window gets a bus error, never the new pages.
	ASSERT_EQ(unmap(uint32_t(w0), 4), 0);
	int64_t w2 = map(4);
	ASSERT_GT(w2, 0);
	ASSERT_EQ(window_pages(0), 4);
	char c;
	size_t mark = emu::klog_mark();
	// Page 2 of the old range was never faulted into the child. Its fault reaches the driver,
	// which finds no window registered for that mapping.
	EXPECT_EQ(load(child, uint32_t(w0) + 2 * 4096, &c, 1), emu::kBusError);
	EXPECT_EQ(emu::klog_since(mark), std::vector<std::string>{"<3>korVMnopage: vma is not found in associated backup"});
	// The page the copy mapped before stays its own, unharmed.
	EXPECT_TRUE(page_is(bytes(uint32_t(w0) + 4096, 4096, child), 0x11));
	EXPECT_TRUE(page_is(bytes(uint32_t(w1) + 3 * 4096, 4096, child), 0x43));

	emu::process_exit(child);
	ASSERT_EQ(unmap(uint32_t(w1), 4), 0);
	ASSERT_EQ(unmap(uint32_t(w2), 4), 0);
	EXPECT_EQ(probe_counter(b_, "curAllocPages"), 0);
}

TEST_F(Windows, a_piece_split_off_a_window_reads_its_own_place)
{
	start(1024);
	struct Case {
		const char *what;
		int first, count;	// the pages unmapped
		int registered_low;	// pages still held by the registered mapping, from 0
	};
	const Case cases[] = {
		{"the first page unmapped", 0, 1, 0},
		{"a middle page unmapped", 1, 1, 1},
		{"the last pages unmapped", 2, 2, 2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		int64_t w = map(4);
		ASSERT_GT(w, 0);
		mark_pages(b_, 0, 4, 0x20);
		// Unmapping part of the window splits the mapping; the window's pages stay allocated while
		// any piece remains.
		ASSERT_EQ(unmap(uint32_t(w) + c.first * 4096, c.count), 0);
		EXPECT_EQ(window_pages(0), 4) << "a piece going frees nothing";
		for (int k = 0; k < 4; k++) {
			char probe;
			// Pages in the unmapped range have no mapping at all, which gives -EFAULT, not a bus
			// error.
			if (k >= c.first && k < c.first + c.count)
				EXPECT_EQ(load(agent, uint32_t(w) + k * 4096, &probe, 1), -EFAULT) << "page " << k;
			else
				EXPECT_TRUE(page_is(bytes(uint32_t(w) + k * 4096, 4096), uint8_t(0x20 + k))) << "page " << k;
		}
		// One unmap over the whole range, hole included, removes every piece and so frees the
		// window.
		ASSERT_EQ(unmap(uint32_t(w), 4), 0);
		EXPECT_EQ(window_pages(0), -1);
		EXPECT_EQ(probe_counter(b_, "curAllocPages"), 0);
	}
}

TEST_F(Windows, a_piece_left_after_its_window_is_freed_gets_a_bus_error)
{
	start(1024);
	int64_t w = map(4);
	ASSERT_GT(w, 0);
	// The middle page goes: the registered mapping keeps page 0, a piece
	// pages 2 and 3. Then page 0 goes, and with it the window.
	ASSERT_EQ(unmap(uint32_t(w) + 4096, 1), 0);
	// Removing page 0 ends the registered mapping, and the window goes with it even though the
	// piece over pages 2 and 3 still exists.
	ASSERT_EQ(unmap(uint32_t(w), 1), 0);
	EXPECT_EQ(window_pages(0), -1);
	EXPECT_EQ(probe_counter(b_, "curAllocPages"), 0);
	char c;
	// The piece is still mapped but has no window behind it, so its fault is refused.
	EXPECT_EQ(load(agent, uint32_t(w) + 2 * 4096, &c, 1), emu::kBusError);
	ASSERT_EQ(unmap(uint32_t(w) + 2 * 4096, 2), 0);
}

TEST_F(Windows, a_failed_page_allocation_gives_enomem_and_keeps_nothing)
{
	start(1024);
	// When allocation nth fails, the nth - 1 before it succeed and are then freed. For nth 5,
	// totalAllocPages rises by 4 while curAllocPages returns to 0.
	for (unsigned long nth : {1ul, 5ul, 64ul}) {
		SCOPED_TRACE(testing::Message() << "allocation " << nth << " fails");
		int total = probe_counter(b_, "totalAllocPages");
		emu::fault_inject({.cls = emu::fault_class::pages, .nth = nth, .owner = "korvel"});
		EXPECT_EQ(map(64), -ENOMEM);
		emu::fault_clear();
		EXPECT_EQ(window_pages(0), -1);
		EXPECT_EQ(probe_counter(b_, "curAllocPages"), 0);
		EXPECT_EQ(probe_counter(b_, "totalAllocPages"), total + int(nth) - 1);
	}
	// The slot is free for the next mapping.
	int64_t w = map(64);
	ASSERT_GT(w, 0);
	EXPECT_EQ(window_pages(0), 64);
	ASSERT_EQ(unmap(uint32_t(w), 64), 0);
}

TEST_F(Windows, faults_racing_the_unmapping_never_hand_out_a_freed_page)
{
	start(4096);
	for (int round = 0; round < 20; round++) {
		SCOPED_TRACE(testing::Message() << "round " << round);
		int64_t w = map(256);
		ASSERT_GT(w, 0);
		// Tag 0 makes page k hold byte k, so a read shows whether it got this round's page.
		mark_pages(b_, 0, 256, 0);
		emu::process *child = emu::process_fork(agent);
		ASSERT_NE(child, nullptr);
		std::atomic<int> seen{0}, refused{0}, poisoned{0};
		// The reader runs in the forked copy while the parent unmaps, so its faults race the
		// freeing of the window.
		struct task_struct *reader = emu::process_thread(child, "reader", [&] {
			std::vector<uint8_t> page(4096);
			for (int k = 0; k < 256; k++) {
				int ret = emu::user_read(uint32_t(w) + k * 4096, page.data(), page.size());
				// Only 0 and a bus error are counted, so the sum check below also fails on any
				// other return.
				if (ret == emu::kBusError) {
					refused++;
				} else if (ret == 0) {
					seen++;
					if (!page_is(page, uint8_t(k)))
						poisoned++;
				}
			}
		});
		ASSERT_EQ(unmap(uint32_t(w), 256), 0);
		emu::task_join(reader);
		EXPECT_EQ(seen + refused, 256);
		// A page read with the wrong byte would be one already freed and reused.
		EXPECT_EQ(poisoned, 0);
		emu::process_exit(child);
		EXPECT_EQ(probe_counter(b_, "curAllocPages"), 0);
	}
	// The number of lines the races log depends on timing, so the log is cleared once the rounds
	// are done.
	emu::klog_clear();
}

}  // namespace
