#include "stp_binary_codec.h"

#include "genout.h"
#include "stp_message.h"

namespace {

void put_tag(UTByteBuffer &buffer, u32 id, u32 type) { buffer.putU32(stp_field_tag(id, type)); }

// A struct or array header: the tag and a length placeholder; the mark is
// the offset just behind the placeholder.
void begin_sized(UTByteBuffer &buffer, u32 id, u32 type, u32 *mark) {
  put_tag(buffer, id, type);
  buffer.putU32(0);
  *mark = buffer.writeOffset();
}

void end_sized(UTByteBuffer &buffer, const u32 *mark) {
  u32 at = *mark - 4;
  buffer.putU32At(&at, buffer.writeOffset() - *mark);
}

u32 peek_u32(UTByteBuffer &buffer) {
  u32 at = buffer.readOffset();
  return buffer.getU32At(&at);
}

}  // namespace

// ---------------------------------------------------------------- writers

void STPMessage::binBeginStruct(u32 id, u32 *mark) { begin_sized(buffer_, id, STP_FIELD_STRUCT, mark); }
void STPMessage::binEndStruct(u32 *mark) { end_sized(buffer_, mark); }
void STPMessage::binBeginArray(u32 id, u32 *mark) { begin_sized(buffer_, id, STP_FIELD_ARRAY, mark); }
void STPMessage::binEndArray(u32 *mark) { end_sized(buffer_, mark); }
void STPMessage::binBeginUnnamedStruct(u32 *mark) { binBeginStruct(0, mark); }
void STPMessage::binBeginUnnamedArray(u32 *mark) { binBeginArray(0, mark); }

void STPMessage::binPutString(u32 id, const char *text) {
  put_tag(buffer_, id, STP_FIELD_STRING);
  buffer_.putString(text);
}

void STPMessage::binPutU8(u32 id, u8 value) {
  put_tag(buffer_, id, STP_FIELD_U8);
  buffer_.putU8(value);
}

void STPMessage::binPutU16(u32 id, u16 value) {
  put_tag(buffer_, id, STP_FIELD_U16);
  buffer_.putU16(value);
}

void STPMessage::binPutU32(u32 id, u32 value) {
  put_tag(buffer_, id, STP_FIELD_U32);
  buffer_.putU32(value);
}

void STPMessage::binPutU64(u32 id, u32 low, u32 high) {
  put_tag(buffer_, id, STP_FIELD_U64);
  buffer_.putU64((u64)high << 32 | low);
}

void STPMessage::binPutF32(u32 id, float value) {
  put_tag(buffer_, id, STP_FIELD_F32);
  buffer_.putF32(value);
}

void STPMessage::binPutF64(u32 id, double value) {
  put_tag(buffer_, id, STP_FIELD_F64);
  buffer_.putF64(value);
}

void STPMessage::binPutArray(u32 id, const void *elements, u32 count, u32 elementSize) {
  u32 mark;
  binBeginArray(id, &mark);
  buffer_.putArray(elements, count, elementSize);
  binEndArray(&mark);
}

void STPMessage::binPutCountedArray(u32 id, const void *elements, u32 count, u32 elementSize) {
  u32 mark;
  binBeginArray(id, &mark);
  buffer_.putCountedArray(elements, count, elementSize);
  binEndArray(&mark);
}

// ---------------------------------------------------------------- readers

// Sizes come from the peer: a field must end inside its scope, and every
// step moves forward by at least its tag, so a scan always ends. A field that
// runs past its scope ends the scope where it starts, so that it is reported
// once.
u32 STPMessage::binFieldAt(u32 at, u32 *start, u32 *size) {
  UTByteBuffer &buffer = buffer_;
  buffer.setWriteOffset(scopeEnd_);
  buffer.setReadOffset(at < scopeEnd_ ? at : scopeEnd_);
  u32 tagAt = (buffer.readOffset() + 3) & ~3u;
  u32 tag = buffer.getU32();
  if (tag == 0) return 0;
  u64 length = tag & 0xF;
  if (length == 0) length = buffer.getU32();
  u64 value = buffer.readOffset();
  if (value + length > scopeEnd_) {
    gen_warning("STP binary field %d (tag 0x%x) claims %u bytes, beyond its scope\n", stp_tag_id(tag), tag,
                (u32)length);
    scopeEnd_ = tagAt;
    return 0;
  }
  *start = (u32)value;
  *size = (u32)length;
  return tag;
}

