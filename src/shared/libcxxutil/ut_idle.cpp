#include "ut_idle.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>

#include "gen_alloc.h"
#include "gen_exit.h"
#include "gen_os.h"
#include "genout.h"
#include "plat_poll.h"
#include "ut_time.h"

#define IDLE_ASSERT(condition) gen_assert((condition), #condition, "../src/shared/libcxxutil/ut_idle", __LINE__, 0)

struct IdleNotifier::TimerEntry {
  // NULL once the entry has been removed during a timer run.
  TimerListener *listener;
  TimerEntry *next;
  u32 interval;
  u32 due;
};

namespace {

// The ready flags of a socket listener's slot.
enum { READ_READY, WRITE_READY, OOB_READY };

IdleNotifier *globalNotifier;
bool globalDestroyed;
IdleNotifier *liveNotifiers;

const short FAILURE_EVENTS = POLLERR | POLLHUP | POLLNVAL;

u64 key_of(const void *pointer) { return (u64)(uintptr_t)pointer; }

// Ticks compared relative to now, so that the order survives the wrap.
i32 ticks_after(u32 tick, u32 now) { return (i32)(tick - now); }

void *hook_new(size_t size) { return gen_calloc_hook(1, (unsigned)size); }

IdleNotifier *alarm_notifier() {
  IdleNotifier *notifier = IdleNotifier::instance();
  if (notifier == nullptr) gen_fatal(1, "Unable to get IdleNotifier in AlarmHandler.\n");
  return notifier;
}

// Flags an event of a listener without an open socket as ready at once; no
// poll event stands for it.
short flagNow(u8 *flags, int flag, bool *ready) {
  flags[flag] = 1;
  *ready = true;
  return 0;
}

void report_failed_wait(int error) { gen_fprintf(stderr, "Wait failed: %s\n", strerror(error)); }

}  // namespace

// ---------------------------------------------------------------------------
// Listener tables

template <class Listener, int FLAGS>
UTListenerTable<Listener, FLAGS>::UTListenerTable()
    : listeners((Listener **)gen_calloc_hook(16, sizeof(Listener *))), flags((u8 *)gen_calloc_hook(16 * FLAGS, 1)) {}

template <class Listener, int FLAGS>
UTListenerTable<Listener, FLAGS>::~UTListenerTable() {
  gen_free_hook(listeners);
  gen_free_hook(flags);
}

template <class Listener, int FLAGS>
void UTListenerTable<Listener, FLAGS>::append(Listener *listener) {
  if (count == capacity) {
    capacity *= 2;
    listeners = (Listener **)gen_realloc_array(listeners, (unsigned)capacity, sizeof(Listener *));
    flags = (u8 *)gen_realloc_array(flags, (unsigned)capacity, FLAGS);
  }
  listeners[count] = listener;
  memset(flagsOf(count), 0, FLAGS);
  count++;
}

template <class Listener, int FLAGS>
bool UTListenerTable<Listener, FLAGS>::clear(Listener *listener) {
  bool found = false;
  for (i32 slot = 0; slot < count; slot++) {
    if (listeners[slot] != listener) continue;
    listeners[slot] = nullptr;
    holes++;
    found = true;
  }
  return found;
}

template <class Listener, int FLAGS>
void UTListenerTable<Listener, FLAGS>::endPass() {
  if (--busy > 0 || holes == 0) return;
  holes = 0;
  for (i32 slot = 0; slot < count; slot++) {
    while (count > slot && listeners[slot] == nullptr) {
      count--;
      listeners[slot] = listeners[count];
      memcpy(flagsOf(slot), flagsOf(count), FLAGS);
      listeners[count] = nullptr;
    }
  }
}

template struct UTListenerTable<SocketListener, 3>;
template struct UTListenerTable<ObjectListener, 1>;
template struct UTListenerTable<AsyncIOListener, 1>;

// ---------------------------------------------------------------------------
// Listener classes

Idler::~Idler() { IdleNotifier::forgetEverywhere(this); }

