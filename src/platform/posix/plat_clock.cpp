/*
 * Reads the processor's counter, a monotonic millisecond tick and the wall clock.
 */
#include "plat_clock.h"

#include <time.h>
#include <x86intrin.h>

uint64_t plat_tsc(void) { return __rdtsc(); }

uint32_t plat_tick_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The cast wraps the tick about every 49.7 days; subtract ticks unsigned.
  return (uint32_t)((uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u);
}

uint64_t plat_wall_clock_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}
