/*
 * Routes inheriting classes' new and delete through paired allocation hooks.
 */
#include "ut_hookalloc.h"

#include "gen_alloc.h"

// The size must fit in unsigned.
void *UTHookAllocated::operator new(size_t size) { return gen_calloc_hook(1, (unsigned)size); }

void UTHookAllocated::operator delete(void *object) { gen_free_hook(object); }
