/*
 * Gives the kernel's numbers for the calling process and thread; in the main thread the two are
 * equal.
 */
#include "plat_thread.h"

#include <unistd.h>

uint32_t plat_process_id(void) { return (uint32_t)getpid(); }

uint32_t plat_thread_id(void) { return (uint32_t)gettid(); }
