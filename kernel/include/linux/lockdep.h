#ifndef _EMU_LINUX_LOCKDEP_H
#define _EMU_LINUX_LOCKDEP_H
/*
 * Lock classes for the lock validator. Every lock initialised at one place
 * in the source is of one class, named after that place; a lock defined
 * statically (DEFINE_SPINLOCK, DECLARE_RWSEM, DECLARE_MUTEX, ...) is a
 * class of its own, named after its symbol.
 */
struct lock_class_key {
	const char *name;	/* the initialiser's argument as written */
	const char *file;
	int line;
};

/* Defines var as the class key of the initialisation site it stands at. */
#define EMU_LOCK_CLASS_KEY(var, lock) static const struct lock_class_key var = { #lock, __FILE__, __LINE__ }
#endif
