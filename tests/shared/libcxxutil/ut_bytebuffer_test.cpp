/*
 * Exercises UTByteBuffer, a growable byte buffer with separate read and write positions, against
 * literal byte sequences instead of only against itself. Most tests walk a table of cases: a
 * captureless lambda or a byte list sets up the buffer, one call runs, and the returned value is
 * checked together with the resulting position. The byteOrderFlag is not stored in the bytes, so
 * each side has to set it before it puts or gets. Malformed and short input runs on storage cut to
 * the exact length, and replaced allocator hooks expose uncleared bytes and oversized requests.
 */
#include "ut_bytebuffer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gen_alloc.h"
#include "scoped_hook.h"

namespace {

using Bytes = std::vector<u8>;

// Copies out what lies before the write position, so alignment gaps are compared along with the
// values, while spare capacity behind it is left out.
Bytes written(const UTByteBuffer &buffer) {
  // A buffer that has had no put may have a NULL base, so the empty case returns before any
  // pointer arithmetic on it.
  if (buffer.writeOffset() == 0) return {};
  return Bytes(buffer.base(), buffer.base() + buffer.writeOffset());
}

// A buffer whose storage ends exactly after the bytes, so that any read past
// them is caught by AddressSanitizer.
UTByteBuffer *exact(const Bytes &bytes, u8 flag = 0) {
  // The caller owns the result and must delete it. The flag is assigned after construction because
  // the constructor only takes the bytes and their length.
  UTByteBuffer *buffer = new UTByteBuffer(bytes.data(), (int)bytes.size());
  buffer->byteOrderFlag = flag;
  return buffer;
}

// Reads count elements of size bytes each as numbers.
std::vector<u64> elements_of(const void *array, u32 count, u32 size) {
  // Copying into the low bytes of a zeroed u64 gives the numeric value on a little-endian host
  // only, and size must not exceed 8. With size 2, the bytes 34 12 become 0x1234. memcpy is used
  // since the array may not be aligned for its element type.
  std::vector<u64> values;
  for (u32 i = 0; i < count; i++) {
    u64 value = 0;
    memcpy(&value, (const u8 *)array + i * size, size);
    values.push_back(value);
  }
  return values;
}

// ---------------------------------------------------------------- layout

struct LayoutCase {
  const char *what;
  u8 flag;
  // A plain function pointer, so the lambdas in the table cannot capture anything; the arrays they
  // use must have static storage.
  void (*build)(UTByteBuffer &);
  Bytes expected;
};

// Fixes the wire format byte by byte. Numbers are little-endian and aligned to their size, but to
// 4 at most, with zeros in the gaps. A u64 is two u32 words whose order depends on the flag. An
// array put with the flag set starts with one byte holding its element size.
TEST(ByteBufferLayout, PutsProduceTheWireBytes) {
  // Static, because the captureless lambdas below can name these arrays only if they are not
  // automatic variables.
  static const u16 three_u16[] = {0x1122, 0x3344, 0x5566};
  static const u32 two_u32[] = {0xA1A2A3A4, 0xB1B2B3B4};
  static const u64 one_u64[] = {0x1122334455667788ull};
  static const u8 three_bytes[] = {7, 8, 9};
  // As a worked case, putU8(0xEE) then putU32 leaves the position at 1, aligns it to 4 with three
  // zero bytes and ends at 8. For 0x1122334455667788 with the flag clear, the word 0x11223344 goes
  // out first as 44 33 22 11; with the flag set, 0x55667788 goes first. A string length includes
  // its terminator, so "abc" sends 4 and "" sends 1, which keeps "" distinct from the 0 sent for
  // NULL.
  const LayoutCase cases[] = {
      {"u16 after a byte is aligned to 2", 0, [](UTByteBuffer &b) { b.putU8(0xEE); b.putU16(0x2233); },
       {0xEE, 0x00, 0x33, 0x22}},
      {"u32 after a byte is aligned to 4", 0, [](UTByteBuffer &b) { b.putU8(0xEE); b.putU32(0x11223344); },
       {0xEE, 0, 0, 0, 0x44, 0x33, 0x22, 0x11}},
      {"u32 after a u16 is aligned to 4", 0, [](UTByteBuffer &b) { b.putU8(1); b.putU16(2); b.putU32(3); },
       {1, 0, 2, 0, 3, 0, 0, 0}},
      {"alignment counts from the storage start, not the read position", 0,
       [](UTByteBuffer &b) { b.putU8(1); b.putU8(2); b.getU8(); b.putU32(0x11223344); b.putU16(5); },
       {1, 2, 0, 0, 0x44, 0x33, 0x22, 0x11, 5, 0}},
      {"u64 with the flag clear goes high word first", 0, [](UTByteBuffer &b) { b.putU64(0x1122334455667788ull); },
       {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}},
      {"u64 with the flag set goes low word first", 1, [](UTByteBuffer &b) { b.putU64(0x1122334455667788ull); },
       {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
      {"u64 words are aligned to 4, not 8", 0, [](UTByteBuffer &b) { b.putU8(9); b.putU64(0x0000000100000002ull); },
       {9, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}},
      {"f32 as its bit pattern", 0, [](UTByteBuffer &b) { b.putF32(1.0f); }, {0x00, 0x00, 0x80, 0x3F}},
      {"f64 with the flag clear", 0, [](UTByteBuffer &b) { b.putF64(1.0); }, {0, 0, 0xF0, 0x3F, 0, 0, 0, 0}},
      {"f64 with the flag set", 1, [](UTByteBuffer &b) { b.putF64(1.0); }, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
      {"text is not aligned and has no terminator", 0, [](UTByteBuffer &b) { b.putU8(1); b.putText("ab"); },
       {1, 'a', 'b'}},
      {"string length counts the terminator", 0, [](UTByteBuffer &b) { b.putString("abc"); },
       {4, 0, 0, 0, 'a', 'b', 'c', 0}},
      {"string length is aligned, its characters are not",
       0, [](UTByteBuffer &b) { b.putU8(1); b.putString("abc"); b.putString(""); },
       {1, 0, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0, 1, 0, 0, 0, 0}},
      {"NULL string is a lone zero length", 0, [](UTByteBuffer &b) { b.putString(NULL); }, {0, 0, 0, 0}},
      {"u16 array with the flag set carries its size byte",
       1, [](UTByteBuffer &b) { b.putU8(0xEE); b.putArray(three_u16, 3, 2); },
       {0xEE, 0x02, 0x22, 0x11, 0x44, 0x33, 0x66, 0x55}},
      {"u16 array with the flag clear has no size byte",
       0, [](UTByteBuffer &b) { b.putU8(0xEE); b.putArray(three_u16, 3, 2); },
       {0xEE, 0x00, 0x22, 0x11, 0x44, 0x33, 0x66, 0x55}},
      {"u32 array after its size byte is aligned to 4", 1, [](UTByteBuffer &b) { b.putArray(two_u32, 2, 4); },
       {0x04, 0, 0, 0, 0xA4, 0xA3, 0xA2, 0xA1, 0xB4, 0xB3, 0xB2, 0xB1}},
      {"u64 array with the flag clear goes high word first", 0, [](UTByteBuffer &b) { b.putArray(one_u64, 1, 8); },
       {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}},
      {"u64 array with the flag set goes low word first, aligned to 4",
       1, [](UTByteBuffer &b) { b.putArray(one_u64, 1, 8); },
       {0x08, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
      {"byte array is not aligned", 1, [](UTByteBuffer &b) { b.putArray(three_bytes, 3, 1); }, {1, 7, 8, 9}},
      {"odd element sizes are sent as zeros", 1, [](UTByteBuffer &b) { b.putArray(three_bytes, 1, 3); },
       {3, 0, 0, 0}},
      {"empty array still aligns", 0, [](UTByteBuffer &b) { b.putU8(1); b.putArray(NULL, 0, 4); }, {1, 0, 0, 0}},
      {"counted u32 array with the flag set", 1, [](UTByteBuffer &b) { b.putCountedArray(two_u32, 2, 4); },
       {2, 0, 0, 0, 4, 0, 0, 0, 0xA4, 0xA3, 0xA2, 0xA1, 0xB4, 0xB3, 0xB2, 0xB1}},
      {"counted u32 array with the flag clear", 0, [](UTByteBuffer &b) { b.putCountedArray(two_u32, 2, 4); },
       {2, 0, 0, 0, 0xA4, 0xA3, 0xA2, 0xA1, 0xB4, 0xB3, 0xB2, 0xB1}},
  };
  for (const LayoutCase &c : cases) {
    SCOPED_TRACE(c.what);
    UTByteBuffer buffer;
    // Must come before build, since the puts look at the flag while they write.
    buffer.byteOrderFlag = c.flag;
    c.build(buffer);
    EXPECT_EQ(written(buffer), c.expected);
  }
}

// ---------------------------------------------------------------- growth

TEST(ByteBufferGrowth, FirstPutOnEmptyStorageGivesFifteenBytes) {
  // Storage of size 0 is not allocated at all, so the first put has to create it. Growth from
  // nothing gives the request plus 14 bytes, here 1 + 14 = 15.
  UTByteBuffer buffer(0);
  EXPECT_EQ(buffer.base(), nullptr);
  buffer.putU8(0xAA);
  EXPECT_EQ(buffer.capacity(), 15u);
  // Aligned from 1 to 4 this ends at 8, which still fits in 15 bytes, so the capacity must not
  // change.
  buffer.putU32(0x01020304);
  EXPECT_EQ(buffer.capacity(), 15u);
  EXPECT_EQ(written(buffer), (Bytes{0xAA, 0, 0, 0, 4, 3, 2, 1}));
}

// Growth adds the request to twice the old capacity on top of nothing else: a full 8-byte buffer
// asked for 1 more byte becomes 1 + 16 = 17. Both positions and the old contents must survive the
// move to new storage.
TEST(ByteBufferGrowth, GrowsByRequestPlusTwiceCapacityAndZeroesTheNewBytes) {
  UTByteBuffer buffer(8);
  // Filled with 0xFF so that the old bytes can be told apart from the zeros expected in the new
  // part.
  for (int i = 0; i < 8; i++) buffer.putU8(0xFF);
  buffer.setReadOffset(3);
  buffer.putU8(0x42);  // reservation 1: 1 + 2 * 8
  ASSERT_EQ(buffer.capacity(), 17u);
  EXPECT_EQ(buffer.readOffset(), 3u);
  EXPECT_EQ(buffer.writeOffset(), 9u);
  EXPECT_EQ(buffer.base()[7], 0xFF);
  EXPECT_EQ(buffer.base()[8], 0x42);
  for (u32 i = 9; i < 17; i++) EXPECT_EQ(buffer.base()[i], 0) << i;

  // grow can be called directly and enlarges the storage even though 8 bytes are still free. It
  // returns the address of the write position inside the new storage; pointers taken from base()
  // before the call may no longer be valid.
  u8 *write_position = buffer.grow(3);
  EXPECT_EQ(write_position, buffer.base() + 9);
  EXPECT_EQ(buffer.capacity(), 3u + 2 * 17);
}

// Storage that arrives dirty, so that a byte the buffer fails to clear
// shows; the sizes let a grown block keep its old bytes.
std::map<void *, size_t> dirty_sizes;

// Stands in for the reallocation hook and returns blocks filled with 0xEE. The old contents are
// copied before the old block is freed, and only up to the smaller of the two sizes, so neither
// block is overrun.
void *dirty_realloc(void *block, int size) {
  u8 *fresh = (u8 *)malloc((size_t)size);
  memset(fresh, 0xEE, (size_t)size);
  if (block != nullptr) {
    memcpy(fresh, block, std::min(dirty_sizes[block], (size_t)size));
    dirty_sizes.erase(block);
    free(block);
  }
  // Recorded under the new address so that the next reallocation knows how many bytes are worth
  // keeping.
  dirty_sizes[fresh] = (size_t)size;
  return fresh;
}

// Has to be installed together with dirty_realloc: a freed address can be handed out again by
// malloc, and its stale size must not stay in the map.
void dirty_free(void *block) {
  dirty_sizes.erase(block);
  free(block);
}

// The single putU8 leaves the position at 1, so the array needs a three-byte gap at 1 to 3 and
// then 160 bytes, ending at 164. The gap and the tail behind the elements would show 0xEE if
// growth or alignment did not clear them.
TEST(ByteBufferGrowth, AnArrayThatGrowsTheStorageLeavesItsGapAndTheRestZero) {
  ScopedHook realloc_hook(gen_realloc_hook, dirty_realloc);
  ScopedHook free_hook(gen_free_hook, dirty_free);
  // Declared after both hooks, so it is destroyed before them and its storage goes back through
  // dirty_free.
  UTByteBuffer buffer;
  buffer.putU8(0xAA);
  u32 elements[40];
  // Each element repeats one byte, from 0x01010101 up to 0x28282828, so none contains a zero byte
  // or the 0xEE filler.
  for (u32 i = 0; i < 40; i++) elements[i] = 0x01010101u * (i + 1);
  buffer.putArray(elements, 40, 4);
  ASSERT_EQ(buffer.writeOffset(), 4u + sizeof elements);
  EXPECT_EQ(Bytes(buffer.base(), buffer.base() + 4), (Bytes{0xAA, 0, 0, 0}));
  EXPECT_EQ(memcmp(buffer.base() + 4, elements, sizeof elements), 0);
  for (u32 i = buffer.writeOffset(); i < buffer.capacity(); i++) EXPECT_EQ(buffer.base()[i], 0) << i;
}

// setWriteOffset past the end grows the storage and exposes bytes that no put has written, so they
// must be zero. The capacity is the 20 missing bytes plus 14. The call returns the previous write
// position, here 0.
TEST(ByteBufferGrowth, FirstStorageOfAnEmptyBufferIsZeroed) {
  UTByteBuffer buffer;
  EXPECT_EQ(buffer.setWriteOffset(20), 0u);
  ASSERT_EQ(buffer.capacity(), 34u);
  for (u32 i = 0; i < 34; i++) EXPECT_EQ(buffer.base()[i], 0) << i;
}

// The two constructors differ in where they leave the write position: copying bytes puts it behind
// them, ready for gets, while giving a size leaves it at 0, ready for puts.
TEST(ByteBufferConstruction, BytesAreCopiedAndReadableAndSizeGivesZeroedStorage) {
  const u8 bytes[] = {1, 2, 3};
  UTByteBuffer copy(bytes, 3);
  EXPECT_NE(copy.base(), bytes);
  EXPECT_EQ(copy.readOffset(), 0u);
  EXPECT_EQ(copy.writeOffset(), 3u);
  EXPECT_EQ(copy.capacity(), 3u);
  EXPECT_EQ(copy.getU8(), 1);

  UTByteBuffer sized(5);
  EXPECT_EQ(sized.writeOffset(), 0u);
  EXPECT_EQ(sized.capacity(), 5u);
  for (u32 i = 0; i < 5; i++) EXPECT_EQ(sized.base()[i], 0);

  // Negative sizes count as 0 in both constructors, so there is no storage, and a get gives 0
  // instead of reading.
  UTByteBuffer negative(-4);
  EXPECT_EQ(negative.base(), nullptr);
  UTByteBuffer negative_copy(bytes, -1);
  EXPECT_EQ(negative_copy.writeOffset(), 0u);
  EXPECT_EQ(negative_copy.getU32(), 0u);
}

// ---------------------------------------------------------------- numbers

TEST(ByteBufferGets, ReadHandWrittenBytesInBothWordOrders) {
  // The offsets are u8 at 0, u16 at 2, u32 at 4, u64 at 8 and f32 at 16. The filler 0xEE at offset
  // 1 would corrupt the u16 if alignment were missed.
  const Bytes bytes = {0x11, 0xEE, 0x33, 0x22, 0x44, 0x33, 0x22, 0x11,
                       0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0x00, 0x00, 0x80, 0x3F};
  for (u8 flag : {0, 1}) {
    SCOPED_TRACE(flag);
    UTByteBuffer *buffer = exact(bytes, flag);
    EXPECT_EQ(buffer->getU8(), 0x11);
    EXPECT_EQ(buffer->getU16(), 0x2233);  // skips the byte at offset 1
    EXPECT_EQ(buffer->getU32(), 0x11223344u);
    // Only the u64 depends on the flag: the same two words 0x11223344 and 0x55667788 swap roles as
    // high and low half.
    EXPECT_EQ(buffer->getU64(), flag ? 0x5566778811223344ull : 0x1122334455667788ull);
    EXPECT_EQ(buffer->getF32(), 1.0f);
    EXPECT_EQ(buffer->readOffset(), 20u);
    delete buffer;
  }
}

struct ShortReadCase {
  const char *what;
  Bytes bytes;
  // Read position set before the call; it may lie at the end of the bytes but not beyond them.
  u32 start;
  u8 flag;
  u64 (*read)(UTByteBuffer &);
  u64 expected;
};

// Missing bytes read as zero and leave the position at the end of the data.
TEST(ByteBufferGets, ShortReadsGiveWhatIsThereAndStopAtTheEnd) {
  // Widens each result to u64 so that getters of different types fit the one function pointer in
  // the table.
  auto u8_ = [](UTByteBuffer &b) -> u64 { return b.getU8(); };
  auto u16_ = [](UTByteBuffer &b) -> u64 { return b.getU16(); };
  auto u32_ = [](UTByteBuffer &b) -> u64 { return b.getU32(); };
  auto u64_ = [](UTByteBuffer &b) -> u64 { return b.getU64(); };
  // A short u32 falls back to a smaller read only when exactly two or one bytes remain: 22 11
  // gives 0x1122 and 7F gives 0x7F, but three remaining bytes give 0. Alignment comes first, so a
  // u32 at 5 in six bytes moves to 8, passes the end, and the position is brought back to 6.
  const ShortReadCase cases[] = {
      {"u8 at the end", {1}, 1, 0, u8_, 0},
      {"u16 with one byte left", {0xAA, 0xBB, 0xCC}, 2, 0, u16_, 0xCC},
      {"u16 with nothing left after alignment", {0xAA, 0xBB, 0xCC}, 3, 0, u16_, 0},
      {"u32 with two bytes left reads a u16", {0, 0, 0, 0, 0x22, 0x11}, 4, 0, u32_, 0x1122},
      {"u32 with one byte left reads a u8", {0, 0, 0, 0, 0x7F}, 4, 0, u32_, 0x7F},
      {"u32 with three bytes left gives 0", {0, 0, 0, 0, 1, 2, 3}, 4, 0, u32_, 0},
      {"u32 whose alignment passes the end", {1, 2, 3, 4, 5, 6}, 5, 0, u32_, 0},
      {"u64 with one word, flag clear: the high word", {0x44, 0x33, 0x22, 0x11}, 0, 0, u64_, 0x1122334400000000ull},
      {"u64 with one word, flag set: the low word", {0x44, 0x33, 0x22, 0x11}, 0, 1, u64_, 0x11223344ull},
      {"nothing at all", {}, 0, 0, u32_, 0},
  };
  for (const ShortReadCase &c : cases) {
    SCOPED_TRACE(c.what);
    UTByteBuffer *buffer = exact(c.bytes, c.flag);
    buffer->setReadOffset(c.start);
    EXPECT_EQ(c.read(*buffer), c.expected);
    EXPECT_EQ(buffer->readOffset(), buffer->writeOffset());
    delete buffer;
  }
}

TEST(ByteBufferGets, OffsetReadsAlignOnTheOffsetAndLeaveTheReadPosition) {
  UTByteBuffer *buffer = exact({0xEE, 0xEE, 0x22, 0x11, 0x44, 0x33, 0x22, 0x11, 0x99});
  // Offset 1 is aligned to 2 for the u16, which ends at 4. The u32 then needs no gap and ends at
  // 8, leaving one byte for the u8. The u64 that follows finds nothing, so the offset stays at 9.
  u32 offset = 1;
  EXPECT_EQ(buffer->getU16At(&offset), 0x1122);
  EXPECT_EQ(offset, 4u);
  EXPECT_EQ(buffer->getU32At(&offset), 0x11223344u);
  EXPECT_EQ(offset, 8u);
  EXPECT_EQ(buffer->getU8At(&offset), 0x99);
  EXPECT_EQ(buffer->getU64At(&offset), 0u);
  EXPECT_EQ(offset, 9u);
  offset = 1;
  buffer->byteOrderFlag = 1;
  // Aligned from 1 to 4, the low word is complete at 4 to 7. The high word has only the byte at 8
  // left and takes the one-byte fallback, which gives 0x99.
  EXPECT_EQ(buffer->getU64At(&offset), 0x99ull << 32 | 0x11223344u);
  EXPECT_EQ(offset, 9u);
  // An offset far outside the data yields 0 and is pulled back to the end, 9, so the caller's
  // variable is usable again afterwards.
  u32 far = 1000;
  EXPECT_EQ(buffer->getF32At(&far), 0.0f);
  EXPECT_EQ(far, 9u);
  EXPECT_EQ(buffer->readOffset(), 0u);
  delete buffer;
}

// ---------------------------------------------------------------- strings

enum StringReader { COPY, REF, COPY_AT, REF_AT };

// Reads one string field from offset 0; *after receives the position behind
// it (the offset for the At forms, where the read position must not move).
std::optional<std::string> read_string(UTByteBuffer &buffer, StringReader reader, u32 *after) {
  u32 offset = 0;
  const char *text = NULL;
  // Set only by the two copying readers, whose result belongs to the caller; a reference points
  // into the buffer and must not be freed.
  char *copy = NULL;
  switch (reader) {
    case COPY: text = copy = buffer.getStringCopy(); break;
    case REF: text = buffer.getStringRef(); break;
    case COPY_AT: text = copy = buffer.getStringCopyAt(&offset); break;
    case REF_AT: text = buffer.getStringRefAt(&offset); break;
  }
  bool at = reader == COPY_AT || reader == REF_AT;
  *after = at ? offset : buffer.readOffset();
  // The At forms work on the caller's offset alone, so the buffer's own read position has to stay
  // where it was.
  if (at) {
    EXPECT_EQ(buffer.readOffset(), 0u);
  }
  // NULL maps to nullopt, which keeps a NULL string apart from an empty one in the expected
  // values.
  if (text == NULL) return std::nullopt;
  // The text is duplicated before the copy is released, so the result does not depend on the freed
  // block.
  std::string result(text);
  gen_free_hook(copy);
  return result;
}

struct StringCase {
  const char *what;
  Bytes bytes;
  std::optional<std::string> copied;  // by getStringCopy and getStringCopyAt
  std::optional<std::string> referenced;
  u32 after;
};

// The position behind a field follows the length word, not the text found. With length 4 and the
// bytes a, 0, c, 0 the result is "a" but the position is 8. A length of 9 with two bytes left
// gives NULL and moves to the end, 6. A copy can supply a missing terminator itself; a reference
// cannot, so it must be NULL there.
TEST(ByteBufferStrings, FieldsReadBackAndMalformedOnesStayInsideTheData) {
  const StringCase cases[] = {
      {"terminated", {4, 0, 0, 0, 'a', 'b', 'c', 0, 0xEE}, "abc", "abc", 8},
      {"NULL", {0, 0, 0, 0, 'x'}, std::nullopt, std::nullopt, 4},
      {"empty string", {1, 0, 0, 0, 0}, "", "", 5},
      {"length beyond the data", {9, 0, 0, 0, 'a', 'b'}, std::nullopt, std::nullopt, 6},
      {"length word cut short", {4, 0}, std::nullopt, std::nullopt, 2},
      // The storage ends right after 'c': a reference would be read past it.
      {"terminator missing", {3, 0, 0, 0, 'a', 'b', 'c'}, "abc", std::nullopt, 7},
      {"early terminator", {4, 0, 0, 0, 'a', 0, 'c', 0}, "a", "a", 8},
  };
  for (const StringCase &c : cases) {
    for (StringReader reader : {COPY, REF, COPY_AT, REF_AT}) {
      SCOPED_TRACE(std::string(c.what) + " / reader " + std::to_string(reader));
      UTByteBuffer *buffer = exact(c.bytes);
      u32 after = 0;
      std::optional<std::string> text = read_string(*buffer, reader, &after);
      EXPECT_EQ(text, reader == COPY || reader == COPY_AT ? c.copied : c.referenced);
      EXPECT_EQ(after, c.after);
      delete buffer;
    }
  }
}

TEST(ByteBufferStrings, ReferencePointsIntoTheStorage) {
  UTByteBuffer buffer;
  // Puts the length word at 4 after three gap bytes and the characters at 8 to 11. The NULL
  // string's length then occupies 12 to 15, which accounts for both the address and the final
  // position below.
  buffer.putU8(1);
  buffer.putString("abc");
  buffer.putString(NULL);
  buffer.skip(1);
  EXPECT_EQ(buffer.getStringRef(), (const char *)buffer.base() + 8);
  EXPECT_EQ(buffer.getStringRef(), nullptr);
  EXPECT_EQ(buffer.readOffset(), 16u);
}

struct LineCase {
  const char *what;
  std::string data;
  // Decides what happens to text without a line end: true returns it as the last line, false gives
  // NULL and leaves the position at its start so that more data can follow.
  bool takeRest;
  std::vector<std::optional<std::string>> lines;  // successive results
  u32 after;
};

TEST(ByteBufferLines, SplitAtLineFeedOrNulAndKeepAnUnfinishedRest) {
  // For "x\ny" the first line ends at 2. Taking the rest then returns "y" and moves to 3;
  // otherwise repeated calls keep returning NULL at 2. The NUL case passes its length explicitly
  // because the literal would otherwise be cut at the NUL.
  const LineCase cases[] = {
      {"rest taken", "x\ny", true, {"x", "y", std::nullopt}, 3},
      {"rest kept for later", "x\ny", false, {"x", std::nullopt, std::nullopt}, 2},
      {"NUL ends a line too", std::string("a\0b\n", 4), false, {"a", "b", std::nullopt}, 4},
      {"empty lines", "\n\n", false, {"", "", std::nullopt}, 2},
      {"CR stays in the line", "a\r\n", false, {"a\r", std::nullopt}, 3},
      {"no data", "", true, {std::nullopt}, 0},
  };
  for (const LineCase &c : cases) {
    SCOPED_TRACE(c.what);
    UTByteBuffer *buffer = exact(Bytes(c.data.begin(), c.data.end()));
    for (const std::optional<std::string> &expected : c.lines) {
      char *line = buffer->getLine(c.takeRest);
      EXPECT_EQ(line != NULL ? std::optional<std::string>(line) : std::nullopt, expected);
      // Every line is a separate block owned by the caller.
      gen_free_hook(line);
    }
    EXPECT_EQ(buffer->readOffset(), c.after);
    delete buffer;
  }
}

// ---------------------------------------------------------------- arrays

struct ArrayCase {
  const char *what;
  u8 flag;
  Bytes bytes;
  u32 count;
  // Size the receiver asks for. The sender's size comes from the leading byte when the flag is
  // set; with the flag clear both sides must agree on this one.
  u32 elementSize;
  std::vector<u64> expected;
  u32 after;
};

// The size byte is read first, then the position is aligned for the sender's size, and elements
// are converted one by one. In the narrowing case, size 8 aligns 1 to 4, two elements end at 20,
// and each u64 gives up its low word. An unsupported size such as 3 still consumes 2 * 3 bytes
// behind the size byte, ending at 7, so later fields stay in step.
TEST(ByteBufferArrays, GetConvertsFromTheSenderSizeAndZeroFillsMissingElements) {
  const ArrayCase cases[] = {
      {"short data: two of four u32, the rest zero", 1, {4, 0xEE, 0xEE, 0xEE, 1, 0, 0, 0, 2, 0, 0, 0}, 4, 4,
       {1, 2, 0, 0}, 12},
      {"a partial element is not converted", 1, {4, 0, 0, 0, 1, 0, 0, 0, 2, 0}, 2, 4, {1, 0}, 10},
      {"u32 from the wire widened to u64 without sign", 1, {4, 0, 0, 0, 1, 0, 0, 0x80, 2, 0, 0, 0}, 2, 8,
       {0x80000001, 2}, 12},
      {"u16 widened to u32", 1, {2, 0, 0x34, 0x12, 0x78, 0x56}, 2, 4, {0x1234, 0x5678}, 6},
      {"u8 widened to u16", 1, {1, 0xFF, 0x01}, 2, 2, {0xFF, 0x01}, 3},
      {"u64 narrowed to its low u32", 1, {8, 0, 0, 0, 1, 0, 0, 0, 9, 9, 9, 9, 2, 0, 0, 0, 9, 9, 9, 9}, 2, 4, {1, 2},
       20},
      {"u32 narrowed to u16", 1, {4, 0, 0, 0, 0x34, 0x12, 9, 9}, 1, 2, {0x1234}, 8},
      {"u64 with the flag set keeps its words", 1, {8, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, 1,
       8, {0x1122334455667788ull}, 12},
      {"u64 with the flag clear swaps its words back", 0, {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}, 1, 8,
       {0x1122334455667788ull}, 8},
      {"u16 with the flag clear is aligned to 2", 0, {0xEE, 0xEE, 0x22, 0x11}, 1, 2, {0x1122}, 4},
      {"sender size 0 gives zeros", 1, {0, 0xAA, 0xAA}, 2, 1, {0, 0}, 1},
      {"sender size 3 gives zeros and skips its bytes", 1, {3, 1, 2, 3, 4, 5, 6, 7}, 2, 4, {0, 0}, 7},
      {"no data at all", 1, {}, 2, 4, {0, 0}, 0},
  };
  for (const ArrayCase &c : cases) {
    SCOPED_TRACE(c.what);
    UTByteBuffer *buffer = exact(c.bytes, c.flag);
    // A leading 0xEE marks a case that starts at offset 1, so that the alignment step has a gap to
    // skip.
    if (!c.bytes.empty() && c.bytes[0] == 0xEE) buffer->setReadOffset(1);
    // Prefilled with 0xCC so that zeros in the result prove getArray wrote them, also for elements
    // the data did not supply.
    std::vector<u8> destination(c.count * c.elementSize, 0xCC);
    buffer->getArray(destination.data(), c.count, c.elementSize);
    EXPECT_EQ(elements_of(destination.data(), c.count, c.elementSize), c.expected);
    EXPECT_EQ(buffer->readOffset(), c.after);
    delete buffer;
  }
}

// Records the largest block asked of the allocator while a test runs.
class CountedArrays : public testing::Test {
 protected:
  // The value is static and outlives a single test, so it has to be cleared for each one.
  void SetUp() override { largest_request = 0; }

  static void *recording_calloc(unsigned count, unsigned size) {
    // The product is formed in 64 bits because a huge count times the element size could wrap in
    // 32 bits and be recorded as a small request.
    if ((u64)count * size > largest_request) largest_request = (u64)count * size;
    return gen_default_calloc(count, size);
  }

  // Static because the hook is a plain function without access to the fixture object.
  static u64 largest_request;
  // A member, so the hook is installed when the fixture is built for a test and goes out of scope
  // with it.
  ScopedHook<gen_calloc_fn> calloc_hook{gen_calloc_hook, recording_calloc};
};

u64 CountedArrays::largest_request;

// The count takes 0 to 3, the size byte 2 sits at 4, and alignment moves 5 to 6, so two u16
// elements end at 10 and are widened to u32. The returned array belongs to the caller. A count of
// 0 gives NULL, and only the four count bytes are consumed.
TEST_F(CountedArrays, ReadTheCountAndTheElements) {
  UTByteBuffer *buffer = exact({2, 0, 0, 0, 2, 0, 0x34, 0x12, 0x78, 0x56}, 1);
  u32 count = 99;
  void *array = buffer->getCountedArray(&count, 4);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(elements_of(array, 2, 4), (std::vector<u64>{0x1234, 0x5678}));
  EXPECT_EQ(buffer->readOffset(), 10u);
  gen_free_hook(array);
  delete buffer;

  UTByteBuffer *empty = exact({0, 0, 0, 0, 7});
  count = 99;
  EXPECT_EQ(empty->getCountedArray(&count, 4), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(empty->readOffset(), 4u);
  delete empty;
}

// A count from the peer that the data cannot hold is short data: nothing is
// allocated for it and nothing past the data is read.
TEST_F(CountedArrays, CountsBeyondTheDataAllocateNothing) {
  const struct {
    const char *what;
    u8 flag;
    Bytes bytes;
    u32 elementSize;
  } cases[] = {
      {"one element short", 0, {3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}, 4},
      {"huge count", 0, {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}, 8},
      {"huge count of zero-size elements", 1, {0xFF, 0xFF, 0xFF, 0xFF, 0}, 8},
      {"size byte missing", 1, {5, 0, 0, 0}, 4},
      {"sender size byte larger than the data", 1, {2, 0, 0, 0, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (bool at : {false, true}) {
      UTByteBuffer *buffer = exact(c.bytes, c.flag);
      // Cleared after the buffer is built, so that requests made during construction do not count.
      largest_request = 0;
      // Starting count at 99 shows that a refused array overwrites it with 0, so a caller looping
      // up to count does nothing.
      u32 count = 99, offset = 0;
      void *array = at ? buffer->getCountedArrayAt(&offset, &count, c.elementSize)
                       : buffer->getCountedArray(&count, c.elementSize);
      EXPECT_EQ(array, nullptr);
      EXPECT_EQ(count, 0u);
      // A refused array consumes the rest of the data, so gets that follow find nothing instead of
      // misreading its bytes as fields.
      EXPECT_EQ(at ? offset : buffer->readOffset(), buffer->writeOffset());
      EXPECT_EQ(largest_request, 0u);
      delete buffer;
    }
  }
}

TEST(ByteBufferArrays, OffsetFormsReadAtTheOffset) {
  UTByteBuffer *buffer = exact({0xEE, 0xEE, 0xEE, 0xEE, 2, 0, 0, 0, 4, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0}, 1);
  // The count is at 4, the size byte at 8, and alignment moves 9 to 12, so the two u32 end at 20.
  u32 offset = 4, count = 0;
  u32 *array = (u32 *)buffer->getCountedArrayAt(&offset, &count, 4);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(array[0], 7u);
  EXPECT_EQ(array[1], 8u);
  EXPECT_EQ(offset, 20u);
  gen_free_hook(array);
  u16 pair[2];
  // Starting directly at the size byte reads the same elements without a count, this time narrowed
  // from u32 to u16.
  offset = 8;
  buffer->getArrayAt(&offset, pair, 2, 2);
  EXPECT_EQ(pair[0], 7);
  EXPECT_EQ(pair[1], 8);
  EXPECT_EQ(offset, 20u);
  EXPECT_EQ(buffer->readOffset(), 0u);
  delete buffer;
}

// Calls the static conversion directly, without positions or alignment. Narrowing keeps the low
// bytes: from 8 to 1, the second element starts at source byte 8 and gives 9. Equal 8-byte
// elements with the flag clear exchange their words, so bytes 1 to 8 become 0x0403020108070605.
// Any size other than 1, 2, 4 or 8 on either side writes zeros.
TEST(ByteBufferArrays, ConvertElementsCombinations) {
  const u8 source[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const struct {
    const char *what;
    u32 dstSize, srcSize, count;
    u8 flag;
    std::vector<u64> expected;
  } cases[] = {
      {"equal 2", 2, 2, 2, 0, {0x0201, 0x0403}},
      {"equal 8 with the flag set", 8, 8, 1, 1, {0x0807060504030201ull}},
      {"equal 8 with the flag clear swaps words", 8, 8, 1, 0, {0x0403020108070605ull}},
      {"widen 1 to 4", 4, 1, 2, 0, {0x01, 0x02}},
      {"widen 2 to 8", 8, 2, 2, 1, {0x0201, 0x0403}},
      {"narrow 8 to 1", 1, 8, 2, 1, {0x01, 0x09}},
      {"narrow 4 to 2", 2, 4, 2, 0, {0x0201, 0x0605}},
      {"equal odd size", 3, 3, 2, 1, {0, 0}},
      {"widen from an odd size", 4, 3, 2, 1, {0, 0}},
      {"narrow to an odd size", 3, 4, 2, 1, {0, 0}},
      {"source size 0", 4, 0, 2, 1, {0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    u8 destination[32];
    memset(destination, 0xCC, sizeof destination);
    UTByteBuffer::convertElements(destination, c.dstSize, source, c.srcSize, c.count, c.flag);
    EXPECT_EQ(elements_of(destination, c.count, c.dstSize), c.expected);
    // The byte right behind the last element must keep its filler, which catches a conversion that
    // writes too far.
    EXPECT_EQ(destination[c.count * c.dstSize], 0xCC);
  }
}

// ---------------------------------------------------------------- round trip

TEST(ByteBufferRoundTrip, EveryFieldComesBackInBothOrders) {
  // The values have differing halves and set top bits, so swapped words or a sign extension would
  // change them.
  const u64 longs[] = {0x0123456789ABCDEFull, 0xFFFFFFFF00000001ull, 0};
  const u16 shorts[] = {1, 0xFFFF, 0x8000};
  for (u8 flag : {0, 1}) {
    SCOPED_TRACE(flag);
    UTByteBuffer out;
    out.byteOrderFlag = flag;
    // Mixes odd-length fields with aligned ones, so that reading only works if gets skip exactly
    // the gaps that puts left. The string ends at 13, for example, and the u16 behind it starts at
    // 14.
    out.putU8(0x7E);
    out.putString("name");
    out.putU16(0xBEEF);
    out.putCountedArray(longs, 3, 8);
    out.putF64(-2.5);
    out.putString(NULL);
    out.putArray(shorts, 3, 2);
    out.putU64(0xFEDCBA9876543210ull);
    out.putF32(0.25f);

    // Reads from a copy limited to the written bytes. The flag does not travel with them and has
    // to be set again to the same value.
    UTByteBuffer in(out.base(), (int)out.writeOffset());
    in.byteOrderFlag = flag;
    EXPECT_EQ(in.getU8(), 0x7E);
    char *name = in.getStringCopy();
    EXPECT_STREQ(name, "name");
    gen_free_hook(name);
    EXPECT_EQ(in.getU16(), 0xBEEF);
    u32 count = 0;
    u64 *back = (u64 *)in.getCountedArray(&count, 8);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(std::vector<u64>(back, back + 3), std::vector<u64>(longs, longs + 3));
    gen_free_hook(back);
    EXPECT_EQ(in.getF64(), -2.5);
    EXPECT_EQ(in.getStringRef(), nullptr);
    u16 shorts_back[3];
    in.getArray(shorts_back, 3, 2);
    EXPECT_EQ(memcmp(shorts_back, shorts, sizeof shorts), 0);
    EXPECT_EQ(in.getU64(), 0xFEDCBA9876543210ull);
    EXPECT_EQ(in.getF32(), 0.25f);
    // Ending exactly at the write position shows that no field consumed too much or too little.
    EXPECT_EQ(in.readOffset(), in.writeOffset());
  }
}

// ---------------------------------------------------------------- back-patching

TEST(ByteBufferPatching, StoresAtAnOffsetWithoutMovingTheWritePosition) {
  UTByteBuffer buffer;
  buffer.putU8(0xEE);
  buffer.putU32(0);  // placeholder at 4
  buffer.putText("xy");
  // Deliberately unaligned: 1 is rounded up to the placeholder at 4, and both the return value and
  // the updated offset give the position behind it, 8.
  u32 offset = 1;
  EXPECT_EQ(buffer.putU32At(&offset, 0x11223344), 8u);
  EXPECT_EQ(offset, 8u);
  EXPECT_EQ(buffer.writeOffset(), 10u);
  EXPECT_EQ(written(buffer), (Bytes{0xEE, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 'x', 'y'}));

  // Beyond the storage: it grows, the write position stays.
  u32 capacity = buffer.capacity();
  // The patch starts outside the storage and is aligned as well: with a capacity of 15, offset 17
  // moves to 20 and ends at 24.
  offset = capacity + 2;
  buffer.putU32At(&offset, 0xA1A2A3A4);
  EXPECT_GE(buffer.capacity(), offset);
  EXPECT_EQ(buffer.writeOffset(), 10u);
  // base() is fetched again after the call, since growing may have moved the storage. The low byte
  // 0xA4 comes first.
  EXPECT_EQ(buffer.base()[offset - 4], 0xA4);
}

TEST(ByteBufferPatching, U64AndArraysAtAnOffset) {
  for (u8 flag : {0, 1}) {
    SCOPED_TRACE(flag);
    UTByteBuffer buffer(32);
    buffer.byteOrderFlag = flag;
    // Places the write position behind both patches, so that a patch which moved it would be
    // noticed.
    buffer.setWriteOffset(24);
    // Rounded up to 4, not 8, so the u64 covers 4 to 11 and the offset ends at 12.
    u32 offset = 2;
    buffer.putU64At(&offset, 0x1122334455667788ull);
    EXPECT_EQ(offset, 12u);
    Bytes expected = flag ? Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}
                          : Bytes{0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55};
    EXPECT_EQ(Bytes(buffer.base() + 4, buffer.base() + 12), expected);

    // With the flag, the size byte fills the alignment gap at 13.
    const u16 pair[] = {0x0102, 0x0304};
    // With the flag set the size byte 2 goes to 13 and the elements start at 14. With it clear, 13
    // is only a gap and stays 0. Both orders therefore end at 18.
    offset = 13;
    EXPECT_EQ(buffer.putArrayAt(&offset, pair, 2, 2), 18u);
    EXPECT_EQ(offset, 18u);
    EXPECT_EQ(buffer.writeOffset(), 24u);
    EXPECT_EQ(Bytes(buffer.base() + 13, buffer.base() + 18), (Bytes{(u8)(flag ? 2 : 0), 2, 1, 4, 3}));
  }
}

// ---------------------------------------------------------------- positions

TEST(ByteBufferPositions, OffsetsAreClampedAsDocumented) {
  UTByteBuffer buffer(16);
  for (u8 i = 1; i <= 10; i++) buffer.putU8(i);

  // The position setters return the previous position, so a caller can save it and go back later.
  EXPECT_EQ(buffer.setReadOffset(4), 0u);
  EXPECT_EQ(buffer.setReadOffset(17), 4u);  // beyond the storage
  // An offset beyond the 16 bytes of storage is replaced by the write position, 10, and not by the
  // capacity.
  EXPECT_EQ(buffer.readOffset(), 10u);

  buffer.setReadOffset(4);
  // skip accepts negative distances and stays between 0 and the write position: 4 - 10 gives 0,
  // and 0 + 100 gives 10.
  EXPECT_EQ(buffer.skip(-10), 4u);
  EXPECT_EQ(buffer.readOffset(), 0u);
  buffer.skip(100);
  EXPECT_EQ(buffer.readOffset(), 10u);

  buffer.setReadOffset(2);
  // Sets the write position to 3 bytes behind the read position, 2 + 3 = 5, which hides the later
  // bytes from the gets.
  buffer.limitRead(3);
  EXPECT_EQ(buffer.writeOffset(), 5u);
  EXPECT_EQ(buffer.getU32(), 5u);  // only the byte at 4 is readable after alignment
  // Unlike setWriteOffset, limitRead does not grow the storage; a limit that is too large stops at
  // the capacity.
  buffer.limitRead(100);
  EXPECT_EQ(buffer.writeOffset(), 16u);

  buffer.setWriteOffset(10);
  // Counts back from the write position, so 3 gives 10 - 3 = 7, and more than the written length
  // stops at 0.
  buffer.rewindToLast(3);
  EXPECT_EQ(buffer.readOffset(), 7u);
  buffer.rewindToLast(30);
  EXPECT_EQ(buffer.readOffset(), 0u);

  EXPECT_EQ(buffer.setWriteOffset(40), 10u);
  // The request is only the missing part, 40 - 16 = 24, to which twice the old capacity is added,
  // giving 56.
  EXPECT_EQ(buffer.capacity(), 24u + 2 * 16);
  EXPECT_EQ(buffer.base()[9], 10);
}

// A read position past the write position (set into the unwritten storage)
// reads nothing from there.
TEST(ByteBufferPositions, ReadPositionBeyondTheDataReadsNothing) {
  UTByteBuffer buffer(16);
  // Leaves nonzero bytes up to offset 11 before the write position is moved back to 4, so a get
  // that looked past it would return something other than 0.
  for (u8 i = 1; i <= 12; i++) buffer.putU8(i);
  buffer.setWriteOffset(4);
  const struct {
    const char *what;
    u64 (*read)(UTByteBuffer &);
  } reads[] = {
      {"u8", [](UTByteBuffer &b) -> u64 { return b.getU8(); }},
      {"u16", [](UTByteBuffer &b) -> u64 { return b.getU16(); }},
      {"u32", [](UTByteBuffer &b) -> u64 { return b.getU32(); }},
      {"u64", [](UTByteBuffer &b) -> u64 { return b.getU64(); }},
      {"string", [](UTByteBuffer &b) -> u64 { return (u64)(uintptr_t)b.getStringRef(); }},
      {"line", [](UTByteBuffer &b) -> u64 { return (u64)(uintptr_t)b.getLine(true); }},
      {"array", [](UTByteBuffer &b) -> u64 {
         u32 values[2] = {1, 1};
         b.getArray(values, 2, 4);
         return values[0] | values[1];
       }},
  };
  for (const auto &r : reads) {
    SCOPED_TRACE(r.what);
    // Repeated for each reader because a get may move the position. Offset 8 is accepted as it
    // lies within the 16 bytes of storage, although it is beyond the data.
    buffer.setReadOffset(8);
    EXPECT_EQ(r.read(buffer), 0u);
    // The position may stay at 8 or be pulled back towards the data, but it must not advance.
    EXPECT_LE(buffer.readOffset(), 8u);
  }
}

// ---------------------------------------------------------------- line endings

// Feeds the chunks through putBytesCrlfToLf one by one.
std::string convert_chunks(const std::vector<std::string> &chunks) {
  UTByteBuffer buffer;
  u32 length = 0;
  // The return value is the total length of the buffer after the chunk, not the number of bytes
  // added, so the last one describes the whole text. An empty text has no chunks and keeps 0.
  for (const std::string &chunk : chunks) length = buffer.putBytesCrlfToLf(chunk.data(), (u32)chunk.size());
  EXPECT_EQ(length, buffer.writeOffset());
  // Without output the base may be NULL, and a string must not be built from it.
  return length > 0 ? std::string((const char *)buffer.base(), length) : std::string();
}

// A CR at the end of one chunk can only be judged by the next. After "a\r" the text is "a\r"; when
// "\nb" follows, that CR is dropped and "a\nb" results. Only the CR directly before an LF goes, so
// "a\r\r\n" keeps its first one.
TEST(ByteBufferLineEndings, CrLfBecomesLfAcrossChunks) {
  const struct {
    const char *what;
    std::vector<std::string> chunks;
    std::string expected;
  } cases[] = {
      {"pair split between chunks", {"a\r", "\nb"}, "a\nb"},
      {"double CR stays", {"a\r\rb"}, "a\r\rb"},
      {"double CR then LF", {"a\r\r\n"}, "a\r\n"},
      {"double CR split before LF", {"a\r", "\r", "\n"}, "a\r\n"},
      {"CR held at the end is kept", {"a\r"}, "a\r"},
      {"CR held then a letter", {"x\r", "y"}, "x\ry"},
      {"CR held across an empty chunk", {"x\r", "", "\n"}, "x\n"},
      {"CR first of all", {"\r", "\n"}, "\n"},
      {"every pair", {"\r\n\r\n"}, "\n\n"},
      {"lone LF and LF-CR", {"\n\r", "a"}, "\n\ra"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(convert_chunks(c.chunks), c.expected);
  }
}

// Any chunking of any text gives what replacing every CR-LF in the whole text
// gives.
TEST(ByteBufferLineEndings, ChunkedConversionMatchesWholeTextReplacement) {
  // The fixed seed makes each run produce the same texts, so a failing round number can be
  // reproduced.
  std::mt19937 random(1234);
  // CR appears twice to make runs of CR and CR-LF pairs more frequent.
  const char alphabet[] = {'a', '\r', '\n', '\r'};
  for (int round = 0; round < 500; round++) {
    std::string text;
    int length = (int)(random() % 40);
    for (int i = 0; i < length; i++) text += alphabet[random() % 4];
    std::vector<std::string> chunks;
    for (size_t at = 0; at < text.size();) {
      // Lengths from 0 to 4 include empty chunks, which must not lose a pending CR. An oversized
      // last chunk is harmless because substr stops at the end of the text.
      size_t n = random() % 5;
      chunks.push_back(text.substr(at, n));
      at += n;
    }
    std::string expected;
    for (size_t i = 0; i < text.size(); i++)
      if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) expected += text[i];
    // The expected text drops a CR only if the very next character is an LF, so "\r\r\n" becomes
    // "\r\n".
    ASSERT_EQ(convert_chunks(chunks), expected) << "round " << round;
  }
}

// Inserts a CR before each LF at or behind the offset without looking at what precedes it, so
// "a\r\n" becomes "a\r\r\n" and a second call would add more. With offset 2 in "a\nb\n" the LF at
// 1 is left alone. The new total length is returned.
TEST(ByteBufferLineEndings, LfBecomesCrLfFromTheOffset) {
  const struct {
    const char *what;
    std::string data;
    u32 offset;
    std::string expected;
  } cases[] = {
      {"every LF", "a\nb\n", 0, "a\r\nb\r\n"},
      {"existing pair gains a CR", "a\r\n", 0, "a\r\r\n"},
      {"only from the offset", "a\nb\n", 2, "a\nb\r\n"},
      {"no LF", "abc", 0, "abc"},
      {"LF first and last", "\n\n", 0, "\r\n\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Storage exactly as long as the data, so that the insertion must grow it.
    UTByteBuffer *buffer = exact(Bytes(c.data.begin(), c.data.end()));
    EXPECT_EQ(buffer->lfToCrlf(c.offset), c.expected.size());
    EXPECT_EQ(std::string((const char *)buffer->base(), buffer->writeOffset()), c.expected);
    delete buffer;
  }
}

}  // namespace
