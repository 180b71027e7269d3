// Checked packet-number arithmetic: a wrong number would make the trace
// server read the wrong record, so misuse stops the process.
#include "packet_number.h"

#include "gen_exit.h"

const PacketNumber PacketNumber_Invalid(~0ull);
const PacketNumber PacketNumber_Zero(0);

u32 PacketNumber::toU32() const {
  gen_assertf(value_ >> 32 == 0, "PacketNumber: Overflow!");
  return (u32)value_;
}

u32 PacketNumber::diff(PacketNumber other) const {
  gen_assertf(value_ >= other.value_, "PacketNumber (diff): Underflow!");
  // toU32 adds a second limit: a difference of 0x100000000 or more also stops the process.
  return PacketNumber(value_ - other.value_).toU32();
}

PacketNumber PacketNumber::operator+(u32 n) const {
  u64 sum = value_ + n;
  // A wrapped unsigned sum is smaller than its start: 0xFFFFFFFFFFFFFFFE + 3 gives 1.
  gen_assertf(sum >= value_, "PacketNumber (+): Overflow!");
  return PacketNumber(sum);
}

PacketNumber PacketNumber::operator-(u32 n) const {
  gen_assertf(value_ >= n, "PacketNumber (-): Underflow!");
  return PacketNumber(value_ - n);
}

PacketNumber PacketNumber::plusSigned(i64 d) const {
  if (d >= 0) {
    u64 sum = value_ + (u64)d;
    gen_assertf(sum >= value_, "PacketNumber (+): Overflow!");
    return PacketNumber(sum);
  }
  // Negating as unsigned also handles the smallest i64, whose magnitude no i64 can hold.
  u64 magnitude = 0 - (u64)d;
  // Strictly less: 5 with -4 gives 1, but 5 with -5 stops.
  gen_assertf(magnitude < value_, "PacketNumber (+): Underflow!");
  return PacketNumber(value_ - magnitude);
}
