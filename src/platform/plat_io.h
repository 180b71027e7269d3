// Platform layer: raw reads and writes on descriptors, below any buffering.
#ifndef PLAT_IO_H
#define PLAT_IO_H

#include <stddef.h>

// Reads at most count bytes from descriptor fd: the number read, 0 at the end
// of the input, or -1 with errno (an interrupting signal gives -1 too).
long plat_read(int fd, void *buffer, size_t count);

// Writes at most count bytes to descriptor fd: the number written, or -1 with
// errno (an interrupting signal gives -1 too).
long plat_write(int fd, const void *buffer, size_t count);

// One write of the bytes to the standard error descriptor, started again
// when a signal interrupts it before anything was written; a short write is
// not continued. Needs neither the heap nor stdio, so it serves the
// out-of-memory report. Sets no errno that callers should read.
void plat_write_stderr(const char *bytes, size_t length);

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is
// closed, so that no file opened later takes its number and receives what
// is written to standard output or error.
void plat_fill_standard_streams(void);

#endif
