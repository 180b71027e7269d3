/*
 * Stores values in one growable block and reads them back, with write_ marking the end of the data
 * and read_ the next byte to read. A put reserves room for the worst alignment padding, aligns
 * write_, then copies; growth may move the block, so pointers into it must be fetched again
 * afterwards. The plain gets hand read_ to their At variants, which check the remaining data
 * through readable and put the offset at write_ when it runs short. Arrays in both directions pass
 * through convertElements. The line-ending conversions rewrite the data in place, and crPending_
 * links one crlfToLf call to the next.
 */
#include "ut_bytebuffer.h"

#include <limits.h>
#include <string.h>

#include "gen_alloc.h"
#include "gen_exit.h"
#include "gen_string.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "values are stored in host order, which the wire expects");

namespace {

// An 8-byte element is aligned to 4 because it travels as two u32 words.
u32 alignment_for(u32 elementSize) {
  if (elementSize == 2) return 2;
  return elementSize == 4 || elementSize == 8 ? 4 : 1;
}

// The alignment must be a power of two, as the mask relies on it: offset 5 with alignment 4 gives
// 8 & ~3 = 8. The u64 arithmetic keeps offsets near the u32 limit from wrapping.
u64 align_up(u64 offset, u32 alignment) { return (offset + alignment - 1) & ~(u64)(alignment - 1); }

bool is_small_size(u32 size) { return size == 1 || size == 2 || size == 4; }

// Storage sizes go through the int-sized realloc hook; anything larger is
// out of memory, which ends the process.
bool fits_storage(u64 size) {
  if (size <= INT_MAX) return true;
  gen_out_of_memory(size > UINT_MAX ? UINT_MAX : (unsigned)size);
  return false;
}

u32 low_word(u64 value) { return (u32)value; }
u32 high_word(u64 value) { return (u32)(value >> 32); }
u64 join_words(u32 low, u32 high) { return (u64)high << 32 | low; }

// Each 8-byte element's two u32 words trade places.
void swap_words(u8 *to, const u8 *from, u32 count) {
  // The two blocks must not overlap: done in place, the first copy would destroy the word the
  // second one needs.
  for (size_t i = 0; i < count; i++) {
    memcpy(to + 8 * i, from + 8 * i + 4, 4);
    memcpy(to + 8 * i + 4, from + 8 * i, 4);
  }
}

// Every element keeps its first `size` bytes, its low-order part.
void copy_prefixes(u8 *to, u32 toSize, const u8 *from, u32 fromSize, u32 count, u32 size) {
  // The low-order bytes come first in host order, so 0x00000102, stored as 02 01 00 00, gives
  // 0x0102 for a size of 2.
  for (size_t i = 0; i < count; i++) memcpy(to + i * toSize, from + i * fromSize, size);
}

}  // namespace

UTByteBuffer::UTByteBuffer() = default;

UTByteBuffer::UTByteBuffer(int size) {
  if (size <= 0) return;
  base_ = (u8 *)gen_calloc_hook((unsigned)size, 1);
  end_ = (u32)size;
}

UTByteBuffer::UTByteBuffer(const void *bytes, int length) {
  if (bytes == nullptr) return;
  if (length < 0) length = 0;
  base_ = (u8 *)gen_memdup(bytes, (size_t)length);
  // The copy is full from the start, so the first put after it has to grow the storage.
  write_ = end_ = (u32)length;
}

UTByteBuffer::~UTByteBuffer() {
  if (base_ != nullptr) gen_free_hook(base_);
}

void *UTByteBuffer::operator new(size_t size) { return gen_calloc_hook(1, (unsigned)size); }

void UTByteBuffer::operator delete(void *object) {
  if (object != nullptr) gen_free_hook(object);
}

