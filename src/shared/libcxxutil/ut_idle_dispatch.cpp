// The notifier's waiting and dispatch: what is ready, the wait over the
// sockets and descriptors, the handlers of what is ready, and asynchronous
// I/O completions.
#include <errno.h>
#include <string.h>

#include "gen_alloc.h"
#include "genout.h"
#include "plat_poll.h"
#include "ut_idle.h"

namespace {

// The ready flags of a socket listener's slot.
enum { READ_READY, WRITE_READY, OOB_READY };

// Flags an event of a listener without an open socket as ready at once; the
// wait has nothing to ask for it.
unsigned short flag_now(u8 *flags, int flag, bool *ready) {
  flags[flag] = 1;
  *ready = true;
  return 0;
}

}  // namespace

// A failed wait is an error, not the end: the turn goes on. The text is the
// loop's own; it goes through the output hook like every message, so that a
// replaced hook sees it too.
void IdleNotifier::reportFailedWait(int error) { gen_error("Wait failed: %s\n", strerror(error)); }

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

void IdleNotifier::growWaitSet(i32 needed) {
  if (needed <= waitCapacity_) return;
  while (waitCapacity_ < needed) waitCapacity_ = waitCapacity_ == 0 ? 16 : waitCapacity_ * 2;
  waitSet_ = (plat_wait_entry *)gen_realloc_array(waitSet_, (unsigned)waitCapacity_, sizeof(plat_wait_entry));
  waitSlots_ = (i32 *)gen_realloc_array(waitSlots_, (unsigned)waitCapacity_, sizeof(i32));
}

// Puts the open sockets that want something into the wait set and flags the
// wanted events of listeners without an open socket as ready at once.
// Returns the number of wait entries. Buffered input needs no look here: the
// first step of the wait has just found none (or handled it, or seen it and
// cut the timeout to 0).
i32 IdleNotifier::waitSetOfSockets(bool *ready) {
  i32 used = 0;
  for (i32 slot = 0; slot < sockets_.count; slot++) {
    SocketListener *listener = sockets_.listeners[slot];
    if (listener == nullptr) continue;
    bool open = listener->isOpen();
    u8 *flags = sockets_.flagsOf(slot);
    unsigned short wanted = 0;
    if (listener->wantsWrite()) wanted |= open ? (unsigned short)PLAT_WAIT_WRITE : flag_now(flags, WRITE_READY, ready);
    if (listener->wantsOob()) wanted |= open ? (unsigned short)PLAT_WAIT_URGENT : flag_now(flags, OOB_READY, ready);
    if (listener->wantsRead()) wanted |= open ? (unsigned short)PLAT_WAIT_READ : flag_now(flags, READ_READY, ready);
    if (wanted == 0) continue;
    waitSet_[used] = {listener->getSocket(), wanted, 0};
    waitSlots_[used++] = slot;
  }
  return used;
}

// Appends the descriptors of the active object listeners to the wait set.
i32 IdleNotifier::waitSetOfObjects(i32 used) {
  for (i32 slot = 0; slot < objects_.count; slot++) {
    ObjectListener *listener = objects_.listeners[slot];
    if (listener == nullptr || !listener->isActive()) continue;
    waitSet_[used] = {listener->getHandle(), PLAT_WAIT_READ, 0};
    waitSlots_[used++] = slot;
  }
  return used;
}

// A failed or hung-up socket counts as ready for what it asked, so that its
// handlers meet the end of the stream or the error instead of the loop
// waking for it again and again.
void IdleNotifier::readSocketEvents(i32 sockets, bool *ready) {
  for (i32 k = 0; k < sockets; k++) {
    unsigned ready_flags = waitSet_[k].ready;
    if (ready_flags == 0) continue;
    if (ready_flags & PLAT_WAIT_FAILED) ready_flags |= waitSet_[k].wanted;
    u8 *flags = sockets_.flagsOf(waitSlots_[k]);
    if (ready_flags & PLAT_WAIT_READ) flags[READ_READY] = 1;
    if (ready_flags & PLAT_WAIT_URGENT) flags[OOB_READY] = 1;
    if (ready_flags & PLAT_WAIT_WRITE) flags[WRITE_READY] = 1;
    *ready = true;
  }
}

// A socket entry whose descriptor is not open is always ready at once, so
// it would cut every wait short. Takes such entries out of the wait set;
// true when there were any and nothing else was ready, so that the wait
// must be made again without them.
bool IdleNotifier::dropNotOpen(i32 sockets, int result) {
  int dropped = 0;
  for (i32 k = 0; k < sockets; k++) {
    if (!(waitSet_[k].ready & PLAT_WAIT_NOT_OPEN)) continue;
    waitSet_[k].wanted = 0;
    waitSet_[k].ready = 0;
    dropped++;
  }
  if (dropped == 0) return false;
  reportFailedWait(EBADF);
  return dropped == result;
}

void IdleNotifier::readObjectEvents(i32 first, i32 end, bool *ready) {
  for (i32 k = first; k < end; k++) {
    if (waitSet_[k].ready == 0) continue;
    objects_.flags[waitSlots_[k]] = 1;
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
  growWaitSet(sockets_.count + objects_.count);
  bool ready = false;
  i32 sockets = waitSetOfSockets(&ready);
  if (ready) timeoutMs = 0;
  i32 total = waitSetOfObjects(sockets);
  int result = plat_wait(waitSet_, (unsigned)total, timeoutMs);
  if (result > 0 && dropNotOpen(sockets, result)) result = plat_wait(waitSet_, (unsigned)total, timeoutMs);
  if (result < 0) {
    reportFailedWait(errno);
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
  growWaitSet(objects_.count);
  i32 total = waitSetOfObjects(0);
  bool waited = total > 0;
  if (waited) {
    int result = plat_wait(waitSet_, (unsigned)total, -1);
    if (result < 0) reportFailedWait(errno);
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
