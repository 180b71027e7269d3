// Helpers shared by the benchmarks: counting allocations through the
// allocation hooks, and a connected loopback TCP pair.
#ifndef BENCH_SUPPORT_H
#define BENCH_SUPPORT_H

#include "gen_alloc.h"

// Allocations through the calloc and realloc hooks since counting began.
extern u64 allocations;
void count_allocations(bool on);

// A connected loopback TCP pair with TCP_NODELAY on both ends.
bool tcp_pair(int *ours, int *theirs);

#endif
