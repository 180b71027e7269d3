// Wire constants of the binary field codec, whose operations are the bin*
// members of STPMessage (stp_message.h).
//
// A binary body is a sequence of fields, each a u32 tag (field id << 8 |
// type code) and its value; a zero tag ends the scope. The type code's low
// nibble is the inline value size; 0 means a u32 size word follows the tag.
// Every u32 is 4-aligned and every u16 2-aligned counted from the frame
// start; padding is zero. A u64 goes high word first unless the body flag
// 0x200 is set. Strings carry their NUL in their length word and no padding;
// struct and array lengths count the bytes written inside, without trailing
// padding.
#ifndef STP_BINARY_CODEC_H
#define STP_BINARY_CODEC_H

#include "gen_types.h"

const u32 STP_FIELD_STRING = 0x10;
const u32 STP_FIELD_U8 = 0x21;
const u32 STP_FIELD_U16 = 0x22;
const u32 STP_FIELD_U32 = 0x24;
const u32 STP_FIELD_U64 = 0x28;
const u32 STP_FIELD_F32 = 0x34;
const u32 STP_FIELD_F64 = 0x38;
const u32 STP_FIELD_STRUCT = 0x40;
const u32 STP_FIELD_ARRAY = 0x50;

// Arrays of strings or structs: a u32 field STP_ARRAY_COUNT_ID holding the
// element count, then one field STP_ARRAY_ELEMENT_ID per element. Both ids
// are the same in every protocol and never go through the field map.
const u32 STP_ARRAY_COUNT_ID = 22;
const u32 STP_ARRAY_ELEMENT_ID = 23;
// No array: the offset of an array whose named count is absent.
const u32 STP_NO_ARRAY = 0xFFFFFFFFu;

// The fewest bytes an element field can take: its tag and its size word.
const u32 STP_MIN_ELEMENT_BYTES = 8;

inline u32 stp_field_tag(u32 id, u32 type) { return id << 8 | type; }
inline i32 stp_tag_id(u32 tag) { return (i32)tag >> 8; }

#endif
