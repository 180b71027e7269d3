/*
 * Ends the process at once, skipping atexit handlers and stdio flushing.
 */
#include "plat_exit.h"

#include <unistd.h>

void plat_exit_now(int exit_code) { _exit(exit_code); }
