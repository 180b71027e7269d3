/*
 * Checks the tick counter, the wall clock and the process deadline of ut_time. The real clocks are
 * read between two reference readings and must fall within them, while the deadline tests set a
 * fake tick clock by hand to reach exact moments and the 32-bit wrap.
 */
#include "ut_time.h"

#include <gtest/gtest.h>
#include <time.h>

#include "fake_tick_clock.h"
#include "realtime_bracket.h"

namespace {

u32 monotonic_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The sum is formed in 64 bits and cut to 32 at the end, so it wraps just as the tick count
  // does.
  return (u32)((u64)now.tv_sec * 1000u + (u64)now.tv_nsec / 1000000u);
}

class FakeClock : public ::testing::Test {
 protected:
  // The deadline belongs to the process, so it is removed before another test can see it.
  void TearDown() override { ut_set_process_deadline(-1); }

  FakeTickClock clock;
};

}  // namespace

TEST(TickCount, IsTheMonotonicClockInMillisecondsCutTo32Bits) {
  u32 before = monotonic_ms();
  u32 tick = ut_get_tick_count();
  u32 after = monotonic_ms();
  // Read as elapsed times, so that the test holds across the wrap too.
  EXPECT_GE((i32)(tick - before), 0);
  EXPECT_GE((i32)(after - tick), 0);
}

TEST(TickCount, GoesThroughTheHook) {
  FakeTickClock clock(0xFFFFFFF0u);
  EXPECT_EQ(ut_get_tick_count(), 0xFFFFFFF0u);
}

TEST(WallClock, CountsFromThe1601Epoch) {
  // 100-ns steps from 1601-01-01 to 1970-01-01.
  const u64 epoch = 116444736000000000ull;
  u64 ms = 0, us = 0;
  RealtimeBracket bracket = bracket_realtime([&] {
    ms = ut_wall_clock_ms();
    us = ut_wall_clock_us();
  });
  // Nanoseconds become 100-ns steps, of which 10000 make a millisecond and 10 a microsecond.
  u64 before = bracket.before_ns / 100 + epoch;
  u64 after = bracket.after_ns / 100 + epoch;
  EXPECT_GE(ms, before / 10000);
  EXPECT_LE(ms, after / 10000);
  EXPECT_GE(us, before / 10);
  EXPECT_LE(us, after / 10);
}

TEST_F(FakeClock, ProcessDeadline) {
  struct Case {
    u32 set_at;
    i32 seconds;
    u32 now;
    bool passed;
  } cases[] = {
      {1000, 2, 3000, false},
      {1000, 2, 3001, true},
      {0xFFFFFE0Cu, 1, 0x000001F4u, false},  // 1000 ms later, across the wrap
      {0xFFFFFE0Cu, 1, 0x000001F5u, true},
      {0, 0, 0, false},
      {0, 0, 1, true},
      // Beyond the range of a 32-bit product of seconds and 1000.
      {0, 3000000, 0x7FFFFFFFu, false},
  };
  // The exact tick of the deadline does not count as passed. 0xFFFFFE0C is 500 ticks before the
  // wrap, so one second later the clock reads 500, or 0x1F4.
  for (const Case &c : cases) {
    clock.now = c.set_at;
    ut_set_process_deadline(c.seconds);
    clock.now = c.now;
    EXPECT_EQ(ut_process_deadline_passed(), c.passed) << c.set_at << " + " << c.seconds << " s at " << c.now;
  }
}

TEST_F(FakeClock, NoDeadlineUntilOneIsSetAndANegativeOneRemovesIt) {
  clock.now = 0;
  EXPECT_FALSE(ut_process_deadline_passed());
  ut_set_process_deadline(1);
  clock.now = 5000;
  EXPECT_TRUE(ut_process_deadline_passed());
  ut_set_process_deadline(-5);
  clock.now = 0x7FFFFFFFu;
  EXPECT_FALSE(ut_process_deadline_passed());
}
