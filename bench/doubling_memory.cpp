// The peak of the bytes malloc holds, for the doubling table: malloc, calloc,
// realloc and free of the whole program pass through here, and count while a
// measurement asks for it. Counting costs one test of a flag otherwise.
#include <malloc.h>
#include <stddef.h>

#include "doubling_memory.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
}

namespace {

bool counting;
long long held;
long long peak;

void taken(void *block) {
  if (!counting || block == NULL) return;
  held += (long long)malloc_usable_size(block);
  if (held > peak) peak = held;
}

void given_back(void *block) {
  if (counting && block != NULL) held -= (long long)malloc_usable_size(block);
}

}  // namespace

extern "C" void *malloc(size_t size) {
  void *block = __libc_malloc(size);
  taken(block);
  return block;
}

extern "C" void *calloc(size_t count, size_t size) {
  void *block = __libc_calloc(count, size);
  taken(block);
  return block;
}

extern "C" void *realloc(void *block, size_t size) {
  given_back(block);
  void *grown = __libc_realloc(block, size);
  // A failed realloc keeps the block it was given.
  taken(grown != NULL ? grown : size != 0 ? block : NULL);
  return grown;
}

extern "C" void free(void *block) {
  given_back(block);
  __libc_free(block);
}

void doubling_memory_start() {
  held = 0;
  peak = 0;
  counting = true;
}

long long doubling_memory_stop() {
  counting = false;
  return peak;
}
