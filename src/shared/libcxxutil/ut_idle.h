// IdleNotifier: the single-threaded event loop in which all of the process's
// work runs, and the client classes it drives.
//
// A turn of the loop is notifyIdlers, runTimers, then wait. The top level
// turns with nested false; a wait inside a handler (a retry handler's step)
// turns with nested true, which runs every idler and socket listener but only
// the timers that fire in nested waits, so an AlarmHandler never fires there.
//
// Listeners may be added and removed from inside any handler at any depth: a
// removal during a pass only empties the listener's slot, and the tables are
// compacted when the outermost pass ends. A listener that is destroyed while
// registered takes itself out of every notifier, so it is never called again.
//
// Readiness comes from one platform wait (plat_wait) over the sockets of the
// socket listeners and the descriptors of the object listeners; a listener
// that wants nothing stays out of the set.
//
// The code is split by purpose: ut_idle.cpp (listener classes, life of a
// notifier, registration, retry handler), ut_idle_table.cpp (the listener
// tables), ut_idle_timers.cpp (timers and alarms) and ut_idle_dispatch.cpp
// (waiting, dispatch and asynchronous I/O).
#ifndef UT_IDLE_H
#define UT_IDLE_H

#include <stddef.h>

#include "gen_deleteable.h"
#include "gen_types.h"
#include "ut_hookalloc.h"
#include "ut_retryhandler.h"
#include "ut_splay.h"

struct plat_wait_entry;
struct IdleTimerEntry;
class IdleNotifier;

// Called once per turn of the loop.
class Idler {
 public:
  virtual void onIdle(IdleNotifier *notifier) = 0;
  // Whether the idler runs when only nested idlers are asked for.
  virtual bool runsInNestedWait() = 0;

 protected:
  ~Idler();
};

// A socket, or a socket-like source, with the events it wants and their
// handlers.
class SocketListener : public UTHookAllocated {
 public:
  virtual ~SocketListener();
  // Whether the loop should wait on getSocket. When false, every wanted
  // event counts as ready at once.
  virtual bool isOpen() = 0;
  virtual int getSocket() = 0;
  // Readability, or an incoming connection on a listening socket.
  virtual bool wantsRead() = 0;
  virtual bool wantsWrite() = 0;
  virtual bool wantsOob();
  // Input already held by the listener, to be processed without reading.
  virtual bool hasBufferedInput() = 0;
  virtual bool isClosed() = 0;
  // Part of the listener contract; waiting never changes a socket's
  // blocking mode here, so the loop has no use for the answer.
  virtual bool restoreBlocking();
  virtual void onReadable() = 0;
  virtual void onWritable() = 0;
  virtual void onOob();
  virtual void onBufferedInput() = 0;
  // The connection is gone; a listener that stays registered after this is
  // told again on every turn.
  virtual void onClosed() = 0;
};

// A periodic timer.
class TimerListener : public UTHookAllocated {
 public:
  virtual ~TimerListener();
  // now: the tick count at which the running timer pass started.
  virtual void onTimer(u32 now) = 0;
  virtual bool firesInNestedWait();

  IdleNotifier *notifier() const { return notifier_; }
  void setNotifier(IdleNotifier *notifier) { notifier_ = notifier; }

 private:
  friend class IdleNotifier;

  IdleNotifier *notifier_ = nullptr;
  // The listener's timer entries, in every notifier, so that removing them
  // walks only these and never a notifier's whole timer list.
  IdleTimerEntry *timerEntries_ = nullptr;
};

// A one-shot timer on the global notifier: it fires once, at a top-level
// timer run, and then deletes itself. Make it with new.
class AlarmHandler : public TimerListener {
 public:
  explicit AlarmHandler(u32 intervalMs);
  // Makes the alarm due a full interval from now, unless it has fired.
  void restart();

 protected:
  virtual void onAlarm() = 0;

 private:
  void onTimer(u32 now) final;
  bool firesInNestedWait() final;
  u8 fired_ = 0;
};

