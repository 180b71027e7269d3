// Private to the files of the event loop (ut_idle*.cpp): the parts of
// IdleNotifier that more than one of them needs.
#ifndef UT_IDLE_INTERNAL_H
#define UT_IDLE_INTERNAL_H

#include "gen_types.h"
#include "ut_idle.h"

struct IdleTimerEntry {
  // NULL once the entry has been removed during a timer run.
  TimerListener *listener;
  // The notifier's entries in due order, behind its sentinel; once removed
  // during a run, the chain of removed entries.
  IdleTimerEntry *next;
  IdleTimerEntry *previous;
  // The listener's next entry, in this notifier or another, and the
  // notifier of this one.
  IdleTimerEntry *nextOfListener;
  IdleNotifier *owner;
  u32 interval;
  u32 due;
};

#endif
