/*
 * Waits for readiness on a set of sockets through plat_wait while keeping the manners of a select
 * call. A caller adds sockets with interest flags, waits, and then asks isSet for each socket. The
 * wait merges the three lists into one poll entry per distinct socket, records what was ready in a
 * hash table, and cuts the lists down to the reported sockets. Because of that cut, a caller that
 * wants the full set watched again must reset and add it anew. Result entries move between the
 * buckets and a free list instead of being freed.
 */
#include "stp_selectset.h"

#include <string.h>

#include "gen_alloc.h"
#include "plat_clock.h"
#include "plat_poll.h"

namespace {

// Counts handles only; each list's storage is one word longer, for the count at index 0.
const u32 initial_list_capacity = 64;

// A published 32-bit integer mix; spreads neighbouring handles over the
// buckets.
u32 hash_socket(u32 x) {
  x += ~(x << 15);
  x ^= x >> 10;
  x *= 9;
  x ^= x >> 6;
  x += ~(x << 11);
  x ^= x >> 16;
  return x;
}

// Expects exactly one flag; a combination such as 3 would fall through to the exception list.
u32 list_index(u32 flag) { return flag == STP_SELECT_READ ? 0 : flag == STP_SELECT_WRITE ? 1 : 2; }

u64 wall_seconds() { return plat_wall_clock_ns() / 1000000000ull; }

}  // namespace

void *STPSelectSet::operator new(size_t size) { return gen_calloc_hook(1, (unsigned)size); }
void STPSelectSet::operator delete(void *object) { gen_free_hook(object); }

STPSelectSet::STPSelectSet() {}

// clearResults must run while buckets_ still exists: it moves every entry to the free list, which
// the loop then frees.
STPSelectSet::~STPSelectSet() {
  for (SocketList &each : lists_) gen_free_hook(each.storage);
  clearResults();
  while (free_ != nullptr) {
    ResultEntry *next = free_->next;
    gen_free_hook(free_);
    free_ = next;
  }
  gen_free_hook(buckets_);
  gen_free_hook(scratch_);
}

STPSelectSet::SocketList *STPSelectSet::list(u32 flag) { return &lists_[list_index(flag)]; }
const STPSelectSet::SocketList *STPSelectSet::list(u32 flag) const { return &lists_[list_index(flag)]; }

u32 STPSelectSet::listCount(u32 flag) const {
  const SocketList *each = list(flag);
  return each->storage != nullptr ? each->storage[0] : 0;
}

u32 STPSelectSet::listCapacity(u32 flag) const { return list(flag)->capacity; }

void STPSelectSet::reset() {
  highest_ = 0;
  for (SocketList &each : lists_) {
    if (each.storage == nullptr) {
      each.capacity = initial_list_capacity;
      each.storage = (u32 *)gen_calloc_hook(initial_list_capacity + 1, sizeof(u32));
    }
    each.storage[0] = 0;
  }
  clearResults();
}

// Duplicates are not filtered here; wait merges them. A list holding 64 of 64 handles grows to
// capacity 128, which takes 129 words.
void STPSelectSet::append(SocketList *each, int socket) {
  if (each->storage == nullptr) {
    each->capacity = initial_list_capacity;
    each->storage = (u32 *)gen_calloc_hook(initial_list_capacity + 1, sizeof(u32));
  }
  if (each->storage[0] == each->capacity) {
    each->capacity *= 2;
    each->storage = (u32 *)gen_realloc_array(each->storage, each->capacity + 1, sizeof(u32));
  }
  each->storage[++each->storage[0]] = (u32)socket;
}

void STPSelectSet::add(int socket, u32 flags) {
  // One past the highest handle, in the manner of select; wait uses it only to tell whether there
  // is a socket to wait for.
  if (socket + 1 > highest_) highest_ = socket + 1;
  for (u32 flag = STP_SELECT_READ; flag <= STP_SELECT_EXCEPT; flag <<= 1) {
    if (flags & flag) append(list(flag), socket);
  }
}

