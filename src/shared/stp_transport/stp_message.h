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
#include <string.h>

#include "gen_types.h"
#include "ut_bytebuffer.h"

// Message types (header word 6).
const u32 STP_MSG_IGNORED = 4;
const u32 STP_MSG_SYNC = 5;
const u32 STP_MSG_CHANNEL = 6;
const u32 STP_MSG_CONTROL = 12;
const u32 STP_MSG_COMMAND = 13;
const u32 STP_MSG_ASCII = 14;
const u32 STP_MSG_BINARY = 15;
const u32 STP_MSG_REPLY = 0xFFFFFFFFu;

// Sub-ids of control messages (the message id of type 12).
const u32 CTL_MID_NEGOTIATE = 1;
const u32 CTL_MID_INTERFACE = 2;
const u32 CTL_MID_SYNC = 3;

// The id word of replies and of messages resolved by name.
const u32 STP_ID_BY_NAME = 0xFFFFFFFFu;

// Header flags (header word 8).
const u32 STP_FLAG_REPLY_WANTED = 0x1;
const u32 STP_FLAG_NO_RESPONSE = 0x2;
const u32 STP_FLAG_HOLD_IN_NESTED_WAIT = 0x4;
const u32 STP_FLAG_PEER_BIT3 = 0x8;
const u32 STP_FLAG_DELIVER_IN_NESTED_WAIT = 0x10;
const u32 STP_FLAG_PEER_BIT5 = 0x20;
const u32 STP_FLAG_EXCLUSIVE_WAIT = 0x40;
const u32 STP_FLAG_BODY_BYTE_ORDER = 0x200;

// Frame limits. A peer may announce up to 2 GiB of body; bulk data travels in
// shared memory, so a frame above STP_MAX_BODY_SIZE is refused as invalid
// instead of being buffered.
const u32 STP_HEADER_WORDS = 11;
const u32 STP_HEADER_SIZE = 44;
const u32 STP_MIN_HEADER_SIZE = 32;
const u32 STP_MAX_HEADER_SIZE = 128;
const u32 STP_MAX_BODY_SIZE = 0x4000000;  // 64 MiB
// Zero bytes that follow every received frame in its message.
const u32 STP_RECEIVED_TAIL = 4;

// Error codes of STPError.
const i32 STP_ERR_NONE = 0;
const i32 STP_ERR_SOCKET = 1;  // socket or protocol failure; the connection is closed
const i32 STP_ERR_USAGE = 3;   // wrong state, missing transport, invalid header
const i32 STP_ERR_CHILD = 4;   // a launched child did not start or died
const i32 STP_ERR_PEER_CLOSED = 5;
const i32 STP_ERR_TIMEOUT = 7;
const i32 STP_ERR_UNSUPPORTED = 8;  // the peer does not offer the message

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

