// Counts the bytes the allocation hooks hold while the object lives, the
// most they held at once and all they handed out, for tests that bound what an input may cost:
//   HeldBytes held;
//   ... parse ...
//   EXPECT_LE(held.peak(), bound);
// A block taken before it began and freed meanwhile lowers the count.
#ifndef HELD_BYTES_H
#define HELD_BYTES_H

#include "gen_alloc.h"
#include "scoped_hook.h"

class HeldBytes {
 public:
  HeldBytes();
  ~HeldBytes();
  HeldBytes(const HeldBytes &) = delete;
  HeldBytes &operator=(const HeldBytes &) = delete;

  long long held() const { return held_; }
  long long peak() const { return peak_; }
  long long total() const { return total_; }

 private:
  static void *count_calloc(unsigned count, unsigned size);
  static void *count_realloc(void *block, int size);
  static void count_free(void *block);
  static void taken(void *block);
  static void given_back(void *block);

  static HeldBytes *active_;
  long long held_ = 0;
  long long peak_ = 0;
  long long total_ = 0;
  ScopedHook<gen_calloc_fn> calloc_hook_{gen_calloc_hook, count_calloc};
  ScopedHook<gen_realloc_fn> realloc_hook_{gen_realloc_hook, count_realloc};
  ScopedHook<gen_free_fn> free_hook_{gen_free_hook, count_free};
};

#endif
