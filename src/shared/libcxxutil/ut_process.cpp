/*
 * Starts child processes, feeds them through pipes and waits for them to end. Launches from a
 * shell line pass through spawn_shell and the others through ut_create_process_argv; both meet in
 * spawn_with, which makes the platform call and reports the process id. A UTPipe is the parent's
 * end of a child's standard input when the caller asks for one. ut_wait_any_process alternates
 * between looking at the children and sleeping until one may have ended, and collects a child only
 * once its condition is met.
 */
#include "ut_process.h"

#include <errno.h>
#include <string.h>

#include <vector>

#include "gen_alloc.h"
#include "gen_viewpath.h"
#include "plat_file.h"
#include "plat_poll.h"
#include "plat_process.h"
#include "ut_argv.h"
#include "ut_time.h"

namespace {

// How long a wait sleeps between looks at a child when the system cannot
// signal its end on a descriptor.
const int poll_slice_ms = 10;

// Any negative handle, not just -1, leaves the child with the parent's own stream.
int stdio_of(int handle) { return handle >= 0 ? handle : PLAT_STDIO_INHERIT; }

// stdio holds the child's descriptors 0, 1 and 2 in that order. On failure *process is set to 0,
// so callers never see a stale id.
bool spawn_with(const char *program, char *const *argv, const char *directory, int *process, const int stdio[3],
                char *const *environment) {
  plat_spawn_request request = {};
  request.program = program;
  request.argv = argv;
  request.envp = environment;
  request.directory = directory;
  for (int i = 0; i < 3; i++) request.stdio[i] = stdio[i];
  int pid = 0;
  bool started = plat_spawn(&request, &pid) == 0;
  *process = started ? pid : 0;
  return started;
}

// NULL counts as blank. Only spaces and tabs are skipped, so a line holding just a newline is not
// blank and reaches the shell.
bool blank_line(const char *line) {
  if (line == NULL) return true;
  while (*line == ' ' || *line == '\t') line++;
  return *line == '\0';
}

// The whole line travels as one argument after -c, so quoting, expansion and redirection are left
// to the shell. A true result means that the shell started, not that the command in the line was
// found.
bool spawn_shell(const char *line, const char *directory, int *process, const int stdio[3]) {
  *process = 0;
  if (blank_line(line)) return false;
  char shell[] = "/bin/sh";
  char flag[] = "-c";
  char *argv[] = {shell, flag, const_cast<char *>(line), NULL};
  return spawn_with(shell, argv, directory, process, stdio, NULL);
}

enum WaitState { WAITING, DONE, IMPOSSIBLE };

// The watch of a child that has ended: no longer waited on.
const int ENDED_WATCH = -2;

// Which of the children have ended, without collecting them. A process that
// cannot be waited for (not, or no longer, our child) makes the wait
// impossible: it would otherwise only ever end in a time-out. The watch of
// an ended child is let go: it stays ready, and waiting on it would spin
// while the others run.
WaitState children_done(const int *processes, int count, bool waitAll, int *first_ended, std::vector<int> *watches) {
  // Counted afresh on each call: children that ended earlier have not been collected, so they
  // still report their end and are counted again.
  int ended = 0;
  *first_ended = -1;
  for (int i = 0; i < count; i++) {
    int state = plat_child_state(processes[i]);
    if (state == PLAT_CHILD_GONE) return IMPOSSIBLE;
    if (state != PLAT_CHILD_ENDED) continue;
    // After the first sighting the watch is negative, so a later call cannot close the same
    // descriptor twice.
    if ((*watches)[i] >= 0) plat_close((*watches)[i]);
    (*watches)[i] = ENDED_WATCH;
    ended++;
    // This is the lowest index among the ended children, not the one that ended first.
    if (*first_ended < 0) *first_ended = i;
  }
  return (waitAll ? ended == count : ended > 0) ? DONE : WAITING;
}

// Waits until a child may have ended or the time is up.
void wait_for_an_end(const std::vector<int> &watches, int timeoutMs) {
  std::vector<plat_wait_entry> items;
  bool unwatched = false;
  for (int fd : watches) {
    if (fd >= 0) items.push_back(plat_wait_entry{fd, PLAT_WAIT_READ, 0});
    // A negative watch other than ENDED_WATCH belongs to a child that may still be running but has
    // no descriptor to announce its end.
    unwatched = unwatched || (fd < 0 && fd != ENDED_WATCH);
  }
  // With such a child the sleep is cut to a slice, so that the caller looks again soon: a timeout
  // of -1 or 500 becomes 10, while 4 stays 4.
  if (unwatched && (timeoutMs < 0 || timeoutMs > poll_slice_ms)) timeoutMs = poll_slice_ms;
  plat_wait(items.data(), (unsigned)items.size(), timeoutMs);
}

}  // namespace

void *UTPipe::operator new(size_t size) { return gen_calloc_hook(1, (unsigned)size); }

