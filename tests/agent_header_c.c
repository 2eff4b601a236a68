/*
 * The agent header as a C compiler sees it: command values, record sizes
 * and field layouts, for agent_header_test.cc to hold against its own.
 */
#include <stddef.h>

#include "korvel.h"

/* Each record's name and its size as the C compiler computes it. agent_header_test.cc reads these
   same objects through its own copy of this struct, so both declarations must keep the same
   members in the same order. */
struct korvel_c_record {
	const char *name;
	unsigned long size;
};

/* One field of a record: the record's and the field's names, and the field's offset and size as C
   lays them out. */
struct korvel_c_field {
	const char *record;
	const char *field;
	unsigned long offset;
	unsigned long size;
};

extern const unsigned long korvel_c_commands[];
extern const unsigned korvel_c_command_count;
extern const struct korvel_c_record korvel_c_records[];
extern const unsigned korvel_c_record_count;
extern const struct korvel_c_field korvel_c_fields[];
extern const unsigned korvel_c_field_count;

/* In command-number order, 11 left out. */
const unsigned long korvel_c_commands[] = {
	KOR_IOCTL_GET_BLOCK_SIZE,
	KOR_IOCTL_START_BACKUP,
	KOR_IOCTL_SNAPSHOT,
	KOR_IOCTL_GET_STATE,
	KOR_IOCTL_GET_AUTOMAP_STATE,
	KOR_IOCTL_NO_LOAD_FROM_AUTOMAP,
	KOR_IOCTL_NO_START_AUTOMAP,
	KOR_IOCTL_LOAD_BLOCK_MAP,
	KOR_IOCTL_GET_AUTOMAP,
	KOR_IOCTL_GET_DIRTY_BLOCK,
	KOR_IOCTL_READ_BLOCKS,
	KOR_IOCTL_GET_VERSION_MAJOR,
	KOR_IOCTL_GET_VERSION_MINOR,
	KOR_IOCTL_SYNC,
	KOR_IOCTL_SHUTDOWN,
	KOR_IOCTL_RESERVED,
};
/* The count follows the list's length. The C++ test first asserts that it equals its own table's
   length, then compares the commands by index, so both lists must stay in the same order. */
const unsigned korvel_c_command_count =
	sizeof(korvel_c_commands) / sizeof(korvel_c_commands[0]);

/* The record's name is stringised: RECORD(State) gives {"State", sizeof(State)}. The C++ test
   looks records up by that string. */
#define RECORD(r) { #r, sizeof(r) }

const struct korvel_c_record korvel_c_records[] = {
	RECORD(AMSessionKey),
	RECORD(GetBlockSize),
	RECORD(BlockSize),
	RECORD(StartBackup),
	RECORD(SnapShot),
	RECORD(GetState),
	RECORD(State),
	RECORD(GetAutoMapState),
	RECORD(AutoMapState),
	RECORD(UserBlockMap),
	RECORD(LoadBlockMap),
	RECORD(GetAutoMap),
	RECORD(DirtyBlock),
	RECORD(ReadBlocks),
};
const unsigned korvel_c_record_count =
	sizeof(korvel_c_records) / sizeof(korvel_c_records[0]);

/* The member is reached through a null pointer only inside sizeof, which is not evaluated, so
   nothing is dereferenced. FIELD(State, blockSize) gives {"State", "blockSize", its offset, its
   size}, and the C++ test expects 12 and 4. */
#define FIELD(r, f) { #r, #f, offsetof(r, f), sizeof(((r *)0)->f) }

/* The C++ test finds each field by its record and field names, so this order is free. Every pair
   in its table must still appear here, and the count must match. */
const struct korvel_c_field korvel_c_fields[] = {
	FIELD(AMSessionKey, key),
	FIELD(GetBlockSize, major),
	FIELD(GetBlockSize, minor),
	FIELD(GetBlockSize, bs),
	FIELD(GetBlockSize, len),
	FIELD(BlockSize, major),
	FIELD(BlockSize, minor),
	FIELD(BlockSize, blockSize),
	FIELD(BlockSize, partitionSizeKB),
	FIELD(StartBackup, major),
	FIELD(StartBackup, minor),
	FIELD(StartBackup, totalBlocks),
	FIELD(StartBackup, maxCacheBlocks),
	FIELD(SnapShot, amsKey),
	FIELD(SnapShot, len),
	FIELD(GetState, s),
	FIELD(GetState, len),
	FIELD(State, major),
	FIELD(State, minor),
	FIELD(State, state),
	FIELD(State, blockSize),
	FIELD(State, mmapSize),
	FIELD(GetAutoMapState, ams),
	FIELD(GetAutoMapState, len),
	FIELD(AutoMapState, major),
	FIELD(AutoMapState, minor),
	FIELD(AutoMapState, state),
	FIELD(AutoMapState, mapLen),
	FIELD(AutoMapState, mapSize),
	FIELD(AutoMapState, amsKey),
	FIELD(UserBlockMap, map),
	FIELD(UserBlockMap, mapLen),
	FIELD(LoadBlockMap, bm),
	FIELD(LoadBlockMap, len),
	FIELD(GetAutoMap, bm),
	FIELD(GetAutoMap, len),
	FIELD(DirtyBlock, blockNum),
	FIELD(ReadBlocks, startBlockNum),
	FIELD(ReadBlocks, numBlocks),
	FIELD(ReadBlocks, data),
};
/* Adding or dropping a FIELD line changes this count, and the C++ test then fails on it. */
const unsigned korvel_c_field_count =
	sizeof(korvel_c_fields) / sizeof(korvel_c_fields[0]);
