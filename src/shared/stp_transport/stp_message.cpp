/*
 * Builds messages in two ways: create starts an empty outgoing one, and the frame functions wrap
 * received bytes whose sizes pass frame_sizes_valid. The header is held twice, as words in header_
 * and as bytes at the front of buffer_. Receiving loads the words through readHeader; for sending,
 * the body goes in first, then setSequence has writeHeader store the words, and frameBytes gives
 * out the result.
 */
#include "stp_message.h"

#include <string.h>

#include "gen_alloc.h"

namespace {

// Storage of a fresh outgoing message: the header and 64 bytes of body.
const int kInitialStorage = 108;

bool frame_sizes_valid(u32 headerSize, u32 bodySize) {
  return headerSize >= STP_MIN_HEADER_SIZE && headerSize <= STP_MAX_HEADER_SIZE && headerSize % 4 == 0 &&
         bodySize <= STP_MAX_BODY_SIZE;
}

}  // namespace

// Both sizes are stored even when the answer is false, so use them only after true.
bool stp_frame_check(const u8 *first8, u32 *headerSize, u32 *bodySize) {
  *headerSize = stp_read_le32(first8);
  *bodySize = stp_read_le32(first8 + 4);
  return frame_sizes_valid(*headerSize, *bodySize);
}

// Rounds up to a multiple of 4: 44 + 5 gives 52. The sum is 64-bit so it cannot wrap.
u64 stp_frame_length(u32 headerSize, u32 bodySize) { return ((u64)headerSize + bodySize + 3) & ~(u64)3; }

STPMessage::STPMessage(u32 senderRN, u32 receiverRN, u32 type, u32 id, u32 answeredSequence, u32 flags,
                       u32 conversation, u32 depth)
    : buffer_(kInitialStorage),
      header_{STP_HEADER_SIZE, 0, senderRN, receiverRN, 0, answeredSequence, type, id, flags, conversation, depth} {
  // Reserves the header's place so that the body goes behind it; writeHeader fills it in once the
  // body size is known.
  buffer_.setWriteOffset(STP_HEADER_SIZE);
  syncByteOrder();
}

STPMessage::~STPMessage() = default;

void *STPMessage::operator new(size_t size) { return gen_calloc_hook(1, (unsigned)size); }

void STPMessage::operator delete(void *object) {
  if (object != nullptr) gen_free_hook(object);
}

STPMessage *STPMessage::create(u32 senderRN, u32 receiverRN, u32 type, u32 id, u32 answeredSequence, u32 flags,
                               u32 conversation, u32 depth) {
  return new STPMessage(senderRN, receiverRN, type, id, answeredSequence, flags, conversation, depth);
}

STPMessage *STPMessage::copyFrame(const void *bytes, u32 headerSize, u32 bodySize) {
  if (!frame_sizes_valid(headerSize, bodySize)) return nullptr;
  u32 length = headerSize + bodySize;
  STPMessage *message = new STPMessage();
  u8 *storage = (u8 *)gen_calloc_hook(length + STP_RECEIVED_TAIL, 1);
  memcpy(storage, bytes, length);
  message->buffer_.adoptStorage(storage, length + STP_RECEIVED_TAIL, length);
  message->readHeader(headerSize);
  return message;
}

// Owns storage in either outcome, freeing it when the sizes are bad. The block must suit
// gen_free_hook and reach STP_RECEIVED_TAIL bytes past the frame, since those are zeroed here.
STPMessage *STPMessage::takeFrameForReading(u8 *storage, u32 headerSize, u32 bodySize) {
  if (!frame_sizes_valid(headerSize, bodySize)) {
    gen_free_hook(storage);
    return nullptr;
  }
  u32 length = headerSize + bodySize;
  memset(storage + length, 0, STP_RECEIVED_TAIL);
  STPMessage *message = new STPMessage();
  // What lies behind the tail stays out of reach, as after a copy.
  message->buffer_.adoptStorage(storage, length + STP_RECEIVED_TAIL, length);
  message->readHeader(headerSize);
  message->setReadingScope(headerSize, bodySize);
  return message;
}

void STPMessage::readHeader(u32 headerSize) {
  const u8 *words = buffer_.base();
  // Extra words of a longer header are skipped, and a shorter one leaves the remaining header_
  // words as constructed; reading starts at headerSize either way.
  u32 count = headerSize / 4 < STP_HEADER_WORDS ? headerSize / 4 : STP_HEADER_WORDS;
  for (u32 i = 0; i < count; i++) header_[i] = stp_read_le32(words + 4 * i);
  syncByteOrder();
  buffer_.setReadOffset(headerSize);
}

void STPMessage::setReadingScope(u32 headerSize, u32 bodySize) {
  scopeStart_ = headerSize;
  scopeEnd_ = headerSize + bodySize;
  nextItem_ = headerSize;
}

STPMessage *STPMessage::fromBytes(const void *bytes, u32 headerSize, u32 bodySize) {
  return copyFrame(bytes, headerSize, bodySize);
}

STPMessage *STPMessage::fromBytesForReading(const void *bytes, u32 headerSize, u32 bodySize) {
  STPMessage *message = copyFrame(bytes, headerSize, bodySize);
  if (message != nullptr) message->setReadingScope(headerSize, bodySize);
  return message;
}

void STPMessage::setSequence(u32 sequence) {
  header_[4] = sequence;
  // Must precede writeHeader, which measures the body: header word 1 then counts this zero word. A
  // second call would add another.
  buffer_.putU32(0);
  writeHeader();
}

void STPMessage::writeHeader() {
  header_[0] = STP_HEADER_SIZE;
  header_[1] = buffer_.writeOffset() - STP_HEADER_SIZE;
  // Header words keep their order whatever the body's byte order says.
  buffer_.byteOrderFlag = 0;
  u32 offset = 0;
  buffer_.putArrayAt(&offset, header_, STP_HEADER_WORDS, 4);
  syncByteOrder();
}

// For an outgoing message the body size is 0 until writeHeader has run. The pointer leads into the
// message's own buffer.
const u8 *STPMessage::frameBytes(u32 *headerSize, u32 *bodySize) const {
  *headerSize = header_[0];
  *bodySize = header_[1];
  return buffer_.base();
}