void UTByteBuffer::adoptStorage(u8 *storage, u32 capacity, u32 length) {
  // The old block is freed before the new one is taken, so storage must not be the block already
  // held.
  if (base_ != nullptr) gen_free_hook(base_);
  base_ = storage;
  end_ = capacity;
  write_ = length < capacity ? length : capacity;
  read_ = 0;
  // The held CR belonged to the old data; keeping the flag would make the next crlfToLf rewrite a
  // byte of the new data.
  crPending_ = 0;
}

// ---------------------------------------------------------------- positions

u8 *UTByteBuffer::grow(u32 request) { return growWriting(request, 0, 0); }

u8 *UTByteBuffer::growWriting(u32 request, u64 writtenFrom, u64 writtenTo) {
  // Doubling keeps repeated small puts from reallocating each time: with 14 bytes held, a request
  // of 3 gives 31.
  u64 capacity = (u64)request + (base_ != nullptr ? 2 * (u64)end_ : 14);
  if (capacity > end_ && fits_storage(capacity)) {
    base_ = (u8 *)gen_realloc_hook(base_, (int)capacity);
    // The first storage is cleared too, so that alignment gaps always read 0.
    u64 from = writtenFrom > end_ ? writtenFrom : end_;
    // Clears the new bytes on both sides of the window the caller will fill. With 14 bytes held, a
    // request of 18 and the window [12, 30), the capacity becomes 46 and only bytes 30 to 45 are
    // cleared. The empty window 0, 0 clears all new bytes.
    u64 to = writtenTo < capacity ? writtenTo : capacity;
    if (from < to) {
      memset(base_ + end_, 0, from - end_);
      memset(base_ + to, 0, capacity - to);
    } else {
      memset(base_ + end_, 0, capacity - end_);
    }
    end_ = (u32)capacity;
  }
  return base_ != nullptr ? base_ + write_ : nullptr;
}

void UTByteBuffer::makeRoom(u64 reservation) { makeRoomWriting(reservation, 0, 0); }

void UTByteBuffer::makeRoomWriting(u64 reservation, u64 writtenFrom, u64 writtenTo) {
  // write_ never exceeds end_, so growing by the reservation on top of twice the capacity always
  // covers it.
  if (write_ + reservation <= end_) return;
  if (fits_storage(reservation)) growWriting((u32)reservation, writtenFrom, writtenTo);
}

void UTByteBuffer::reachCapacity(u64 needed) {
  if (needed <= end_) return;
  // Only the shortfall is requested, but grow adds twice the old capacity: with 14 held and 20
  // needed, the request is 6 and the result 34.
  if (fits_storage(needed)) grow((u32)(needed - end_));
}

u32 UTByteBuffer::setReadOffset(u32 offset) {
  u32 old = read_;
  // An offset between the write offset and the capacity is accepted as it is. Nothing is readable
  // there, and the next get moves it back to the write offset.
  read_ = offset > end_ ? write_ : offset;
  return old;
}

u32 UTByteBuffer::setWriteOffset(u32 offset) {
  u32 old = write_;
  reachCapacity(offset);
  // Moving back shortens the readable data but keeps the bytes and the storage, which lets
  // putArrayAt go back to patch and then restore the offset.
  write_ = offset;
  return old;
}

u32 UTByteBuffer::skip(i32 n) {
  u32 old = read_;
  // Signed 64-bit arithmetic lets a negative n reach below 0, where it is clamped instead of
  // wrapping.
  i64 target = (i64)read_ + n;
  if (target < 0) target = 0;
  if (target > write_) target = write_;
  read_ = (u32)target;
  return old;
}

void UTByteBuffer::limitRead(u32 n) {
  u64 limit = (u64)read_ + n;
  // The limit is set by moving the write offset itself, so a later put continues from there.
  write_ = limit < end_ ? (u32)limit : end_;
}

void UTByteBuffer::rewindToLast(u32 n) { read_ = write_ > n ? write_ - n : 0; }

// ---------------------------------------------------------------- puts

void UTByteBuffer::putU8(u8 value) {
  makeRoom(1);
  base_[write_++] = value;
}

