// The release table written out a second time, release by release, and
// the emulated kernel's headers checked against the row of the release
// this build is for. The rows are literal: a boundary moved in the headers
// is not moved here with it.
#include <type_traits>

#include <gtest/gtest.h>

#include "linux/bio.h"
#include "linux/fs.h"
#include "linux/genhd.h"
#include "linux/mm.h"
#include "linux/release.h"
#include "linux/slab.h"
#include "linux/version.h"

namespace {

// The three argument orders of a slab object constructor across releases.
enum class ctor_form { obj_cache_flags, cache_obj, obj };

// One row per 2.6 sublevel listing which interfaces the headers must give; fields with -1 mean the
// flag is absent.
struct release_row {
	int sublevel;
	bool partition_table;		// disk->part_tbl, else disk->part[]
	bool partial_completion;	// end_io(bio, bytes_done, error) returning int
	bool nopage;			// vm_operations_struct.nopage
	bool fault;			// vm_operations_struct.fault
	bool slab_dtor;			// kmem_cache_create takes a destructor
	ctor_form ctor;
	bool unregister_chrdev_int;
	bool chrdev_open_bkl;
	bool freeze_nests;		// thaw_bdev returns int
	bool bd_sem;			// block_device.bd_sem, else bd_mutex
	bool bio_list;			// nested submissions queue per task
	int bio_rw_sync;		// bit of bi_rw
	int bio_rw_failfast;		// bit of bi_rw, -1 when there is none
	int vm_fault_minor, vm_fault_oom, vm_fault_sigbus, vm_fault_major;
};

// Short names keep every row on one line under the column header.
constexpr bool Y = true, N = false;
constexpr ctor_form C3 = ctor_form::obj_cache_flags, C2 = ctor_form::cache_obj, C1 = ctor_form::obj;

// clang-format off
constexpr release_row releases[] = {
//	 sub part partial nopage fault dtor ctor unreg bkl  nest bdsem biolist sync ff  minor oom sigbus major
	{12, N,   Y,      Y,     N,    Y,   C3,  Y,    Y,   N,   Y,    N,      4,   3,  1,    -1, 0,     2},
	{13, N,   Y,      Y,     N,    Y,   C3,  Y,    Y,   N,   Y,    N,      4,   3,  2,    0,  1,     3},
	{14, N,   Y,      Y,     N,    Y,   C3,  Y,    Y,   N,   Y,    N,      4,   3,  2,    0,  1,     3},
	{15, N,   Y,      Y,     N,    Y,   C3,  Y,    Y,   N,   Y,    N,      4,   3,  2,    0,  1,     3},
	{16, N,   Y,      Y,     N,    Y,   C3,  Y,    Y,   N,   Y,    N,      4,   3,  2,    0,  1,     3},
	{17, N,   Y,      Y,     N,    Y,   C3,  Y,    Y,   N,   N,    N,      4,   3,  2,    0,  1,     3},
	{18, N,   Y,      Y,     N,    Y,   C3,  Y,    Y,   N,   N,    N,      4,   3,  2,    0,  1,     3},
	{19, N,   Y,      Y,     N,    Y,   C3,  Y,    Y,   N,   N,    N,      4,   3,  2,    0,  1,     3},
	{20, N,   Y,      Y,     N,    Y,   C3,  Y,    Y,   N,   N,    N,      4,   3,  2,    0,  1,     3},
	{21, N,   Y,      Y,     N,    Y,   C3,  Y,    Y,   N,   N,    N,      4,   3,  2,    0,  1,     3},
	{22, N,   Y,      Y,     N,    Y,   C3,  Y,    Y,   N,   N,    Y,      4,   3,  2,    0,  1,     3},
	{23, N,   Y,      Y,     Y,    N,   C3,  N,    Y,   N,   N,    Y,      4,   3,  0,    1,  2,     4},
	{24, N,   N,      Y,     Y,    N,   C2,  N,    Y,   N,   N,    Y,      4,   3,  0,    1,  2,     4},
	{25, N,   N,      Y,     Y,    N,   C2,  N,    Y,   N,   N,    Y,      4,   3,  0,    1,  2,     4},
	{26, N,   N,      N,     Y,    N,   C2,  N,    Y,   N,   N,    Y,      4,   3,  0,    1,  2,     4},
	{27, N,   N,      N,     Y,    N,   C1,  N,    N,   N,   N,    Y,      4,   3,  0,    1,  2,     4},
	{28, Y,   N,      N,     Y,    N,   C1,  N,    N,   N,   N,    Y,      3,   -1, 0,    1,  2,     4},
	{29, Y,   N,      N,     Y,    N,   C1,  N,    N,   Y,   N,    Y,      3,   -1, 0,    1,  2,     4},
	{30, Y,   N,      N,     Y,    N,   C1,  N,    N,   Y,   N,    Y,      3,   -1, 0,    1,  2,     4},
};
// clang-format on

const release_row *row_of_this_build()
{
	// Matches KERNEL_VERSION(2, 6, sublevel) against the build's version code; a sublevel with no
	// row, such as 31, returns null and the test stops at its first assertion.
	for (const auto &r : releases)
		if (KERNEL_VERSION(2, 6, r.sublevel) == LINUX_VERSION_CODE)
			return &r;
	return nullptr;
}

// Each concept is true only when the member exists, so comparing it with the row's flag catches
// both a missing member and one that should not be there.
template <typename T>
concept has_part_tbl = requires(T d) { d.part_tbl; };
template <typename T>
concept has_nopage = requires(T o) { o.nopage; };
template <typename T>
concept has_fault = requires(T o) { o.fault; };
template <typename T>
concept has_bd_sem = requires(T b) { b.bd_sem; };
template <typename T>
concept has_bd_mutex = requires(T b) { b.bd_mutex; };

// Gives -1 when the header defines no failfast bit, matching the rows that list none.
constexpr int bio_rw_failfast()
{
#ifdef BIO_RW_FAILFAST
	return BIO_RW_FAILFAST;
#else
	return -1;
#endif
}

TEST(ReleaseTable, headers_give_this_release_the_interfaces_the_table_lists)
{
	const release_row *r = row_of_this_build();
	ASSERT_NE(r, nullptr) << "no row for this release";

	EXPECT_EQ(has_part_tbl<struct gendisk>, r->partition_table);
	EXPECT_EQ(bool(EMU_PARTITION_TABLE), r->partition_table);

	using end_io_partial = int(struct bio *, unsigned int, int);
	using end_io_whole = void(struct bio *, int);
	// Both forms are checked, so a typedef that is neither fails one of the two lines.
	EXPECT_EQ((std::is_same_v<bio_end_io_t, end_io_partial>), r->partial_completion);
	EXPECT_EQ((std::is_same_v<bio_end_io_t, end_io_whole>), !r->partial_completion);

	EXPECT_EQ(has_nopage<struct vm_operations_struct>, r->nopage);
	EXPECT_EQ(has_fault<struct vm_operations_struct>, r->fault);

	using ctor_obj_cache_flags = void(void *, struct kmem_cache *, unsigned long);
	using ctor_cache_obj = void(struct kmem_cache *, void *);
	using ctor_obj = void(void *);
	// Exactly one of the three checks may hold, and it must be the row's form.
	EXPECT_EQ((std::is_same_v<__emu_slab_ctor, ctor_obj_cache_flags>), r->ctor == ctor_form::obj_cache_flags);
	EXPECT_EQ((std::is_same_v<__emu_slab_ctor, ctor_cache_obj>), r->ctor == ctor_form::cache_obj);
	EXPECT_EQ((std::is_same_v<__emu_slab_ctor, ctor_obj>), r->ctor == ctor_form::obj);
	using create_with_dtor = struct kmem_cache *(*)(const char *, size_t, size_t, unsigned long, __emu_slab_ctor *,
							__emu_slab_ctor *);
	// With a destructor, kmem_cache_create takes a second constructor-typed pointer as its sixth
	// parameter, so its type equals this six-argument pointer type.
	EXPECT_EQ((std::is_same_v<decltype(&kmem_cache_create), create_with_dtor>), r->slab_dtor);

	// The return type is taken from an unevaluated call, so nothing is unregistered here.
	EXPECT_EQ((std::is_same_v<decltype(unregister_chrdev(0, "")), int>), r->unregister_chrdev_int);
	EXPECT_EQ((std::is_same_v<decltype(unregister_chrdev(0, "")), void>), !r->unregister_chrdev_int);
	EXPECT_EQ(bool(EMU_CHRDEV_OPEN_BKL), r->chrdev_open_bkl);

	// The release's thaw_bdev returns int exactly where the row says freezing nests.
	EXPECT_EQ((std::is_same_v<decltype(thaw_bdev(nullptr, nullptr)), int>), r->freeze_nests);
	EXPECT_EQ(has_bd_sem<struct block_device>, r->bd_sem);
	EXPECT_EQ(has_bd_mutex<struct block_device>, !r->bd_sem);
	EXPECT_EQ(bool(EMU_BIO_LIST), r->bio_list);

	// The numeric values must match the row exactly, since a code written against one release's
	// numbers would misread another's.
	EXPECT_EQ(BIO_RW_SYNC, r->bio_rw_sync);
	EXPECT_EQ(bio_rw_failfast(), r->bio_rw_failfast);
	EXPECT_EQ(VM_FAULT_MINOR, r->vm_fault_minor);
	EXPECT_EQ(VM_FAULT_OOM, r->vm_fault_oom);
	EXPECT_EQ(VM_FAULT_SIGBUS, r->vm_fault_sigbus);
	EXPECT_EQ(VM_FAULT_MAJOR, r->vm_fault_major);
}

}  // namespace
