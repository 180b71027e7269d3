// Helpers of the STP tests: owning message pointers, the frame of a sent
// message, and its received twin.
#ifndef STP_TEST_UTIL_H
#define STP_TEST_UTIL_H

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "stp_message.h"

using Bytes = std::vector<u8>;

struct MessageDeleter {
  void operator()(STPMessage *message) const { delete message; }
};
using MessagePtr = std::unique_ptr<STPMessage, MessageDeleter>;

inline void put_word(Bytes &bytes, u32 word) {
  for (int i = 0; i < 4; i++) bytes.push_back((u8)(word >> (8 * i)));
}

inline Bytes words(std::initializer_list<u32> values) {
  Bytes bytes;
  for (u32 value : values) put_word(bytes, value);
  return bytes;
}

inline Bytes frame_of(const STPMessage &message) {
  u32 header, body;
  const u8 *bytes = message.frameBytes(&header, &body);
  return Bytes(bytes, bytes + header + body);
}

inline MessagePtr new_message(u32 type, u32 flags = 0) {
  return MessagePtr(STPMessage::create(1, 2, type, 0, 0, flags, 0, 1));
}

// Numbers the message and reads its frame back as the peer would.
inline MessagePtr received_copy(STPMessage &sent) {
  sent.setSequence(2);
  Bytes frame = frame_of(sent);
  return MessagePtr(STPMessage::fromBytesForReading(frame.data(), STP_HEADER_SIZE, sent.bodySize()));
}

// A received message with a 44-byte header and the given body bytes.
inline MessagePtr received_body(u32 type, const Bytes &body, u32 flags = 0) {
  Bytes frame = words({STP_HEADER_SIZE, (u32)body.size(), 2, 1, 2, 0, type, 0, flags, 0, 1});
  frame.insert(frame.end(), body.begin(), body.end());
  return MessagePtr(STPMessage::fromBytesForReading(frame.data(), STP_HEADER_SIZE, (u32)body.size()));
}

inline Bytes text_bytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

#endif
