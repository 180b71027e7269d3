/*
 * Checks the generator three ways: against fixed values, through its seeding, and against the same
 * recurrence done in plain 64-bit arithmetic. The process-wide sequence and a state held by the
 * caller must step alike.
 */
#include "gen_random.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(GenRandomTest, SeedZeroGivesTheFixedSequence) {
  gen_srandom(0);
  // From 0 the first value is the increment, 1000999. The second is 15017 * 1000999 = 15032001983,
  // less 7 * 2029052025, which leaves 828637808.
  const int expected[] = {1000999, 828637808, 679308627, 454814356, 1733306570};
  for (int value : expected) EXPECT_EQ(gen_random(), value);
  // Seeding again restarts it.
  gen_srandom(0);
  EXPECT_EQ(gen_random(), 1000999);
}

TEST(GenRandomTest, SeedSplitsIntoTheTwoDigits) {
  struct Case {
    unsigned seed;
    i32 low;
    i32 high;
  };
  // The high digit loses the seed's top bit, so 0x8000FFFE gives 0.
  const Case cases[] = {{0x12345678u, 0x5678, 0x1234}, {0xFFFFFFFFu, 0xFFFF, 0x7FFF}, {0x8000FFFEu, 0xFFFE, 0}};
  for (const Case &c : cases) {
    gen_srandom(c.seed);
    gen_random_state state = {c.low, c.high};
    // The process-wide sequence and a state built from the digits agree.
    int expected = gen_random_step(&state);
    EXPECT_EQ(gen_random(), expected) << c.seed;
  }
}

TEST(GenRandomTest, TheDigitFormEqualsThePlainModulus) {
  std::mt19937 source(12345);
  for (int i = 0; i < 200000; i++) {
    gen_random_state state = {(i32)(source() & 0xFFFF), (i32)(source() & 0x7FFF)};
    // The first four rounds force the corner states, up to 0x7FFFFFFF, which lies above the
    // modulus.
    if (i < 4) state = {i & 1 ? 0xFFFF : 0, i & 2 ? 0x7FFF : 0};
    u64 x = (u64)state.high * 65536u + (u64)state.low;
    u64 next = (15016u * x + 1000999u) % 2029052025u;
    int value = gen_random_step(&state);
    ASSERT_EQ((u64)value, next) << "state " << x;
    ASSERT_EQ((u64)state.high * 65536u + (u64)state.low, next);
    ASSERT_TRUE(state.low >= 0 && state.low < 65536 && state.high >= 0);
  }
}

}  // namespace