// A descriptor that the loop waits on while the listener is active; it is
// signalled when the descriptor becomes readable (or fails).
class ObjectListener : public DeleteAble, public UTHookAllocated {
 public:
  ObjectListener();
  explicit ObjectListener(int handle);
  ~ObjectListener() override;
  virtual bool isActive() = 0;
  virtual int getHandle() = 0;
  virtual void onSignalled() = 0;

 protected:
  int handle_;
};

// An asynchronous request that is complete once IdleNotifier::completeAsyncIO
// has been called with its id; here the completion is reported by the
// handler of the descriptor the request works on (an ObjectListener).
class AsyncIOListener : public DeleteAble, public UTHookAllocated {
 public:
  ~AsyncIOListener() override;
  virtual u32 requestId() = 0;
  virtual void onComplete() = 0;
  virtual void setResult(u32 a, u32 b) = 0;
  virtual bool isComplete() = 0;
};

// The notifier's table of one kind of listener, with FLAGS ready flags per
// slot. Every pass over it runs between beginPass and endPass: removals only
// empty slots, and the outermost endPass fills the holes by moving the last
// slots into them.
template <class Listener, int FLAGS>
struct UTListenerTable {
  UTListenerTable();
  ~UTListenerTable();
  UTListenerTable(const UTListenerTable &) = delete;
  UTListenerTable &operator=(const UTListenerTable &) = delete;

  // Appends the listener with its flags cleared.
  void append(Listener *listener);
  // Empties every slot holding the listener; true when there was one.
  bool clear(Listener *listener);
  void beginPass() { busy++; }
  void endPass();
  u8 *flagsOf(i32 slot) { return flags + slot * FLAGS; }

  Listener **listeners;
  u8 *flags;
  i32 count = 0;
  i32 capacity = 16;
  i32 busy = 0;
  // Slots emptied since the last compaction.
  i32 holes = 0;
};

class IdleNotifier : public DeleteAble, public UTHookAllocated {
 public:
  // The global notifier, made on first use; NULL once it has been
  // destroyed, for the rest of the process.
  static IdleNotifier *instance();

  // At most one global notifier; the exit registry deletes it at rank 99.
  explicit IdleNotifier(bool global);
  ~IdleNotifier() override;

  IdleNotifier(const IdleNotifier &) = delete;
  IdleNotifier &operator=(const IdleNotifier &) = delete;

  // The three steps of a turn.
  void notifyIdlers(bool nestedOnly);
  void runTimers(bool nested);
  // Waits at most timeoutMs (negative: without limit, unless the wait is
  // skipped) for a socket or descriptor to become ready; with dispatch, runs
  // the handlers of what is ready. nested selects the timers that may
  // shorten the wait.
  void wait(i32 timeoutMs, bool dispatch, bool nested);
  // Runs the handlers of everything flagged ready; true when one ran.
  bool dispatchReady();
  bool anyReady();
  bool anyPendingInput();
  // -1 without timers, else the milliseconds until the next one is due.
  i32 msUntilNextTimer(bool nested);

  void addIdler(Idler *idler);
  void removeIdler(Idler *idler);
  // Adding a registered listener leaves one entry for it.
  void addSocketListener(SocketListener *listener);
  void removeSocketListener(SocketListener *listener);
  // Each call adds an entry due intervalMs from now.
  void addTimer(TimerListener *listener, u32 intervalMs);
  bool removeTimer(TimerListener *listener);
  // The interval of the listener's first entry; -1 without one.
  i32 timerInterval(TimerListener *listener);
  bool rescheduleTimer(TimerListener *listener, u32 intervalMs);
  i32 registrationCount();
  void addObjectListener(ObjectListener *listener);
  bool removeObjectListener(ObjectListener *listener);
  void addAsyncIOListener(AsyncIOListener *listener);
  bool removeAsyncIOListener(AsyncIOListener *listener);

  // Marks every listener of the request complete and hands it the results.
  void completeAsyncIO(u32 id, u32 a, u32 b);
  // Waits until the listener's request is complete, completing the other
  // requests that finish first; the awaited listener's onComplete is not
  // called. The waiting runs the active object listeners, whose handlers
  // report completions; it ends early when none is active.
  void waitAsyncIO(AsyncIOListener *listener);
  // The same wait, then the listener's onComplete; other completed requests
  // are left to the next dispatch.
  void waitAsyncIOAndComplete(AsyncIOListener *listener);

