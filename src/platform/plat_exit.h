// Platform layer: ending the process at once.
#ifndef PLAT_EXIT_H
#define PLAT_EXIT_H

// Ends the process with exit_code without running exit handlers or flushing
// stdio streams (the system's _exit). For an end that must not run the exit
// work again, such as a fatal error inside an exit handler.
[[noreturn]] void plat_exit_now(int exit_code);

#endif
