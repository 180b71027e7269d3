// One STP message: the 11-word header and the body, both held in one byte
// buffer laid out exactly as the frame travels on the socket, and the small
// error record through which the whole STP layer reports failures.
//
// Frame on the byte stream (little-endian u32 words):
//   [0] header size H (32..128, a multiple of 4; 44 when we send)
//   [1] body size B (signed, not negative; padding not included)
//   [2..10] sender RN, receiver RN, sequence, answered sequence, type,
//           message id, flags, conversation, depth (missing words read 0,
//           extra header bytes are skipped)
//   then B body bytes and zero padding to the next 4-byte boundary.
// Every body we send ends with a u32 zero counted in B: the terminator of an
// ascii body and the end tag of a binary one.
#ifndef STP_MESSAGE_H
#define STP_MESSAGE_H

#include <stddef.h>

#include "gen_types.h"
#include "ut_bytebuffer.h"

// Message types (header word 6).
enum : u32 {
  STP_MSG_IGNORED = 4,
  STP_MSG_SYNC = 5,
  STP_MSG_CHANNEL = 6,
  STP_MSG_CONTROL = 12,
  STP_MSG_COMMAND = 13,
  STP_MSG_ASCII = 14,
  STP_MSG_BINARY = 15,
  STP_MSG_REPLY = 0xFFFFFFFFu
};

// Sub-ids of control messages (the message id of type 12).
enum : u32 { CTL_MID_NEGOTIATE = 1, CTL_MID_INTERFACE = 2, CTL_MID_SYNC = 3 };

// The id word of replies and of messages resolved by name.
const u32 STP_ID_BY_NAME = 0xFFFFFFFFu;

// Header flags (header word 8).
enum : u32 {
  STP_FLAG_REPLY_WANTED = 0x1,
  STP_FLAG_NO_RESPONSE = 0x2,
  STP_FLAG_HOLD_IN_NESTED_WAIT = 0x4,
  STP_FLAG_PEER_BIT3 = 0x8,
  STP_FLAG_DELIVER_IN_NESTED_WAIT = 0x10,
  STP_FLAG_PEER_BIT5 = 0x20,
  STP_FLAG_EXCLUSIVE_WAIT = 0x40,
  STP_FLAG_BODY_BYTE_ORDER = 0x200
};

// Frame limits. A peer may announce up to 2 GiB of body; bulk data travels in
// shared memory, so a frame above STP_MAX_BODY_SIZE is refused as invalid
// instead of being buffered.
const u32 STP_HEADER_WORDS = 11;
const u32 STP_HEADER_SIZE = 44;
const u32 STP_MIN_HEADER_SIZE = 32;
const u32 STP_MAX_HEADER_SIZE = 128;
const u32 STP_MAX_BODY_SIZE = 0x4000000;  // 64 MiB

// Error codes of STPError.
enum : i32 {
  STP_ERR_NONE = 0,
  STP_ERR_SOCKET = 1,        // socket or protocol failure; the connection is closed
  STP_ERR_USAGE = 3,         // wrong state, missing transport, invalid header
  STP_ERR_CHILD = 4,         // a launched child did not start or died
  STP_ERR_PEER_CLOSED = 5,
  STP_ERR_TIMEOUT = 7,
  STP_ERR_UNSUPPORTED = 8    // the peer does not offer the message
};

// The result of the last STP operation. The text is static, never freed.
struct STPError {
  const char *message = "";
  i32 code = STP_ERR_NONE;

  void clear() {
    message = "";
    code = STP_ERR_NONE;
  }
  void set(i32 errorCode, const char *text) {
    code = errorCode;
    message = text;
  }
  // Copies this record into out, unless out is NULL or this record itself.
  void copyTo(STPError *out) const {
    if (out != nullptr && out != this) *out = *this;
  }
};

// Checks the first 8 bytes of a frame: true with H and B when the header
// size is 32..128 and a multiple of 4 and the body size is not negative and
// at most STP_MAX_BODY_SIZE.
bool stp_frame_check(const u8 *first8, u32 *headerSize, u32 *bodySize);
// The bytes a frame of header size H and body size B takes on the stream:
// H + B rounded up to 4.
u64 stp_frame_length(u32 headerSize, u32 bodySize);

class STPMessage {
 public:
  // An outgoing message: 108 bytes of storage, the body starting after room
  // for the header, sequence 0; the byte-order flag follows flags bit 9.
  STPMessage(u32 senderRN, u32 receiverRN, u32 type, u32 id, u32 answeredSequence, u32 flags, u32 conversation,
             u32 depth);
  ~STPMessage();
  STPMessage(const STPMessage &) = delete;
  STPMessage &operator=(const STPMessage &) = delete;

  // Messages live in blocks of the allocation hooks, like all other data.
  static void *operator new(size_t size);
  static void operator delete(void *object);

  static STPMessage *create(u32 senderRN, u32 receiverRN, u32 type, u32 id, u32 answeredSequence, u32 flags,
                            u32 conversation, u32 depth);
  // A received message holding a copy of the H + B frame bytes; the header
  // words are read from the copy (missing ones 0) and reading starts at the
  // body. Four zero bytes always follow the copy, so a text body is
  // NUL-terminated even when the sender left out its zero word. NULL for
  // sizes that stp_frame_check refuses.
  static STPMessage *fromBytes(const void *bytes, u32 headerSize, u32 bodySize);
  // As fromBytes, with the whole body as the reading scope of both codecs.
  static STPMessage *fromBytesForReading(const void *bytes, u32 headerSize, u32 bodySize);

  // Numbers the message for sending: stores the sequence, appends the
  // terminating zero word and writes the header (H = 44).
  void setSequence(u32 sequence);
  // Rewrites the header words at the start of the buffer.
  void writeHeader();

  // The frame as it goes into a send queue: header and body, H + B bytes.
  const u8 *frameBytes(u32 *headerSize, u32 *bodySize) const;

  u32 headerSize() const { return header_[0]; }
  u32 bodySize() const { return header_[1]; }
  u32 senderRN() const { return header_[2]; }
  u32 receiverRN() const { return header_[3]; }
  u32 sequence() const { return header_[4]; }
  u32 answeredSequence() const { return header_[5]; }
  u32 type() const { return header_[6]; }
  u32 id() const { return header_[7]; }
  u32 flags() const { return header_[8]; }
  u32 conversation() const { return header_[9]; }
  u32 depth() const { return header_[10]; }

  // The receiver resolves ids by name and ORs delivery bits into the flags;
  // both change only the fields, not the received bytes.
  void setId(u32 id) { header_[7] = id; }
  void setFlags(u32 flags) { header_[8] = flags; }

  bool delayed() const { return delayed_ != 0; }
  void setDelayed(bool delayed) { delayed_ = delayed ? 1 : 0; }

  UTByteBuffer &buffer() { return *buffer_; }
  const UTByteBuffer &buffer() const { return *buffer_; }

 private:
  STPMessage() = default;
  static STPMessage *copyFrame(const void *bytes, u32 headerSize, u32 bodySize);
  void syncByteOrder() { buffer_->byteOrderFlag = (header_[8] & STP_FLAG_BODY_BYTE_ORDER) != 0; }

  UTByteBuffer *buffer_ = nullptr;
  u32 header_[STP_HEADER_WORDS] = {};
  u8 delayed_ = 0;
  // Reading state of a received message: the binary codec's scope and the
  // ascii codec's next-item position, as offsets into the buffer.
  u32 scopeStart_ = 0;
  u32 scopeEnd_ = 0;
  u32 nextItem_ = 0;
};

#endif
