// What the super block and block device code share.
#ifndef EMU_FS_INTERNAL_H
#define EMU_FS_INTERNAL_H
#include "linux/fs.h"

// Holds new writes through the file system (not those already past the
// gate) and writes its dirty data back. May sleep.
void emu_freeze_super(struct super_block *sb);
// Lets the held writers go.
void emu_unfreeze_super(struct super_block *sb);
// The thaw's last step before it returns: runs what the test world set
// with emu::on_thawed, in the thawing task. May sleep.
void emu_thawed(struct super_block *sb);
// The last close of a device: its buffered writes go to the disk, and
// what could not be written is dropped with the cache.
void emu_bdev_cache_release(struct block_device *bdev);
#endif
