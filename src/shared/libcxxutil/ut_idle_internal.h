// Private to the files of the event loop (ut_idle*.cpp): the parts of
// IdleNotifier that more than one of them needs.
#ifndef UT_IDLE_INTERNAL_H
#define UT_IDLE_INTERNAL_H

#include "gen_types.h"
#include "ut_idle.h"

struct IdleNotifier::TimerEntry {
  // NULL once the entry has been removed during a timer run.
  TimerListener *listener;
  TimerEntry *next;
  u32 interval;
  u32 due;
};

#endif
