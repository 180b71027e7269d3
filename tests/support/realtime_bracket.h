// Two readings of the realtime clock around something that reads it too.
// The bracket holds the value only while the clock is not stepped in
// between; the monotonic clock, which never steps, tells when it was.
#ifndef REALTIME_BRACKET_H
#define REALTIME_BRACKET_H

#include <stdint.h>

#include <functional>

struct RealtimeBracket {
  uint64_t before_ns = 0;  // realtime, nanoseconds since 1970
  uint64_t after_ns = 0;
};

// Opens a bracket, calls read, closes it; again, a few times at most, while
// the realtime clock went back within the bracket. read must be repeatable.
RealtimeBracket bracket_realtime(const std::function<void()> &read);

// The same for one attempt: false when the clock stepped back, and the
// caller, whose reading cannot be repeated in place, retries as it can.
bool bracket_realtime_once(const std::function<void()> &read, RealtimeBracket *bracket);

#endif
