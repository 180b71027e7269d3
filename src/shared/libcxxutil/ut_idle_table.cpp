// The notifier's listener tables.
#include <string.h>

#include "gen_alloc.h"
#include "ut_idle.h"

// The 16 slots here must agree with the starting value of capacity, from which append decides when
// to grow.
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
  // Neither a grown array nor a slot given back by endPass has zeroed flag bytes.
  memset(flagsOf(count), 0, FLAGS);
  count++;
}

// Blanks each slot holding the listener but moves nothing, so a pass walking by index keeps its
// place; endPass closes the holes.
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
    // The entry moved in from the end may itself be a hole, so the slot is tested again: A, null,
    // B, null becomes A, B. Order is not kept.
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
