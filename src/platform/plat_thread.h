// Platform layer: who is running, the calling thread and the program file.
#ifndef PLAT_THREAD_H
#define PLAT_THREAD_H

#include <stdint.h>

// The id of the calling process.
uint32_t plat_process_id(void);

// The kernel's id of the calling thread; the main thread's id is the process
// id. Ids of ended threads are given out again.
uint32_t plat_thread_id(void);

// Writes the full path of the running program into buffer, cut to size - 1
// characters and NUL-terminated. Returns the length written, or -1 with errno
// set (the buffer then holds an empty text when size > 0).
int plat_program_path(char *buffer, uint32_t size);

#endif