u32 STPMessage::binScanField(i32 id, u32 from, u32 *start, u32 *size, bool *first) {
  *first = true;
  for (u32 at = from, tag; id != -1; at = *start + *size, *first = false) {
    tag = binFieldAt(at, start, size);
    if (tag == 0) break;
    if (stp_tag_id(tag) == id) return tag;
  }
  return 0;
}

// A search that finds nothing leaves the reader at the scope start, so that
// a missing field does not spoil the in-order reading of the rest.
void STPMessage::binFoundNothing() {
  buffer_.setReadOffset(scopeStart_);
  buffer_.limitRead(0);
}

// Leaves the reader on the value of a field found at start, size bytes long.
void STPMessage::binOpenValue(u32 tag, u32 start, u32 size) {
  // A string's length word belongs to its value.
  if ((tag & 0xF0) == STP_FIELD_STRING) {
    start -= 4;
    size += 4;
  }
  buffer_.setReadOffset(start);
  buffer_.limitRead(size);
}

// A field that is the first one left in the scope is consumed.
u32 STPMessage::binFindField(i32 id) {
  bool atStart = buffer_.readOffset() == scopeStart_;
  u32 start = 0, size = 0;
  bool first = false;
  u32 tag = binScanField(id, scopeStart_, &start, &size, &first);
  if (tag == 0) {
    binFoundNothing();
    return 0;
  }
  binOpenValue(tag, start, size);
  if (atStart && first) scopeStart_ = start + size;
  return tag;
}

int STPMessage::binSeekField(i32 id) {
  binFindField(id);
  return 0;
}

void STPMessage::binEnterFound(u32 saved[2]) {
  saved[0] = scopeStart_;
  saved[1] = scopeEnd_;
  scopeStart_ = buffer_.readOffset();
  scopeEnd_ = buffer_.writeOffset();
}

int STPMessage::binEnterField(u32 saved[2], i32 id) {
  binFindField(id);
  binEnterFound(saved);
  return 0;
}

int STPMessage::binEnterUnnamed(u32 saved[2]) { return binEnterField(saved, 0); }

// A field consumed in order ends where the outer scope now starts; its own
// scope may end earlier when its contents were cut short.
void STPMessage::binLeaveField(u32 saved[2]) {
  u32 innerEnd = scopeEnd_;
  scopeStart_ = saved[0];
  scopeEnd_ = saved[1];
  buffer_.setWriteOffset(scopeEnd_);
  buffer_.setReadOffset(innerEnd < scopeStart_ ? scopeStart_ : innerEnd);
}

u32 STPMessage::binGetU8(i32 id) {
  binFindField(id);
  return buffer_.getU8();
}

u32 STPMessage::binGetU16(i32 id) {
  binFindField(id);
  return buffer_.getU16();
}

u32 STPMessage::binGetU32(i32 id) {
  binFindField(id);
  return buffer_.getU32();
}

u64 STPMessage::binGetU64(i32 id) {
  binFindField(id);
  return buffer_.getU64();
}

float STPMessage::binGetF32(i32 id) {
  binFindField(id);
  return buffer_.getF32();
}

double STPMessage::binGetF64(i32 id) {
  binFindField(id);
  return buffer_.getF64();
}

char *STPMessage::binGetString(i32 id) {
  binFindField(id);
  return buffer_.getStringCopy();
}

const char *STPMessage::binGetStringRef(i32 id) {
  binFindField(id);
  return buffer_.getStringRef();
}

