/* A tiny module whose functions the block layer's tests plant in a
 * request queue, a bio and a buffer head, to see the kernel notice them
 * when the module goes away; and a write of its own that completes
 * through it. */
#include <linux/module.h>
#include <linux/version.h>
#include <linux/blkdev.h>
#include <linux/buffer_head.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/bio.h>
#include <linux/completion.h>
#include <linux/mm.h>

__KERNEL_C int blkhook_make_request(struct request_queue *q, struct bio *bio);
int blkhook_make_request(struct request_queue *q, struct bio *bio)
{
	(void)q;
	(void)bio;
	return 1;
}

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 24)
__KERNEL_C int blkhook_bio_end_io(struct bio *bio, unsigned int bytes_done, int err);
int blkhook_bio_end_io(struct bio *bio, unsigned int bytes_done, int err)
{
	(void)bio;
	(void)bytes_done;
	(void)err;
	return 0;
}
#else
__KERNEL_C void blkhook_bio_end_io(struct bio *bio, int err);
void blkhook_bio_end_io(struct bio *bio, int err)
{
	(void)bio;
	(void)err;
}
#endif

__KERNEL_C void blkhook_bh_end_io(struct buffer_head *bh, int uptodate);
void blkhook_bh_end_io(struct buffer_head *bh, int uptodate)
{
	(void)bh;
	(void)uptodate;
}

/* What the module takes on request and gives back on request or never:
 * 0 a bio, 1 a buffer head, 2 a bdget reference, 3 a get_super reference,
 * 4 a freeze (with the bdget reference it needs). */
struct blkhook_held {
	struct bio *bio;
	struct buffer_head *bh;
	struct block_device *bdev;
	struct super_block *sb;
};
static struct blkhook_held held;
#define heldBio held.bio
#define heldBh held.bh
#define heldBdev held.bdev
#define heldSb held.sb

/* What it holds now, so a test can give it back after the unload. */
__KERNEL_C void *blkhook_holds(void);
void *blkhook_holds(void) { return &held; }

__KERNEL_C int blkhook_take(int kind, dev_t dev);
int blkhook_take(int kind, dev_t dev)
{
	switch (kind) {
	case 0:
		heldBio = bio_alloc(GFP_NOIO, 1);
		return heldBio ? 0 : -ENOMEM;
	case 1:
		heldBh = alloc_buffer_head(GFP_NOIO);
		return heldBh ? 0 : -ENOMEM;
	case 2:
		heldBdev = bdget(dev);
		return heldBdev ? 0 : -ENOMEM;
	case 3:
		heldBdev = bdget(dev);
		heldSb = heldBdev ? get_super(heldBdev) : 0;
		if (heldBdev)
			bdput(heldBdev);
		heldBdev = 0;
		return heldSb ? 0 : -ENOENT;
	case 4:
		heldBdev = bdget(dev);
		if (!heldBdev)
			return -ENOMEM;
		heldSb = freeze_bdev(heldBdev);
		return 0;
	}
	return -EINVAL;
}

__KERNEL_C void blkhook_give(int kind);
void blkhook_give(int kind)
{
	switch (kind) {
	case 0:
		bio_put(heldBio);
		break;
	case 1:
		free_buffer_head(heldBh);
		break;
	case 2:
		bdput(heldBdev);
		break;
	case 3:
		drop_super(heldSb);
		break;
	case 4:
		thaw_bdev(heldBdev, heldSb);
		bdput(heldBdev);
		break;
	}
	heldBio = 0;
	heldBh = 0;
	heldBdev = 0;
	heldSb = 0;
}

/* A write of one page that completes through the module's own end_io,
 * which drops the bio; blkhook_wait_write waits for that. */
static struct completion writeDone;

#if LINUX_VERSION_CODE < KERNEL_VERSION(2, 6, 24)
static int blkhookWriteEnd(struct bio *bio, unsigned int bytes_done, int err)
{
	(void)bytes_done;
	(void)err;
	if (bio->bi_size)
		return 1;
	bio_put(bio);
	complete(&writeDone);
	return 0;
}
#else
static void blkhookWriteEnd(struct bio *bio, int err)
{
	(void)err;
	bio_put(bio);
	complete(&writeDone);
}
#endif

__KERNEL_C struct bio *blkhook_write(struct block_device *bdev, sector_t sector, struct page *page);
struct bio *blkhook_write(struct block_device *bdev, sector_t sector, struct page *page)
{
	struct bio *bio = bio_alloc(GFP_NOIO, 1);
	init_completion(&writeDone);
	bio->bi_bdev = bdev;
	bio->bi_sector = sector;
	bio_add_page(bio, page, PAGE_SIZE, 0);
	bio->bi_end_io = blkhookWriteEnd;
	submit_bio(WRITE, bio);
	return bio;
}

__KERNEL_C void blkhook_wait_write(void);
void blkhook_wait_write(void) { wait_for_completion(&writeDone); }

static int blkhookInit(void) { return 0; }
static void blkhookExit(void) {}
module_init(blkhookInit);
module_exit(blkhookExit);
MODULE_LICENSE("GPL");
