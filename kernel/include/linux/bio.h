#ifndef _EMU_LINUX_BIO_H
#define _EMU_LINUX_BIO_H
#include "linux/kernel.h"
#include "linux/release.h"
#include "linux/gfp.h"
#include "linux/bitops.h"
#include "asm/atomic.h"

struct page;
struct block_device;

/* One segment of a bio: bv_len bytes at bv_offset in bv_page. */
struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	unsigned int bv_offset;
};

/* bi_flags bits */
#define BIO_UPTODATE 0		/* cleared when the I/O fails */
#define BIO_RW_BLOCK 1
#define BIO_EOF 2
#define BIO_SEG_VALID 3
#define BIO_CLONED 4
#define BIO_BOUNCED 5
#define BIO_USER_MAPPED 6
#define BIO_EOPNOTSUPP 7
#define bio_flagged(bio, flag) (((bio)->bi_flags & (1UL << (flag))) != 0)

/* bi_rw bits: bit 0 write, bit 1 read-ahead; the release places the
 * sync bit (BIO_RW_SYNC). */
#define BIO_RW 0
#define BIO_RW_AHEAD 1
#define BIO_RW_BARRIER 2

#define BIO_MAX_PAGES 256

/*
 * One block I/O. Whoever is handed a bio by the block layer owns it until
 * it completes it with bio_endio; references (bi_cnt) keep its memory.
 */
struct bio {
	sector_t bi_sector;		/* 512-byte sectors */
	struct bio *bi_next;
	struct block_device *bi_bdev;
	unsigned long bi_flags;
	unsigned long bi_rw;
	unsigned short bi_vcnt;		/* segments in use */
	unsigned short bi_idx;		/* first segment still to do */
	unsigned int bi_size;		/* bytes still outstanding */
	unsigned int bi_max_vecs;
	struct bio_vec *bi_io_vec;
	bio_end_io_t *bi_end_io;
	atomic_t bi_cnt;
	void *bi_private;
	unsigned int __bi_state;	/* the emulation's own completion tracking */
	pid_t __bi_origin;		/* the emulation's: the task that first submitted it */
};

#define bio_data_dir(bio) ((bio)->bi_rw & 1)
#define bio_sectors(bio) ((bio)->bi_size >> 9)
#define bio_iovec_idx(bio, idx) (&((bio)->bi_io_vec[(idx)]))

/* May sleep unless the class is atomic. A sleeping call never fails: when
 * memory is short it waits for a freed bio; an atomic one gives none. The
 * bio comes with one reference and BIO_UPTODATE set. */
__KERNEL_C struct bio *bio_alloc(gfp_t gfp, int nr_iovecs);
__KERNEL_C void bio_get(struct bio *bio);
/* Frees the bio with its last reference. */
__KERNEL_C void bio_put(struct bio *bio);
/* Appends a segment; the bytes added, 0 when the bio is full. */
__KERNEL_C int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
#if EMU_BIO_PARTIAL_COMPLETION
/* Completes bytes_done bytes of the bio: bi_size and bi_sector move past
 * them and bi_end_io runs; an error clears BIO_UPTODATE. */
__KERNEL_C void bio_endio(struct bio *bio, unsigned int bytes_done, int error);
#else
/* Completes the bio: an error clears BIO_UPTODATE; bi_end_io runs once. */
__KERNEL_C void bio_endio(struct bio *bio, int error);
#endif
#endif