void UTByteBuffer::putU16(u16 value) {
  // Two bytes plus at most one of padding, reserved before aligning. From offset 5 the value goes
  // to 6 and ends at 8, which is 5 + 3.
  makeRoom(3);
  write_ = (u32)align_up(write_, 2);
  memcpy(base_ + write_, &value, 2);
  write_ += 2;
}

void UTByteBuffer::putU32(u32 value) {
  // Four bytes plus at most three of padding: from offset 5 the value goes to 8 and ends at 12.
  makeRoom(7);
  write_ = (u32)align_up(write_, 4);
  memcpy(base_ + write_, &value, 4);
  write_ += 4;
}

void UTByteBuffer::putU64(u64 value) {
  // For 0x0000000100000002 the words go out as 2, 1 with the flag set and as 1, 2 without it. The
  // first word leaves the offset aligned, so no gap separates them.
  if (byteOrderFlag) {
    putU32(low_word(value));
    putU32(high_word(value));
  } else {
    putU32(high_word(value));
    putU32(low_word(value));
  }
}

void UTByteBuffer::putF32(float value) {
  u32 bits;
  memcpy(&bits, &value, 4);
  putU32(bits);
}

void UTByteBuffer::putF64(double value) {
  u64 bits;
  memcpy(&bits, &value, 8);
  putU64(bits);
}

void UTByteBuffer::putText(const char *text) {
  if (text == nullptr) return;
  size_t length = strlen(text);
  if (length == 0) return;
  makeRoom(length);
  memcpy(base_ + write_, text, length);
  write_ += (u32)length;
}

void UTByteBuffer::putString(const char *text) {
  if (text == nullptr) {
    putU32(0);
    return;
  }
  // Counting the NUL gives the empty string a length of 1, which keeps it distinct from NULL,
  // written as 0.
  size_t length = strlen(text) + 1;
  putU32((u32)length);
  makeRoom(length);
  memcpy(base_ + write_, text, length);
  write_ += (u32)length;
}

void UTByteBuffer::putArray(const void *elements, u32 count, u32 elementSize) {
  if (byteOrderFlag) putU8((u8)elementSize);
  u64 bytes = (u64)count * elementSize;
  // Computed after the size byte, which shifts the alignment. With the flag set and write_ at 4,
  // three u32 put their size at 4, start at 8 and end at 20; the reservation of 3 + 12 from offset
  // 5 reaches exactly there.
  u64 start = align_up(write_, alignment_for(elementSize));
  // Every element byte is written below, so clearing them first is wasted.
  makeRoomWriting((elementSize > 0 ? elementSize - 1 : 0) + bytes, start, start + bytes);
  // Applied to an empty array too, because getArrayAt aligns its offset before it looks at the
  // byte count.
  write_ = (u32)start;
  if (bytes == 0) return;
  if (elements == nullptr)
    memset(base_ + write_, 0, bytes);
  else
    convertElements(base_ + write_, elementSize, elements, elementSize, count, byteOrderFlag);
  write_ += (u32)bytes;
}

void UTByteBuffer::putCountedArray(const void *elements, u32 count, u32 elementSize) {
  putU32(count);
  putArray(elements, count, elementSize);
}

u32 UTByteBuffer::putU32At(u32 *offset, u32 value) {
  u64 at = align_up(*offset, 4);
  // May grow the storage but leaves write_ alone, so a value placed beyond the write offset is not
  // readable until that offset moves past it.
  reachCapacity(at + 4);
  memcpy(base_ + at, &value, 4);
  *offset = (u32)(at + 4);
  return *offset;
}

void UTByteBuffer::putU64At(u32 *offset, u64 value) {
  if (byteOrderFlag) {
    putU32At(offset, low_word(value));
    putU32At(offset, high_word(value));
  } else {
    putU32At(offset, high_word(value));
    putU32At(offset, low_word(value));
  }
}