SocketListener::~SocketListener() { IdleNotifier::forgetEverywhere(this); }
bool SocketListener::wantsOob() { return false; }
bool SocketListener::restoreBlocking() { return false; }
void SocketListener::onOob() {}
void *SocketListener::operator new(size_t size) { return hook_new(size); }
void SocketListener::operator delete(void *object) { gen_free_hook(object); }

TimerListener::~TimerListener() { IdleNotifier::forgetEverywhere(this); }
bool TimerListener::firesInNestedWait() { return true; }
void *TimerListener::operator new(size_t size) { return hook_new(size); }
void TimerListener::operator delete(void *object) { gen_free_hook(object); }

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

ObjectListener::ObjectListener() : handle_(-1) {}
ObjectListener::ObjectListener(int handle) : handle_(handle) {}
ObjectListener::~ObjectListener() { IdleNotifier::forgetEverywhere(this); }
void *ObjectListener::operator new(size_t size) { return hook_new(size); }
void ObjectListener::operator delete(void *object) { gen_free_hook(object); }

AsyncIOListener::~AsyncIOListener() { IdleNotifier::forgetEverywhere(this); }
void *AsyncIOListener::operator new(size_t size) { return hook_new(size); }
void AsyncIOListener::operator delete(void *object) { gen_free_hook(object); }

void IdleNotifier::forgetEverywhere(Idler *idler) {
  for (IdleNotifier *notifier = liveNotifiers; notifier != nullptr; notifier = notifier->nextLive_)
    notifier->removeIdler(idler);
}

void IdleNotifier::forgetEverywhere(SocketListener *listener) {
  for (IdleNotifier *notifier = liveNotifiers; notifier != nullptr; notifier = notifier->nextLive_)
    notifier->removeSocketListener(listener);
}

void IdleNotifier::forgetEverywhere(TimerListener *listener) {
  for (IdleNotifier *notifier = liveNotifiers; notifier != nullptr; notifier = notifier->nextLive_)
    notifier->removeTimer(listener);
}

void IdleNotifier::forgetEverywhere(ObjectListener *listener) {
  for (IdleNotifier *notifier = liveNotifiers; notifier != nullptr; notifier = notifier->nextLive_)
    notifier->removeObjectListener(listener);
}

void IdleNotifier::forgetEverywhere(AsyncIOListener *listener) {
  for (IdleNotifier *notifier = liveNotifiers; notifier != nullptr; notifier = notifier->nextLive_)
    notifier->removeAsyncIOListener(listener);
}

// ---------------------------------------------------------------------------
// Life of a notifier

IdleNotifier *IdleNotifier::instance() {
  if (globalDestroyed) return nullptr;
  if (globalNotifier == nullptr) new IdleNotifier(true);
  return globalNotifier;
}

IdleNotifier::IdleNotifier(bool global)
    : timerHead_((TimerEntry *)gen_calloc_hook(1, sizeof(TimerEntry))),
      timerTail_(timerHead_),
      global_(global),
      nextLive_(liveNotifiers) {
  IDLE_ASSERT(!global || globalNotifier == 0);
  liveNotifiers = this;
  if (!global) return;
  globalNotifier = this;
  DeleteAble::deleteAtExit(this, 99.0f);
}

IdleNotifier::~IdleNotifier() {
  if (global_) {
    globalDestroyed = true;
    globalNotifier = nullptr;
  }
  IdleNotifier **link = &liveNotifiers;
  while (*link != this) link = &(*link)->nextLive_;
  *link = nextLive_;
  freeTimerChain(timerHead_);
  freeTimerChain(retiredTimers_);
  gen_free_hook(dueTimers_);
  gen_free_hook(pollFds_);
  gen_free_hook(pollSlots_);
}

void *IdleNotifier::operator new(size_t size) { return hook_new(size); }

void IdleNotifier::operator delete(void *object) { gen_free_hook(object); }

// ---------------------------------------------------------------------------
// Idlers

void IdleNotifier::addIdler(Idler *idler) { idlers_.insert(key_of(idler)); }

void IdleNotifier::removeIdler(Idler *idler) {
  if (idlers_.find(key_of(idler)) != nullptr) idlers_.removeRoot();
}

