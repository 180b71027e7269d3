#include "rne_dump.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gen_alloc.h"
#include "gen_cwd.h"
#include "gen_dir.h"
#include "gen_env.h"
#include "gen_exit.h"
#include "gen_identity.h"
#include "gen_lockfile.h"
#include "gen_path.h"
#include "gen_process.h"
#include "gen_shm.h"
#include "gen_string.h"
#include "gen_tmpname.h"
#include "gen_viewpath.h"
#include "genout.h"
#include "plat_exit.h"
#include "plat_file.h"
#include "plat_io.h"
#include "plat_signal.h"
#include "plat_thread.h"
#include "rne_log.h"

namespace {

const char DUMP_PATH_VARIABLE[] = "QZT_RNE_DUMP_PATH";
const char NOTICE_FORMAT[] = "Program \"%s\" has encountered an error. RNE logs of this event are in %s\n";
const char FAILED_NOTICE_FORMAT[] =
    "Program \"%s\" has encountered an error. RNE logs of this event could not be written to %s\n";
const int MAX_DIRECTORY_NUMBER = 10000;
const size_t CRASH_PATH_ROOM = 4096;

bool started;
char *dump_dir;
char *default_dump_dir;
// When every number of the per-process directory was taken at start-up:
// the names, as the notice gives them. Dumps then have no place.
char *unplaced_dump_dir;

// Prepared for the crash handler, which may neither allocate nor format.
char crash_dir[CRASH_PATH_ROOM];
bool crash_dir_private;
// No directory to dump into, and the user is to be told so.
bool crash_unplaced;
char crash_notice[2 * CRASH_PATH_ROOM];
size_t crash_notice_length;
char crash_failed_notice[2 * CRASH_PATH_ROOM];
size_t crash_failed_notice_length;

const char *chosen_dir() { return dump_dir != NULL ? dump_dir : default_dump_dir; }

const char *program_name() {
  const char *name = gen_getprogname();
  return name != NULL ? name : "N/A";
}

// tmp/QZT_RNE_<host>_<user>_<pid>, which a number completes.
char *dump_dir_base(const char *tmp) {
  char *user = gen_getuserpathname();
  char *leaf = gen_strprintf("QZT_RNE_%s_%s_%d", gen_gethostname(), user, (int)gen_getpid());
  gen_free_hook(user);
  char *base = gen_combinepath(tmp, leaf);
  gen_free_hook(leaf);
  return base;
}

// base_<nnnn> with the first number not in use, or NULL when all are.
char *first_free_dump_dir(const char *base) {
  char *found = NULL;
  for (int number = 0; number < MAX_DIRECTORY_NUMBER && found == NULL; ++number) {
    char *candidate = gen_strprintf("%s_%04d", base, number);
    // A link that leads nowhere has the name too: the directory could never
    // be made there.
    plat_stat_info named;
    if (V_access(candidate, 0) != 0 && plat_lstat(candidate, &named) != 0)
      found = candidate;
    else
      gen_free_hook(candidate);
  }
  return found;
}

// The crash path's copy of the per-process directory: used only as a
// directory of our own (see gen_rne_dumpnotice). Async-signal-safe.
bool crash_dir_ready() {
  if (crash_dir_private) return plat_own_dir(crash_dir, true) == PLAT_OWN_DIR_OK;
  return plat_mkdir(crash_dir, 0777) == 0 || plat_access(crash_dir, 0) == 0;
}

size_t prepare_notice(char *notice, size_t room, const char *format, const char *dir) {
  int length = snprintf(notice, room, format, program_name(), dir);
  return length < 0 ? 0 : strlen(notice);
}

void prepare_crash_report() {
  const char *dir = chosen_dir();
  const char *named = dir != NULL ? dir : unplaced_dump_dir;
  crash_failed_notice_length =
      named != NULL ? prepare_notice(crash_failed_notice, sizeof crash_failed_notice, FAILED_NOTICE_FORMAT, named) : 0;
  crash_unplaced = named != NULL && (dir == NULL || strlen(dir) >= sizeof crash_dir);
  if (dir == NULL || strlen(dir) >= sizeof crash_dir) {
    crash_dir[0] = '\0';
    return;
  }
  memcpy(crash_dir, dir, strlen(dir) + 1);
  crash_dir_private = dump_dir == NULL;
  crash_notice_length = prepare_notice(crash_notice, sizeof crash_notice, NOTICE_FORMAT, dir);
}

// "<dir>/<thread id>.rne" into name, without the heap or stdio.
void crash_dump_name(char *name, size_t room, u32 thread_id) {
  char digits[12];
  size_t count = 0;
  do digits[count++] = (char)('0' + thread_id % 10);
  while ((thread_id /= 10) != 0);
  size_t length = strlen(crash_dir);
  if (length + 1 + count + sizeof ".rne" > room) {
    name[0] = '\0';
    return;
  }
  memcpy(name, crash_dir, length);
  name[length++] = '/';
  while (count > 0) name[length++] = digits[--count];
  memcpy(name + length, ".rne", sizeof ".rne");
}

}  // namespace

