#include "ut_time.h"

#include "plat_clock.h"

ut_tick_fn ut_tick_hook = ut_default_tick_count;

namespace {

// 100-ns steps from 1601-01-01 to 1970-01-01.
const u64 EPOCH_1601_TO_1970 = 116444736000000000ull;

i32 deadline_seconds = -1;
u32 deadline_tick;

u64 wall_clock_100ns() { return plat_wall_clock_ns() / 100u + EPOCH_1601_TO_1970; }

}  // namespace

u32 ut_default_tick_count(void) { return plat_tick_ms(); }

u32 ut_get_tick_count(void) { return ut_tick_hook(); }

u64 ut_wall_clock_ms(void) { return wall_clock_100ns() / 10000u; }

u64 ut_wall_clock_us(void) { return wall_clock_100ns() / 10u; }

void ut_set_process_deadline(i32 seconds) {
  deadline_seconds = seconds < 0 ? -1 : seconds;
  deadline_tick = ut_get_tick_count();
}

bool ut_process_deadline_passed(void) {
  if (deadline_seconds < 0) return false;
  // In 64 bits, so that a long deadline does not overflow into the past.
  i32 elapsed = (i32)(ut_get_tick_count() - deadline_tick);
  return (i64)elapsed > (i64)deadline_seconds * 1000;
}