void UTPipe::operator delete(void *object) { gen_free_hook(object); }

UTPipe::UTPipe(int fd, bool noClose) : fd_(fd), noClose_(noClose ? 1 : 0), ok_(1) {}

// With noClose the descriptor belongs to someone else and outlives this object.
UTPipe::~UTPipe() {
  if (!noClose_ && fd_ >= 0) plat_close(fd_);
}

// The result tells whether the pipe is still usable, not whether data came: an empty non-blocking
// pipe (EAGAIN) and the end of input both give true with *count 0. Any other error clears ok_,
// after which reads and writes on this object fail at once.
bool UTPipe::read(int *count, void *buffer, int size) {
  *count = 0;
  if (!ok_ || size < 1) return false;
  // One byte is kept back for the terminator, so a buffer of 16 takes at most 15 bytes. The data
  // may itself contain zero bytes; *count is the real length.
  long got = plat_pipe_read(fd_, buffer, (unsigned long)size - 1);
  if (got < 0 && errno != EAGAIN) ok_ = 0;
  if (got > 0) *count = (int)got;
  ((char *)buffer)[*count] = '\0';
  return ok_ != 0;
}

// May accept less than n bytes, or none when the pipe is full and non-blocking, and still return
// true. The caller has to send the rest itself, starting at data + *count.
bool UTPipe::write(int *count, const void *data, int n) {
  *count = 0;
  if (!ok_) return false;
  long put = plat_pipe_write(fd_, data, n > 0 ? (unsigned long)n : 0);
  if (put < 0 && errno != EAGAIN) ok_ = 0;
  if (put > 0) *count = (int)put;
  return ok_ != 0;
}

bool UTPipe::hasInput() { return plat_bytes_waiting(fd_) != 0; }

// Data flows from server to client: the server gets the write end and the client the read end.
// Both are -1 on failure.
void UTPipe::createPair(int *server, int *client) {
  int fds[2];
  if (plat_pipe(fds) != 0) {
    *server = -1;
    *client = -1;
    return;
  }
  *client = fds[0];
  *server = fds[1];
}

// Splits the command line itself, without a shell. A NULL program runs the first word of the line;
// otherwise that word is only what the child sees as argv[0]. A line without words starts nothing
// and sets *process to 0.
bool ut_create_process(const char *program, const char *commandLine, const char *directory, int *process,
                       int stdinHandle, int stdoutHandle, int stderrHandle, u32 flags, char *const *environment) {
  int count = 0;
  char **argv = ut_split_command_line(commandLine, &count, false, false);
  bool started = false;
  if (count > 0) {
    started = ut_create_process_argv(program != NULL ? program : argv[0], argv, directory, process, stdinHandle,
                                     stdoutHandle, stderrHandle, flags, environment);
  } else {
    *process = 0;
  }
  ut_free_argv(argv);
  return started;
}

bool ut_create_process_argv(const char *program, char *const *argv, const char *directory, int *process,
                            int stdinHandle, int stdoutHandle, int stderrHandle, u32 flags,
                            char *const *environment) {
  (void)flags;
  const int stdio[3] = {stdio_of(stdinHandle), stdio_of(stdoutHandle), stdio_of(stderrHandle)};
  return spawn_with(program, argv, directory, process, stdio, environment);
}

bool ut_create_process_argv_dir(const char *program, char *const *argv, const char *directory, int *process,
                                int stdinHandle, int stdoutHandle, int stderrHandle, u32 flags) {
  return ut_create_process_argv(program, argv, directory, process, stdinHandle, stdoutHandle, stderrHandle, flags,
                                NULL);
}

bool ut_create_process_argv_plain(const char *program, char *const *argv, int *process, int stdinHandle,
                                  int stdoutHandle, int stderrHandle, u32 flags) {
  return ut_create_process_argv(program, argv, NULL, process, stdinHandle, stdoutHandle, stderrHandle, flags, NULL);
}

bool ut_create_process_program(const char *program, int *process, int stdinHandle, int stdoutHandle,
                               int stderrHandle, u32 flags) {
  // The program name is the sole argument, so spaces in it do not split it.
  char *argv[] = {const_cast<char *>(program), NULL};
  return ut_create_process_argv(program, argv, NULL, process, stdinHandle, stdoutHandle, stderrHandle, flags, NULL);
}

u32 ut_set_hide_console(u32 flag) {
  static u32 hide_console = 0;
  u32 before = hide_console;
  hide_console = flag;
  return before;
}

bool ut_spawn_shell_line(const char *line, int *process, int stdinHandle, int stdoutHandle, int stderrHandle,
                         u32 flags) {
  (void)flags;
  const int stdio[3] = {stdio_of(stdinHandle), stdio_of(stdoutHandle), stdio_of(stderrHandle)};
  return spawn_shell(line, NULL, process, stdio);
}

