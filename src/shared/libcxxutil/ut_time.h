// The millisecond tick count behind every time limit and timer, the wall
// clock, and a process-wide deadline.
#ifndef UT_TIME_H
#define UT_TIME_H

#include "gen_types.h"

// Where ut_get_tick_count reads the time; tests put a clock of their own in.
typedef u32 (*ut_tick_fn)(void);
extern ut_tick_fn ut_tick_hook;

// Milliseconds of the system's monotonic clock, cut to 32 bits.
u32 ut_default_tick_count(void);

// The tick count through ut_tick_hook. It wraps after 2^32 ms (about 49.7
// days): an elapsed time is the difference of two counts read as i32.
u32 ut_get_tick_count(void);

// The system time since 1601-01-01 00:00 UTC in milliseconds and in
// microseconds.
u64 ut_wall_clock_ms(void);
u64 ut_wall_clock_us(void);

// Sets a deadline seconds from now that every retry handler obeys; a
// negative count removes it.
void ut_set_process_deadline(i32 seconds);
// Whether more than the deadline's seconds have passed since it was set;
// false while none is set.
bool ut_process_deadline_passed(void);

#endif