// A 32-bit word of the wire, which is little-endian, at any alignment.
inline u32 stp_read_le32(const u8 *bytes) {
  u32 value;
  memcpy(&value, bytes, 4);
  return gen_le32_to_host(value);
}
// Checks the first 8 bytes of a frame: H and B are stored, and true when the
// header size is 32..128 and a multiple of 4 and the body size is at most
// STP_MAX_BODY_SIZE.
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
  // An outgoing message with every header word 0 and an ascii body of the
  // text, followed by a space when it is not empty; a zero word behind it,
  // not counted, keeps the body NUL-terminated until the message is numbered.
  explicit STPMessage(const char *text);
  // A received message holding a copy of the H + B frame bytes; the header
  // words are read from the copy (missing ones 0) and reading starts at the
  // body. Four zero bytes always follow the copy, so a text body is
  // NUL-terminated even when the sender left out its zero word. NULL for
  // sizes that stp_frame_check refuses.
  static STPMessage *fromBytes(const void *bytes, u32 headerSize, u32 bodySize);
  // As fromBytes, with the whole body as the reading scope of both codecs.
  static STPMessage *fromBytesForReading(const void *bytes, u32 headerSize, u32 bodySize);
  // As fromBytesForReading, taking over instead of copying storage from the
  // allocation hooks that starts with the frame and holds at least
  // H + B + STP_RECEIVED_TAIL bytes. NULL (the storage freed) for sizes that
  // stp_frame_check refuses.
  static STPMessage *takeFrameForReading(u8 *storage, u32 headerSize, u32 bodySize);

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

  UTByteBuffer &buffer() { return buffer_; }
  const UTByteBuffer &buffer() const { return buffer_; }

  // ---- Binary field codec (stp_binary_codec.h, stp_binary_codec.cpp).
  // Writers append at the write position. A struct or array begun with a mark
  // is closed with the same mark, which back-patches its length.
  void binBeginStruct(u32 id, u32 *mark);
  void binEndStruct(u32 *mark);
  void binBeginArray(u32 id, u32 *mark);
  void binEndArray(u32 *mark);
  void binBeginUnnamedStruct(u32 *mark);
  void binBeginUnnamedArray(u32 *mark);
  void binPutString(u32 id, const char *text);
  void binPutU8(u32 id, u8 value);
  void binPutU16(u32 id, u16 value);
  void binPutU32(u32 id, u32 value);
  void binPutU64(u32 id, u32 low, u32 high);
  void binPutF32(u32 id, float value);
  void binPutF64(u32 id, double value);
  void binPutArray(u32 id, const void *elements, u32 count, u32 elementSize);
  void binPutCountedArray(u32 id, const void *elements, u32 count, u32 elementSize);

  // Readers of a received message. Id -1 is a field the peer does not have.
  // Fields are read fastest in the order they were written: a field found at
  // the start of the scope is consumed. A field whose size runs past its
  // scope ends the scope, with a warning. Absent fields read as 0, NULL or an
  // empty scope.
  // The tag of the field found, 0 when none; the read position is left on
  // its value and the readable end at the value's end.
  u32 binFindField(i32 id);
  int binSeekField(i32 id);
  // Makes the field's value the scope, keeping the outer scope in saved.
  int binEnterField(u32 saved[2], i32 id);
  int binEnterUnnamed(u32 saved[2]);
  // Continues just behind the field entered with saved.
  void binLeaveField(u32 saved[2]);
  u32 binGetU8(i32 id);
  u32 binGetU16(i32 id);
  u32 binGetU32(i32 id);
  u64 binGetU64(i32 id);
  float binGetF32(i32 id);
  double binGetF64(i32 id);
  // A new copy from gen_calloc_hook, or NULL when absent, null or truncated.
  char *binGetString(i32 id);
  // Points into the body; NULL as binGetString, and when the NUL is missing.
  const char *binGetStringRef(i32 id);
  // A counted array as a new array of count elements of elementSize bytes
  // (NULL for none). A count that the field's bytes cannot hold is refused
  // with a warning: NULL and count 0.
  void *binGetArray(i32 id, u32 *count, u32 elementSize);
  // An uncounted array into the caller's storage; missing elements are 0.
  void binGetArrayInto(i32 id, void *destination, u32 count, u32 elementSize);
  // String and struct arrays: a u32 named count field, right behind it the
  // count field (STP_ARRAY_COUNT_ID), then the element fields back to back.
  // The named count's value; *arrayAt is where its array's count field must
  // be (STP_NO_ARRAY when the named count is absent, and with it the array).
  u32 binGetNamedCount(i32 id, u32 *arrayAt);
  // The count field at the offset at, cut with a warning to the element
  // fields that follow it, so that storage follows the bytes the elements
  // take and not the count a peer announces; 0 when no count field is there.
  // *next is set to where the first element is; each element reader below
  // takes the element field at *next and moves *next behind it, so every
  // element field is read once, in its own array, even when the fields of
  // the scope are read out of order.
  u32 binGetElementCountAt(u32 at, u32 *next);
  // The same for the first count field left in the scope.
  u32 binGetElementCount(u32 *next);
  // The tag of the element field at *next, 0 when there is none; leaves the
  // reader as binFindField does.
  u32 binFindElement(u32 *next);
  char *binGetElementString(u32 *next);
  // binEnterField for the next element; false (and an empty scope) when none
  // is left.
  bool binEnterElement(u32 saved[2], u32 *next);

  // ---- Ascii field codec (stp_ascii_codec.h, stp_ascii_codec.cpp).
  // Writers append text at the write position.
  void asciiPutU32(const char *name, u32 value);
  void asciiPutU64(const char *name, u32 low, u32 high);
  void asciiPutString(const char *name, const char *text);
  void asciiAppendQuoted(const char *text);
  void asciiPutWord(const char *name, const char *word);
  void asciiPutRawQuoted(const char *name, const char *text);
  void asciiAppendWord(const char *word);
  // A negative count leaves out the count part.
  void asciiBeginArray(const char *name, i32 count);
  void asciiEndArray();
  void asciiBeginNamedStruct(const char *name);
  void asciiBeginStruct();
  void asciiEndStruct();
  // Unnamed forms, as array elements are written.
  void asciiAppendU32(u32 value);
  void asciiAppendU64(u32 low, u32 high);
  // The text as it stands, nothing added.
  void asciiAppendRaw(const char *text);
  void asciiAppendRawQuoted(const char *text);
  void asciiBeginUnnamedArray(i32 count);

  // Readers of a received message walk its text with a cursor and a
  // next-item position. Items read in the order written are found at once
  // and consumed; an item further ahead is found without consuming what lies
  // before it; an item behind the next-item position is not found. A missing
  // or malformed struct or array moves the reader to the end of the text,
  // where every lookup fails until it is left. Pointers returned point into
  // the body.
  const char *asciiFindField(const char *name);
  u32 asciiGetU32(const char *name);
  u64 asciiGetU64(const char *name);
  // A new unescaped copy from gen_calloc_hook, or NULL (absent, null, or not
  // a string).
  char *asciiGetString(const char *name);
  char *asciiParseString();
  // A bare word and its length; "" and 0 when absent.
  const char *asciiGetWord(const char *name, u32 *length);
  const char *asciiNextWord(u32 *length);
  // The word at the cursor; moves only the next-item position.
  const char *asciiPeekWord(u32 *length);
  // The text between the quotes, still escaped; "" and 0 when absent.
  const char *asciiGetStringRef(const char *name, u32 *length);
  // Enters the array and gives its element count, cut with a warning to the
  // elements its text can hold. saved is handed back to the leave operation.
  u32 asciiGetArraySize(u32 *saved, const char *name);
  void asciiLeaveArray(u32 *saved);
  void asciiEnterStruct(u32 *saved, const char *name);
  // Enters the unnamed struct at the cursor (an array element).
  void asciiEnterNextStruct(u32 *saved);
  void asciiLeaveStruct(u32 *saved);
  static const char *asciiSkipValue(const char *position);
  // Iteration. The next item, where an in-order read would look: its name
  // and length, and in *value its value, on which the cursor is left (the
  // next-item position moves past it, so the value may be read with the
  // readers at the cursor or passed over). NULL, 0 and *value NULL at the end
  // of the struct, array or text; a word without ':' moves the reader to the
  // end.
  const char *asciiNextItem(u32 *nameLength, const char **value);
  // The value at the cursor as it is written, and its length without the
  // spaces behind it; the cursor moves past it. NULL and 0 at the end of the
  // array, struct or text.
  const char *asciiNextValue(u32 *length);
  // Enters the array at the cursor and gives its element count, as
  // asciiGetArraySize does for a named one.
  u32 asciiEnterNextArray(u32 *saved);

 private:
  const char *textAt(u32 offset) const { return (const char *)buffer_.base() + offset; }
  u32 offsetOf(const char *position) const { return (u32)(position - (const char *)buffer_.base()); }
  const char *asciiCursor() const { return textAt(buffer_.readOffset()); }
  void asciiSetCursor(const char *position) { buffer_.setReadOffset(offsetOf(position)); }
  // Where the text of the body ends: its first NUL.
  const char *asciiTextEnd();
  void asciiMoveToEnd();
  void asciiLeave(u32 *saved);
  // Opens the array whose value is at value (NULL: absent); what is told of
  // it names it by name.
  u32 asciiOpenArray(const char *value, const char *name, u32 *saved);
  // Puts the reader inside a struct or array and marks saved as opened.
  void asciiOpenScope(const char *inside, u32 *saved);
  // Binary reader: the field whose tag is at the offset at (a field
  // boundary); sets its value's start and size. 0 when none is there.
  u32 binFieldAt(u32 at, u32 *start, u32 *size);
  // The field with the id at or behind the offset from; sets the value's
  // start and size, and whether it was the first field scanned. 0 when none.
  u32 binScanField(i32 id, u32 from, u32 *start, u32 *size, bool *first);
  void binFoundNothing();
  void binOpenValue(u32 tag, u32 start, u32 size);
  void binEnterFound(u32 saved[2]);

  STPMessage() = default;
  static STPMessage *copyFrame(const void *bytes, u32 headerSize, u32 bodySize);
  // Header words from the frame at the start of the buffer; reading starts
  // at the body.
  void readHeader(u32 headerSize);
  void setReadingScope(u32 headerSize, u32 bodySize);
  void syncByteOrder() { buffer_.byteOrderFlag = (header_[8] & STP_FLAG_BODY_BYTE_ORDER) != 0; }

  UTByteBuffer buffer_;
  u32 header_[STP_HEADER_WORDS] = {};
  u8 delayed_ = 0;
  // Reading state of a received message: the binary codec's scope and the
  // ascii codec's next-item position, as offsets into the buffer.
  u32 scopeStart_ = 0;
  u32 scopeEnd_ = 0;
  u32 nextItem_ = 0;
  u32 textEnd_ = 0;  // 0 until the ascii reader first needs it
};

#endif