bool ut_spawn_in_directory(const char *line, int *process, UTPipe **stdinPipe, bool stdoutToFile,
                           bool stderrToFile, FILE *output, bool ignored, bool unbuffered, const char *directory) {
  (void)ignored;
  *process = 0;
  if (stdinPipe != NULL) *stdinPipe = NULL;
  if (output == NULL || blank_line(line)) return false;
  if (unbuffered) setvbuf(output, NULL, _IONBF, 0);
  // Whatever the parent has buffered must go out first, or it would land after output the child
  // writes to the same descriptor.
  fflush(output);
  int stdio[3] = {PLAT_STDIO_INHERIT, PLAT_STDIO_INHERIT, PLAT_STDIO_INHERIT};
  if (stdoutToFile) stdio[1] = plat_stream_descriptor(output);
  if (stderrToFile) stdio[2] = plat_stream_descriptor(output);
  int writer = -1;
  int reader = -1;
  if (stdinPipe != NULL) {
    UTPipe::createPair(&writer, &reader);
    if (writer < 0) return false;
    stdio[0] = reader;
  }
  bool started = spawn_shell(line, directory, process, stdio);
  // The child has its own copy of the read end. Were the parent's left open, writing after the
  // child's end would still find a reader and could fill the pipe and block instead of failing.
  if (reader >= 0) plat_close(reader);
  if (started && writer >= 0) {
    *stdinPipe = new UTPipe(writer, false);
  } else if (writer >= 0) {
    // Without a child there is no reader, so no UTPipe is handed out and *stdinPipe stays NULL.
    plat_close(writer);
  }
  return started;
}

bool ut_spawn_with_output_file(const char *line, int *process, UTPipe **stdinPipe, bool stdoutToFile,
                               bool stderrToFile, const char *fileName, bool ignored, bool unbuffered,
                               const char *directory) {
  FILE *output = fileName != NULL ? V_fopen(fileName, "a+") : stdout;
  if (output == NULL) {
    *process = 0;
    return false;
  }
  bool started = ut_spawn_in_directory(line, process, stdinPipe, stdoutToFile, stderrToFile, output, ignored,
                                       unbuffered, directory);
  // Closes only the parent's stream; a child that was started keeps writing through its own
  // descriptor. stdout is not ours to close.
  if (output != stdout) fclose(output);
  return started;
}

// Returns the id of an ended child, 0 when the time runs out, or -1 for bad arguments or a child
// that cannot be waited for. With waitAll the id and exit code are those of the first child in the
// array. A negative timeout waits without limit; 0 looks once and returns.
int ut_wait_any_process(int *exitCode, bool waitAll, int timeoutMs, const int *processes, int count) {
  if (processes == NULL || count < 1) return -1;
  std::vector<int> watches;
  // Opened once for the whole wait and kept at the same index as their process, which
  // children_done relies on.
  for (int i = 0; i < count; i++) watches.push_back(plat_child_watch(processes[i]));
  u32 start = ut_get_tick_count();
  int result = 0;
  for (;;) {
    int ended = -1;
    WaitState state = children_done(processes, count, waitAll, &ended, &watches);
    if (state == IMPOSSIBLE) {
      result = -1;
      break;
    }
    if (state == DONE) {
      int code = -1;
      bool read = plat_child_wait(processes[ended], true, &code) == PLAT_CHILD_ENDED;
      if (read && exitCode != NULL) *exitCode = code;
      result = read ? processes[ended] : -1;
      break;
    }
    i32 left = timeoutMs;
    if (timeoutMs >= 0) {
      // Measured from the start, so early wake-ups do not extend the wait. The unsigned difference
      // survives a wrap of the tick count: from 0xFFFFFFF0 to 0x10 is 32 ms, which leaves 68 of
      // 100.
      left = timeoutMs - (i32)(ut_get_tick_count() - start);
      if (left <= 0) break;
    }
    wait_for_an_end(watches, left);
  }
  // Every way out of the loop comes through here, so the watches of children still running are
  // released too.
  for (int fd : watches) {
    if (fd >= 0) plat_close(fd);
  }
  return result;
}

// Blocks until the shell ends and returns its status, or -1 when the file cannot be opened, the
// shell cannot start or the wait fails. Only standard output goes to the file; a NULL name uses
// the parent's stdout.
i32 ut_run_command_to_file(const char *line, const char *fileName) {
  // Appending leaves no stale tail of an older, longer output behind.
  FILE *output = fileName != NULL ? V_fopen(fileName, "a") : stdout;
  if (output == NULL) return -1;
  fflush(output);
  const int stdio[3] = {PLAT_STDIO_INHERIT, plat_stream_descriptor(output), PLAT_STDIO_INHERIT};
  int process = 0;
  i32 status = -1;
  if (spawn_shell(line, NULL, &process, stdio) && plat_child_wait(process, true, &status) != PLAT_CHILD_ENDED) {
    // The failed wait may have written to status already.
    status = -1;
  }
  if (output != stdout) fclose(output);
  return status;
}
