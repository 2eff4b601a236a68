/* A tiny module whose functions the block layer's tests plant in a
 * request queue, a bio and a buffer head, to see the kernel notice them
 * when the module goes away. */
#include <linux/module.h>
#include <linux/version.h>
#include <linux/blkdev.h>
#include <linux/buffer_head.h>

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

static int blkhookInit(void) { return 0; }
static void blkhookExit(void) {}
module_init(blkhookInit);
module_exit(blkhookExit);
MODULE_LICENSE("GPL");
