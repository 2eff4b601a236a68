#ifndef _EMU_LINUX_UACCESS_H
#define _EMU_LINUX_UACCESS_H
#include "asm/uaccess.h"
#endif
