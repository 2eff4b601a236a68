#ifndef _EMU_LINUX_BUFFER_HEAD_H
#define _EMU_LINUX_BUFFER_HEAD_H
#include "linux/kernel.h"
#include "linux/list.h"
#include "linux/gfp.h"
#include "linux/bitops.h"
#include "asm/atomic.h"

struct page;
struct block_device;

enum bh_state_bits {
	BH_Uptodate,	/* holds valid data */
	BH_Dirty,
	BH_Lock,	/* locked for I/O */
	BH_Req,		/* has been submitted */
	BH_Uptodate_Lock,
	BH_Mapped,	/* has a disk mapping */
	BH_New,
	BH_Async_Read,
	BH_Async_Write,
	BH_Delay,
	BH_Boundary,
	BH_Write_EIO,
	BH_Ordered,
	BH_Eopnotsupp,
	BH_PrivateStart,
};

struct buffer_head;
typedef void(bh_end_io_t)(struct buffer_head *bh, int uptodate);

/* One block's buffer in a page. It may be freed only once nobody holds a
 * reference (b_count) and its I/O has completed. */
struct buffer_head {
	unsigned long b_state;
	struct buffer_head *b_this_page;
	struct page *b_page;
	sector_t b_blocknr;
	size_t b_size;
	char *b_data;			/* address in the page; only the offset for a high memory page */
	struct block_device *b_bdev;
	bh_end_io_t *b_end_io;
	void *b_private;
	struct list_head b_assoc_buffers;
	atomic_t b_count;
};

#define __EMU_BUFFER_FNS(bit, name) \
	static inline void set_buffer_##name(struct buffer_head *bh) { set_bit(BH_##bit, &bh->b_state); } \
	static inline void clear_buffer_##name(struct buffer_head *bh) { clear_bit(BH_##bit, &bh->b_state); } \
	static inline int buffer_##name(const struct buffer_head *bh) { return test_bit(BH_##bit, &bh->b_state); }
__EMU_BUFFER_FNS(Uptodate, uptodate)
__EMU_BUFFER_FNS(Dirty, dirty)
__EMU_BUFFER_FNS(Lock, locked)
__EMU_BUFFER_FNS(Req, req)
__EMU_BUFFER_FNS(Mapped, mapped)
__EMU_BUFFER_FNS(New, new)
__EMU_BUFFER_FNS(Eopnotsupp, eopnotsupp)
#undef __EMU_BUFFER_FNS

/* May sleep unless the class is atomic; none when memory is short. The
 * buffer head comes zeroed, with no reference. */
__KERNEL_C struct buffer_head *alloc_buffer_head(gfp_t gfp);
/* A buffer head still referenced or still locked for I/O is a bug to free. */
__KERNEL_C void free_buffer_head(struct buffer_head *bh);
__KERNEL_C void set_bh_page(struct buffer_head *bh, struct page *page, unsigned long offset);
__KERNEL_C void get_bh(struct buffer_head *bh);
__KERNEL_C void put_bh(struct buffer_head *bh);
/* May sleep. */
__KERNEL_C void lock_buffer(struct buffer_head *bh);
/* Clears BH_Lock and wakes every task waiting on the buffer; does not
 * sleep. */
__KERNEL_C void unlock_buffer(struct buffer_head *bh);
/* May sleep, uninterruptibly, until the buffer is unlocked. */
__KERNEL_C void wait_on_buffer(struct buffer_head *bh);
#endif
