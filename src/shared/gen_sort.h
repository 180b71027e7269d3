// In-place sorts with a context argument and a replaceable element exchange,
// and a binary search with a context argument. The sorts never recurse and
// never allocate, except gen_stablesort for more than 64 elements.
#ifndef GEN_SORT_H
#define GEN_SORT_H

#include "gen_types.h"

// Negative, zero or positive as a sorts before, equal to or after b. For
// gen_bsearch, a is the key and b an element.
typedef int (*gen_compare_fn)(void *ctx, const void *a, const void *b);

// Exchanges the size bytes at a and b.
typedef void (*gen_exchange_fn)(void *a, void *b, u32 size);

// Sorts n elements of size bytes at base; a NULL exchange means gen_swapbytes.
void gen_qsort(void *ctx, void *base, u32 n, u32 size, gen_compare_fn compare, gen_exchange_fn exchange);

// As gen_qsort, and equal elements keep their input order.
void gen_stablesort(void *ctx, void *base, u32 n, u32 size, gen_compare_fn compare, gen_exchange_fn exchange);

// The default exchange: by 4-byte words when a, b and size allow it.
void gen_swapbytes(void *a, void *b, u32 size);

// An element of the sorted array at base that compares equal to key, or NULL.
void *gen_bsearch(void *ctx, const void *key, const void *base, u32 n, u32 size, gen_compare_fn compare);

// Compares two elements of an array of C-string pointers (const char *),
// reading NULL as "".
int gen_cmpstrptr(void *ctx, const void *a, const void *b);

#endif
