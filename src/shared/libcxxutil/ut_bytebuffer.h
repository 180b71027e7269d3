// The growable byte buffer that carries message bodies and frames, and the
// text read from child-process pipes. Its puts and gets fix the body layout:
// - u16 aligned to 2 and u32/f32 aligned to 4, counted from the start of the
//   storage, little-endian;
// - u64/f64 as two u32, low word first when byteOrderFlag is set, else high
//   word first;
// - strings as a u32 length that counts the NUL, then the characters and the
//   NUL; a NULL string is the u32 0 alone;
// - arrays preceded by a u8 element size when byteOrderFlag is set, elements
//   aligned to 2 (size 2) or 4 (sizes 4 and 8); counted arrays add a u32
//   count in front.
// Reads past the data never fail: they give 0, NULL or zero-filled arrays and
// leave the position at the end of the data. Offsets count bytes from the
// start of the storage.
#ifndef UT_BYTEBUFFER_H
#define UT_BYTEBUFFER_H

#include <stddef.h>

#include "gen_types.h"

// The wire's byte order is the host's.
inline u32 gen_le32_to_host(u32 value) { return value; }

class UTByteBuffer {
 public:
  UTByteBuffer();
  // size zeroed bytes of storage, nothing written yet; a size below 1 gives
  // no storage.
  explicit UTByteBuffer(int size);
  // A copy of the bytes, all of them readable.
  UTByteBuffer(const void *bytes, int length);
  ~UTByteBuffer();
  UTByteBuffer(const UTByteBuffer &) = delete;
  UTByteBuffer &operator=(const UTByteBuffer &) = delete;

  // Objects live in blocks of the allocation hooks, like all other data.
  static void *operator new(size_t size);
  static void operator delete(void *object);

  u8 *base() const { return base_; }
  u32 readOffset() const { return read_; }
  u32 writeOffset() const { return write_; }
  u32 capacity() const { return end_; }

  // Takes over storage from the allocation hooks, of which capacity bytes are
  // used and the first length written; frees the storage held before.
  void adoptStorage(u8 *storage, u32 capacity, u32 length);

  // Enlarges the storage to request + twice its capacity (request + 14 when
  // there is none); the new bytes are zero. Returns the write position.
  u8 *grow(u32 request);
  // Each returns the old offset. A read offset beyond the storage becomes the
  // write offset; a write offset beyond it grows the storage.
  u32 setReadOffset(u32 offset);
  u32 setWriteOffset(u32 offset);
  // Moves the read position by n, kept within [0, write offset].
  u32 skip(i32 n);
  // Leaves only n more bytes readable.
  void limitRead(u32 n);
  // Makes the last n bytes readable again.
  void rewindToLast(u32 n);

  void putU8(u8 value);
  void putU16(u16 value);
  void putU32(u32 value);
  void putU64(u64 value);
  void putF32(float value);
  void putF64(double value);
  // The characters alone: no length, no terminator, no alignment.
  void putText(const char *text);
  void putString(const char *text);
  // Element sizes other than 1, 2, 4 and 8 are sent as zero bytes; NULL
  // elements as zeros.
  void putArray(const void *elements, u32 count, u32 elementSize);
  void putCountedArray(const void *elements, u32 count, u32 elementSize);
  // Back-patching: store at *offset (aligned to 4 first) without moving the
  // write position; *offset moves past the value and is returned.
  u32 putU32At(u32 *offset, u32 value);
  void putU64At(u32 *offset, u64 value);
  u32 putArrayAt(u32 *offset, const void *elements, u32 count, u32 elementSize);

  u8 getU8();
  u16 getU16();
  u32 getU32();
  u64 getU64();
  float getF32();
  double getF64();
  // A new NUL-terminated copy (the caller frees it), or NULL for the empty
  // string field and for short data.
  char *getStringCopy();
  // Points into the storage, valid until the buffer changes. NULL as above,
  // and for a string whose terminator is missing (the field is skipped).
  const char *getStringRef();
  // The bytes up to the next LF or NUL as a new string, the read position
  // after that byte. Without one: the rest when takeRest and there is a rest,
  // else NULL with the read position unchanged.
  char *getLine(bool takeRest);
  // Fills count elements of elementSize bytes, converting from the sender's
  // element size when it is on the wire; missing elements are zero.
  void getArray(void *destination, u32 count, u32 elementSize);
  // A new array (the caller frees it) and its count; NULL with count 0 when
  // the count is 0 or more elements are announced than the data can hold.
  void *getCountedArray(u32 *count, u32 elementSize);

  // The same reads at a caller-held offset instead of the read position;
  // the offset goes to the write offset when the data runs short.
  u8 getU8At(u32 *offset);
  u16 getU16At(u32 *offset);
  u32 getU32At(u32 *offset);
  u64 getU64At(u32 *offset);
  float getF32At(u32 *offset);
  double getF64At(u32 *offset);
  char *getStringCopyAt(u32 *offset);
  const char *getStringRefAt(u32 *offset);
  void getArrayAt(u32 *offset, void *destination, u32 count, u32 elementSize);
  void *getCountedArrayAt(u32 *offset, u32 *count, u32 elementSize);

  // Copies count elements between element sizes: equal sizes copy (8-byte
  // elements swap their words unless byteOrderFlag is set), a wider
  // destination zero-extends, a narrower one takes the low-order bytes; any
  // other combination zero-fills the destination.
  static void convertElements(void *destination, u32 destinationSize, const void *source, u32 sourceSize,
                              u32 count, u8 byteOrderFlag);

  // Line-ending conversions of the data from offset to the write position,
  // in place; each returns the new data length. A CR at the end of the data
  // is held, so that a CR-LF split between two calls still becomes LF.
  u32 crlfToLf(u32 offset);
  u32 lfToCrlf(u32 offset);
  // Appends raw bytes, then converts them with crlfToLf.
  u32 putBytesCrlfToLf(const void *bytes, u32 n);

  u8 byteOrderFlag = 0;

 private:
  void makeRoom(u64 reservation);
  // As makeRoom and grow, leaving the new bytes in [writtenFrom, writtenTo)
  // uncleared for a caller that writes all of them at once.
  void makeRoomWriting(u64 reservation, u64 writtenFrom, u64 writtenTo);
  u8 *growWriting(u32 request, u64 writtenFrom, u64 writtenTo);
  void reachCapacity(u64 needed);
  u32 readable(u64 at) const { return write_ > at ? (u32)(write_ - at) : 0; }

  u8 *base_ = nullptr;
  u32 read_ = 0;
  u32 write_ = 0;
  u32 end_ = 0;  // the capacity
  u8 crPending_ = 0;
};

#endif
