/*
 * Starts helper programs, builds the command lines for them, and waits for processes to end.
 * Launches go through a UTCommand told not to terminate its process on destruction, so the caller
 * gets back only whether the start worked. The waiting functions share ut_handle_shutdown_timeout,
 * which turns a wait result into a report, a termination or neither. UTChangeDir switches the
 * working directory for the lifetime of an object.
 */
#include "ut_system.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gen_alloc.h"
#include "gen_cwd.h"
#include "gen_dir.h"
#include "gen_env.h"
#include "gen_file.h"
#include "gen_fileops.h"
#include "gen_installdirs.h"
#include "gen_process.h"
#include "gen_string.h"
#include "gen_tmpname.h"
#include "gen_viewpath.h"
#include "genout.h"
#include "ut_command.h"
#include "ut_process.h"

namespace {

const char default_ide_options[] = "-sr_private -nosplash -P";
const u32 ide_attach_steps = 0x8FFFFFFFu;
const int line_limit = 32000;
const int terminated_wait_ms = 10000;
const char batch_extension[] = "cmd";
const char no_browser_text[] =
    "Error: Could not find the default HTML browser: BROWSER is not set and xdg-open is not "
    "installed.";

// Starts a line without waiting for it; the program keeps running after
// the command object is gone.
bool start_detached(const char *line) {
  UTCommand *command = new UTCommand(line);
  command->setTerminateOnDestroy(false);
  bool started = command->start();
  delete command;
  return started;
}

// The text in single quotes for /bin/sh: a quote inside becomes '\''.
char *sh_quote(const char *text) {
  char *quoted = gen_strdup("'");
  // For it's the first run adds it, the quote adds '\'' and the second run adds s, which with the
  // outer quotes gives 'it'\''s'.
  for (const char *p = text; *p != '\0';) {
    size_t run = strcspn(p, "'");
    quoted = gen_concat2n_free(quoted, p, (int)run);
    p += run;
    if (*p == '\'') {
      quoted = gen_concat2_free(quoted, "'\\''");
      p++;
    }
  }
  return gen_concat2_free(quoted, "'");
}

}  // namespace

void ut_spin_step(void) {}

bool ut_launch_ide(u32 pid, const char *idePath, const char *options) {
  char *ide = idePath != NULL ? gen_strdup(idePath)
                              : gen_concat2(gen_getinstalldir(GEN_INSTALL_IDE), "/korvo");
  char number[16];
  gen_snprintf(number, sizeof number, "%u", pid);
  char *line = gen_concat5(ide, " ", options != NULL ? options : default_ide_options, " ", number);
  bool started = start_detached(line);
  gen_free_hook(line);
  gen_free_hook(ide);
  if (!started) return false;
  // Only a process that launches the IDE on itself pauses here, after a successful start; for
  // another pid the function returns at once.
  if (pid == gen_getpid()) {
    gen_sleep(1);
    // The counter must be unsigned, as the limit is larger than the greatest signed 32-bit value.
    for (u32 i = 0; i < ide_attach_steps; i++) ut_spin_step();
  }
  return true;
}

bool ut_launch_ide_for_self(const char *idePath, const char *options) {
  return ut_launch_ide(gen_getpid(), idePath, options);
}

bool ut_command_line_too_long(const char *line) {
  // A line of 31999 characters still passes and one of 32000 does not; NULL counts as short
  // enough.
  return line != NULL && strlen(line) >= (size_t)line_limit;
}

char *ut_shell_command_line(const char *command) {
  char *quoted = sh_quote(command != NULL ? command : "");
  char *line = gen_concat2("/bin/sh -c ", quoted);
  gen_free_hook(quoted);
  return line;
}

// On success the script stays on disk, and the caller owns both the returned name and *shellLine.
// On failure the result and *shellLine are both NULL.
char *ut_write_batch_file(const char *command, char **shellLine) {
  *shellLine = NULL;
  char *chosen = gen_tmpname_beside(NULL, batch_extension);
  if (chosen == NULL) return NULL;
  char *name = gen_strdup(chosen);
  free(chosen);  // the temporary-name functions allocate with malloc
  // Mode x makes the open fail if the file already exists. A NULL script therefore means that no
  // file was created here, and the cleanup below unlinks only when script is set.
  FILE *script = gen_fopen_noinherit(name, "wx");
  bool written = script != NULL && fputs(command != NULL ? command : "", script) >= 0;
  // Buffered text may reach the disk only at fclose, so its result counts as part of the write.
  if (script != NULL && fclose(script) != 0) written = false;
  if (!written) {
    if (script != NULL) gen_plain_unlink(name);
    gen_free_hook(name);
    return NULL;
  }
  gen_makeexecutable(name);
  *shellLine = ut_shell_command_line(name);
  return name;
}

