// Platform layer: child processes, the pipes to them, and the limits of the
// running process. Descriptors and process ids are plain ints; every call
// prints nothing and reports failure by its result.
#ifndef PLAT_PROCESS_H
#define PLAT_PROCESS_H

#include <stdint.h>
#include <stdio.h>

// What a child's standard stream is connected to, when it is not a
// descriptor of the parent.
enum { PLAT_STDIO_INHERIT = -1, PLAT_STDIO_NULL = -2 };

struct plat_spawn_request {
  // A name without '/' is searched on PATH.
  const char *program;
  // NULL-terminated; each entry reaches the child exactly as given.
  char *const *argv;
  // NULL-terminated "name=value" entries; NULL for the parent's environment.
  char *const *envp;
  // The child's working directory; NULL for the parent's.
  const char *directory;
  // Descriptors of the parent that become the child's 0, 1 and 2, or
  // PLAT_STDIO_INHERIT / PLAT_STDIO_NULL.
  int stdio[3];
};

// Starts a child. In the child every descriptor above 2 is closed, SIGPIPE
// has its default action and no signal is blocked. Returns 0 and the child's
// id in *pid, or an errno value.
int plat_spawn(const struct plat_spawn_request *request, int *pid);

// Replaces the process image with path (not searched on PATH), argv as
// given, SIGPIPE back to its default action. Returns only on failure, with
// an errno value; the SIGPIPE action is then restored.
int plat_exec(const char *path, char *const *argv);

// Runs path (not searched on PATH) with argv as given and the parent's
// standard streams and environment, and waits for it; async-signal-safe, so
// a fault handler may call it. The exit code (128 plus the signal number when
// a signal ended the child), or -1 when it could not be started or waited
// for; a program that cannot be executed ends with 127. A request to end the
// process (plat_signal.h), before the wait or during it, ends the wait
// within 10 ms: the child is sent SIGTERM and the answer is -1.
int plat_run_and_wait_in_fault(const char *path, char *const *argv);

// The parent's environment, NULL-terminated.
char *const *plat_environment(void);

// A pipe whose two ends are closed on exec: fds[0] reads, fds[1] writes.
// 0 or an errno value.
int plat_pipe(int fds[2]);
// Reads and writes on this end return at once instead of waiting.
int plat_set_nonblocking(int fd);

// One read or write on a pipe end, repeated when a signal interrupts it: the
// byte count, 0 at the end of input, -1 with errno (EAGAIN when a
// non-blocking end has nothing to give or take). A write to a pipe whose
// reader has gone fails with EPIPE instead of raising SIGPIPE.
long plat_pipe_read(int fd, void *buffer, unsigned long size);
long plat_pipe_write(int fd, const void *bytes, unsigned long size);
// The descriptor under a stream; -1 when it has none.
int plat_stream_descriptor(FILE *stream);
// The number of bytes waiting to be read; -1 when the system cannot tell.
int plat_bytes_waiting(int fd);

// Results of plat_child_wait.
enum { PLAT_CHILD_GONE = -1, PLAT_CHILD_RUNNING = 0, PLAT_CHILD_ENDED = 1 };

// Collects the end of one of our children, waiting for it when block is
// set. *status receives the exit code, or 128 plus the signal number when a
// signal ended the child. A child that was already collected, or that is
// not ours, is PLAT_CHILD_GONE.
int plat_child_wait(int pid, bool block, int *status);
// Whether the child runs, has ended (it is left to be collected) or cannot
// be waited for (PLAT_CHILD_GONE: already collected, or not our child).
int plat_child_state(int pid);
// Ends the child at once (SIGKILL). 0 or an errno value.
int plat_child_kill(int pid);
// A descriptor that becomes readable when the child ends, or -1 when the
// system offers none; the caller closes it.
int plat_child_watch(int pid);

// True when a process with this id exists and has not ended.
bool plat_process_alive(uint32_t pid);

// Limits the processor time of this process to seconds (the system ends it
// when they are used). 0 or an errno value.
int plat_cpu_time_limit(unsigned seconds);
// The lowest scheduling priority, or back to the normal one (which may need
// privilege). 0 or an errno value.
int plat_low_priority(bool low);

#endif
