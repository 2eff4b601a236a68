// Built with the driver's flags and headers into the test program (never
// into the module), so tests can look into a handle's Backup.
#include <linux/fs.h>

#include "kor-2.6.h"
#include "probe.h"

const void *probe_backup(struct file *f) { return f->private_data; }

int probe_ioctl_count(struct file *f) { return atomic_read(&((Backup *)f->private_data)->ioctlCount); }

unsigned int probe_state(struct file *f) { return ((Backup *)f->private_data)->state; }
