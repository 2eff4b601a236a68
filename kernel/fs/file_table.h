// What the emulated kernel's own sources share about open files and a
// process's table of them. Kernel types only.
#ifndef EMU_FS_FILE_TABLE_H
#define EMU_FS_FILE_TABLE_H
#include "linux/fs.h"

struct files_struct;

/* A new open file of a character device, holding one reference, with an
 * inode of its own; the caller holds a reference on fops->owner that the
 * file's last fput gives back. */
struct file *emu_alloc_file(const struct file_operations *fops, dev_t rdev, unsigned int flags);
/* Frees a file whose open failed: no release, no module_put. */
void emu_free_file(struct file *f);

/* What closing a descriptor does: the file's flush entry, then fput. */
void emu_filp_close(struct file *f);

struct files_struct *emu_files_new(void);
/* A copy for a fork: every open file gains a reference. */
struct files_struct *emu_files_dup(struct files_struct *old);
/* Closes every descriptor and frees the table. */
void emu_files_exit(struct files_struct *files);
/* The lowest free descriptor now holding f (the caller's reference moves
 * to it), or -EMFILE. */
int emu_fd_install(struct files_struct *files, struct file *f);
/* The file behind fd with a reference for the caller, or none. */
struct file *emu_fget(struct files_struct *files, int fd);
/* The file behind fd without a reference, or none. */
struct file *emu_fd_lookup(struct files_struct *files, int fd);
/* Takes fd out of the table; its reference goes to the caller. */
struct file *emu_fd_remove(struct files_struct *files, int fd);

/* The character device's operations with a reference on their owner, or
 * none (no such device, or its module is going). */
const struct file_operations *emu_chrdev_get(unsigned int major);
#endif