int STPSelectSet::wait(i32 timeoutMs) {
  if (highest_ < 1) {
    plat_wait(nullptr, 0, timeoutMs);
    // Without this, isSet would go on answering from the wait before.
    clearResults();
    return 0;
  }
  // One poll entry per distinct socket, with the union of its interests.
  u32 total = listCount(STP_SELECT_READ) + listCount(STP_SELECT_WRITE) + listCount(STP_SELECT_EXCEPT);
  // The total counts a socket once per list, so it is an upper bound for the slots. Old entries
  // are not needed, hence a fresh block and no reallocation.
  if (total > scratchCapacity_) {
    gen_free_hook(scratch_);
    scratchCapacity_ = total;
    scratch_ = (plat_wait_entry *)gen_calloc_hook(total, sizeof(plat_wait_entry));
  }
  u32 used = 0;
  for (u32 flag = STP_SELECT_READ; flag <= STP_SELECT_EXCEPT; flag <<= 1) {
    const SocketList *each = list(flag);
    for (u32 i = 1; each->storage != nullptr && i <= each->storage[0]; i++) {
      u32 slot = 0;
      while (slot < used && scratch_[slot].descriptor != (int)each->storage[i]) slot++;
      // The array still holds the previous wait's entries, so the other two fields start at 0.
      if (slot == used) scratch_[used++] = {(int)each->storage[i], 0, 0};
      // Read and write flags are passed on unchanged, which relies on them having the values of
      // PLAT_WAIT_READ and PLAT_WAIT_WRITE; only the exception flag is translated.
      scratch_[slot].wanted |= (unsigned short)(flag == STP_SELECT_EXCEPT ? (u32)PLAT_WAIT_URGENT : flag);
    }
  }
  int result = plat_wait(scratch_, used, timeoutMs);
  clearResults();
  // As select does, a descriptor that is not open fails the whole wait.
  for (u32 slot = 0; result > 0 && slot < used; slot++) {
    if (scratch_[slot].ready & PLAT_WAIT_NOT_OPEN) result = -1;
  }
  if (result > 0) {
    // Counted anew, since a socket whose ready bits match no select flag is not reported.
    result = 0;
    for (u32 slot = 0; slot < used; slot++) {
      u32 ready = scratch_[slot].ready;
      // A failed socket counts as readable, so that its reader meets the
      // failure.
      if (ready & PLAT_WAIT_FAILED) ready |= scratch_[slot].wanted & PLAT_WAIT_READ;
      u32 flags = (ready & PLAT_WAIT_READ ? STP_SELECT_READ : 0) | (ready & PLAT_WAIT_WRITE ? STP_SELECT_WRITE : 0) |
                  (ready & PLAT_WAIT_URGENT ? STP_SELECT_EXCEPT : 0);
      if (flags == 0) continue;
      record((u32)scratch_[slot].descriptor, flags);
      result++;
    }
  }
  // The lists keep only what was reported, as select leaves them.
  for (u32 flag = STP_SELECT_READ; flag <= STP_SELECT_EXCEPT; flag <<= 1) {
    SocketList *each = list(flag);
    if (each->storage == nullptr) continue;
    u32 kept = 0;
    for (u32 i = 1; i <= each->storage[0]; i++) {
      // kept never gets ahead of i, so only handles already examined are overwritten. After a
      // timeout or failure nothing is recorded and the lists end up empty.
      if (isSet((int)each->storage[i], flag)) each->storage[++kept] = each->storage[i];
    }
    each->storage[0] = kept;
  }
  return result;
}

int STPSelectSet::deadlineWait(u32 seconds, u32 microseconds) {
  // Interrupted waits are resumed by the platform layer for the time left,
  // so one wait reaches the deadline.
  u64 deadline = wall_seconds() + seconds;
  u64 now = wall_seconds();
  u64 left = deadline > now ? deadline - now : 0;
  // With 2 seconds left and 500000 microseconds this waits 2 * 1000 + 500 = 2500 ms; a remainder
  // below one millisecond is dropped.
  return wait((i32)(left * 1000 + microseconds / 1000));
}

u32 STPSelectSet::isSet(int socket, u32 flags) const {
  // There are no buckets until the first result is recorded, and the mask below needs a bucket
  // count that is a power of two.
  if (bucketCount_ == 0) return 0;
  for (ResultEntry *entry = buckets_[hash_socket((u32)socket) & (bucketCount_ - 1)]; entry != nullptr;
       entry = entry->next) {
    if (entry->socket == (u32)socket) return entry->flags & flags;
  }
  return 0;
}

void STPSelectSet::clearResults() {
  for (u32 i = 0; i < bucketCount_; i++) {
    while (buckets_[i] != nullptr) {
      ResultEntry *entry = buckets_[i];
      buckets_[i] = entry->next;
      entry->next = free_;
      free_ = entry;
    }
  }
  entryCount_ = 0;
}

// Does not look for an entry of the same socket, so the caller must know the socket is not in the
// table yet.
void STPSelectSet::link(ResultEntry *entry) {
  ResultEntry **slot = &buckets_[hash_socket(entry->socket) & (bucketCount_ - 1)];
  while (*slot != nullptr) slot = &(*slot)->next;
  entry->next = nullptr;
  *slot = entry;
  entryCount_++;
}

void STPSelectSet::growResults() {
  u32 oldCount = bucketCount_;
  ResultEntry **old = buckets_;
  bucketCount_ = oldCount == 0 ? 16 : oldCount * 2;
  buckets_ = (ResultEntry **)gen_calloc_hook(bucketCount_, sizeof(ResultEntry *));
  entryCount_ = 0;
  for (u32 i = 0; i < oldCount; i++) {
    ResultEntry *entry = old[i];
    while (entry != nullptr) {
      // Taken first, because link overwrites the entry's next pointer.
      ResultEntry *next = entry->next;
      link(entry);
      entry = next;
    }
  }
  gen_free_hook(old);
}

void STPSelectSet::record(u32 socket, u32 flags) {
  // Growing comes before the search, as slot points into the bucket array. The first result
  // creates 16 buckets and the 17th socket doubles them to 32.
  if (entryCount_ == bucketCount_) growResults();
  ResultEntry **slot = &buckets_[hash_socket(socket) & (bucketCount_ - 1)];
  while (*slot != nullptr && (*slot)->socket != socket) slot = &(*slot)->next;
  if (*slot == nullptr) {
    ResultEntry *entry = free_;
    if (entry != nullptr) {
      free_ = entry->next;
    } else {
      entry = (ResultEntry *)gen_calloc_hook(1, sizeof(ResultEntry));
    }
    entry->socket = socket;
    // A reused entry still carries the flags of an earlier wait, and new ones are ORed in below.
    entry->flags = 0;
    entry->next = nullptr;
    *slot = entry;
    entryCount_++;
  }
  (*slot)->flags |= flags;
}
