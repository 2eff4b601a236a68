#ifndef _EMU_ASM_SEMAPHORE_H
#define _EMU_ASM_SEMAPHORE_H
#include "linux/semaphore.h"
#endif
