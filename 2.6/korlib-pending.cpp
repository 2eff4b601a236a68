/*
 * korlib-pending.cpp - stand-ins, replaced by the real bodies when the
 * block-read and window code arrives (weak, so the real ones win).
 */
#include <linux/completion.h>
#include <linux/kernel.h>
#include <linux/sched.h>

#include "korlib.h"
#include "korlib-pending.h"

// The worker's body: it reports its start, then sleeps on signalThread and does no other work. It
// leaves only when a wake finds backup_cacheThreadContinue at 0.
static int pendingCache(void *arg)
{
	(void)arg;
	daemonize("vazevara");
	complete(&backup_cacheThreadStartCompleted);
	for (;;) {
		// Each up on signalThread wakes this loop once, so the flag must be cleared before that
		// up, as killWorkQueue does, or the worker sleeps again.
		down(&signalThread);
		if (atomic_read(&backup_cacheThreadContinue) == 0)
			break;
	}
	// Gives back the count the start took, so signalThread stands at 1 again for the next backup.
	up(&signalThread);
	complete_and_exit(&backup_cacheThreadExited, 0);
}

// Weak, so a non-weak definition of this name is linked in its place.
__attribute__((weak)) int startWorkQueue(Backup *b)
{
	down(&signalThread);
	atomic_set(&backup_cacheThreadContinue, 1);
	backup_cachePID = kernel_thread(pendingCache, NULL, 0);
	// kernel_thread returns the new thread's id, or a negative error that is passed back to
	// command 1.
	if (backup_cachePID >= 0) {
		b->startedCacheThread = 1;
		wait_for_completion(&backup_cacheThreadStartCompleted);
		return 0;
	}
	printk("<3>%s: error starting cache thread%s", __func__, "\n");
	up(&signalThread);
	return backup_cachePID;
}

__attribute__((weak)) void killWorkQueue(Backup *b)
{
	// Only the handle that started the worker stops it. With no worker running there is no exit
	// completion to wait for.
	if (b->startedCacheThread != 1 || backup_cachePID <= 0)
		return;
	atomic_set(&backup_cacheThreadContinue, 0);
	up(&signalThread);
	wait_for_completion(&backup_cacheThreadExited);
	backup_cachePID = 0;
}

__attribute__((weak)) void freeMMPages(Backup *b, int slot)
{
	(void)b, (void)slot;
}

__attribute__((weak)) s32 getVMAPageCount(Backup *b)
{
	(void)b;
	return 0;
}

// Each bio goes to korAMRF unchanged.
__attribute__((weak)) int korMRF(struct request_queue *q, struct bio *bio)
{
	return korAMRF(q, bio);
}
