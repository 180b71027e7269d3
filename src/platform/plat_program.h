// Platform layer: the file of the running program.
#ifndef PLAT_PROGRAM_H
#define PLAT_PROGRAM_H

#include <stdint.h>

// Writes the full path of the running program into buffer, cut to size - 1
// characters and NUL-terminated. Returns the length written, or -1 with errno
// set (the buffer then holds an empty text when size > 0).
int plat_program_path(char *buffer, uint32_t size);

#endif
