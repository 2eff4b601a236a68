#ifndef _EMU_LINUX_POLL_H
#define _EMU_LINUX_POLL_H
#include "linux/fs.h"
#include "linux/wait.h"
#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
typedef struct poll_table_struct {
	void (*qproc)(struct file *, wait_queue_head_t *, struct poll_table_struct *);
} poll_table;
static inline void poll_wait(struct file *filp, wait_queue_head_t *q, poll_table *p)
{
	if (p && p->qproc && q)
		p->qproc(filp, q, p);
}
#endif
