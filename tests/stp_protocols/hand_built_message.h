// STP message bodies built by hand from field ids, types and orders, so
// that protocol tests check the generated code against the wire format and
// not against itself.
#ifndef HAND_BUILT_MESSAGE_H
#define HAND_BUILT_MESSAGE_H

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "stp_log.h"
#include "stp_message.h"

using Bytes = std::vector<u8>;

// A body under construction; it starts 44 bytes into its frame, so 4-byte
// alignment in the body is alignment in the frame.
struct Body {
  Bytes bytes;
  void pad() {
    while (bytes.size() % 4 != 0) bytes.push_back(0);
  }
  void word(u32 value) {
    for (int i = 0; i < 4; i++) bytes.push_back((u8)(value >> (8 * i)));
  }
  void tag(u32 id, u32 type) {
    pad();
    word(id << 8 | type);
  }
  Body &u8f(u32 id, u8 value) {
    tag(id, 0x21);
    bytes.push_back(value);
    return *this;
  }
  Body &u32f(u32 id, u32 value) {
    tag(id, 0x24);
    word(value);
    return *this;
  }
  Body &u64f(u32 id, u64 value) {
    tag(id, 0x28);
    word((u32)(value >> 32));
    word((u32)value);
    return *this;
  }
  Body &str(u32 id, const char *text) {
    tag(id, 0x10);
    if (text == nullptr) {
      word(0);
      return *this;
    }
    word((u32)strlen(text) + 1);
    bytes.insert(bytes.end(), text, text + strlen(text) + 1);
    return *this;
  }
  Body &structure(u32 id, const Body &inner) {
    tag(id, 0x40);
    word((u32)inner.bytes.size());
    bytes.insert(bytes.end(), inner.bytes.begin(), inner.bytes.end());
    return *this;
  }
  Body &end() {
    pad();
    word(0);
    return *this;
  }
};

inline STPMessage *received(u32 id, const Body &body) {
  Bytes frame;
  u32 words[11] = {44, (u32)body.bytes.size(), 2, 1, 2, 0, STP_MSG_BINARY, id, 2, 0x10001, 1};
  for (u32 w : words)
    for (int i = 0; i < 4; i++) frame.push_back((u8)(w >> (8 * i)));
  frame.insert(frame.end(), body.bytes.begin(), body.bytes.end());
  return STPMessage::fromBytesForReading(frame.data(), 44, (u32)body.bytes.size());
}

inline Bytes body_of(STPMessage *message) {
  message->setSequence(2);
  u32 header, body;
  const u8 *bytes = message->frameBytes(&header, &body);
  return Bytes(bytes + header, bytes + header + body);
}

inline bool contains(const Bytes &haystack, const Bytes &needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

class RecordingLog : public STPLog {
 public:
  RecordingLog() { setGrowable(true); }
  void output(const char *text) override { records.push_back(text); }
  std::vector<std::string> records;
};

#endif
