// The notifier's timers, and the one-shot AlarmHandler.
#include "gen_alloc.h"
#include "gen_exit.h"
#include "ut_idle.h"
#include "ut_idle_internal.h"
#include "ut_time.h"

namespace {

// Ticks compared relative to now, so that the order survives the wrap.
i32 ticks_after(u32 tick, u32 now) { return (i32)(tick - now); }

IdleNotifier *alarm_notifier() {
  IdleNotifier *notifier = IdleNotifier::instance();
  if (notifier == nullptr) gen_fatal(1, "Unable to get IdleNotifier in AlarmHandler.\n");
  return notifier;
}

}  // namespace

// ---------------------------------------------------------------------------
// Timer listeners and alarms

bool TimerListener::firesInNestedWait() { return true; }

AlarmHandler::AlarmHandler(u32 intervalMs) {
  IdleNotifier *notifier = alarm_notifier();
  if (notifier != nullptr) notifier->addTimer(this, intervalMs);
}

void AlarmHandler::onTimer(u32) {
  fired_ = 1;
  IdleNotifier *notifier = alarm_notifier();
  if (notifier != nullptr) notifier->removeTimer(this);
  onAlarm();
  delete this;
}

bool AlarmHandler::firesInNestedWait() { return false; }

void AlarmHandler::restart() {
  if (fired_) return;
  IdleNotifier *notifier = alarm_notifier();
  if (notifier == nullptr) return;
  // Without an entry there is no interval to start again.
  i32 interval = notifier->timerInterval(this);
  if (interval >= 0) notifier->rescheduleTimer(this, (u32)interval);
}

// ---------------------------------------------------------------------------
// The timer list of a notifier

void IdleNotifier::insertSorted(TimerEntry *entry, u32 now) {
  i32 key = ticks_after(entry->due, now);
  // Equal intervals arrive in due order, so the tail is the usual place.
  TimerEntry *before = timerTail_;
  if (before != timerHead_ && ticks_after(before->due, now) > key) {
    before = timerHead_;
    while (before->next != nullptr && ticks_after(before->next->due, now) <= key) before = before->next;
  }
  entry->next = before->next;
  entry->previous = before;
  if (entry->next != nullptr) entry->next->previous = entry;
  before->next = entry;
  if (before == timerTail_) timerTail_ = entry;
  timerCount_++;
}

void IdleNotifier::unlinkTimer(TimerEntry *entry) {
  entry->previous->next = entry->next;
  if (entry->next != nullptr) entry->next->previous = entry->previous;
  if (entry == timerTail_) timerTail_ = entry->previous;
  timerCount_--;
}

void IdleNotifier::addTimer(TimerListener *listener, u32 intervalMs) {
  TimerEntry *entry = (TimerEntry *)gen_calloc_hook(1, sizeof(TimerEntry));
  u32 now = ut_get_tick_count();
  entry->listener = listener;
  entry->owner = this;
  entry->interval = intervalMs;
  entry->due = now + intervalMs;
  entry->nextOfListener = listener->timerEntries_;
  listener->timerEntries_ = entry;
  insertSorted(entry, now);
  listener->setNotifier(this);
}

// Walks the listener's own entries: a crowd of timers costs each removal
// nothing (an alarm fires, deletes itself, a connection goes with its
// alarm). Every live entry is in the due list whenever a listener can run.
bool IdleNotifier::removeTimer(TimerListener *listener) {
  bool found = false;
  TimerEntry **link = &listener->timerEntries_;
  while (TimerEntry *entry = *link) {
    if (entry->owner != this) {
      link = &entry->nextOfListener;
      continue;
    }
    *link = entry->nextOfListener;
    unlinkTimer(entry);
    retireTimer(entry);
    found = true;
  }
  return found;
}

void IdleNotifier::forgetTimers() {
  for (TimerEntry *entry = timerHead_->next; entry != nullptr; entry = entry->next) {
    TimerEntry **link = &entry->listener->timerEntries_;
    while (*link != entry) link = &(*link)->nextOfListener;
    *link = entry->nextOfListener;
  }
}

void IdleNotifier::retireTimer(TimerEntry *entry) {
  if (timerRuns_ == 0) {
    gen_free_hook(entry);
    return;
  }
  entry->listener = nullptr;
  entry->next = retiredTimers_;
  retiredTimers_ = entry;
}

void IdleNotifier::freeTimerChain(TimerEntry *entry) {
  while (entry != nullptr) {
    TimerEntry *next = entry->next;
    gen_free_hook(entry);
    entry = next;
  }
}

i32 IdleNotifier::timerInterval(TimerListener *listener) {
  for (TimerEntry *entry = timerHead_->next; entry != nullptr; entry = entry->next)
    if (entry->listener == listener) return (i32)entry->interval;
  return -1;
}

bool IdleNotifier::rescheduleTimer(TimerListener *listener, u32 intervalMs) {
  if (!removeTimer(listener)) return false;
  addTimer(listener, intervalMs);
  return true;
}

IdleNotifier::TimerEntry *IdleNotifier::firstTimer(bool nested) {
  for (TimerEntry *entry = timerHead_->next; entry != nullptr; entry = entry->next)
    if (!nested || entry->listener->firesInNestedWait()) return entry;
  return nullptr;
}

i32 IdleNotifier::msUntilNextTimer(bool nested) {
  TimerEntry *entry = firstTimer(nested);
  if (entry == nullptr) return -1;
  i32 left = ticks_after(entry->due, ut_get_tick_count());
  return left > 0 ? left : 0;
}

void IdleNotifier::pushDueTimer(TimerEntry *entry) {
  if (dueCount_ == dueCapacity_) {
    dueCapacity_ = dueCapacity_ == 0 ? 16 : dueCapacity_ * 2;
    dueTimers_ = (TimerEntry **)gen_realloc_array(dueTimers_, dueCapacity_, sizeof(TimerEntry *));
  }
  dueTimers_[dueCount_++] = entry;
}

// Unlinks the due entries, earliest first. The list is in due order, so the
// first entry that is not yet due ends the walk; in nested runs the entries
// that do not fire there are stepped over and stay.
void IdleNotifier::collectDueTimers(u32 now, bool nested) {
  TimerEntry *previous = timerHead_;
  while (TimerEntry *entry = previous->next) {
    if (ticks_after(now, entry->due) < 0) break;
    if (nested && !entry->listener->firesInNestedWait()) {
      previous = entry;
      continue;
    }
    unlinkTimer(entry);
    pushDueTimer(entry);
  }
}

void IdleNotifier::runTimers(bool nested) {
  if (timerHead_->next == nullptr) return;
  u32 now = ut_get_tick_count();
  // Nested runs stack their due entries above those of the runs below them.
  timerRuns_++;
  u32 first = dueCount_;
  collectDueTimers(now, nested);
  u32 end = dueCount_;
  // Re-armed from this run, before any callback: a late timer fires once.
  for (u32 k = first; k < end; k++) {
    TimerEntry *entry = dueTimers_[k];
    entry->due = now + entry->interval;
    insertSorted(entry, now);
  }
  for (u32 k = first; k < end; k++) {
    TimerEntry *entry = dueTimers_[k];
    if (entry->listener != nullptr) entry->listener->onTimer(now);
  }
  dueCount_ = first;
  if (--timerRuns_ > 0) return;
  freeTimerChain(retiredTimers_);
  retiredTimers_ = nullptr;
}
