/*
 * Collects heap pointers in an array sorted by address and frees them together on destruction. add
 * and remove find their place through the binary search in position and shift the entries behind
 * it, which keeps the array ordered and free of duplicates; the single release of each block
 * depends on that.
 */
#include "ut_stringset.h"

#include <stdint.h>
#include <string.h>

#include "gen_alloc.h"

void *UTStringSet::operator new(size_t size) { return gen_calloc_hook(1, (unsigned)size); }

void UTStringSet::operator delete(void *block) { gen_free_hook(block); }

UTStringSet::UTStringSet() : members_(NULL), count_(0), capacity_(0) {}

UTStringSet::~UTStringSet() {
  for (u32 i = 0; i < count_; i++) gen_free_hook(members_[i]);
  if (members_ != NULL) gen_free_hook(members_);
}

// Returns count_ when all members lie at lower addresses, so callers check the index before
// reading the entry.
u32 UTStringSet::position(const char *s) const {
  u32 low = 0;
  u32 high = count_;
  while (low < high) {
    u32 middle = low + (high - low) / 2;
    if ((uintptr_t)members_[middle] < (uintptr_t)s) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

char *UTStringSet::add(char *s) {
  if (s == NULL) return NULL;
  u32 index = position(s);
  if (index < count_ && members_[index] == s) return s;
  if (count_ == capacity_) {
    capacity_ = capacity_ == 0 ? 16 : capacity_ * 2;
    members_ = (char **)gen_realloc_array(members_, capacity_, sizeof(char *));
  }
  memmove(members_ + index + 1, members_ + index, (count_ - index) * sizeof(char *));
  members_[index] = s;
  count_++;
  return s;
}

char **UTStringSet::addArray(char **array, i32 n) {
  if (array == NULL) return NULL;
  for (i32 i = 0; n < 0 ? array[i] != NULL : i < n; i++) add(array[i]);
  add((char *)array);
  return array;
}

void UTStringSet::remove(char *s) {
  if (s == NULL) return;
  u32 index = position(s);
  if (index == count_ || members_[index] != s) return;
  memmove(members_ + index, members_ + index + 1, (count_ - index - 1) * sizeof(char *));
  count_--;
}

// The array and its capacity stay for later adds; the destructor releases the array.
void UTStringSet::clear() { count_ = 0; }
