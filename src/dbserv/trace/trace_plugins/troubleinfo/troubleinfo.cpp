#include "troubleinfo.h"

#include <stdint.h>

#include <string>

#include "gen_alloc.h"
#include "gen_cwd.h"
#include "gen_installdirs.h"
#include "gen_lockfile.h"
#include "gen_path.h"
#include "gen_shm.h"
#include "gen_string.h"
#include "gen_tmpname.h"
#include "gen_viewpath.h"
#include "genout.h"
#include "plat_exit.h"
#include "plat_file.h"
#include "plat_io.h"
#include "plat_process.h"
#include "plat_signal.h"
#include "rne_dump.h"
#include "troubleinfo_document.h"

namespace {

const char INTERNAL_ERROR[] = "An internal error has occurred.";
const char INCLUDED_ABOVE[] = "The xml output has been included above.";
const int STDERR_FD = 2;
// Room for the fault handler's own frames before the interrupted code's.
const int FRAMES_COLLECTED = TROUBLEINFO_MAX_FRAMES + 64;

enum Notice {
  NOTICE_INTERNAL_ERROR,
  NOTICE_INCLUDED_ABOVE,
  NOTICE_RUN_FAULTPOST,
  NOTICE_REPORT_NOT_WRITTEN,
  NOTICE_COUNT
};

struct Tools {
  std::string faultpost;  // empty when not found
  std::string faultfmt;   // empty when not found or suppressed
};

// Everything the fault handler reads is made before any fault, so that it
// neither allocates nor formats.
struct Prepared {
  bool done = false;
  Tools tools;
  char *report_file = NULL;  // NULL: the report goes to standard error
  char *post_argv[4] = {};
  char *format_argv[6] = {};
  char *program_text = NULL;
  char *notices[NOTICE_COUNT] = {};      // the texts
  char *notice_lines[NOTICE_COUNT] = {};  // as the default writer prints errors
};

Prepared prepared;
u8 auto_report = 1;
u8 print_report = 0;
int feature_number = TROUBLEINFO_NO_FEATURE;
volatile bool handling_fault;

void replace(char *&slot, char *value) {
  gen_free_hook(slot);
  slot = value;
}

void replace(char *&slot, const std::string &value) { replace(slot, gen_strdup(value.c_str())); }

std::string tool_path(const char *name) {
  const char *dir = gen_getexecdir();
  if (dir == NULL) return std::string();
  char *path = gen_joinpath(dir, name);
  std::string found = gen_isprogfile(path) == 1 ? path : "";
  gen_free_hook(path);
  return found;
}

// A ".dnm" file beside the program keeps the formatter away.
bool formatter_suppressed() {
  char *marker = gen_replaceext(gen_getprogpath(), "dnm");
  bool suppressed = marker != NULL && V_access(marker, 4) == 0;
  gen_free_hook(marker);
  return suppressed;
}

Tools find_tools() {
  Tools tools;
  tools.faultpost = tool_path("faultpost");
  if (!tools.faultpost.empty() && !formatter_suppressed()) tools.faultfmt = tool_path("faultfmt");
  return tools;
}

std::string error_line(const std::string &text) {
  const char *name = gen_getprogname();
  std::string line = name != NULL && name[0] != '\0' ? std::string(name) + ": " : std::string();
  return line + gen_level_word(GEN_LEVEL_ERROR) + ": " + text + "\n";
}

void make_notices() {
  const std::string run_faultpost =
      prepared.report_file != NULL ? std::string("Run \"faultpost ") + prepared.report_file + "\" to report this bug."
                                   : std::string();
  const std::string not_written =
      prepared.report_file != NULL
          ? std::string("The crash report could not be written to ") + prepared.report_file + "; it follows here."
          : std::string();
  const std::string texts[NOTICE_COUNT] = {INTERNAL_ERROR, INCLUDED_ABOVE, run_faultpost, not_written};
  for (int i = 0; i < NOTICE_COUNT; ++i) {
    replace(prepared.notices[i], texts[i]);
    replace(prepared.notice_lines[i], error_line(texts[i]));
  }
}

void free_argv(char **argv) {
  for (; *argv != NULL; ++argv) replace(*argv, (char *)NULL);
}

// The tools get their arguments as a list, never through a shell, so that
// blanks and shell characters in the paths stay as they are.
void make_commands() {
  free_argv(prepared.post_argv);
  free_argv(prepared.format_argv);
  if (prepared.report_file == NULL) return;
  const std::string post[] = {prepared.tools.faultpost, "--delete", prepared.report_file};
  for (int i = 0; i < 3; ++i) replace(prepared.post_argv[i], post[i]);
  if (prepared.tools.faultfmt.empty()) return;
  const char *program = gen_getprogpath();
  const std::string format[] = {prepared.tools.faultfmt, "--stderr", "--noxml", prepared.report_file,
                                program != NULL ? program : ""};
  for (int i = 0; i < 5; ++i) replace(prepared.format_argv[i], format[i]);
}

// A new report name, with the commands and notices that name it.
void reserve_report_file() {
  replace(prepared.report_file, prepared.tools.faultpost.empty() ? (char *)NULL : gen_tmpname(NULL, "xml"));
  make_commands();
  make_notices();
}

void prepare() {
  if (prepared.done) return;
  prepared.done = true;
  prepared.tools = find_tools();
  reserve_report_file();
  replace(prepared.program_text, troubleinfo_program_text(feature_number));
  rne_prepare_crash_dump();
  // The first stack walk may load a library, which a fault handler may not.
  u64 frame;
  plat_backtrace(&frame, 1);
}

// The report file is always a new one: a file or link already there under
// its name is neither written nor followed. When the name cannot be had the
// report goes to standard error, after a line that says so.
int open_report(void (*notify)(int notice)) {
  if (prepared.report_file == NULL) return STDERR_FD;
  int fd = plat_open(prepared.report_file, PLAT_O_WRONLY | PLAT_O_CREAT | PLAT_O_EXCL | PLAT_O_NOFOLLOW, 0600);
  if (fd >= 0) return fd;
  notify(NOTICE_REPORT_NOT_WRITTEN);
  return STDERR_FD;
}

void notice_on_stderr(int notice) {
  const char *line = prepared.notice_lines[notice];
  size_t length = 0;
  while (line[length] != '\0') ++length;
  plat_write_stderr(line, length);
}

void notice_through_hook(int notice) { gen_error("%s", prepared.notices[notice]); }

// Hands the written report to the tools, or tells the user about it.
void deliver_report(int fd, void (*notify)(int notice)) {
  if (fd == STDERR_FD) {
    notify(NOTICE_INTERNAL_ERROR);
    notify(NOTICE_INCLUDED_ABOVE);
    return;
  }
  if (auto_report && prepared.post_argv[0] != NULL) {
    if (plat_run_and_wait_in_fault(prepared.post_argv[0], prepared.post_argv) == 0) {
      plat_unlink(prepared.report_file);
      return;
    }
  } else if (print_report && prepared.format_argv[0] != NULL) {
    notify(NOTICE_INTERNAL_ERROR);
    if (plat_run_and_wait_in_fault(prepared.format_argv[0], prepared.format_argv) == 0)
      plat_unlink(prepared.report_file);
    else
      notify(NOTICE_RUN_FAULTPOST);
    return;
  }
  notify(NOTICE_INTERNAL_ERROR);
  notify(NOTICE_RUN_FAULTPOST);
}

// What one report says, gathered before it is written, so that it can be
// written a second time.
struct ReportParts {
  const plat_fault *fault;  // NULL for a report that does not end the process
  const char *error;
  const char *dump_dir;
  u64 frames[FRAMES_COLLECTED];
  int count;
  u64 start;
};

void gather_stack(ReportParts *parts, u64 start) {
  parts->count = plat_backtrace(parts->frames, FRAMES_COLLECTED);
  parts->start = start;
}

// Whether the whole document reached the descriptor.
bool write_report(int fd, const ReportParts &parts) {
  TroubleWriter out(fd);
  if (parts.fault != NULL)
    troubleinfo_write_fault(out, parts.fault);
  else
    troubleinfo_write_error(out, parts.error);
  troubleinfo_write_rnepath(out, parts.dump_dir);
  troubleinfo_write_stack(out, parts.frames, parts.count, parts.start);
  troubleinfo_write_end(out, prepared.program_text);
  return out.whole();
}

// Writes the report where open_report put it. A report file that does not
// receive it whole (a full disk) is removed, never handed to a tool, and the
// report goes to standard error after the line that says so. The descriptor
// it went to, closed unless standard error.
int place_report(int fd, const ReportParts &parts, void (*notify)(int notice)) {
  bool whole = write_report(fd, parts);
  if (fd == STDERR_FD) return fd;
  if (plat_close(fd) == 0 && whole) return fd;
  plat_unlink(prepared.report_file);
  notify(NOTICE_REPORT_NOT_WRITTEN);
  write_report(STDERR_FD, parts);
  return STDERR_FD;
}

// Async-signal-safe: only descriptors, prepared texts and process calls.
void on_fault(const plat_fault *fault) {
  // A fault inside the report ends the process without a second one.
  if (handling_fault) plat_exit_now(1);
  handling_fault = true;
  int fd = open_report(notice_on_stderr);
  ReportParts parts;
  parts.fault = fault;
  parts.error = NULL;
  parts.dump_dir = rne_crash_dumpnotice();
  gather_stack(&parts, fault->instruction_address);
  fd = place_report(fd, parts, notice_on_stderr);
  deliver_report(fd, notice_on_stderr);
  gen_lockfile_unlink_held();
  gen_shm_unlink_created();
  plat_exit_now(1);
}

}  // namespace

