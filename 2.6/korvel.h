/*
 * korvel.h - the interface between the korvel driver and its user-space
 * backup agent: the control device, the ioctl command values and the
 * records they carry. Included by the driver (with __KERNEL__) and by the
 * agent, so it holds nothing but fixed-width records and constants.
 *
 * Every record field is 32 bits wide, including addresses: they are
 * addresses in the 32-bit agent's memory, not pointers of the compiler
 * that builds this header.
 */
#ifndef _KORVEL_H
#define _KORVEL_H

#ifdef __KERNEL__
#include <linux/types.h>
#include <linux/ioctl.h>
#else
#include <stdint.h>
#include <sys/ioctl.h>
/* The same names and widths as the kernel's, so both sides share one layout. */
typedef uint8_t __u8;
typedef uint32_t __u32;
typedef int32_t __s32;
#endif

/* The control character device. */
#define KOR_MAJOR 120
#define KOR_DEVICE_NAME "korvel"

/* Length in bytes of an automap session key. */
#define KOR_AMS_KEY_LEN 56

/* Type character of every command value. */
#define KOR_IOCTL_TYPE '*'

typedef struct _AMSessionKey {
	__u8 key[KOR_AMS_KEY_LEN];
} AMSessionKey;

typedef struct _GetBlockSize {
	__u32 major;
	__u32 minor;
	__u32 bs;	/* address of a BlockSize */
	__u32 len;	/* most bytes of it the driver writes */
} GetBlockSize;

typedef struct _BlockSize {
	__u32 major;
	__u32 minor;
	__s32 blockSize;	/* file-system block size in bytes */
	__u32 partitionSizeKB;
} BlockSize;

typedef struct _StartBackup {
	__u32 major;
	__u32 minor;
	__u32 totalBlocks;	/* file-system size in blocks */
	__u32 maxCacheBlocks;	/* 0 allows no copy-on-write cache */
} StartBackup;

typedef struct _SnapShot {
	__u32 amsKey;	/* address of the AMSessionKey presented */
	__u32 len;	/* bytes of it presented; the rest counts as zero */
} SnapShot;

typedef struct _GetState {
	__u32 s;	/* address of a State */
	__u32 len;
} GetState;

typedef struct _State {
	__u32 major;
	__u32 minor;
	__u32 state;
	__s32 blockSize;
	__s32 mmapSize;	/* largest read window in bytes */
} State;

typedef struct _GetAutoMapState {
	__u32 ams;	/* address of an AutoMapState */
	__u32 len;
} GetAutoMapState;

typedef struct _AutoMapState {
	__u32 major;
	__u32 minor;
	__u32 state;	/* 1 while the session tracks writes */
	__u32 mapLen;	/* bits */
	__u32 mapSize;	/* bytes */
	AMSessionKey amsKey;
} AutoMapState;

typedef struct _UserBlockMap {
	__u32 map;	/* address of the bitmap, block n at byte n / 8, bit n % 8 */
	__u32 mapLen;	/* bits */
} UserBlockMap;

typedef struct _LoadBlockMap {
	__u32 bm;	/* address of a UserBlockMap */
	__u32 len;	/* not used */
} LoadBlockMap;

typedef struct _GetAutoMap {
	__u32 bm;	/* address of a UserBlockMap */
	__u32 len;	/* not used */
} GetAutoMap;

typedef struct _DirtyBlock {
	__u32 blockNum;	/* address of the 32-bit block number written back */
} DirtyBlock;

typedef struct _ReadBlocks {
	__u32 startBlockNum;
	__u32 numBlocks;
	__u32 data;	/* start address of a mapped read window */
} ReadBlocks;

/*
 * Command values. The driver compares them whole, so the sizes are part of
 * the interface: commands 12 to 16 carry the size of one 32-bit word.
 */
#define KOR_IOCTL_GET_BLOCK_SIZE	_IOW(KOR_IOCTL_TYPE, 0, GetBlockSize)
#define KOR_IOCTL_START_BACKUP		_IOW(KOR_IOCTL_TYPE, 1, StartBackup)
#define KOR_IOCTL_SNAPSHOT		_IOW(KOR_IOCTL_TYPE, 2, SnapShot)
#define KOR_IOCTL_GET_STATE		_IOW(KOR_IOCTL_TYPE, 3, GetState)
#define KOR_IOCTL_GET_AUTOMAP_STATE	_IOW(KOR_IOCTL_TYPE, 4, GetAutoMapState)
#define KOR_IOCTL_NO_LOAD_FROM_AUTOMAP	_IO(KOR_IOCTL_TYPE, 5)
#define KOR_IOCTL_NO_START_AUTOMAP	_IO(KOR_IOCTL_TYPE, 6)
#define KOR_IOCTL_LOAD_BLOCK_MAP	_IOW(KOR_IOCTL_TYPE, 7, LoadBlockMap)
#define KOR_IOCTL_GET_AUTOMAP		_IOW(KOR_IOCTL_TYPE, 8, GetAutoMap)
#define KOR_IOCTL_GET_DIRTY_BLOCK	_IOW(KOR_IOCTL_TYPE, 9, DirtyBlock)
#define KOR_IOCTL_READ_BLOCKS		_IOW(KOR_IOCTL_TYPE, 10, ReadBlocks)
#define KOR_IOCTL_GET_VERSION_MAJOR	_IOW(KOR_IOCTL_TYPE, 12, __u32)
#define KOR_IOCTL_GET_VERSION_MINOR	_IOW(KOR_IOCTL_TYPE, 13, __u32)
#define KOR_IOCTL_SYNC			_IOW(KOR_IOCTL_TYPE, 14, __u32)
#define KOR_IOCTL_SHUTDOWN		_IOW(KOR_IOCTL_TYPE, 15, __u32)
#define KOR_IOCTL_RESERVED		_IOW(KOR_IOCTL_TYPE, 16, __u32)

#endif /* _KORVEL_H */
