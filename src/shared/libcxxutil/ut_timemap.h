// UTTimeMap: an ordered set of disjoint half-open ranges [start, end) of
// unsigned 64-bit values. Ranges never overlap nor touch: a merge joins every
// range it meets or borders.
#ifndef UT_TIMEMAP_H
#define UT_TIMEMAP_H

#include <stddef.h>

#include "gen_types.h"
#include "ut_splay.h"

class UTTimeMap {
 public:
  static void *operator new(size_t size);
  static void operator delete(void *object);

  // Adds [start, end); ignored unless start < end. With validateOnMerge set,
  // a map that fails its checks afterwards ends the process.
  void merge(u64 start, u64 end);
  // True when some range has start <= t < end.
  bool contains(u64 t);
  // True when some range shares at least one value with [start, end).
  bool overlaps(u64 start, u64 end);
  // True when the range holding start reaches end.
  bool covers(u64 start, u64 end);
  // With validateOnMerge set, checks that every range has start < end and
  // starts after the end of the one before it; reports the first violation
  // as a warning and answers false. True otherwise.
  bool validate();

  u8 validateOnMerge = 0;
  // Range start to range end. Clearing the map is ranges.clear().
  UTSplayMap<u64, u64> ranges;
};

#endif
