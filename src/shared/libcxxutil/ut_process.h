// Pipes and process creation. A process handle is the child's process id; 0
// stands for none. Standard-stream handles are descriptors; -1 leaves the
// child the parent's stream. Arguments reach a child exactly as given: no
// quoting layer sits between a vector and the program.
#ifndef UT_PROCESS_H
#define UT_PROCESS_H

#include <stddef.h>
#include <stdio.h>

#include "gen_types.h"

// One end of a pipe.
class UTPipe {
 public:
  // With noClose the destructor leaves the descriptor open.
  UTPipe(int fd, bool noClose);
  ~UTPipe();
  UTPipe(const UTPipe &) = delete;
  UTPipe &operator=(const UTPipe &) = delete;

  static void *operator new(size_t size);
  static void operator delete(void *object);

  // One read of at most size - 1 bytes, NUL-terminated; *count is the number
  // read (0 at the end of input or when a non-blocking end has nothing). A
  // failed read clears ok; nothing is read once ok is clear.
  bool read(int *count, void *buffer, int size);
  // One write; *count is the number written (0 when a non-blocking end is
  // full). A failed write, a vanished reader too, clears ok.
  bool write(int *count, const void *data, int n);
  // True when bytes are waiting, or when that cannot be told.
  bool hasInput();

  bool isOk() const { return ok_ != 0; }
  void markFailed() { ok_ = 0; }
  void setNoClose(bool noClose) { noClose_ = noClose ? 1 : 0; }
  int fd() const { return fd_; }
  int handle() const { return fd_; }

  // A new pipe: *server writes, *client reads; neither end is inherited by
  // children. Both -1 when it cannot be made.
  static void createPair(int *server, int *client);

 private:
  int fd_;
  u8 noClose_;
  u8 ok_;
};

// Starts a command line, split into words as ut_split_command_line does
// (no dash, no escapes); program, when not NULL, is the file run instead of
// the first word. The program is searched on PATH when it has no '/'. flags
// are accepted for callers' sake and not used. environment: NULL-terminated
// "name=value" entries, NULL for ours. On failure *process is 0.
bool ut_create_process(const char *program, const char *commandLine, const char *directory, int *process,
                       int stdinHandle, int stdoutHandle, int stderrHandle, u32 flags, char *const *environment);
bool ut_create_process_argv(const char *program, char *const *argv, const char *directory, int *process,
                            int stdinHandle, int stdoutHandle, int stderrHandle, u32 flags,
                            char *const *environment);
bool ut_create_process_argv_dir(const char *program, char *const *argv, const char *directory, int *process,
                                int stdinHandle, int stdoutHandle, int stderrHandle, u32 flags);
bool ut_create_process_argv_plain(const char *program, char *const *argv, int *process, int stdinHandle,
                                  int stdoutHandle, int stderrHandle, u32 flags);
bool ut_create_process_program(const char *program, int *process, int stdinHandle, int stdoutHandle,
                               int stderrHandle, u32 flags);
// Sets the hide-console flag and returns the one before (0 at start). Kept
// for callers; children here have no console window to hide, so it changes
// nothing.
u32 ut_set_hide_console(u32 flag);

// Runs a shell line with /bin/sh -c ("cd dir ; cmd" included); false for a
// line of blanks or a failed start.
bool ut_spawn_shell_line(const char *line, int *process, int stdinHandle, int stdoutHandle, int stderrHandle,
                         u32 flags);

// Starts a shell line in directory (NULL: ours), its standard output and/or
// error going to output when asked. With unbuffered, output's buffering is
// switched off; with stdinPipe, the child reads what the parent writes to
// the new pipe end stored there. false when output is NULL, the line is
// empty or the start fails.
bool ut_spawn_in_directory(const char *line, int *process, UTPipe **stdinPipe, bool stdoutToFile,
                           bool stderrToFile, FILE *output, bool ignored, bool unbuffered, const char *directory);
// The same with the output appended to the named file (NULL: our standard
// output); false when the file cannot be opened.
bool ut_spawn_with_output_file(const char *line, int *process, UTPipe **stdinPipe, bool stdoutToFile,
                               bool stderrToFile, const char *fileName, bool ignored, bool unbuffered,
                               const char *directory);

// Waits at most timeoutMs (negative: without limit) for one of the child
// processes to end (all of them when waitAll), then collects it and returns
// its handle, with its exit code in *exitCode when that is not NULL; 0 on a
// time-out; -1 when the wait fails. Exit codes: 128 plus the signal number
// for a signal death.
int ut_wait_any_process(int *exitCode, bool waitAll, int timeoutMs, const int *processes, int count);

// Runs a shell line to its end with its standard output appended to the
// named file (NULL: ours). The exit status, or -1 when the file cannot be
// opened or the line cannot be started.
i32 ut_run_command_to_file(const char *line, const char *fileName);

#endif
