// Platform layer: the processor's time-stamp counter, the monotonic tick
// count and the calendar clock.
#ifndef PLAT_CLOCK_H
#define PLAT_CLOCK_H

#include <stdint.h>

// The processor's time-stamp counter. Reading it makes no system call.
uint64_t plat_tsc(void);

// Milliseconds of the monotonic clock, cut to 32 bits so that the count
// wraps after 2^32 ms.
uint32_t plat_tick_ms(void);

// The calendar time in nanoseconds since 1970-01-01 00:00 UTC.
uint64_t plat_wall_clock_ns(void);

#endif
