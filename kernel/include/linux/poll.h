#ifndef _EMU_LINUX_POLL_H
#define _EMU_LINUX_POLL_H
#include "linux/fs.h"
#include "linux/wait.h"

#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020
#define POLLRDNORM 0x0040
#define POLLRDBAND 0x0080
#define POLLWRNORM 0x0100
#define POLLWRBAND 0x0200

/* What a file without a poll entry reports. */
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)

struct poll_table_struct;
typedef void (*poll_queue_proc)(struct file *, wait_queue_head_t *, struct poll_table_struct *);
/* Handed to a poll entry; qproc queues the caller on a wait queue the
 * file will wake. None (or no qproc) when the caller will not wait. */
typedef struct poll_table_struct {
	poll_queue_proc qproc;
} poll_table;

static inline void poll_wait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
	if (p && p->qproc && wait_address)
		p->qproc(filp, wait_address, p);
}
#endif
