/*
 * korlib-thread.cpp - starting and stopping "vazevara" for a backup.
 * signalThread stands at 1 at rest: the start takes that count, the
 * worker gives it back as it exits.
 */
#include <linux/completion.h>
#include <linux/kernel.h>
#include <linux/sched.h>

#include "korlib.h"

/* Starts the worker and waits until it runs: 0, or the kernel's negative
 * error. Called from command 1 with bSem held. May sleep. */
int startWorkQueue(Backup *b)
{
	down(&signalThread);
	atomic_set(&backup_cacheThreadContinue, 1);
	backup_cachePID = kernel_thread(backup_cache, NULL, 0);
	if (backup_cachePID < 0) {
		printk("<3>%s: error starting cache thread%s", __func__, "\n");
		up(&signalThread);
		return backup_cachePID;
	}
	b->startedCacheThread = 1;
	wait_for_completion(&backup_cacheThreadStartCompleted);
	return 0;
}

/* Stops the worker this handle started, once its queue is drained and
 * activeSession cleared. Called from the close. May sleep. */
void killWorkQueue(Backup *b)
{
	if (!b->startedCacheThread || backup_cachePID <= 0)
		return;
	atomic_set(&backup_cacheThreadContinue, 0);
	up(&signalThread);
	wait_for_completion(&backup_cacheThreadExited);
	backup_cachePID = 0;
}