u32 UTByteBuffer::putArrayAt(u32 *offset, const void *elements, u32 count, u32 elementSize) {
  // The write offset is lent to putArray for the patch, so the size byte, alignment and conversion
  // match an appended array.
  u32 saved = setWriteOffset(*offset);
  putArray(elements, count, elementSize);
  *offset = write_;
  // Restored even when the patched array ends beyond it; the caller learns that end from *offset.
  write_ = saved;
  return *offset;
}

// ---------------------------------------------------------------- gets

u8 UTByteBuffer::getU8At(u32 *offset) {
  if (readable(*offset) >= 1) return base_[(*offset)++];
  *offset = write_;
  return 0;
}

u16 UTByteBuffer::getU16At(u32 *offset) {
  u64 at = align_up(*offset, 2);
  u32 left = readable(at);
  u16 value = 0;
  if (left >= 2) {
    memcpy(&value, base_ + at, 2);
    *offset = (u32)(at + 2);
    return value;
  }
  // A last single byte serves as the low-order half. With data ending at 7 and an offset of 5, the
  // read aligns to 6, returns byte 6 and leaves the offset at 7.
  if (left == 1) value = base_[at];
  *offset = write_;
  return value;
}

u32 UTByteBuffer::getU32At(u32 *offset) {
  u64 at = align_up(*offset, 4);
  u32 left = readable(at);
  u32 value = 0;
  if (left >= 4) {
    memcpy(&value, base_ + at, 4);
    *offset = (u32)(at + 4);
    return value;
  }
  // When two bytes or one remain, they supply the low-order part of the value.
  if (left == 2) {
    u16 half;
    memcpy(&half, base_ + at, 2);
    value = half;
  } else if (left == 1) {
    value = base_[at];
  }
  *offset = write_;
  return value;
}

u64 UTByteBuffer::getU64At(u32 *offset) {
  // Two separate statements fix the order of the reads, since each call advances the offset. Data
  // that ends after the first word makes the second 0.
  u32 first = getU32At(offset);
  u32 second = getU32At(offset);
  return byteOrderFlag ? join_words(first, second) : join_words(second, first);
}

float UTByteBuffer::getF32At(u32 *offset) {
  u32 bits = getU32At(offset);
  float value;
  memcpy(&value, &bits, 4);
  return value;
}

double UTByteBuffer::getF64At(u32 *offset) {
  u64 bits = getU64At(offset);
  double value;
  memcpy(&value, &bits, 8);
  return value;
}

// The copy gets a terminator of its own, so that a sender that left it out
// cannot make readers run past the block.
char *UTByteBuffer::getStringCopyAt(u32 *offset) {
  u32 length = getU32At(offset);
  if (length == 0) return nullptr;
  // Checked before allocating, so a length larger than the data costs no memory and length + 1
  // stays in range.
  if (readable(*offset) < length) {
    *offset = write_;
    return nullptr;
  }
  char *copy = (char *)gen_calloc_hook(length + 1, 1);
  memcpy(copy, base_ + *offset, length);
  *offset += length;
  return copy;
}

// A reference is only handed out when the sender's terminator is there.
const char *UTByteBuffer::getStringRefAt(u32 *offset) {
  u32 length = getU32At(offset);
  if (length == 0) return nullptr;
  if (readable(*offset) < length) {
    *offset = write_;
    return nullptr;
  }
  const char *text = (const char *)base_ + *offset;
  *offset += length;
  // The offset has already passed the field, so the fields that follow can be read even when NULL
  // is returned. The length is at least 1 here, which keeps the index valid.
  return text[length - 1] == '\0' ? text : nullptr;
}