void IdleNotifier::notifyIdlers(bool nestedOnly) {
  u32 len = idlers_.count();
  if (len == 0) return;
  // A snapshot, so that idlers may add and remove idlers; each member is
  // looked up again before it is called.
  u64 onStack[16];
  u64 *snapshot = len < 16 ? onStack : (u64 *)gen_calloc_hook(len, sizeof(u64));
  u32 i = 0;
  for (UTSplaySet<u64>::Node *node = idlers_.first(); node != idlers_.end(); node = node->next) {
    IDLE_ASSERT(i < len);
    snapshot[i++] = node->key;
  }
  for (u32 k = 0; k < i; k++) {
    if (idlers_.find(snapshot[k]) == nullptr) continue;
    Idler *idler = (Idler *)(uintptr_t)snapshot[k];
    if (nestedOnly && !idler->runsInNestedWait()) continue;
    idler->onIdle(this);
  }
  if (snapshot != onStack) gen_free_hook(snapshot);
}

// ---------------------------------------------------------------------------
// Timers

void IdleNotifier::insertSorted(TimerEntry *entry, u32 now) {
  i32 key = ticks_after(entry->due, now);
  // Equal intervals arrive in due order, so the tail is the usual place.
  TimerEntry *before = timerTail_;
  if (before != timerHead_ && ticks_after(before->due, now) > key) {
    before = timerHead_;
    while (before->next != nullptr && ticks_after(before->next->due, now) <= key) before = before->next;
  }
  entry->next = before->next;
  before->next = entry;
  if (before == timerTail_) timerTail_ = entry;
  timerCount_++;
}

void IdleNotifier::addTimer(TimerListener *listener, u32 intervalMs) {
  TimerEntry *entry = (TimerEntry *)gen_calloc_hook(1, sizeof(TimerEntry));
  u32 now = ut_get_tick_count();
  entry->listener = listener;
  entry->interval = intervalMs;
  entry->due = now + intervalMs;
  insertSorted(entry, now);
  listener->setNotifier(this);
}

