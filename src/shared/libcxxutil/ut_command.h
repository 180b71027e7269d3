// UTCommand runs one child process: a program with an argument vector, an
// optional working directory and extra environment variables, its standard
// streams optionally on pipes, its output collected while the caller waits.
//
// A child counts as executing until it has ended and every collected output
// has reached its end, so nothing it wrote is lost, however fast it exits.
// Exit status: the exit code, or 128 plus the signal number when a signal
// ended the child (terminate gives 128 + 9). A child that outlives its
// object is collected later by the event loop, never left as a zombie.
#ifndef UT_COMMAND_H
#define UT_COMMAND_H

#include <stddef.h>

#include "gen_types.h"

class UTByteBuffer;
class UTPipe;
class UTString;
class UTStringList;

// Starts argv (argv[0] is the program, one character further with skipDash)
// with pipes for the streams whose pipe-out is not NULL; with
// stderrToStdout the child's standard error joins its standard output and a
// requested stderr pipe is answered with NULL. The extra environment comes
// before ours. argc is not used. false, with nothing left open, on failure.
bool ut_spawn(char *const *argv, int argc, const char *directory, int *process, UTPipe **stdinPipe,
              UTPipe **stdoutPipe, UTPipe **stderrPipe, bool stderrToStdout, bool skipDash,
              const UTStringList *envNames, const UTStringList *envValues);
// ut_spawn in UTCommand's order of arguments; the two options are ignored.
bool ut_spawn_argv(char *const *argv, int argc, int *process, UTPipe **stdinPipe, UTPipe **stdoutPipe,
                   UTPipe **stderrPipe, bool option2, bool stderrToStdout, const char *directory, bool option1,
                   bool skipDash, const UTStringList *envNames, const UTStringList *envValues);
// Splits the line (no dash, no escapes) and starts it without extra
// environment; false for a line without words.
bool ut_spawn_command_line(const char *line, int *process, UTPipe **stdinPipe, UTPipe **stdoutPipe,
                           UTPipe **stderrPipe, bool option2, bool stderrToStdout, const char *directory,
                           bool option1);

class UTCommand {
 public:
  // The line (may be NULL) is split as ut_split_command_line does.
  explicit UTCommand(const char *commandLine = NULL);
  // A copy of n entries of argv (n = -1: up to its NULL).
  UTCommand(char **argv, int n);
  // Terminates a running child unless told not to, waits for it when told
  // to; a child left running is collected later.
  virtual ~UTCommand();
  UTCommand(const UTCommand &) = delete;
  UTCommand &operator=(const UTCommand &) = delete;

  static void *operator new(size_t size);
  static void operator delete(void *object);

  void setCommandLine(const char *line);
  void setArgv(char **argv, int n);
  // NULL texts and indexes outside 0..argc are ignored.
  void appendArg(const char *text);
  void insertArg(const char *text, int index);
  void replaceArg(const char *text, int index);
  void setEnv(const char *name, const char *value);
  void setWorkingDirectory(const char *directory);
  void setCollectStdout(bool collect);
  // Switching on clears stderrToStdout.
  void setCollectStderr(bool collect);
  // Switching on stops collecting standard error separately.
  void setStderrToStdout(bool join);
  void setTerminateOnDestroy(bool terminate) { terminateOnDestroy_ = terminate; }
  void setWaitOnDestroy(bool wait) { waitOnDestroy_ = wait; }
  void setProgramHasDash(bool dash) { programHasDash_ = dash; }
  void setPipeStdin(bool pipe) { pipeStdin_ = pipe; }
  void setWantExitStatus(bool want) { wantExitStatus_ = want; }
  void setOption1(bool option) { option1_ = option; }
  void setOption2(bool option) { option2_ = option; }
  // The child's LD_LIBRARY_PATH gets the program's directory appended; the
  // program must then be named by an absolute path.
  void addProgramDirToLibraryPath() { addProgramDirToLibraryPath_ = true; }

  const char *program() const { return argv_ != NULL ? argv_[0] : NULL; }
  char **argv(int *argc) const;
  UTPipe *stdinPipe() const { return stdinPipe_; }
  UTPipe *stdoutPipe() const { return stdoutPipe_; }
  UTPipe *stderrPipe() const { return stderrPipe_; }
  bool isExecuting() const { return executing_; }
  // The child's process id; -1 when none.
  int processHandle() const { return process_; }
  u32 rawStatus() const { return rawStatus_; }

