#ifndef _EMU_LINUX_BITOPS_H
#define _EMU_LINUX_BITOPS_H
#include "asm/bitops.h"
#endif
