/*
 * Checks packet number arithmetic at its limits, and that a result out of range ends the process
 * instead of wrapping around.
 */
#include "packet_number.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "child_process.h"

namespace {

TEST(PacketNumberArithmetic, InRange) {
  PacketNumber n(10);
  EXPECT_EQ((n + 5).value(), 15u);
  EXPECT_EQ((n - 10).value(), 0u);
  // Unlike operator-, which may give 0, plusSigned() with a negative step must stay above it: 10 -
  // 9 = 1 passes, while 3 - 3 is among the misuses below.
  EXPECT_EQ(n.plusSigned(-9).value(), 1u);
  EXPECT_EQ(n.plusSigned(7).value(), 17u);
  EXPECT_EQ(PacketNumber(0xFFFFFFFFull).toU32(), 0xFFFFFFFFu);
  EXPECT_EQ(PacketNumber(0x100000005ull).diff(PacketNumber(0x100000001ull)), 4u);
  EXPECT_EQ((PacketNumber(0xFFFFFFFFFFFFFFF0ull) + 15).value(), ~0ull);
  EXPECT_FALSE(PacketNumber_Invalid.isValid());
  EXPECT_TRUE(PacketNumber_Zero.isValid());
  PacketLocation location;
  EXPECT_EQ(location.key(), ~0ull);
  location.buffer_id = 2;
  location.number = PacketNumber(0x700000009ull);
  // The buffer id fills the high word and the number gives only its low word, so the 7 of
  // 0x700000009 is lost.
  EXPECT_EQ(location.key(), 0x200000009ull);
}

TEST(PacketNumberArithmetic, MisuseEndsTheProcess) {
  struct Case {
    std::function<void()> misuse;
    const char *message;
  } cases[] = {
      {[] { PacketNumber(0x100000000ull).toU32(); }, "PacketNumber: Overflow!"},
      {[] { PacketNumber(1).diff(PacketNumber(2)); }, "PacketNumber (diff): Underflow!"},
      {[] { PacketNumber(0x200000000ull).diff(PacketNumber(1)); }, "PacketNumber: Overflow!"},
      {[] { PacketNumber(~0ull) + 1; }, "PacketNumber (+): Overflow!"},
      {[] { PacketNumber(3) - 4; }, "PacketNumber (-): Underflow!"},
      {[] { PacketNumber(3).plusSigned(-3); }, "PacketNumber (+): Underflow!"},
      {[] { PacketNumber(~0ull - 1).plusSigned(2); }, "PacketNumber (+): Overflow!"},
  };
  for (const Case &c : cases) {
    // A misuse exits with code 1, so each runs in a child process to keep the test program alive.
    ChildResult child = run_in_child(c.misuse);
    EXPECT_TRUE(child.exited) << c.message;
    EXPECT_EQ(child.exit_code, 1) << c.message;
    EXPECT_NE(child.err.find(c.message), std::string::npos) << child.err;
  }
}

}  // namespace
