/*
 * Finds the running program, other programs and the directories they work in, and turns names into
 * absolute paths. gen_setprogpath comes first: gen_getprogdir derives the program's directory from
 * the path it recorded, and the build-tree tests, gen_addprogdirtopath and gen_findprogram build
 * on that directory. Results are kept in the file's static variables, so a later change of PATH or
 * of the working directory does not alter an answer already held.
 */
#include "gen_cwd.h"

#include <string.h>

#include <string>

#include "gen_alloc.h"
#include "gen_env.h"
#include "gen_exit.h"
#include "gen_path.h"
#include "gen_string.h"
#include "gen_url.h"
#include "gen_viewpath.h"
#include "genout.h"
#include "plat_file.h"
#include "plat_program.h"

namespace {

const size_t CWD_ROOM = 4097;

char *program_path;
char *program_dir;
bool program_dir_warned;
// -1 means not yet asked; afterwards 0 or 1 is kept, even when gen_setprogdir names another
// directory.
int in_build_tree = -1;
int progdir_build_tree = -1;
char *user_data_dir;
char current_dir[CWD_ROOM];

// gen_isprogfile gives -1 for a missing file, so a plain truth test would accept it.
bool counts_as_program(const char *path) { return gen_isprogfile(path) == 1; }

char *full_path_of(const char *found) {
  char *dir = gen_dirname(found);
  // The directory part alone goes through gen_fullpathname, so the file keeps the name it was
  // found under.
  char *full_dir = gen_fullpathname(dir != NULL ? dir : ".");
  char *result = gen_joinpath(full_dir, gen_basename(found));
  gen_free_hook(dir);
  gen_free_hook(full_dir);
  return result;
}

char *search_path_list(const char *name) {
  const char *list = gen_getenv("PATH", NULL);
  if (list == NULL) return NULL;
  std::string all = list;
  size_t start = 0;
  for (;;) {
    size_t end = all.find(GEN_PATH_LIST_SEPARATOR, start);
    // The last element has no separator after it: end is npos, the rest of the list is tried, and
    // the loop then stops.
    std::string element = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    char *candidate = gen_joinpath(element.c_str(), name);
    if (counts_as_program(candidate)) return candidate;
    gen_free_hook(candidate);
    if (end == std::string::npos) return NULL;
    start = end + 1;
  }
}

// "~name" is not a home form and is handled like an ordinary name.
bool is_home_form(const char *path) { return path[0] == '~' && (path[1] == '\0' || path[1] == '/' || path[1] == '\\'); }

char *normalised_copy(const char *path) {
  char *copy = gen_strdup(path);
  gen_normpath(copy);
  return copy;
}

char *expand_home(const char *path) {
  const char *home = gen_gethomedir();
  if (home == NULL) return NULL;
  const char *rest = path + 1;
  while (*rest == '/' || *rest == '\\') rest++;
  // "~" and "~/" name the home directory itself, while "~//x" leaves "x" to be joined to it.
  if (*rest == '\0') return normalised_copy(home);
  return gen_joinpath(home, rest);
}

char *make_data_dir() {
  const char *xdg = gen_getenv("XDG_DATA_HOME", NULL);
  if (xdg != NULL && gen_isdir(xdg) == 1) return gen_strdup(xdg);
  const char *home = gen_gethomedir();
  if (home == NULL) return NULL;
  char *local = gen_joinpath(home, ".local");
  char *share = gen_joinpath(local, "share");
  // The parent has to exist before share can be made, and a failure on it skips the second call.
  bool made = gen_mkdir(local, 0755) == 0 && gen_mkdir(share, 0755) == 0;
  gen_free_hook(local);
  if (made) return share;
  gen_free_hook(share);
  return NULL;
}

}  // namespace

void gen_setprogpath(const char *argv0) {
  gen_free_hook(program_path);
  // Cleared at once, so that when the system gives no name the path is NULL and not a freed
  // pointer.
  program_path = NULL;
  if (argv0 != NULL && argv0[0] == '/') {
    program_path = gen_strdup(argv0);
    return;
  }
  char own[CWD_ROOM];
  if (plat_program_path(own, sizeof own) > 0) program_path = gen_strdup(own);
}

const char *gen_getprogpath(void) { return program_path; }

const char *gen_getprogdir(void) {
  // try_progdir must be false: true would make gen_findprogram call back here while program_dir is
  // still NULL, without end.
  if (program_dir == NULL) program_dir = gen_findprogramdir(program_path, false, true);
  // A failure is not kept, so each later call searches again; the flag holds back repeated
  // warnings.
  if (program_dir == NULL && !program_dir_warned) {
    gen_warning(
        "gen_getprogdir(): for %s returns NULL\n\tmost likely gen_init() was not called with the correct argv[0] "
        "value",
        program_path != NULL ? program_path : "(null)");
    program_dir_warned = true;
  }
  return program_dir;
}

