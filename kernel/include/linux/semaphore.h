#ifndef _EMU_LINUX_SEMAPHORE_H
#define _EMU_LINUX_SEMAPHORE_H
#include "linux/release.h"
#if !EMU_LINUX_SEMAPHORE_H
#error "<linux/semaphore.h> does not exist before 2.6.26: use <asm/semaphore.h>"
#endif
#include "linux/emu_semaphore.h"
#endif
