// A millisecond tick clock the test sets by hand. While the object lives,
// ut_get_tick_count() answers its `now`; one clock at a time.
#ifndef FAKE_TICK_CLOCK_H
#define FAKE_TICK_CLOCK_H

#include "scoped_hook.h"
#include "ut_time.h"

class FakeTickClock {
 public:
  explicit FakeTickClock(u32 start = 0);
  ~FakeTickClock();
  FakeTickClock(const FakeTickClock &) = delete;
  FakeTickClock &operator=(const FakeTickClock &) = delete;

  u32 now;

 private:
  static u32 read();

  ScopedHook<ut_tick_fn> hook_;
};

#endif