  // When set, a wait without dispatch and a timeout of 0 or less still polls.
  void setAlwaysWait(bool always) { alwaysWait_ = always; }
  bool alwaysWait() const { return alwaysWait_; }

 private:
  using TimerEntry = IdleTimerEntry;

  friend class Idler;
  friend class SocketListener;
  friend class TimerListener;
  friend class ObjectListener;
  friend class AsyncIOListener;

  // Takes a destroyed listener out of every live notifier with remove, the
  // notifier's removal function for the listener's kind.
  template <class Listener, class Result>
  static void forgetEverywhere(Listener *listener, Result (IdleNotifier::*remove)(Listener *));

  void insertSorted(TimerEntry *entry, u32 now);
  void unlinkTimer(TimerEntry *entry);
  // Takes the entries of a notifier that goes away out of their listeners.
  void forgetTimers();
  TimerEntry *firstTimer(bool nested);
  void collectDueTimers(u32 now, bool nested);
  void pushDueTimer(TimerEntry *entry);
  void retireTimer(TimerEntry *entry);
  void freeTimerChain(TimerEntry *entry);

  bool dispatchSocket(i32 slot);
  bool takeFlag(i32 slot, int flag);
  bool runFlagHandlers(i32 slot, SocketListener *listener, bool *ran);
  bool dispatchObjects();
  bool dispatchAsyncIO();
  void growWaitSet(i32 needed);
  i32 waitSetOfSockets(bool *ready);
  i32 waitSetOfObjects(i32 used);
  void reportFailedWait(int error);
  void readSocketEvents(i32 sockets, bool *ready);
  bool dropNotOpen(i32 sockets, int result);
  void readObjectEvents(i32 first, i32 end, bool *ready);
  bool waitForCompletions();
  bool completeUntil(AsyncIOListener *awaited);
  i32 findAsyncIO(AsyncIOListener *listener);

  UTSplaySet<u64> idlers_;
  UTListenerTable<SocketListener, 3> sockets_;
  // Timer entries in due order, behind a sentinel.
  TimerEntry *timerHead_;
  TimerEntry *timerTail_;
  i32 timerCount_ = 0;
  // Timer runs in progress, and the entries removed meanwhile; their memory
  // is kept until the outermost run ends, so that a run can tell a removed
  // entry from a live one.
  i32 timerRuns_ = 0;
  TimerEntry *retiredTimers_ = nullptr;
  // The due entries of the outermost timer run.
  TimerEntry **dueTimers_ = nullptr;
  u32 dueCount_ = 0;
  u32 dueCapacity_ = 0;
  bool alwaysWait_ = false;
  UTListenerTable<ObjectListener, 1> objects_;
  UTListenerTable<AsyncIOListener, 1> asyncIO_;
  // The wait set of a wait, and the table slot behind each of its entries.
  plat_wait_entry *waitSet_ = nullptr;
  i32 *waitSlots_ = nullptr;
  i32 waitCapacity_ = 0;
  bool global_;
  // Live notifiers, for listeners that are destroyed while registered.
  IdleNotifier *nextLive_;
};

// A retry handler whose wait step is one nested turn of each of its
// notifiers, or a sleep for the interval when it has none.
class IdleNotifierRetryHandler : public RetryHandler {
 public:
  IdleNotifierRetryHandler(int timeoutCode, unsigned intervalMs, IdleNotifier *notifier);
  // Without a time limit.
  IdleNotifierRetryHandler(unsigned intervalMs, IdleNotifier *notifier);
  ~IdleNotifierRetryHandler() override;

  void setInterval(u32 intervalMs) { intervalMs_ = intervalMs; }
  void addNotifier(IdleNotifier *notifier);
  bool removeNotifier(IdleNotifier *notifier);

  void waitOnce() override;
  bool isNestable() override;

 private:
  u32 intervalMs_;
  UTSplaySet<u64> notifiers_;
};

#endif