const char *gen_setprogdir(const char *dir) {
  // Texts handed out earlier by gen_getprogdir are no longer valid after this.
  gen_free_hook(program_dir);
  program_dir = gen_fullpathname(dir);
  return program_dir;
}

char *gen_findprogram(const char *name, bool try_progdir, bool full_path) {
  char *found = NULL;
  // A name with a directory part is tried as given and never looked up on PATH.
  if (!gen_isbarename(name)) {
    found = gen_abspath(name);
    if (!counts_as_program(found)) {
      gen_free_hook(found);
      return NULL;
    }
  } else {
    if (try_progdir) {
      const char *dir = gen_getprogdir();
      if (dir != NULL) {
        char *candidate = gen_joinpath(dir, name);
        // The program's directory was itself stored as a full path, so this candidate needs no
        // full_path_of.
        if (counts_as_program(candidate)) return candidate;
        gen_free_hook(candidate);
      }
    }
    found = search_path_list(name);
  }
  if (found == NULL || !full_path) return found;
  char *full = full_path_of(found);
  gen_free_hook(found);
  return full;
}

char *gen_findprogramdir(const char *name, bool try_progdir, bool full_path) {
  char *found = gen_findprogram(name, try_progdir, full_path);
  char *dir = gen_dirname(found);
  gen_free_hook(found);
  return dir;
}

bool gen_isbuildtree(const char *dir) {
  // For "/w/bin" the answer is true when /w/src/target and /w/src/configuration are directories
  // and bin holds neither target nor defaults.
  if (gen_isdir_in(dir, "target") == 1) return false;
  if (gen_isdir_in(dir, "defaults") == 1) return false;
  if (gen_isdir_in(dir, "../src/target") != 1) return false;
  return gen_isdir_in(dir, "../src/configuration") == 1;
}

bool gen_inbuildtree(void) {
  if (in_build_tree < 0) in_build_tree = gen_isbuildtree(gen_getprogdir()) ? 1 : 0;
  return in_build_tree == 1;
}

bool gen_progdir_isbuildtree(void) {
  if (progdir_build_tree < 0) progdir_build_tree = gen_isbuildtree(gen_getprogdir()) ? 1 : 0;
  return progdir_build_tree == 1;
}

void gen_addprogdirtopath(void) {
  const char *dir = gen_getprogdir();
  if (dir == NULL) return;
  const char *old = gen_getenv("PATH", NULL);
  // Without an old PATH the directory stands alone, with no separator that would add an empty
  // element.
  char *value = old != NULL ? gen_concat_sep(dir, GEN_PATH_LIST_SEPARATOR, old) : gen_strdup(dir);
  gen_setenv("PATH", value);
  gen_free_hook(value);
}

const char *gen_getuserdatadir(void) {
  if (user_data_dir == NULL) user_data_dir = make_data_dir();
  return user_data_dir;
}

const char *gen_getcwd(void) {
  // An empty first byte marks the text as unset; after a change of directory gen_forgetcwd must be
  // called for the new one to be seen.
  if (current_dir[0] != '\0') return current_dir;
  if (plat_getcwd(current_dir, CWD_ROOM - 1) == 0) return current_dir;
  current_dir[0] = '\0';
  const char *fallback = gen_getuserdatadir();
  if (fallback == NULL) gen_fatal(1, "Could not get current working directory.");
  strncpy(current_dir, fallback, CWD_ROOM - 1);
  // strncpy writes no terminator when the fallback fills all 4096 bytes.
  current_dir[CWD_ROOM - 1] = '\0';
  return current_dir;
}

void gen_forgetcwd(void) { current_dir[0] = '\0'; }

char *gen_abspath(const char *path) {
  if (path == NULL) return NULL;
  if (path[0] == '\0') return gen_strdup("");
  if (gen_is_url(path)) return gen_strdup(path);
  if (is_home_form(path)) {
    char *expanded = expand_home(path);
    // Without a home directory the text goes on below as an ordinary path.
    if (expanded != NULL) return expanded;
  }
  if (gen_isabspath(path)) return normalised_copy(path);
  return gen_joinpath(gen_getcwd(), path);
}

char *gen_abspath_in(const char *base, const char *path) {
  if (path == NULL) return NULL;
  if (path[0] == '\0') return gen_strdup("");
  // A home form does not depend on base, so gen_abspath handles it.
  if (base == NULL || is_home_form(path)) return gen_abspath(path);
  if (gen_isabspath(path)) return normalised_copy(path);
  return gen_joinpath(base, path);
}

int gen_isprogfile(const char *path) {
  if (path == NULL || path[0] == '\0') return -1;
  gen_statbuf record;
  if (V_stat(path, &record) != 0) return -1;
  // Directories usually carry execute permission too, so the file type is checked before V_access.
  if ((record.st_mode & GEN_S_IFMT) != GEN_S_IFREG) return 0;
  return V_access(path, 1) == 0 ? 1 : 0;
}
