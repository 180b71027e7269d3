// Platform layer: signals the process ignores or catches.
#ifndef PLAT_SIGNAL_H
#define PLAT_SIGNAL_H

typedef void (*plat_crash_fn)(int signal_number);

// Writes to a closed pipe or socket fail with an error instead of ending the
// process. Returns 0, or -1.
int plat_ignore_broken_pipe(void);

// Runs handler when the calling thread faults or the process aborts (an
// illegal instruction, an arithmetic fault, a bad address, a bus error,
// abort). The handler runs on a stack of its own, so a stack overflow reaches
// it too; the signal's default action is back in place while it runs. It
// must do only async-signal-safe work. Returns 0, or -1.
int plat_catch_crashes(plat_crash_fn handler);

#endif
