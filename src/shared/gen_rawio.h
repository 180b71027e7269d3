// Raw descriptor input and output and a stream copier.
#ifndef GEN_RAWIO_H
#define GEN_RAWIO_H

#include <stdio.h>

#include "gen_types.h"

// One read or write of at most count bytes on descriptor fd: the number of
// bytes moved (0 at the end of input), or -1 with errno.
int gen_read(int fd, void *buffer, int count);
int gen_write(int fd, const void *buffer, int count);

// One write of the bytes to the standard error descriptor, started again
// when a signal interrupts it; a short write is
// not continued.
void gen_write_stderr(const char *bytes, int length);

// Copies count bytes (all when count is negative) in chunks of at most 1024.
// Returns 0, -1 when input ends early, -2 when a write falls short.
int gen_copystream(FILE *in, FILE *out, i64 count);

#endif
