// Reads arbitrary ascii bodies with a script of reader calls taken from the
// input: numbers, strings, words, arrays and structs, entered and left in any
// order; then walks the whole body once more with the iteration readers,
// entering every struct and array. Whatever the text (with or without its
// zero word), no reader passes its end, loops, or believes a count the text
// cannot hold.
//
// Input: byte 0 the length of the script, then the script (one byte per
// call: the low nibble the call, the high nibble the item name), then the
// body.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "gen_alloc.h"
#include "genout.h"
#include "stp_ascii_codec.h"
#include "stp_message.h"

namespace {

void quiet(int, const char *, va_list) {}

const char *item_name(u8 op) {
  static const char *names[16] = {"a",     "b",  "name", "tags", "msgs", "id", "flags", "",
                                  "vstamp", "s", "x",    "__action", "__ret", "fmt", "n", "a:b"};
  return names[op >> 4];
}

void check(bool condition) {
  if (!condition) abort();
}

struct Body {
  const char *start;
  const char *end;  // the NUL that ends the text
  bool holds(const char *p, u32 length) const { return p >= start && p + length <= end; }
};

void check_cursor(const STPMessage &message, const Body &body) {
  check(message.buffer().base() + message.buffer().readOffset() <= (const u8 *)body.end);
}

void run_call(STPMessage &message, u8 op, std::vector<u32> &saved, const Body &body) {
  const char *name = item_name(op);
  u32 length = 0;
  const char *text = nullptr;
  switch (op & 0xF) {
    case 0: message.asciiGetU32(name); break;
    case 1: message.asciiGetU64(name); break;
    case 2: gen_free_hook(message.asciiGetString(name)); break;
    case 3: gen_free_hook(message.asciiParseString()); break;
    case 4: text = message.asciiGetWord(name, &length); break;
    case 5: text = message.asciiNextWord(&length); break;
    case 6: text = message.asciiPeekWord(&length); break;
    case 7: text = message.asciiGetStringRef(name, &length); break;
    case 8:
      if (saved.size() < 64) {
        saved.push_back(0);
        u32 count = message.asciiGetArraySize(&saved.back(), name);
        check(count <= (u32)(body.end - body.start));
      }
      break;
    case 9:
      if (saved.size() < 64) {
        saved.push_back(0);
        message.asciiEnterStruct(&saved.back(), name);
      }
      break;
    case 10:
      if (saved.size() < 64) {
        saved.push_back(0);
        message.asciiEnterNextStruct(&saved.back());
      }
      break;
    case 11:
      if (!saved.empty()) {
        message.asciiLeaveArray(&saved.back());
        saved.pop_back();
      }
      break;
    case 12:
      if (!saved.empty()) {
        message.asciiLeaveStruct(&saved.back());
        saved.pop_back();
      }
      break;
    case 13: {
      const char *value = message.asciiFindField(name);
      if (value != nullptr) check(body.holds(value, 0));
      break;
    }
    case 14: {
      const char *value = message.asciiFindField(name);
      if (value != nullptr) check(body.holds(STPMessage::asciiSkipValue(value), 0));
      break;
    }
    default: {
      const char *value = message.asciiFindField(name);
      if (value != nullptr) {
        const char *end;
        stp_ascii_parse_number(value, &end);
        check(body.holds(end, 0));
      }
      break;
    }
  }
  if (text != nullptr && length > 0) check(body.holds(text, length));
  check_cursor(message, body);
}

const int kMaxWalkDepth = 64;

// The walk over a body, with no budget of its own: leaving a struct or
// array that never closes leaves the reader at the end of the text, so the
// walk ends in time linear in the text, and libFuzzer's time limit catches
// any input for which it would not.
struct Walk {
  STPMessage &message;
  const Body &body;

  const char *cursor() const { return (const char *)message.buffer().base() + message.buffer().readOffset(); }
  void items(int depth);
  void value(int depth);
};

// Reads the value at the cursor: a struct or array is entered and walked,
// anything else read whole.
void Walk::value(int depth) {
  const char *at = stp_ascii_skip_spaces(cursor());
  u32 saved, length;
  if (depth < kMaxWalkDepth && *at == '{') {
    message.asciiEnterNextStruct(&saved);
    items(depth + 1);
    message.asciiLeaveStruct(&saved);
  } else if (depth < kMaxWalkDepth && (*at == '[' || *at == '(')) {
    check(message.asciiEnterNextArray(&saved) <= (u32)(body.end - body.start));
    for (const char *last = nullptr;;) {
      const char *element = stp_ascii_skip_spaces(cursor());
      if (*element == ']' || *element == '}' || *element == '\0' || element <= last) break;
      last = element;
      value(depth + 1);
    }
    message.asciiLeaveArray(&saved);
  } else {
    const char *text = message.asciiNextValue(&length);
    if (text != nullptr) check(body.holds(text, length));
  }
  check_cursor(message, body);
}

void Walk::items(int depth) {
  u32 length;
  const char *value_at;
  for (;;) {
    const char *name = message.asciiNextItem(&length, &value_at);
    if (name == nullptr) break;
    check(body.holds(name, length) && body.holds(value_at, 0));
    value(depth);
  }
  check_cursor(message, body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  gen_output_hook = quiet;
  size_t scriptLength = data[0] % 64;
  if (size < 1 + scriptLength) return 0;
  const u8 *script = data + 1;
  const u8 *body = script + scriptLength;
  u32 bodySize = (u32)(size - 1 - scriptLength);
  if (bodySize > STP_MAX_BODY_SIZE) return 0;

  std::vector<u8> frame(STP_HEADER_SIZE, 0);
  u32 words[9] = {STP_HEADER_SIZE, bodySize, 2, 1, 2, 0, STP_MSG_ASCII, STP_ID_BY_NAME, 0};
  memcpy(frame.data(), words, sizeof words);
  frame.insert(frame.end(), body, body + bodySize);
  STPMessage *message = STPMessage::fromBytesForReading(frame.data(), STP_HEADER_SIZE, bodySize);
  check(message != nullptr);
  Body text;
  text.start = (const char *)message->buffer().base() + STP_HEADER_SIZE;
  text.end = text.start + strlen(text.start);
  check(text.end <= text.start + bodySize);
  std::vector<u32> saved;
  for (size_t i = 0; i < scriptLength; i++) run_call(*message, script[i], saved, text);
  delete message;

  message = STPMessage::fromBytesForReading(frame.data(), STP_HEADER_SIZE, bodySize);
  text.start = (const char *)message->buffer().base() + STP_HEADER_SIZE;
  text.end = text.start + strlen(text.start);
  Walk walk{*message, text};
  walk.items(0);
  delete message;
  return 0;
}
