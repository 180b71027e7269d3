// The process-wide allocator hooks and the small allocation helpers.
// The default hooks never return NULL for a real request: running out of
// memory ends the process with exit code 3.
#ifndef GEN_ALLOC_H
#define GEN_ALLOC_H

#include <stddef.h>

#include "gen_types.h"

typedef void *(*gen_calloc_fn)(unsigned count, unsigned size);
typedef void *(*gen_realloc_fn)(void *block, int size);
typedef void (*gen_free_fn)(void *block);

extern gen_calloc_fn gen_calloc_hook;
extern gen_realloc_fn gen_realloc_hook;
extern gen_free_fn gen_free_hook;

void *gen_default_calloc(unsigned count, unsigned size);
void *gen_default_realloc(void *block, int size);
void gen_default_free(void *block);
void gen_free_noop(void *block);

// gen_realloc_hook(block, count * size); a product that does not fit an
// allocation size is out of memory.
void *gen_realloc_array(void *block, unsigned count, unsigned size);
// size, worked out in 64 bits, as an allocation size when it is at most
// limit; a larger size is out of memory, which ends the process even when
// the exit hook returns.
u32 gen_size_to_u32(u64 size, u32 limit);
void gen_free_and_clear(void **slot);
// A copy of size bytes, or NULL for a NULL source, a size the allocator
// hooks cannot be asked for (4 GiB and more) or a hook that gave nothing.
void *gen_memdup(const void *source, size_t size);

// A ring of reusable buffers shared by all callers: a buffer stays untouched
// for at least slots - 1 further calls. Never freed by the caller.
void *gen_scratch_buffer(int slots, unsigned size);
void *gen_scratch_buffer_zeroed(int slots, unsigned size);
char *gen_scratch_strdup(int slots, const char *text);

#endif
