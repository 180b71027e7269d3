// Running commands and waiting for them, the process's own id, limits and
// priority, sleeping, and a wait on descriptors.
#ifndef GEN_PROCESS_H
#define GEN_PROCESS_H

#include "gen_types.h"

// Runs the command line with /bin/sh -c (so the shell's quoting rules hold)
// and waits for it. The letter 'q' in options gives the child /dev/null for
// its standard streams; otherwise it shares ours, which are flushed first.
// Returns the exit code (128 plus the signal number when a signal ended the
// child), or -1 when it cannot be started or waited for.
int gen_spawn_ex(char *command_line, const char *options);
int gen_spawn(char *command_line);

// Replaces the process image with path; every argument reaches the new image
// exactly as given. Returns only on failure, with -1.
int gen_execv_quoted(const char *path, char **argv);

unsigned gen_getpid(void);
// True while a process with that id exists and has not ended.
bool gen_isprocessalive(unsigned pid);

// Limits the processor time of the process to seconds; the system ends it
// when they are used up. A refused limit is fatal (exit code 1).
void gen_setcputimelimit(int seconds);

// Sleep seconds, or give up the time slice; both return 0.
int gen_sleep(unsigned seconds);
int gen_yield(void);

// The lowest priority for a level above 0, else the normal one; true when
// the system agreed.
bool gen_setlowpriority(int level);

// Waits at most timeout_ms until one of the descriptors (-1 entries are
// skipped) is readable. Returns the milliseconds spent: timeout_ms on a
// time-out or without descriptors (after sleeping that long), otherwise at
// least 1.
unsigned gen_waitfds(unsigned timeout_ms, int count, const int *fds);

#endif
