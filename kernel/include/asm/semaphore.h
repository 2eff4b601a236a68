#ifndef _EMU_ASM_SEMAPHORE_H
#define _EMU_ASM_SEMAPHORE_H
#include "linux/release.h"
#if !EMU_ASM_SEMAPHORE_H
#error "<asm/semaphore.h> does not exist after 2.6.27: use <linux/semaphore.h>"
#endif
#include "linux/emu_semaphore.h"
#endif
