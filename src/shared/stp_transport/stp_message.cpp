#include "stp_message.h"

#include <string.h>

#include "gen_alloc.h"

namespace {

// Storage of a fresh outgoing message: the header and 64 bytes of body.
const int kInitialStorage = 108;
// Zero bytes kept behind every received frame, so that its text ends.
const u32 kReceivedTail = 4;

u32 read_le32(const u8 *bytes) {
  u32 value;
  memcpy(&value, bytes, 4);
  return gen_le32_to_host(value);
}

}  // namespace

bool stp_frame_check(const u8 *first8, u32 *headerSize, u32 *bodySize) {
  u32 header = read_le32(first8);
  u32 body = read_le32(first8 + 4);
  *headerSize = header;
  *bodySize = body;
  if (header < STP_MIN_HEADER_SIZE || header > STP_MAX_HEADER_SIZE || header % 4 != 0) return false;
  return (i32)body >= 0 && body <= STP_MAX_BODY_SIZE;
}

u64 stp_frame_length(u32 headerSize, u32 bodySize) { return ((u64)headerSize + bodySize + 3) & ~(u64)3; }

STPMessage::STPMessage(u32 senderRN, u32 receiverRN, u32 type, u32 id, u32 answeredSequence, u32 flags,
                       u32 conversation, u32 depth)
    : buffer_(new UTByteBuffer(kInitialStorage)),
      header_{STP_HEADER_SIZE, 0, senderRN, receiverRN, 0, answeredSequence, type, id, flags, conversation, depth} {
  buffer_->setWriteOffset(STP_HEADER_SIZE);
  syncByteOrder();
}

STPMessage::~STPMessage() { delete buffer_; }

void *STPMessage::operator new(size_t size) { return gen_calloc_hook(1, (unsigned)size); }

void STPMessage::operator delete(void *object) {
  if (object != nullptr) gen_free_hook(object);
}

STPMessage *STPMessage::create(u32 senderRN, u32 receiverRN, u32 type, u32 id, u32 answeredSequence, u32 flags,
                               u32 conversation, u32 depth) {
  return new STPMessage(senderRN, receiverRN, type, id, answeredSequence, flags, conversation, depth);
}

STPMessage *STPMessage::copyFrame(const void *bytes, u32 headerSize, u32 bodySize) {
  if (headerSize < STP_MIN_HEADER_SIZE || headerSize > STP_MAX_HEADER_SIZE || headerSize % 4 != 0 ||
      bodySize > STP_MAX_BODY_SIZE)
    return nullptr;
  u32 length = headerSize + bodySize;
  STPMessage *message = new STPMessage();
  message->buffer_ = new UTByteBuffer((int)(length + kReceivedTail));
  memcpy(message->buffer_->base(), bytes, length);
  message->buffer_->setWriteOffset(length);
  const u8 *words = (const u8 *)bytes;
  u32 count = headerSize / 4 < STP_HEADER_WORDS ? headerSize / 4 : STP_HEADER_WORDS;
  for (u32 i = 0; i < count; i++) message->header_[i] = read_le32(words + 4 * i);
  message->syncByteOrder();
  message->buffer_->setReadOffset(headerSize);
  return message;
}

STPMessage *STPMessage::fromBytes(const void *bytes, u32 headerSize, u32 bodySize) {
  return copyFrame(bytes, headerSize, bodySize);
}

STPMessage *STPMessage::fromBytesForReading(const void *bytes, u32 headerSize, u32 bodySize) {
  STPMessage *message = copyFrame(bytes, headerSize, bodySize);
  if (message == nullptr) return nullptr;
  message->scopeStart_ = headerSize;
  message->scopeEnd_ = headerSize + bodySize;
  message->nextItem_ = headerSize;
  return message;
}

void STPMessage::setSequence(u32 sequence) {
  header_[4] = sequence;
  buffer_->putU32(0);
  writeHeader();
}

void STPMessage::writeHeader() {
  header_[0] = STP_HEADER_SIZE;
  header_[1] = buffer_->writeOffset() - STP_HEADER_SIZE;
  // Header words keep their order whatever the body's byte order says.
  buffer_->byteOrderFlag = 0;
  u32 offset = 0;
  for (u32 word : header_) buffer_->putU32At(&offset, word);
  syncByteOrder();
}

const u8 *STPMessage::frameBytes(u32 *headerSize, u32 *bodySize) const {
  *headerSize = header_[0];
  *bodySize = header_[1];
  return buffer_->base();
}
