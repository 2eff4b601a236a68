// The agent header is a binary interface: the driver compares command values
// whole and copies records byte for byte, so values, sizes and layouts are
// checked against fixed numbers, in C++ here and in C through
// agent_header_c.c.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <iterator>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "korvel.h"

extern "C" {
// This must repeat the layout of agent_header_c.c's struct exactly, since the arrays it defines
// are read through this declaration. extern "C" keeps the names unmangled, so they link to the C
// definitions.
struct korvel_c_record {
	const char *name;
	unsigned long size;
};

struct korvel_c_field {
	const char *record;
	const char *field;
	unsigned long offset;
	unsigned long size;
};

// A namespace-scope const object in C++ has internal linkage. Declaring these extern makes them
// refer to the objects defined in the C file.
extern const unsigned long korvel_c_commands[];
extern const unsigned korvel_c_command_count;
extern const korvel_c_record korvel_c_records[];
extern const unsigned korvel_c_record_count;
extern const korvel_c_field korvel_c_fields[];
extern const unsigned korvel_c_field_count;
}

namespace {

// The value as the C++ compiler expands the command macro, and the fixed number it must equal.
struct CommandCase {
	const char *name;
	unsigned long value;
	std::uint32_t expected;
};

// In command-number order, as agent_header_c.c lists them.
const CommandCase kCommands[] = {
	{"KOR_IOCTL_GET_BLOCK_SIZE", KOR_IOCTL_GET_BLOCK_SIZE, 0x40102A00},
	{"KOR_IOCTL_START_BACKUP", KOR_IOCTL_START_BACKUP, 0x40102A01},
	{"KOR_IOCTL_SNAPSHOT", KOR_IOCTL_SNAPSHOT, 0x40082A02},
	{"KOR_IOCTL_GET_STATE", KOR_IOCTL_GET_STATE, 0x40082A03},
	{"KOR_IOCTL_GET_AUTOMAP_STATE", KOR_IOCTL_GET_AUTOMAP_STATE, 0x40082A04},
	{"KOR_IOCTL_NO_LOAD_FROM_AUTOMAP", KOR_IOCTL_NO_LOAD_FROM_AUTOMAP, 0x2A05},
	{"KOR_IOCTL_NO_START_AUTOMAP", KOR_IOCTL_NO_START_AUTOMAP, 0x2A06},
	{"KOR_IOCTL_LOAD_BLOCK_MAP", KOR_IOCTL_LOAD_BLOCK_MAP, 0x40082A07},
	{"KOR_IOCTL_GET_AUTOMAP", KOR_IOCTL_GET_AUTOMAP, 0x40082A08},
	{"KOR_IOCTL_GET_DIRTY_BLOCK", KOR_IOCTL_GET_DIRTY_BLOCK, 0x40042A09},
	{"KOR_IOCTL_READ_BLOCKS", KOR_IOCTL_READ_BLOCKS, 0x400C2A0A},
	{"KOR_IOCTL_GET_VERSION_MAJOR", KOR_IOCTL_GET_VERSION_MAJOR, 0x40042A0C},
	{"KOR_IOCTL_GET_VERSION_MINOR", KOR_IOCTL_GET_VERSION_MINOR, 0x40042A0D},
	{"KOR_IOCTL_SYNC", KOR_IOCTL_SYNC, 0x40042A0E},
	{"KOR_IOCTL_SHUTDOWN", KOR_IOCTL_SHUTDOWN, 0x40042A0F},
	{"KOR_IOCTL_RESERVED", KOR_IOCTL_RESERVED, 0x40042A10},
};

// The size C++ computes for the record, and the fixed byte count it must equal.
struct RecordCase {
	const char *name;
	std::size_t size;
	std::size_t expected;
};

// Unlike the C file's macro, this one also takes the expected byte count. It is undefined after
// the table, so FIELD and later code cannot collide with it.
#define RECORD(r, bytes) {#r, sizeof(r), bytes}

const RecordCase kRecords[] = {
	RECORD(AMSessionKey, 56),
	RECORD(GetBlockSize, 16),
	RECORD(BlockSize, 16),
	RECORD(StartBackup, 16),
	RECORD(SnapShot, 8),
	RECORD(GetState, 8),
	RECORD(State, 20),
	RECORD(GetAutoMapState, 8),
	RECORD(AutoMapState, 76),
	RECORD(UserBlockMap, 8),
	RECORD(LoadBlockMap, 8),
	RECORD(GetAutoMap, 8),
	RECORD(DirtyBlock, 4),
	RECORD(ReadBlocks, 12),
};

#undef RECORD

// What a field holds: a 32-bit word of either sign (addresses are unsigned
// words), the key's raw bytes, or a whole session key.
enum class Kind { U32, S32, Bytes, Key, Other };

// Kinds are compared by name, so a failure prints words rather than enum numbers. Kind::Other
// leaves the switch and falls through to "other".
const char *kindName(Kind k)
{
	switch (k) {
	case Kind::U32: return "u32";
	case Kind::S32: return "s32";
	case Kind::Bytes: return "unsigned bytes";
	case Kind::Key: return "AMSessionKey";
	case Kind::Other: break;
	}
	return "other";
}

// The kind is decided at compile time. AMSessionKey is tested first, because it is a struct. An
// array counts as Bytes only when its elements are uint8_t. An integer of exactly 4 bytes is S32
// or U32 by its sign. An int32_t field gives S32; a widened 8-byte integer gives Other, so a kind
// check fails along with the size check.
template <typename T>
constexpr Kind kindOf()
{
	if constexpr (std::is_same_v<T, AMSessionKey>)
		return Kind::Key;
	else if constexpr (std::is_array_v<T>)
		return std::is_same_v<std::remove_extent_t<T>, std::uint8_t> ? Kind::Bytes : Kind::Other;
	else if constexpr (std::is_integral_v<T> && sizeof(T) == 4)
		return std::is_signed_v<T> ? Kind::S32 : Kind::U32;
	else
		return Kind::Other;
}

// The first five members are measured from the C++ declaration; the last three are the fixed
// expectations.
struct FieldCase {
	const char *record;
	const char *field;
	std::size_t offset;
	std::size_t size;
	Kind kind;
	std::size_t expectedOffset;
	std::size_t expectedSize;
	Kind expectedKind;
};

// sizeof(r::f) and decltype(r::f) name a non-static member without an object, which C++11 allows
// in unevaluated operands. The kind is checked only here: the C side records offset and size
// alone.
#define FIELD(r, f, off, bytes, k) \
	{#r, #f, offsetof(r, f), sizeof(r::f), kindOf<decltype(r::f)>(), off, bytes, Kind::k}

const FieldCase kFields[] = {
	FIELD(AMSessionKey, key, 0, 56, Bytes),
	FIELD(GetBlockSize, major, 0, 4, U32),
	FIELD(GetBlockSize, minor, 4, 4, U32),
	FIELD(GetBlockSize, bs, 8, 4, U32),
	FIELD(GetBlockSize, len, 12, 4, U32),
	FIELD(BlockSize, major, 0, 4, U32),
	FIELD(BlockSize, minor, 4, 4, U32),
	FIELD(BlockSize, blockSize, 8, 4, S32),
	FIELD(BlockSize, partitionSizeKB, 12, 4, U32),
	FIELD(StartBackup, major, 0, 4, U32),
	FIELD(StartBackup, minor, 4, 4, U32),
	FIELD(StartBackup, totalBlocks, 8, 4, U32),
	FIELD(StartBackup, maxCacheBlocks, 12, 4, U32),
	FIELD(SnapShot, amsKey, 0, 4, U32),
	FIELD(SnapShot, len, 4, 4, U32),
	FIELD(GetState, s, 0, 4, U32),
	FIELD(GetState, len, 4, 4, U32),
	FIELD(State, major, 0, 4, U32),
	FIELD(State, minor, 4, 4, U32),
	FIELD(State, state, 8, 4, U32),
	FIELD(State, blockSize, 12, 4, S32),
	FIELD(State, mmapSize, 16, 4, S32),
	FIELD(GetAutoMapState, ams, 0, 4, U32),
	FIELD(GetAutoMapState, len, 4, 4, U32),
	FIELD(AutoMapState, major, 0, 4, U32),
	FIELD(AutoMapState, minor, 4, 4, U32),
	FIELD(AutoMapState, state, 8, 4, U32),
	FIELD(AutoMapState, mapLen, 12, 4, U32),
	FIELD(AutoMapState, mapSize, 16, 4, U32),
	FIELD(AutoMapState, amsKey, 20, 56, Key),
	FIELD(UserBlockMap, map, 0, 4, U32),
	FIELD(UserBlockMap, mapLen, 4, 4, U32),
	FIELD(LoadBlockMap, bm, 0, 4, U32),
	FIELD(LoadBlockMap, len, 4, 4, U32),
	FIELD(GetAutoMap, bm, 0, 4, U32),
	FIELD(GetAutoMap, len, 4, 4, U32),
	FIELD(DirtyBlock, blockNum, 0, 4, U32),
	FIELD(ReadBlocks, startBlockNum, 0, 4, U32),
	FIELD(ReadBlocks, numBlocks, 4, 4, U32),
	FIELD(ReadBlocks, data, 8, 4, U32),
};

#undef FIELD

// A linear search by name. It returns null when the C table lacks the record, and the caller's
// ASSERT_NE reports that.
const korvel_c_record *findCRecord(const char *name)
{
	for (unsigned i = 0; i < korvel_c_record_count; i++)
		if (std::strcmp(korvel_c_records[i].name, name) == 0)
			return &korvel_c_records[i];
	return nullptr;
}

// Both names must match, since field names such as major and len recur across records.
const korvel_c_field *findCField(const char *record, const char *field)
{
	for (unsigned i = 0; i < korvel_c_field_count; i++)
		if (std::strcmp(korvel_c_fields[i].record, record) == 0 &&
		    std::strcmp(korvel_c_fields[i].field, field) == 0)
			return &korvel_c_fields[i];
	return nullptr;
}

TEST(AgentHeader, CommandValuesMatchTheTableInCAndCxx)
{
	// The count is asserted first, so the loop below never indexes past the end of the C array.
	ASSERT_EQ(korvel_c_command_count, std::size(kCommands));
	for (std::size_t i = 0; i < std::size(kCommands); i++) {
		const CommandCase &c = kCommands[i];
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.value, c.expected) << std::hex << "C++ sees 0x" << c.value;
		// Indexing the C array by i works only because both tables list the commands in the same
		// command-number order.
		EXPECT_EQ(korvel_c_commands[i], c.expected)
			<< std::hex << "C sees 0x" << korvel_c_commands[i];
	}
}

TEST(AgentHeader, RecordSizesMatchInCAndCxx)
{
	// The count check catches a record added on one side only: the lookups below find C records by
	// name and would not notice an extra one.
	ASSERT_EQ(korvel_c_record_count, std::size(kRecords));
	for (const RecordCase &r : kRecords) {
		SCOPED_TRACE(r.name);
		EXPECT_EQ(r.size, r.expected);
		const korvel_c_record *c = findCRecord(r.name);
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(c->size, r.expected);
	}
}

TEST(AgentHeader, FieldLayoutMatchesInCAndCxx)
{
	ASSERT_EQ(korvel_c_field_count, std::size(kFields));
	for (const FieldCase &f : kFields) {
		SCOPED_TRACE(std::string(f.record) + "." + f.field);
		EXPECT_EQ(f.offset, f.expectedOffset);
		EXPECT_EQ(f.size, f.expectedSize);
		// Kinds are compared through kindName, so a mismatch shows names such as "s32" against
		// "u32".
		EXPECT_STREQ(kindName(f.kind), kindName(f.expectedKind));
		const korvel_c_field *c = findCField(f.record, f.field);
		ASSERT_NE(c, nullptr);
		// On the C side only offset and size are checked, against the same expected numbers as
		// C++.
		EXPECT_EQ(c->offset, f.expectedOffset);
		EXPECT_EQ(c->size, f.expectedSize);
	}
}

} // namespace
