// The event loop's listener classes, the life of a notifier, the
// registration of idlers and listeners, and the retry handler over the loop.
// The listener tables, the timers and the dispatch have files of their own.
#include "ut_idle.h"

#include <stdint.h>

#include "gen_alloc.h"
#include "gen_exit.h"
#include "gen_os.h"
#include "ut_idle_internal.h"

namespace {

// The file named by the event loop's assertion messages, kept to the letter
// because readers of those messages match the text exactly.
const char IDLE_SOURCE_PATH[] = "../src/shared/libcxxutil/ut_idle";

#define IDLE_ASSERT(condition) gen_assert((condition), #condition, IDLE_SOURCE_PATH, __LINE__, 0)

// Named as the assertion text of the constructor says it.
IdleNotifier *globalNotifier;
bool global_destroyed;
// Every live notifier, chained through nextLive_.
IdleNotifier *live_notifiers;

u64 key_of(const void *pointer) { return (u64)(uintptr_t)pointer; }

}  // namespace

// ---------------------------------------------------------------------------
// Listener classes: a listener destroyed while registered leaves every live
// notifier.

template <class Listener, class Result>
void IdleNotifier::forgetEverywhere(Listener *listener, Result (IdleNotifier::*remove)(Listener *)) {
  for (IdleNotifier *notifier = live_notifiers; notifier != nullptr; notifier = notifier->nextLive_)
    (notifier->*remove)(listener);
}

Idler::~Idler() { IdleNotifier::forgetEverywhere(this, &IdleNotifier::removeIdler); }

SocketListener::~SocketListener() { IdleNotifier::forgetEverywhere(this, &IdleNotifier::removeSocketListener); }
bool SocketListener::wantsOob() { return false; }
bool SocketListener::restoreBlocking() { return false; }
void SocketListener::onOob() {}

// An alarm still armed when the global notifier is destroyed (at exit) never
// fires: its entry went with the notifier. Deleting it afterwards is quiet on
// purpose: it is forgotten only in the live notifiers (there are none), and
// the global one is not asked for, which would be a fatal error. The process
// is already ending; a message and exit code 1 then would report a fault
// where there is none.
TimerListener::~TimerListener() { IdleNotifier::forgetEverywhere(this, &IdleNotifier::removeTimer); }

ObjectListener::ObjectListener() : handle_(-1) {}
ObjectListener::ObjectListener(int handle) : handle_(handle) {}
ObjectListener::~ObjectListener() { IdleNotifier::forgetEverywhere(this, &IdleNotifier::removeObjectListener); }

AsyncIOListener::~AsyncIOListener() { IdleNotifier::forgetEverywhere(this, &IdleNotifier::removeAsyncIOListener); }

// ---------------------------------------------------------------------------
// Life of a notifier

IdleNotifier *IdleNotifier::instance() {
  if (global_destroyed) return nullptr;
  if (globalNotifier == nullptr) new IdleNotifier(true);
  return globalNotifier;
}

IdleNotifier::IdleNotifier(bool global)
    : timerHead_((TimerEntry *)gen_calloc_hook(1, sizeof(TimerEntry))),
      timerTail_(timerHead_),
      global_(global),
      nextLive_(live_notifiers) {
  IDLE_ASSERT(!global || globalNotifier == 0);
  live_notifiers = this;
  if (!global) return;
  globalNotifier = this;
  DeleteAble::deleteAtExit(this, 99.0f);
}

IdleNotifier::~IdleNotifier() {
  if (global_) {
    global_destroyed = true;
    globalNotifier = nullptr;
  }
  IdleNotifier **link = &live_notifiers;
  while (*link != this) link = &(*link)->nextLive_;
  *link = nextLive_;
  forgetTimers();
  freeTimerChain(timerHead_);
  freeTimerChain(retiredTimers_);
  gen_free_hook(dueTimers_);
  gen_free_hook(waitSet_);
  gen_free_hook(waitSlots_);
}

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
