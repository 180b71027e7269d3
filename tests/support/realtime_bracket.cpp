#include "realtime_bracket.h"

#include <time.h>

namespace {

uint64_t clock_ns(clockid_t clock) {
  struct timespec now;
  clock_gettime(clock, &now);
  return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

// The two clocks run at the same rate; each delta is cut to whole
// nanoseconds on its own, so they may differ by a little without a step.
const uint64_t rounding_ns = 1000;

}  // namespace

bool bracket_realtime_once(const std::function<void()> &read, RealtimeBracket *bracket) {
  bracket->before_ns = clock_ns(CLOCK_REALTIME);
  uint64_t monotonic_before = clock_ns(CLOCK_MONOTONIC);
  read();
  uint64_t monotonic_after = clock_ns(CLOCK_MONOTONIC);
  bracket->after_ns = clock_ns(CLOCK_REALTIME);
  return bracket->after_ns + rounding_ns >= bracket->before_ns + (monotonic_after - monotonic_before);
}

RealtimeBracket bracket_realtime(const std::function<void()> &read) {
  RealtimeBracket bracket;
  for (int attempt = 0; attempt < 5 && !bracket_realtime_once(read, &bracket); attempt++) {
  }
  return bracket;
}