void rne_dump_startup(void) {
  if (started) return;
  started = true;
  const char *tmp = gen_tmpdir_hook(NULL);
  if (tmp != NULL) {
    char *base = dump_dir_base(tmp);
    default_dump_dir = first_free_dump_dir(base);
    if (default_dump_dir == NULL) unplaced_dump_dir = gen_strprintf("%s_NNNN (every number is taken)", base);
    gen_free_hook(base);
  }
  const char *wanted = gen_getenv_nz(DUMP_PATH_VARIABLE);
  if (wanted == NULL) return;
  dump_dir = gen_abspath(wanted);
  gen_setenv(DUMP_PATH_VARIABLE, dump_dir);
  // A path that cannot be made still gets the handlers: a crash then says
  // the logs could not be written instead of ending without a word.
  rne_install_crash_handlers();
  if (gen_mkdir(dump_dir, 0777) != 0) return;
  rne_set_dump_dir(dump_dir);
  atexit(rne_dump_atexit);
}

void gen_rne_dumpnotice(const char **dir_out) {
  const char *dir = chosen_dir();
  if (dir_out != NULL) *dir_out = NULL;
  if (dir == NULL && unplaced_dump_dir == NULL) return;
  // The per-process directory lies in the shared temporary directory under
  // a name anyone can foresee: it is used only as a directory of our own.
  // A dump that has no place is told as one that could not be written.
  bool ready = dir != NULL &&
               (dump_dir == NULL ? gen_ownprivatedir(dir, true) == GEN_DIR_USABLE : gen_mkdir(dir, 0777) == 0);
  bool dumped = ready && rne_dump(dir);
  fprintf(stderr, dumped ? NOTICE_FORMAT : FAILED_NOTICE_FORMAT, program_name(), dir != NULL ? dir : unplaced_dump_dir);
  fflush(stderr);
  if (dumped && dir_out != NULL) *dir_out = dir;
}

void rne_dump_atexit(void) {
  if (dump_dir != NULL) rne_dump(dump_dir);
}

void rne_prepare_crash_dump(void) { prepare_crash_report(); }

const char *rne_crash_dumpnotice(void) {
  if (crash_dir[0] == '\0') {
    if (crash_unplaced) plat_write_stderr(crash_failed_notice, crash_failed_notice_length);
    return NULL;
  }
  char name[CRASH_PATH_ROOM + 32];
  crash_dump_name(name, sizeof name, plat_thread_id());
  // Anything another user put under the directory's name makes it unusable:
  // the user learns that the logs were not written rather than nothing.
  if (!crash_dir_ready() || name[0] == '\0' || !rne_dump_thread_named(name)) {
    plat_write_stderr(crash_failed_notice, crash_failed_notice_length);
    return NULL;
  }
  plat_write_stderr(crash_notice, crash_notice_length);
  return crash_dir;
}

void rne_crash_signal(int) {
  rne_crash_dumpnotice();
  gen_lockfile_unlink_held();
  gen_shm_unlink_created();
  plat_exit_now(1);
}

void rne_install_crash_handlers(void) {
  prepare_crash_report();
  plat_catch_crashes(rne_crash_signal);
}
