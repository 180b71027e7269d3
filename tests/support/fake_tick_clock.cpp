/*
 * The hook is a plain function without an object, so active leads it to the clock.
 */
#include "fake_tick_clock.h"

#include <stddef.h>

namespace {
FakeTickClock *active;
}  // namespace

FakeTickClock::FakeTickClock(u32 start) : now(start), hook_(ut_tick_hook, read) { active = this; }

FakeTickClock::~FakeTickClock() { active = nullptr; }

u32 FakeTickClock::read() { return active->now; }
