/*
 * Allocation goes through three replaceable function pointers, and the helpers call those pointers
 * rather than the defaults, so a replacement hook serves them too. Element counts are multiplied
 * in 64 bits before the product is narrowed for a hook. The scratch functions share one
 * process-wide ring of buffers, whose position moves on with each request for a size above 0.
 */
#include "gen_alloc.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "gen_exit.h"

gen_calloc_fn gen_calloc_hook = gen_default_calloc;
gen_realloc_fn gen_realloc_hook = gen_default_realloc;
gen_free_fn gen_free_hook = gen_default_free;

// Ends the process when count * size exceeds limit. The product is taken in
// 64 bits so that no request can wrap into a small block.
static bool size_fits(unsigned count, unsigned size, u64 limit) {
  if ((u64)count * size <= limit) return true;
  gen_fatal(3, "Attempt to allocate %#x * %#x bytes\n", count, size);
  return false;
}

void *gen_default_calloc(unsigned count, unsigned size) {
  if (count == 0) return NULL;
  if (!size_fits(count, size, UINT_MAX)) return NULL;
  // A size of 0 still yields a block of its own.
  void *block = size == 0 ? calloc(1, 1) : calloc(count, size);
  if (block == NULL) gen_out_of_memory(count * size);
  return block;
}

// A size of 0 or less frees the block and gives NULL. A NULL block goes to the calloc hook,
// whereas the bytes gained by growing a block have no defined content.
void *gen_default_realloc(void *block, int size) {
  if (size <= 0) {
    gen_free_hook(block);
    return NULL;
  }
  if (block == NULL) return gen_calloc_hook(1, (unsigned)size);
  void *grown = realloc(block, (size_t)size);
  if (grown == NULL) gen_out_of_memory((unsigned)size);
  return grown;
}

void gen_default_free(void *block) { free(block); }

void gen_free_noop(void *) {}

void *gen_realloc_array(void *block, unsigned count, unsigned size) {
  // The realloc hook takes a signed size: 3 * 0x30000000 fits 32 bits but would arrive negative,
  // which the default hook treats as a request to free.
  if (!size_fits(count, size, INT_MAX)) return NULL;
  return gen_realloc_hook(block, (int)(count * size));
}

u32 gen_size_to_u32(u64 size, u32 limit) {
  if (size <= limit) return (u32)size;
  gen_out_of_memory(limit);
  abort();
}

void gen_free_and_clear(void **slot) {
  if (slot == NULL) return;
  gen_free_hook(*slot);
  *slot = NULL;
}

void *gen_memdup(const void *source, size_t size) {
  if (source == NULL || size > 0xFFFFFFFFu) return NULL;
  void *copy = gen_calloc_hook(1, (unsigned)size);
  if (copy != NULL) memcpy(copy, source, size);
  return copy;
}

namespace {

struct ScratchSlot {
  u32 capacity;
  void *buffer;
};

ScratchSlot *scratch_ring;
int scratch_length;
int scratch_current = -1;

}  // namespace

void *gen_scratch_buffer(int slots, unsigned size) {
  if (size == 0) return NULL;
  if (slots < 1) slots = 1;
  if (scratch_length < slots) {
    scratch_ring = (ScratchSlot *)gen_realloc_array(scratch_ring, (unsigned)slots, sizeof(ScratchSlot));
    // The added slots start with capacity 0 and a NULL buffer, so their first use allocates.
    memset(scratch_ring + scratch_length, 0, (size_t)(slots - scratch_length) * sizeof(ScratchSlot));
    scratch_length = slots;
  }
  // With 3 slots the positions run 0, 1, 2, 0. The ring never shrinks, so a caller asking for
  // fewer slots also walks the longer ring.
  if (++scratch_current >= scratch_length) scratch_current = 0;
  ScratchSlot *slot = &scratch_ring[scratch_current];
  if (slot->capacity < size) {
    slot->buffer = gen_realloc_array(slot->buffer, 1, size);
    slot->capacity = size;
  }
  return slot->buffer;
}

void *gen_scratch_buffer_zeroed(int slots, unsigned size) {
  void *buffer = gen_scratch_buffer(slots, size);
  if (buffer != NULL) memset(buffer, 0, size);
  return buffer;
}

char *gen_scratch_strdup(int slots, const char *text) {
  if (text == NULL) return NULL;
  size_t length = strlen(text);
  char *copy = (char *)gen_scratch_buffer(slots, (unsigned)length + 1);
  memcpy(copy, text, length + 1);
  return copy;
}
