// Platform layer: who is running: the process and the calling thread.
#ifndef PLAT_THREAD_H
#define PLAT_THREAD_H

#include <stdint.h>

// The id of the calling process.
uint32_t plat_process_id(void);

// The kernel's id of the calling thread; the main thread's id is the process
// id. Ids of ended threads are given out again.
uint32_t plat_thread_id(void);

#endif
