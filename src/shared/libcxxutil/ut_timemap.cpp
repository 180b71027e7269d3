/*
 * Keeps half-open ranges in a splay map from start to end, with a gap between neighbours. merge
 * upholds this by replacing the ranges it meets or borders with one joined range. The queries rely
 * on it: one upperBound lookup and the node before it settle the answer.
 */
#include "ut_timemap.h"

#include "gen_alloc.h"
#include "gen_exit.h"
#include "genout.h"

void *UTTimeMap::operator new(size_t size) { return gen_calloc_hook(1, (unsigned)size); }

void UTTimeMap::operator delete(void *object) { gen_free_hook(object); }

void UTTimeMap::merge(u64 start, u64 end) {
  if (!(start < end)) return;
  // Only the range before the first one at or above start can reach start.
  UTSplayMap<u64, u64>::Node *range = ranges.lowerBound(start);
  if (range != ranges.first()) range = range->prev;

  UTSplaySet<u64> joined;
  for (; range != ranges.end() && range->key <= end; range = range->next) {
    // Merging [20, 30) into [10, 20) and [30, 40): the first range pulls start to 10, the second
    // pushes end to 40, and [10, 40) replaces both.
    if (range->key < start && range->value >= start) start = range->key;
    if (range->value > end) end = range->value;
    if (start <= range->key && range->key <= end) joined.insert(range->key);
  }
  // Erasing waits until the walk is over, as it would remove the node the walk stands on; find
  // brings the key to the root for eraseRoot.
  for (UTSplaySet<u64>::Node *key = joined.first(); key != joined.end(); key = key->next) {
    if (ranges.find(key->key) != nullptr) ranges.eraseRoot();
  }
  ranges.insert(start, end);

  if (validateOnMerge) {
    gen_assertf(validate(), "merge didn't validate!");
    gen_assertf(overlaps(start, end), "merge didn't validate!");
    gen_assertf(covers(start, end), "merge didn't validate!");
  }
}

bool UTTimeMap::contains(u64 t) {
  UTSplayMap<u64, u64>::Node *above = ranges.upperBound(t);
  if (above == ranges.first()) return false;
  return above->prev->value > t;
}

bool UTTimeMap::overlaps(u64 start, u64 end) {
  // An empty or reversed range holds no value to share.
  if (!(start < end) || ranges.count() == 0) return false;
  UTSplayMap<u64, u64>::Node *next = ranges.upperBound(start);
  if (next != ranges.end() && next->key < end) return true;
  // The range before next starts at or before start, so only its end matters.
  return next != ranges.first() && next->prev->value > start;
}

bool UTTimeMap::covers(u64 start, u64 end) {
  UTSplayMap<u64, u64>::Node *next = ranges.upperBound(start);
  if (next == ranges.first()) return false;
  return next->prev->value >= end;
}

bool UTTimeMap::validate() {
  if (!validateOnMerge || ranges.count() == 0) return true;
  for (UTSplayMap<u64, u64>::Node *range = ranges.first(); range != ranges.end(); range = range->next) {
    if (range->key >= range->value) {
      gen_warning("Time map values reversed!");
      return false;
    }
    // Equality fails too: [10, 20) and [20, 30) must be one range.
    if (range->prev != ranges.end() && range->key <= range->prev->value) {
      gen_warning("Map not properly merged!");
      return false;
    }
  }
  return true;
}