void troubleinfo_install_handlers(u8 include_fpe) {
  prepare();
  plat_catch_faults(on_fault, include_fpe != 0);
}

void troubleinfo_set_auto_report(u8 on) { auto_report = on; }

void troubleinfo_set_print_report(u8 on) { print_report = on; }

void troubleinfo_configure(int feature, int mode) {
  troubleinfo_set_feature(feature);
  auto_report = mode != 2 && mode != 3;
  print_report = mode == 3;
  if (mode != 0 || troubleinfo_mode() == 3) troubleinfo_install_handlers(1);
}

int troubleinfo_mode(void) { return troubleinfo_faultpost_available() ? 3 : 2; }

bool troubleinfo_faultpost_available(void) {
  prepare();
  return !prepared.tools.faultpost.empty();
}

void troubleinfo_set_feature(int number) {
  feature_number = number;
  if (prepared.done) replace(prepared.program_text, troubleinfo_program_text(feature_number));
}

void troubleinfo_set_cmdlog_provider(troubleinfo_cmdlog_fn) {}

void troubleinfo_set_signal_callback(troubleinfo_signal_fn) {}

void troubleinfo_report_error(const char *text) {
  u64 caller = (u64)(uintptr_t)__builtin_return_address(0);
  prepare();
  // Outside a fault there is time to take a new name for one already taken.
  plat_stat_info taken;
  if (prepared.report_file != NULL && plat_lstat(prepared.report_file, &taken) == 0) reserve_report_file();
  int fd = open_report(notice_through_hook);
  ReportParts parts;
  parts.fault = NULL;
  parts.error = text;
  parts.dump_dir = NULL;
  gen_rne_dumpnotice(&parts.dump_dir);
  gather_stack(&parts, caller);
  fd = place_report(fd, parts, notice_through_hook);
  deliver_report(fd, notice_through_hook);
  // A report left for the user keeps its name; a later one needs a new name.
  if (prepared.report_file != NULL && plat_access(prepared.report_file, 0) == 0) reserve_report_file();
}