bool IdleNotifier::removeTimer(TimerListener *listener) {
  bool found = false;
  TimerEntry *previous = timerHead_;
  while (TimerEntry *entry = previous->next) {
    if (entry->listener != listener) {
      previous = entry;
      continue;
    }
    previous->next = entry->next;
    if (entry == timerTail_) timerTail_ = previous;
    timerCount_--;
    retireTimer(entry);
    found = true;
  }
  return found;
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
    previous->next = entry->next;
    if (entry == timerTail_) timerTail_ = previous;
    timerCount_--;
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

i32 IdleNotifier::registrationCount() { return (i32)idlers_.count() + sockets_.count + timerCount_; }

// ---------------------------------------------------------------------------
// Registration of socket, object and asynchronous-I/O listeners

void IdleNotifier::addSocketListener(SocketListener *listener) {
  sockets_.beginPass();
  sockets_.clear(listener);
  sockets_.append(listener);
  sockets_.endPass();
}

void IdleNotifier::removeSocketListener(SocketListener *listener) {
  sockets_.beginPass();
  sockets_.clear(listener);
  sockets_.endPass();
}

void IdleNotifier::addObjectListener(ObjectListener *listener) { objects_.append(listener); }

bool IdleNotifier::removeObjectListener(ObjectListener *listener) { return objects_.clear(listener); }

void IdleNotifier::addAsyncIOListener(AsyncIOListener *listener) { asyncIO_.append(listener); }

bool IdleNotifier::removeAsyncIOListener(AsyncIOListener *listener) { return asyncIO_.clear(listener); }

// ---------------------------------------------------------------------------
// Dispatch

bool IdleNotifier::anyReady() {
  for (i32 slot = 0; slot < sockets_.count; slot++) {
    SocketListener *listener = sockets_.listeners[slot];
    if (listener == nullptr) continue;
    const u8 *flags = sockets_.flagsOf(slot);
    if (flags[READ_READY] || flags[WRITE_READY] || flags[OOB_READY]) return true;
    if (listener->hasBufferedInput() || listener->isClosed()) return true;
  }
  return false;
}

bool IdleNotifier::anyPendingInput() {
  for (i32 slot = 0; slot < sockets_.count; slot++) {
    SocketListener *listener = sockets_.listeners[slot];
    if (listener != nullptr && listener->hasBufferedInput()) return true;
  }
  return false;
}

inline bool IdleNotifier::takeFlag(i32 slot, int flag) {
  u8 *set = sockets_.flagsOf(slot) + flag;
  if (*set == 0) return false;
  *set = 0;
  return true;
}

// The handlers of a slot's ready flags: read, out-of-band, then write. False
// as soon as a handler has taken the listener out of the table (or
// destroyed it).
bool IdleNotifier::runFlagHandlers(i32 slot, SocketListener *listener, bool *ran) {
  static const int order[] = {READ_READY, OOB_READY, WRITE_READY};
  for (int flag : order) {
    if (!takeFlag(slot, flag)) continue;
    if (flag == READ_READY) {
      listener->onReadable();
    } else if (flag == OOB_READY) {
      listener->onOob();
    } else {
      listener->onWritable();
    }
    *ran = true;
    if (sockets_.listeners[slot] != listener) return false;
  }
  return true;
}

// Runs the handlers of one slot, leaving the listener alone once it has left.
// Inline, as it runs for every listener twice a turn.
inline bool IdleNotifier::dispatchSocket(i32 slot) {
  SocketListener *listener = sockets_.listeners[slot];
  if (listener == nullptr) return false;
  bool ran = false;
  const u8 *flags = sockets_.flagsOf(slot);
  bool flagged = (flags[READ_READY] | flags[OOB_READY] | flags[WRITE_READY]) != 0;
  if (flagged && !runFlagHandlers(slot, listener, &ran)) return ran;
  if (listener->hasBufferedInput()) {
    listener->onBufferedInput();
    ran = true;
    if (sockets_.listeners[slot] != listener) return ran;
  }
  if (listener->isClosed()) {
    listener->onClosed();
    ran = true;
  }
  return ran;
}

bool IdleNotifier::dispatchObjects() {
  bool ran = false;
  objects_.beginPass();
  for (i32 slot = 0; slot < objects_.count; slot++) {
    ObjectListener *listener = objects_.listeners[slot];
    if (listener == nullptr || !objects_.flags[slot]) continue;
    objects_.flags[slot] = 0;
    listener->onSignalled();
    ran = true;
  }
  objects_.endPass();
  return ran;
}

bool IdleNotifier::dispatchAsyncIO() {
  bool ran = false;
  asyncIO_.beginPass();
  for (i32 slot = 0; slot < asyncIO_.count; slot++) {
    AsyncIOListener *listener = asyncIO_.listeners[slot];
    if (listener == nullptr || !asyncIO_.flags[slot] || !listener->isComplete()) continue;
    asyncIO_.flags[slot] = 0;
    listener->onComplete();
    ran = true;
  }
  asyncIO_.endPass();
  return ran;
}

bool IdleNotifier::dispatchReady() {
  bool ran = false;
  sockets_.beginPass();
  for (i32 slot = 0; slot < sockets_.count; slot++) ran |= dispatchSocket(slot);
  sockets_.endPass();
  ran |= dispatchObjects();
  ran |= dispatchAsyncIO();
  return ran;
}

// ---------------------------------------------------------------------------
// Waiting

void IdleNotifier::growPollSet(i32 needed) {
  if (needed <= pollCapacity_) return;
  while (pollCapacity_ < needed) pollCapacity_ = pollCapacity_ == 0 ? 16 : pollCapacity_ * 2;
  pollFds_ = (pollfd *)gen_realloc_array(pollFds_, (unsigned)pollCapacity_, sizeof(pollfd));
  pollSlots_ = (i32 *)gen_realloc_array(pollSlots_, (unsigned)pollCapacity_, sizeof(i32));
}

// Puts the open sockets that want something into the poll set and flags the
// wanted events of listeners without an open socket as ready at once.
// Returns the number of poll entries. Buffered input needs no look here: the
// first step of the wait has just found none (or handled it, or seen it and
// cut the timeout to 0).
i32 IdleNotifier::pollSockets(bool *ready) {
  i32 used = 0;
  for (i32 slot = 0; slot < sockets_.count; slot++) {
    SocketListener *listener = sockets_.listeners[slot];
    if (listener == nullptr) continue;
    bool open = listener->isOpen();
    u8 *flags = sockets_.flagsOf(slot);
    short events = 0;
    if (listener->wantsWrite()) events |= open ? POLLOUT : flagNow(flags, WRITE_READY, ready);
    if (listener->wantsOob()) events |= open ? POLLPRI : flagNow(flags, OOB_READY, ready);
    if (listener->wantsRead()) events |= open ? POLLIN : flagNow(flags, READ_READY, ready);
    if (events == 0) continue;
    pollFds_[used] = {listener->getSocket(), events, 0};
    pollSlots_[used++] = slot;
  }
  return used;
}

// Appends the descriptors of the active object listeners to the poll set.
i32 IdleNotifier::pollObjects(i32 used) {
  for (i32 slot = 0; slot < objects_.count; slot++) {
    ObjectListener *listener = objects_.listeners[slot];
    if (listener == nullptr || !listener->isActive()) continue;
    pollFds_[used] = {listener->getHandle(), POLLIN, 0};
    pollSlots_[used++] = slot;
  }
  return used;
}

// A failed or hung-up socket counts as ready for what it asked, so that its
// handlers meet the end of the stream or the error instead of the loop
// waking for it again and again.
void IdleNotifier::readSocketEvents(i32 sockets, bool *ready) {
  for (i32 k = 0; k < sockets; k++) {
    short events = pollFds_[k].revents;
    if (events == 0) continue;
    if (events & FAILURE_EVENTS) events |= pollFds_[k].events;
    u8 *flags = sockets_.flagsOf(pollSlots_[k]);
    if (events & POLLIN) flags[READ_READY] = 1;
    if (events & POLLPRI) flags[OOB_READY] = 1;
    if (events & POLLOUT) flags[WRITE_READY] = 1;
    *ready = true;
  }
}

void IdleNotifier::readObjectEvents(i32 first, i32 end, bool *ready) {
  for (i32 k = first; k < end; k++) {
    if (pollFds_[k].revents == 0) continue;
    objects_.flags[pollSlots_[k]] = 1;
    *ready = true;
  }
}

void IdleNotifier::wait(i32 timeoutMs, bool dispatch, bool nested) {
  if (dispatch) {
    if (dispatchReady()) return;
  } else if (anyReady()) {
    timeoutMs = 0;
  }
  if (timeoutMs > 0) {
    i32 untilTimer = msUntilNextTimer(nested);
    if (untilTimer >= 0 && untilTimer < timeoutMs) timeoutMs = untilTimer;
  }
  if (!dispatch && timeoutMs <= 0 && !alwaysWait_) return;

  sockets_.beginPass();
  objects_.beginPass();
  growPollSet(sockets_.count + objects_.count);
  bool ready = false;
  i32 sockets = pollSockets(&ready);
  if (ready) timeoutMs = 0;
  i32 total = pollObjects(sockets);
  int result = plat_poll(pollFds_, (unsigned)total, timeoutMs);
  if (result < 0) {
    report_failed_wait(errno);
  } else if (result > 0) {
    readSocketEvents(sockets, &ready);
    readObjectEvents(sockets, total, &ready);
  }
  objects_.endPass();
  if (dispatch && ready) dispatchReady();
  sockets_.endPass();
}

// ---------------------------------------------------------------------------
// Asynchronous I/O

void IdleNotifier::completeAsyncIO(u32 id, u32 a, u32 b) {
  asyncIO_.beginPass();
  for (i32 slot = 0; slot < asyncIO_.count; slot++) {
    AsyncIOListener *listener = asyncIO_.listeners[slot];
    if (listener == nullptr || listener->requestId() != id) continue;
    asyncIO_.flags[slot] = 1;
    listener->setResult(a, b);
  }
  asyncIO_.endPass();
}

i32 IdleNotifier::findAsyncIO(AsyncIOListener *listener) {
  for (i32 slot = 0; slot < asyncIO_.count; slot++)
    if (asyncIO_.listeners[slot] == listener) return slot;
  return -1;
}

// One wait without limit on the active object listeners, whose handlers are
// where completions are reported. False when none is active (nothing could
// complete a request) or the wait failed.
bool IdleNotifier::waitForCompletions() {
  objects_.beginPass();
  growPollSet(objects_.count);
  i32 total = pollObjects(0);
  bool waited = total > 0;
  if (waited) {
    int result = plat_poll(pollFds_, (unsigned)total, -1);
    if (result < 0) report_failed_wait(errno);
    waited = result >= 0;
    bool ready = false;
    if (result > 0) readObjectEvents(0, total, &ready);
  }
  objects_.endPass();
  if (waited) dispatchObjects();
  return waited;
}

// Clears the completed flags in table order and completes every other
// listener met before the awaited one; true once the awaited flag was found.
bool IdleNotifier::completeUntil(AsyncIOListener *awaited) {
  for (i32 slot = 0; slot < asyncIO_.count; slot++) {
    if (!asyncIO_.flags[slot]) continue;
    asyncIO_.flags[slot] = 0;
    AsyncIOListener *listener = asyncIO_.listeners[slot];
    if (listener == awaited) return true;
    if (listener != nullptr) listener->onComplete();
  }
  return false;
}

void IdleNotifier::waitAsyncIO(AsyncIOListener *listener) {
  if (listener == nullptr) return;
  asyncIO_.beginPass();
  i32 slot = findAsyncIO(listener);
  if (slot >= 0 && asyncIO_.flags[slot]) {
    asyncIO_.flags[slot] = 0;
  } else if (slot >= 0) {
    while (asyncIO_.listeners[slot] == listener && waitForCompletions() && !completeUntil(listener)) {
    }
  }
  asyncIO_.endPass();
}

void IdleNotifier::waitAsyncIOAndComplete(AsyncIOListener *listener) {
  if (listener == nullptr) return;
  asyncIO_.beginPass();
  i32 slot = findAsyncIO(listener);
  if (slot >= 0) {
    while (asyncIO_.listeners[slot] == listener && !asyncIO_.flags[slot] && waitForCompletions()) {
    }
    if (asyncIO_.listeners[slot] == listener && asyncIO_.flags[slot]) {
      asyncIO_.flags[slot] = 0;
      listener->onComplete();
    }
  }
  asyncIO_.endPass();
}

// ---------------------------------------------------------------------------
// Retry handler over the loop

IdleNotifierRetryHandler::IdleNotifierRetryHandler(int timeoutCode, unsigned intervalMs, IdleNotifier *notifier)
    : RetryHandler(timeoutCode), intervalMs_(intervalMs) {
  addNotifier(notifier);
}

IdleNotifierRetryHandler::IdleNotifierRetryHandler(unsigned intervalMs, IdleNotifier *notifier)
    : intervalMs_(intervalMs) {
  addNotifier(notifier);
}

IdleNotifierRetryHandler::~IdleNotifierRetryHandler() {}

void IdleNotifierRetryHandler::addNotifier(IdleNotifier *notifier) {
  if (notifier != nullptr) notifiers_.insert(key_of(notifier));
}

bool IdleNotifierRetryHandler::removeNotifier(IdleNotifier *notifier) {
  if (notifiers_.find(key_of(notifier)) == nullptr) return false;
  notifiers_.removeRoot();
  return true;
}

bool IdleNotifierRetryHandler::isNestable() { return false; }

void IdleNotifierRetryHandler::waitOnce() {
  if (notifiers_.count() == 0) {
    gen_sleepms(intervalMs_);
    return;
  }
  // Steps by key, so that a handler may add or remove notifiers meanwhile.
  UTSplaySet<u64>::Node *node = notifiers_.first();
  while (node != notifiers_.end()) {
    u64 key = node->key;
    IdleNotifier *notifier = (IdleNotifier *)(uintptr_t)key;
    notifier->notifyIdlers(false);
    notifier->runTimers(true);
    notifier->wait((i32)intervalMs_, true, true);
    node = notifiers_.upperBound(key);
  }
}
