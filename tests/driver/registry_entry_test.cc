// A registry entry that lacks its queue's own function (which no hook
// makes) cannot be unhooked: it stays whole, devices included, so it can
// still be found, and unhooking every queue goes on past it.
#include <vector>

#include "tests/driver/disk_fixture.h"

#include "emu/emu.h"

#include "tests/probe/probe_road.h"

namespace {

class RegistryEntry : public DiskWorldTest {};

TEST_F(RegistryEntry, entry_without_its_queues_function_stays_whole_and_is_passed_over)
{
	auto &d = add_disk({.sectors = 8192, .partitions = {{64, 800}}});
	auto &other = add_disk({.name = "sdo", .major = 9, .sectors = 4096});
	probe_addQueueToList(d.queue(), d.dev(1));
	probe_addQueueToList(other.queue(), other.dev(0));
	probe_registry_set_real(d.queue(), nullptr);
	ASSERT_EQ(registry_entries(), 2);

	size_t mark = emu::klog_mark();
	probe_unsetQueueMRFAMS(d.queue());
	EXPECT_EQ(emu::klog_since(mark),
		  std::vector<std::string>{"<2>unsetQueueMRFAMS: Could not find real make request fn for queue."});
	EXPECT_EQ(devs_of(d.queue()), std::vector<unsigned int>{d.dev(1)});

	// The other queue behind it is still unhooked.
	probe_unhookAllQueues();
	EXPECT_EQ(devs_of(other.queue()), kNoEntry);
	EXPECT_EQ(devs_of(d.queue()), std::vector<unsigned int>{d.dev(1)});
	EXPECT_EQ(registry_entries(), 1);

	// Given its function back, the entry goes like any other.
	probe_registry_set_real(d.queue(), reinterpret_cast<void *>(testbed::disk::make_request));
	probe_unhookAllQueues();
	EXPECT_EQ(registry_entries(), 0);
}

}  // namespace
