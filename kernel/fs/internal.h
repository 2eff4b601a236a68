// What the super block and block device code share.
#ifndef EMU_FS_INTERNAL_H
#define EMU_FS_INTERNAL_H
#include "linux/fs.h"

// Holds new writes through the file system, waits for those in progress
// and writes its dirty data back. May sleep.
void emu_freeze_super(struct super_block *sb);
// Lets the held writers go.
void emu_unfreeze_super(struct super_block *sb);
#endif
