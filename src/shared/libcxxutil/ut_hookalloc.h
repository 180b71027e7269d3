// Class-level operator new and delete through the allocation hooks. A class
// whose objects must come from gen_calloc_hook (zero-filled, never NULL) and
// go back to gen_free_hook inherits from UTHookAllocated.
#ifndef UT_HOOKALLOC_H
#define UT_HOOKALLOC_H

#include <stddef.h>

class UTHookAllocated {
 public:
  static void *operator new(size_t size);
  static void operator delete(void *object);
};

#endif
