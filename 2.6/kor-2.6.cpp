/*
 * kor-2.6.cpp - the block-layer side of the driver.
 */
#include <linux/kernel.h>

#include "korlib.h"

void doModuleUnload(void)
{
	korUnload();
}

/* Hooks of the backup's start and close; nothing to do on 2.6. */
void allocateBRCache(Backup *b)
{
	(void)b;
}

void closeBRCache(Backup *b)
{
	(void)b;
}
