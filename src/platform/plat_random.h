// The system's random source.
#ifndef PLAT_RANDOM_H
#define PLAT_RANDOM_H

#include <stddef.h>

// Fills the buffer with bytes no other process can foresee: 0, or an error
// code when the source cannot be read.
int plat_random_bytes(void *buffer, size_t size);

#endif
