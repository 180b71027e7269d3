#include "gen_init.h"

#include <errno.h>
#include <stdlib.h>

#include "gen_alloc.h"
#include "gen_cwd.h"
#include "gen_installdirs.h"
#include "gen_path.h"
#include "gen_string.h"
#include "gen_viewpath.h"
#include "genout.h"
#include "plat_io.h"
#include "plat_signal.h"
#include "rne_dump.h"

namespace {

bool platform_step_done;
bool first_run_done;
bool cleanup_done;

// The base name of the program's path, without ".exe" in any case.
void set_program_name(const char *path) {
  const char *base = gen_basename(path);
  char *name = gen_hasext(base, ".exe") ? gen_replaceext(base, NULL) : gen_strdup(base);
  gen_setprogname(name);
  gen_free_hook(name);
}

}  // namespace

void gen_init(const char *argv0, int, int viewpath_mode) {
  // Started with a standard stream closed, the process would give its number
  // to the next file it opens, and messages would be written into that file.
  plat_fill_standard_streams();
  // Sockets need no start-up here, but a peer that closes its end must give
  // an error, not end the process.
  plat_ignore_broken_pipe();
  gen_setpathsep('/');
  gen_setprogpath(argv0);
  set_program_name(gen_getprogpath());
  if (!platform_step_done) {
    gen_platform_setup();
    platform_step_done = true;
  }
  gen_viewpathing(viewpath_mode);
  if (!first_run_done) {
    gen_checkdistributionlinkage(GEN_INSTALL_TOOLS);
    atexit(gen_exit_cleanup);
    first_run_done = true;
  }
  rne_dump_startup();
  errno = 0;
}

void gen_init_alt(const char *argv0, int flags, int viewpath_mode) { gen_init(argv0, flags, viewpath_mode); }

void gen_exit_cleanup(void) {
  if (cleanup_done) return;
  cleanup_done = true;
  gen_freeroots();
  gen_viewpathoff();
  gen_setprogname(NULL);
  gen_forgetprogram();
}

void gen_platform_setup(void) {}
