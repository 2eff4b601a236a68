/* A module whose init fails: the loader must keep nothing of it. */
#include <linux/errno.h>
#include <linux/kernel.h>
#include <linux/module.h>

static int failing_init(void)
{
	printk(KERN_ERR "failing: init refuses\n");
	return -ENODEV;
}

static void failing_exit(void)
{
	printk(KERN_ERR "failing: exit ran\n");
}

module_init(failing_init);
module_exit(failing_exit);
MODULE_LICENSE("GPL");