char *ut_default_browser_command(const char *, const char **errorText) {
  const char *browsers = gen_getenv("BROWSER", NULL);
  // BROWSER may list several commands separated by colons; "a:b" yields "a".
  if (browsers != NULL && browsers[0] != '\0')
    return gen_strndup(browsers, (int)strcspn(browsers, ":"));
  char *opener = gen_findprogram("xdg-open", false, true);
  if (opener == NULL && errorText != NULL) *errorText = no_browser_text;
  return opener;
}

char *ut_browser_command_for(const char *url, const char **errorText, const char *ignored) {
  char *command = ut_default_browser_command(ignored, errorText);
  if (command == NULL || url == NULL || url[0] == '\0') return command;
  // With the command "web %1 -n" and the url U the result is "web U -n"; without a %1 it is the
  // command, a blank and U. Only the first %1 is replaced.
  const char *place = strstr(command, "%1");
  if (place == NULL) return gen_concat3_free(command, " ", url);
  char *with_url = gen_strndup(command, (int)(place - command));
  with_url = gen_concat3_free(with_url, url, place + 2);
  // Freed last, because place points into command.
  gen_free_hook(command);
  return with_url;
}

bool ut_open_in_browser(const char *url, const char **errorText, const char *ignored) {
  char *line = ut_browser_command_for(url, errorText, ignored);
  if (line == NULL) return false;
  bool started = start_detached(line);
  gen_free_hook(line);
  return started;
}

bool ut_shell_open(const char *path, const char *, int) {
  char *opener = gen_findprogram("xdg-open", false, true);
  if (opener == NULL || path == NULL) {
    gen_free_hook(opener);
    return false;
  }
  const char *argv[] = {opener, path, NULL};
  UTCommand *command = new UTCommand((char **)argv, 2);
  command->setTerminateOnDestroy(false);
  bool started = command->start();
  delete command;
  // argv points at opener, so it is freed only after the command object is gone.
  gen_free_hook(opener);
  return started;
}

bool ut_wait_for_process_exit(int process, const char *name, i32 timeoutMs, bool report,
                              bool terminate, ut_shutdown_fn callback) {
  int result = ut_wait_any_process(NULL, false, timeoutMs, &process, 1);
  return ut_handle_shutdown_timeout(process, name != NULL ? name : "", result, timeoutMs, report,
                                    terminate, callback);
}

// False means one thing: the wait timed out and the process was left running. True covers every
// other wait result as well as a process terminated here.
bool ut_handle_shutdown_timeout(int process, const char *name, int waitResult, i32 timeoutMs,
                                bool report, bool terminate, ut_shutdown_fn callback) {
  if (waitResult != UT_WAIT_TIMED_OUT) return true;
  if (report)
    gen_message("%s: %s (handle=%d) took more than %d msecs to shut down%s\n",
                ut_program_name_or_default(), name != NULL ? name : "(null)", process, timeoutMs,
                terminate ? ", terminating process" : "");
  if (!terminate) return false;
  // Runs before the termination, so the callback can still act on the process.
  if (callback != NULL) callback(process, name);
  ut_terminate_process(process);
  // A killed child ends at once; the wait is bounded all the same.
  ut_wait_any_process(NULL, false, terminated_wait_ms, &process, 1);
  return true;
}

// The waits run one after another, each with the full timeout: three stuck processes at 1000 ms
// take about 3 seconds, and with terminate each may add up to 10 more. A record left running keeps
// its done value.
void ut_wait_for_processes(int count, UTProcessRecord *records, i32 timeoutMs, bool report,
                           bool terminate) {
  for (int i = 0; i < count; i++) {
    UTProcessRecord &record = records[i];
    int result = ut_wait_any_process(NULL, false, timeoutMs, &record.process, 1);
    if (ut_handle_shutdown_timeout(record.process, record.name, result, timeoutMs, report,
                                   terminate, NULL))
      record.done = 1;
  }
}

const char *ut_program_name_or_default(void) {
  const char *name = gen_getprogname();
  return name != NULL && name[0] != '\0' ? name : "KORVO";
}

UTChangeDir::UTChangeDir() : savedDir_(gen_strdup(gen_getcwd())) {}

// The old directory is saved before change moves away from it, so the destructor can return there.
UTChangeDir::UTChangeDir(const char *dir, bool create) : savedDir_(gen_strdup(gen_getcwd())) {
  change(dir, create);
}

UTChangeDir::~UTChangeDir() {
  V_chdir(savedDir_);
  gen_forgetcwd();
  gen_free_hook(savedDir_);
}

// May be called repeatedly; the destructor still goes back to the directory held at construction.
// NULL stays put and counts as success. The result of gen_mkdirs is not examined, since a
// directory that could not be made shows up as a failed V_chdir.
void UTChangeDir::change(const char *dir, bool create) {
  failed_ = 0;
  if (dir == NULL) return;
  char *absolute = gen_abspath(dir);
  if (create) gen_mkdirs(absolute, 0777);
  failed_ = V_chdir(absolute) != 0;
  gen_forgetcwd();
  gen_free_hook(absolute);
}
