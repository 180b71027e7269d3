// PacketNumber: the index of a packet record, whose arithmetic ends the
// process (exit code 1) on overflow and underflow instead of wrapping.
#ifndef PACKET_NUMBER_H
#define PACKET_NUMBER_H

#include "gen_types.h"

class PacketNumber {
 public:
  PacketNumber() : value_(0) {}
  explicit PacketNumber(u64 value) : value_(value) {}

  u64 value() const { return value_; }
  bool isValid() const { return value_ != ~0ull; }
  // The high word must be 0.
  u32 toU32() const;
  // this - other as u32; other must not be larger.
  u32 diff(PacketNumber other) const;
  PacketNumber operator+(u32 n) const;
  // The result may be 0.
  PacketNumber operator-(u32 n) const;
  // A negative d must be smaller in magnitude than the number: the result
  // is never 0.
  PacketNumber plusSigned(i64 d) const;

  bool operator==(PacketNumber other) const { return value_ == other.value_; }
  bool operator!=(PacketNumber other) const { return value_ != other.value_; }
  bool operator<(PacketNumber other) const { return value_ < other.value_; }
  bool operator<=(PacketNumber other) const { return value_ <= other.value_; }

 private:
  u64 value_;
};

extern const PacketNumber PacketNumber_Invalid;
extern const PacketNumber PacketNumber_Zero;

// Where a packet lies: a buffer and a number in it.
struct PacketLocation {
  u32 buffer_id = 0xFFFFFFFFu;
  PacketNumber number = PacketNumber(~0ull);
  // The buffer id in the high word, the number's low word in the low word.
  u64 key() const { return (u64)buffer_id << 32 | (u32)number.value(); }
};

#endif