void *STPMessage::binGetArray(i32 id, u32 *count, u32 elementSize) {
  *count = 0;
  if (binFindField(id) == 0) return nullptr;
  u32 end = buffer_.writeOffset();
  u32 announced = peek_u32(buffer_);
  void *array = buffer_.getCountedArray(count, elementSize);
  if (array == nullptr && announced != 0)
    gen_warning("STP binary array field %d announces %u elements, more than its %u bytes hold\n", id, announced,
                end - buffer_.readOffset());
  buffer_.setWriteOffset(scopeEnd_);
  buffer_.setReadOffset(end);
  return array;
}

void STPMessage::binGetArrayInto(i32 id, void *destination, u32 count, u32 elementSize) {
  binFindField(id);
  u32 end = buffer_.writeOffset();
  buffer_.getArray(destination, count, elementSize);
  buffer_.setWriteOffset(scopeEnd_);
  buffer_.setReadOffset(end);
}

// The named count of an array comes right before the array's element count,
// so the array is looked for there and nowhere else: an array a peer left out
// is not mistaken for a later one.
u32 STPMessage::binGetNamedCount(i32 id, u32 *arrayAt) {
  u32 tag = binFindField(id);
  *arrayAt = tag != 0 ? buffer_.writeOffset() : STP_NO_ARRAY;
  return buffer_.getU32();
}

// Counting the element fields that follow the count field back to back
// bounds the storage of an array by the bytes its elements take; the count
// is cut to them. A field found at the scope start is consumed, as in-order
// reading does.
u32 STPMessage::binGetElementCountAt(u32 at, u32 *next) {
  u32 start = 0, size = 0;
  u32 tag = at == STP_NO_ARRAY ? 0 : binFieldAt(at, &start, &size);
  if (tag == 0 || stp_tag_id(tag) != (i32)STP_ARRAY_COUNT_ID) {
    *next = STP_NO_ARRAY;
    binFoundNothing();
    return 0;
  }
  if (at == scopeStart_) scopeStart_ = start + size;
  binOpenValue(tag, start, size);
  u32 count = buffer_.getU32();
  *next = start + size;
  u32 present = 0;
  for (u32 element = *next; present < count; present++) {
    tag = binFieldAt(element, &start, &size);
    if (tag == 0 || stp_tag_id(tag) != (i32)STP_ARRAY_ELEMENT_ID) break;
    element = start + size;
  }
  buffer_.setWriteOffset(scopeEnd_);
  buffer_.setReadOffset(*next);
  if (present < count) gen_warning("STP array count %u cut to the %u elements present\n", count, present);
  return present;
}

// The count field of an array read on its own: the first one left in the scope.
u32 STPMessage::binGetElementCount(u32 *next) {
  u32 at = scopeStart_, start = 0, size = 0, tag;
  while ((tag = binFieldAt(at, &start, &size)) != 0 && stp_tag_id(tag) != (i32)STP_ARRAY_COUNT_ID) at = start + size;
  return binGetElementCountAt(tag != 0 ? at : STP_NO_ARRAY, next);
}

// The element at *next and nowhere else, so that an array never takes the
// elements of another one.
u32 STPMessage::binFindElement(u32 *next) {
  u32 start = 0, size = 0;
  u32 tag = *next == STP_NO_ARRAY ? 0 : binFieldAt(*next, &start, &size);
  if (tag == 0 || stp_tag_id(tag) != (i32)STP_ARRAY_ELEMENT_ID) {
    binFoundNothing();
    return 0;
  }
  if (*next == scopeStart_) scopeStart_ = start + size;
  *next = start + size;
  binOpenValue(tag, start, size);
  return tag;
}

char *STPMessage::binGetElementString(u32 *next) {
  binFindElement(next);
  return buffer_.getStringCopy();
}

bool STPMessage::binEnterElement(u32 saved[2], u32 *next) {
  u32 tag = binFindElement(next);
  binEnterFound(saved);
  return tag != 0;
}
