// Starting things for the user or for debugging: the IDE attached to a
// process, shell lines, the default browser and documents; bounded waits for
// processes to end; and a scoped change of the working directory. Shell
// lines run through /bin/sh -c; the browser is $BROWSER, else xdg-open.
#ifndef UT_SYSTEM_H
#define UT_SYSTEM_H

#include "gen_types.h"

// Starts "<ide> <options> <pid>" (defaults: the IDE installation's "korvo"
// and "-sr_private -nosplash -P"). For this very process it then waits
// a while, so that the IDE can attach before the caller goes on.
bool ut_launch_ide(u32 pid, const char *idePath, const char *options);
bool ut_launch_ide_for_self(const char *idePath, const char *options);
// One step of the wait for the IDE; a place for a breakpoint.
void ut_spin_step(void);

// Lines of 32000 characters or more are too long to start.
bool ut_command_line_too_long(const char *line);
// "/bin/sh -c '<command>'", the command quoted for the shell; a new text.
char *ut_shell_command_line(const char *command);
// Writes the command text, unchanged, into a new executable shell script
// "<tmp>/tq_....cmd" and returns its name, with *shellLine the line that runs
// it; the caller removes the file and frees both texts (gen_free_hook). NULL,
// *shellLine NULL and no file left when it cannot be written whole. The file
// is always a new one: whatever lies under its name already, a link too, is
// neither written nor followed.
char *ut_write_batch_file(const char *command, char **shellLine);

// The browser's command: $BROWSER (its first entry), else xdg-open; NULL
// with *errorText (may be NULL) set when there is neither.
char *ut_default_browser_command(const char *ignored, const char **errorText);
// The browser's command with the URL in place of "%1", else after a blank.
char *ut_browser_command_for(const char *url, const char **errorText, const char *ignored);
// True when the browser started.
bool ut_open_in_browser(const char *url, const char **errorText, const char *ignored);
// Opens a file or URL with the desktop's program for it (xdg-open); true
// when that started.
bool ut_shell_open(const char *path, const char *ignored, int ignored2);

typedef void (*ut_shutdown_fn)(int process, const char *name);
// The result of a wait that timed out (ut_wait_any_process).
enum { UT_WAIT_TIMED_OUT = 0 };
// Waits at most timeoutMs for the child process (a handle of ut_process.h)
// to end, then ut_handle_shutdown_timeout.
bool ut_wait_for_process_exit(int process, const char *name, i32 timeoutMs, bool report,
                              bool terminate, ut_shutdown_fn callback);
// True unless the wait timed out. Then, with report, a line on standard
// error; with terminate, the callback and the end of the process (true).
bool ut_handle_shutdown_timeout(int process, const char *name, int waitResult, i32 timeoutMs,
                                bool report, bool terminate, ut_shutdown_fn callback);

struct UTProcessRecord {
  int process;
  const char *name;
  u8 done;
  u32 spare;
};
// Waits for each process in turn, each at most timeoutMs; done is set for
// those that ended (or were ended).
void ut_wait_for_processes(int count, UTProcessRecord *records, i32 timeoutMs, bool report,
                           bool terminate);
// The program's name, or "KORVO".
const char *ut_program_name_or_default(void);

// Changes the working directory for the object's lifetime.
class UTChangeDir {
 public:
  UTChangeDir();
  // With create, the directory and its missing parents are made first.
  UTChangeDir(const char *dir, bool create);
  ~UTChangeDir();
  UTChangeDir(const UTChangeDir &) = delete;
  UTChangeDir &operator=(const UTChangeDir &) = delete;

  // Changes again; the directory to go back to stays the first one.
  void change(const char *dir, bool create);
  bool failed() const { return failed_ != 0; }

 private:
  char *savedDir_;
  u8 failed_ = 0;
};

#endif