void UTByteBuffer::getArrayAt(u32 *offset, void *destination, u32 count, u32 elementSize) {
  // The size byte is on the wire only with the flag set; otherwise both sides must use the same
  // element size.
  u32 senderSize = byteOrderFlag ? getU8At(offset) : elementSize;
  u64 at = align_up(*offset, alignment_for(senderSize));
  u64 bytes = (u64)count * senderSize;
  u32 left = readable(at);
  const u8 *source = left > 0 ? base_ + at : nullptr;
  // The sum is 64-bit, so a large count cannot wrap into range. A sender size of 0 adds no bytes,
  // and convertElements then zero-fills without touching the source.
  if (at + bytes <= write_) {
    convertElements(destination, elementSize, source, senderSize, count, byteOrderFlag);
    *offset = (u32)(at + bytes);
    return;
  }
  // Only complete elements are converted. With 10 bytes left, a sender size of 4 and a count of 5,
  // two are converted, three are zeroed and the two odd bytes are dropped.
  u32 whole = senderSize > 0 ? left / senderSize : 0;
  convertElements(destination, elementSize, source, senderSize, whole, byteOrderFlag);
  if (count > whole) memset((u8 *)destination + (size_t)whole * elementSize, 0, (size_t)(count - whole) * elementSize);
  *offset = write_;
}

// The count comes from the peer, so it is checked against the data before
// anything is allocated: every announced element needs at least one byte.
void *UTByteBuffer::getCountedArrayAt(u32 *offset, u32 *count, u32 elementSize) {
  *count = 0;
  u32 announced = getU32At(offset);
  if (announced == 0) return nullptr;
  // Works on a copy of the offset, because getArrayAt reads the size byte again from the original
  // position.
  u64 at = *offset;
  u32 senderSize = elementSize;
  if (byteOrderFlag) {
    senderSize = readable(at) > 0 ? base_[at] : 0;
    at++;
  }
  at = align_up(at, alignment_for(senderSize));
  // An announced count of 1000 u32 with 40 bytes left fails here. A size byte of 0 is counted as
  // 1, so even then the count is bounded by the data.
  if (at + (u64)announced * (senderSize > 0 ? senderSize : 1) > write_) {
    *offset = write_;
    return nullptr;
  }
  void *array = gen_calloc_hook(announced, elementSize);
  getArrayAt(offset, array, announced, elementSize);
  *count = announced;
  return array;
}

u8 UTByteBuffer::getU8() { return getU8At(&read_); }
u16 UTByteBuffer::getU16() { return getU16At(&read_); }
u32 UTByteBuffer::getU32() { return getU32At(&read_); }
u64 UTByteBuffer::getU64() { return getU64At(&read_); }
float UTByteBuffer::getF32() { return getF32At(&read_); }
double UTByteBuffer::getF64() { return getF64At(&read_); }
char *UTByteBuffer::getStringCopy() { return getStringCopyAt(&read_); }
const char *UTByteBuffer::getStringRef() { return getStringRefAt(&read_); }

void UTByteBuffer::getArray(void *destination, u32 count, u32 elementSize) {
  getArrayAt(&read_, destination, count, elementSize);
}

void *UTByteBuffer::getCountedArray(u32 *count, u32 elementSize) {
  return getCountedArrayAt(&read_, count, elementSize);
}

// Searches from the read position without moving it until a line is complete, so a caller reading
// a pipe can append more data and ask again. An empty line gives an empty string, not NULL. A CR
// before the LF stays in the line unless crlfToLf has run first.
char *UTByteBuffer::getLine(bool takeRest) {
  u32 left = readable(read_);
  if (left == 0) return nullptr;
  const char *start = (const char *)base_ + read_;
  for (u32 i = 0; i < left; i++) {
    if (start[i] != '\n' && start[i] != '\0') continue;
    read_ += i + 1;
    return gen_strndup(start, (int)i);
  }
  if (!takeRest) return nullptr;
  read_ = write_;
  return gen_strndup(start, (int)left);
}

