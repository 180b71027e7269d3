// Reads arbitrary binary bodies with a script of reader calls taken from the
// input: getters of every type, struct and array scopes, element arrays.
// Whatever the body, no reader leaves the body, loops, or allocates more than
// the body can hold.
//
// Input: byte 0 picks the header size and the body byte-order flag, byte 1
// the length of the script, then the script (one byte per call: the low
// nibble the call, the high nibble the field id), then the body.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "gen_alloc.h"
#include "genout.h"
#include "stp_binary_codec.h"
#include "stp_message.h"

namespace {

void quiet(int, const char *, va_list) {}

const u32 kHeaderSizes[] = {32, 44, 128, 44};

i32 field_id(u8 op) {
  static const i32 ids[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, STP_ARRAY_COUNT_ID, STP_ARRAY_ELEMENT_ID, -1};
  return ids[op >> 4];
}

void check(bool condition) {
  if (!condition) abort();
}

// The readable window never leaves the frame the message holds.
void check_window(const STPMessage &message, u32 frameEnd) {
  check(message.buffer().readOffset() <= message.buffer().writeOffset());
  check(message.buffer().writeOffset() <= frameEnd);
}

// A string or struct array read whole: every element field is read once,
// so the strings copied never take more than the frame.
void read_elements(STPMessage &message, bool structs, u32 frameEnd) {
  u32 next;
  u32 count = message.binGetElementCount(&next);
  check(count <= frameEnd / STP_MIN_ELEMENT_BYTES);
  u64 copied = 0;
  for (u32 i = 0; i < count; i++) {
    if (structs) {
      u32 saved[2];
      check(message.binEnterElement(saved, &next));
      message.binLeaveField(saved);
      continue;
    }
    char *text = message.binGetElementString(&next);
    if (text != nullptr) copied += strlen(text) + 1;
    gen_free_hook(text);
  }
  check(copied <= frameEnd);
}

void run_call(STPMessage &message, u8 op, std::vector<u32> &saved, u32 frameEnd) {
  i32 id = field_id(op);
  u32 count = 0;
  switch (op & 0xF) {
    case 0: message.binGetU8(id); break;
    case 1: message.binGetU16(id); break;
    case 2: message.binGetU32(id); break;
    case 3: message.binGetU64(id); break;
    case 4: message.binGetF64(id); break;
    case 5: gen_free_hook(message.binGetString(id)); break;
    case 6: {
      const char *text = message.binGetStringRef(id);
      if (text != nullptr) check(text + strlen(text) < (const char *)message.buffer().base() + frameEnd);
      break;
    }
    case 7:
    case 8: {
      static const u32 sizes[] = {1, 2, 4, 8};
      u32 size = sizes[(op >> 4) & 3];
      void *array = message.binGetArray(id, &count, size);
      check((u64)count * size <= 8ull * frameEnd);
      gen_free_hook(array);
      break;
    }
    case 9: {
      u64 into[8];
      message.binGetArrayInto(id, into, 8, 8);
      break;
    }
    case 10:
    case 11:
      if (saved.size() < 64) {
        saved.resize(saved.size() + 2);
        message.binEnterField(&saved[saved.size() - 2], id);
      }
      break;
    case 12:
    case 13:
      if (!saved.empty()) {
        message.binLeaveField(&saved[saved.size() - 2]);
        saved.resize(saved.size() - 2);
      }
      break;
    case 14: read_elements(message, (op >> 4) & 1, frameEnd); break;
    default: message.binFindField(id); break;
  }
  check_window(message, frameEnd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  gen_output_hook = quiet;
  u32 header = kHeaderSizes[data[0] & 3];
  u32 flags = data[0] & 4 ? STP_FLAG_BODY_BYTE_ORDER : 0;
  size_t scriptLength = data[1] % 64;
  if (size < 2 + scriptLength) return 0;
  const u8 *script = data + 2;
  const u8 *body = script + scriptLength;
  u32 bodySize = (u32)(size - 2 - scriptLength);
  if (bodySize > STP_MAX_BODY_SIZE) return 0;

  std::vector<u8> frame(header, 0);
  u32 words[9] = {header, bodySize, 2, 1, 2, 0, STP_MSG_BINARY, 0, flags};
  memcpy(frame.data(), words, header < sizeof words ? header : sizeof words);
  frame.insert(frame.end(), body, body + bodySize);
  STPMessage *message = STPMessage::fromBytesForReading(frame.data(), header, bodySize);
  check(message != nullptr);
  std::vector<u32> saved;
  for (size_t i = 0; i < scriptLength; i++) run_call(*message, script[i], saved, header + bodySize);
  while (!saved.empty()) {
    message->binLeaveField(&saved[saved.size() - 2]);
    saved.resize(saved.size() - 2);
    check_window(*message, header + bodySize);
  }
  delete message;
  return 0;
}
