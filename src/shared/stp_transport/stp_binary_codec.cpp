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
// once. A search that finds nothing leaves the reader at the scope start, so
// that a missing field does not spoil the in-order reading of the rest.
u32 STPMessage::binFindField(i32 id) {
  UTByteBuffer &buffer = buffer_;
  bool atStart = buffer.readOffset() == scopeStart_;
  buffer.setReadOffset(scopeStart_);
  buffer.setWriteOffset(scopeEnd_);
  while (id != -1) {
    u32 tagAt = (buffer.readOffset() + 3) & ~3u;
    u32 tag = buffer.getU32();
    if (tag == 0) break;
    u64 size = tag & 0xF;
    if (size == 0) size = buffer.getU32();
    u64 start = buffer.readOffset();
    if (start + size > scopeEnd_) {
      gen_warning("STP binary field %d (tag 0x%x) claims %u bytes, beyond its scope\n", stp_tag_id(tag), tag,
                  (u32)size);
      scopeEnd_ = tagAt;
      break;
    }
    if (stp_tag_id(tag) != id) {
      atStart = false;
      buffer.setReadOffset((u32)(start + size));
      continue;
    }
    // A string's length word belongs to its value.
    if ((tag & 0xF0) == STP_FIELD_STRING) {
      start -= 4;
      size += 4;
      buffer.setReadOffset((u32)start);
    }
    buffer.limitRead((u32)size);
    if (atStart) scopeStart_ = (u32)(start + size);
    return tag;
  }
  buffer.setReadOffset(scopeStart_);
  buffer.limitRead(0);
  return 0;
}

int STPMessage::binSeekField(i32 id) {
  binFindField(id);
  return 0;
}

int STPMessage::binEnterField(u32 saved[2], i32 id) {
  binFindField(id);
  saved[0] = scopeStart_;
  saved[1] = scopeEnd_;
  scopeStart_ = buffer_.readOffset();
  scopeEnd_ = buffer_.writeOffset();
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

u32 STPMessage::binGetElementCount() {
  u32 count = binGetU32(STP_ARRAY_COUNT_ID);
  u32 from = buffer_.readOffset();
  u32 room = scopeEnd_ > from ? (scopeEnd_ - from) / STP_MIN_ELEMENT_BYTES : 0;
  if (count <= room) return count;
  gen_warning("STP array count %u cut to the %u elements its scope can hold\n", count, room);
  return room;
}
