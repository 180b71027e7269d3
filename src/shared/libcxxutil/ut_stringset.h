// UTStringSet: heap strings whose release is deferred to one point. Hand
// every string allocated during some piece of work to the set, and delete the
// set at the end: it frees each member once, through gen_free_hook.
// Members are told apart by address, not by text.
#ifndef UT_STRINGSET_H
#define UT_STRINGSET_H

#include <stddef.h>

#include "gen_types.h"

class UTStringSet {
 public:
  static void *operator new(size_t size);
  static void operator delete(void *block);

  UTStringSet();
  UTStringSet(const UTStringSet &) = delete;
  UTStringSet &operator=(const UTStringSet &) = delete;
  // Frees every member once, in address order.
  ~UTStringSet();

  // Makes s a member and returns it; NULL is not added.
  char *add(char *s);
  // Adds the first n entries (n = -1: up to the first NULL), then the array
  // itself; returns the array.
  char **addArray(char **array, i32 n);
  // Take members out without freeing them.
  void remove(char *s);
  void clear();

 private:
  // The index of s, or where it would go.
  u32 position(const char *s) const;

  // In ascending address order.
  char **members_;
  u32 count_;
  u32 capacity_;
};

#endif