  bool start();
  // One service step: reads what the child wrote, notices its end; waits at
  // most timeoutMs (-1: without limit) for something to happen.
  void service(i32 timeoutMs);
  bool poll(i32 timeoutMs);
  // True when the child finished within timeoutMs (-1: without limit).
  bool wait(i32 timeoutMs);
  bool terminate();
  // Takes in what the outputs hold right now, without waiting.
  void cancelReads();
  void clearWatchMask();

  // Only after the child has finished.
  i32 exitStatus();
  i32 exitCode();
  // Everything collected so far; only when collection was asked for.
  const u8 *stdoutData(u32 *length);
  const u8 *stderrData(u32 *length);
  // New NUL-terminated copies; NULL when nothing was collected.
  char *takeStdoutText(u32 *length);
  char *takeStderrText(u32 *length);
  // The next complete line (without its LF), waiting at most timeoutMs
  // (0 or -1: until the child ends) for it; NULL when none came.
  char *readLine(i32 timeoutMs, bool fromStdout);
  char *readStdoutLine(i32 timeoutMs) { return readLine(timeoutMs, true); }
  char *readStderrLine(i32 timeoutMs) { return readLine(timeoutMs, false); }
  // A complete line, or after a short look the unterminated rest.
  char *pollStdoutLine(i32 timeoutMs);
  char *pollStderrLine(i32 timeoutMs);
  // Writes everything to the child's standard input, servicing it while the
  // pipe is full; false when the child goes away first.
  bool writeStdin(const void *data, int n);
  bool writeStdin(const char *text);

 private:
  // The bits of watch_.
  enum { WATCH_STDIN = 1, WATCH_STDOUT = 2, WATCH_STDERR = 4, WATCH_PROCESS = 8 };

  void init();
  void freeArgv();
  bool readOutput(int bit);
  void noteEnd(int result, int status);
  void checkProcess();
  void waitForActivity(i32 timeoutMs);
  void finishIfDone();
  // The value, once the child has finished and its end was read.
  i32 finishedStatus(i32 value);
  char *pollLine(i32 timeoutMs, bool fromStdout);
  const char *libraryPathValue();

  char **argv_;
  i32 argc_;
  bool option1_;
  bool option2_;
  bool stderrToStdout_;
  char *workingDirectory_;
  bool terminateOnDestroy_;
  bool waitOnDestroy_;
  bool programHasDash_;
  bool pipeStdin_;
  bool collectStdout_;
  bool collectStderr_;
  bool addProgramDirToLibraryPath_;
  bool wantExitStatus_;
  int process_;
  bool executing_;
  UTByteBuffer *stdoutData_;
  UTByteBuffer *stderrData_;
  UTPipe *stdinPipe_;
  UTPipe *stdoutPipe_;
  UTPipe *stderrPipe_;
  UTStringList *envNames_;
  UTStringList *envValues_;
  u32 watch_;
  u32 statusKnown_;
  i32 exitStatus_;
  u32 rawStatus_;
  i32 exitCode_;
  u32 serviceCount_;
  // Outputs whose last read emptied their pipe (watch bits).
  u32 drained_;
  // Readable once the child has ended; -1 when the system offers none.
  int processWatch_;
  u8 *readBuffer_;
  char *libraryPath_;
};

// Runs the line to its end. On success stores the exit status and the
// collected texts (the caller frees them) with their lengths for the
// out-parameters that are not NULL; false, with nothing stored, when it
// cannot be started.
bool ut_run_command(const char *line, char **stdoutText, char **stderrText, u32 *stdoutLength, u32 *stderrLength,
                    i32 *exitStatus);
// ut_run_command; output receives the wanted standard error followed by the
// wanted standard output (the null string when both are empty); *hadStderr
// tells whether wanted standard error was not empty.
bool ut_run_command_to_string(UTString *output, const char *line, bool wantStdout, bool wantStderr, int *hadStderr,
                              i32 *exitStatus);

// The process id behind a handle; 0 for none.
u32 ut_get_process_id(int process);
// Ends the process at once; false for no handle or when it fails.
bool ut_terminate_process(int process);

#endif
