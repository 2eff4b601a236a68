/* A small character device module for the kernel's own tests of module
 * references: its file operations are owned by the module. */
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/module.h>

#define CHRDEV_TEST_MAJOR 232

/* Read and set by the tests through the module's symbols. */
__KERNEL_C int chrdev_test_opens;
__KERNEL_C int chrdev_test_releases;
__KERNEL_C int chrdev_test_open_result;
__KERNEL_C int chrdev_test_keep_registered;
__KERNEL_C void (*chrdev_test_exit_hook)(void);
int chrdev_test_opens, chrdev_test_releases, chrdev_test_open_result, chrdev_test_keep_registered;
void (*chrdev_test_exit_hook)(void);

static int ct_open(struct inode *, struct file *)
{
	if (chrdev_test_open_result)
		return chrdev_test_open_result;
	__atomic_fetch_add(&chrdev_test_opens, 1, __ATOMIC_SEQ_CST);
	return 0;
}

static int ct_release(struct inode *, struct file *)
{
	__atomic_fetch_add(&chrdev_test_releases, 1, __ATOMIC_SEQ_CST);
	return 0;
}

static int ct_ioctl(struct inode *, struct file *, unsigned int cmd, unsigned long) { return (int)cmd; }

static struct file_operations ct_fops = {
	.owner = THIS_MODULE,
	.ioctl = ct_ioctl,
	.open = ct_open,
	.release = ct_release,
};

static int ct_init(void) { return register_chrdev(CHRDEV_TEST_MAJOR, "chrdev_test", &ct_fops); }

static void ct_exit(void)
{
	if (chrdev_test_exit_hook)
		chrdev_test_exit_hook();
	if (!chrdev_test_keep_registered)
		unregister_chrdev(CHRDEV_TEST_MAJOR, "chrdev_test");
}

module_init(ct_init);
module_exit(ct_exit);
MODULE_LICENSE("GPL");