void UTByteBuffer::convertElements(void *destination, u32 destinationSize, const void *source, u32 sourceSize,
                                   u32 count, u8 byteOrderFlag) {
  // Returns before the pointers are used; getArrayAt passes a NULL source when no data is left.
  if (count == 0) return;
  u8 *to = (u8 *)destination;
  const u8 *from = (const u8 *)source;
  size_t total = (size_t)count * destinationSize;
  if (destinationSize == sourceSize && is_small_size(sourceSize)) {
    memcpy(to, from, total);
  } else if (destinationSize == 8 && sourceSize == 8) {
    // In host memory the low word comes first, which matches the wire only when the flag is set.
    // The same swap serves puts and gets.
    if (byteOrderFlag)
      memcpy(to, from, total);
    else
      swap_words(to, from, count);
  } else if (destinationSize > sourceSize && is_small_size(sourceSize)) {
    // Clearing first supplies the high-order bytes. Values are not sign-extended: a 2-byte 0xFFFF
    // becomes 0x0000FFFF.
    memset(to, 0, total);
    copy_prefixes(to, destinationSize, from, sourceSize, count, sourceSize);
  } else if (destinationSize < sourceSize && is_small_size(destinationSize)) {
    copy_prefixes(to, destinationSize, from, sourceSize, count, destinationSize);
  } else {
    memset(to, 0, total);
  }
}

// ---------------------------------------------------------------- line endings

u32 UTByteBuffer::crlfToLf(u32 offset) {
  if (offset > write_) offset = write_;
  u32 out = offset;
  bool pending = false;
  // The CR held at the end by the previous call is rewritten or kept here.
  if (crPending_ && offset > 0) {
    // The held CR is the byte just before offset, so the new data must have been appended directly
    // after the previous call's result. After "a\r", appending "\nb" and converting from 2 sets
    // out to 1; the LF overwrites the CR and leaves "a\nb".
    out = offset - 1;
    pending = true;
  }
  u32 in = offset;
  if (!pending) {
    // Text up to the first CR stays where it is.
    const void *cr = offset < write_ ? memchr(base_ + offset, '\r', write_ - offset) : nullptr;
    if (cr == nullptr) {
      crPending_ = false;
      return write_;
    }
    in = out = (u32)((const u8 *)cr - base_);
  }
  for (; in < write_; in++) {
    u8 byte = base_[in];
    if (pending) {
      // A held CR is written back unless an LF replaces it. When another CR follows, the one
      // written next stands for the held one and the new one is held, so CR CR LF becomes CR LF.
      // Output never overtakes input, because a held CR leaves out at least one byte behind.
      if (byte != '\n' && byte != '\r') base_[out++] = '\r';
      base_[out++] = byte;
      pending = byte == '\r';
    } else if (byte == '\r') {
      pending = true;
    } else {
      base_[out++] = byte;
    }
  }
  // The last CR stays in the data and in the returned length; only the flag marks it as undecided.
  if (pending) base_[out++] = '\r';
  crPending_ = pending;
  write_ = out;
  return write_;
}

u32 UTByteBuffer::lfToCrlf(u32 offset) {
  if (offset > write_) offset = write_;
  u32 lineFeeds = 0;
  for (u32 in = offset; in < write_; in++) lineFeeds += base_[in] == '\n';
  if (lineFeeds == 0) return write_;
  // Room for one CR per LF, whether or not a CR already stands before it.
  makeRoom(lineFeeds);
  u32 from = write_;
  u32 to = write_ + lineFeeds;
  write_ = to;
  // Copies from the end backwards, so no byte is overwritten before it has moved. "a\nb" grows
  // from 3 to 4 bytes: 'b' goes to 3, the LF to 2, its CR to 1, and 'a' stays at 0.
  while (from > offset) {
    u8 byte = base_[--from];
    base_[--to] = byte;
    if (byte == '\n') base_[--to] = '\r';
  }
  return write_;
}

// The bytes go in raw, whatever byteOrderFlag says: this is text, not an
// array field, and a size byte would end up inside it.
u32 UTByteBuffer::putBytesCrlfToLf(const void *bytes, u32 n) {
  // Taken before appending, so that a CR held by the previous call lies directly in front of the
  // new bytes.
  u32 start = write_;
  if (bytes != nullptr && n > 0) {
    makeRoom(n);
    memcpy(base_ + write_, bytes, n);
    write_ += n;
  }
  return crlfToLf(start);
}
