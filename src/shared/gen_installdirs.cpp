/*
 * Locates the installation's and the user's directories and searches them for configuration files
 * and tools. Directories are worked out on first use and kept in file-level pointers, which the
 * directory getters lend out; the find functions return new strings that the caller frees. A
 * redirect file beside the program can move the tools directory, and the configuration, defaults
 * and target directories are derived from their installation directory, under other relative names
 * in a build tree. The setters and gen_resetconfigdirs free cached paths, so pointers lent earlier
 * for those paths must not be used afterwards. The program path must be set before the first
 * question.
 */
#include "gen_installdirs.h"

#include <stdarg.h>
#include <string.h>

#include <initializer_list>

#include "gen_alloc.h"
#include "gen_cwd.h"
#include "gen_dir.h"
#include "gen_env.h"
#include "gen_exit.h"
#include "gen_file.h"
#include "gen_path.h"
#include "gen_process.h"
#include "gen_string.h"
#include "gen_textread.h"
#include "gen_version.h"
#include "gen_viewpath.h"
#include "genout.h"

namespace {

const int KIND_COUNT = 5;  // kinds 1 to 4, indexed by kind
const char REDIRECT_FILE[] = ".redirect_tools";
const char REDIRECT_VARIABLE[] = "QZT_REDIRECT_TOOLS_PATH";
const char USER_DIR_VARIABLE[] = "QZT_VAL_CFG_DIR";
const char IDE_MARKER[] = ".ide_sequence";
const char TOOLS_MARKER[] = ".comp_sequence";
const char LINKING_TOOL[] = "kitbinder";
const char CREATE_FAILED[] = "Couldn't create user config directory: ";

// A fixed name below an installation, in its normal and its build-tree form.
struct Leaf {
  const char *normal;
  const char *build_tree;
  const char *in(bool build_tree_dir) const { return build_tree_dir ? build_tree : normal; }
};
const Leaf DEFAULTS_LEAF = {"defaults", "../src/configuration/defaults"};
const Leaf CONFIG_LEAF = {"config", "../src/configuration/qzt_internal"};
const Leaf TARGET_LEAF = {"target", "../src/target"};
const Leaf HOST64_LEAF = {"host64", "../win64-comp"};

char *install_dirs[KIND_COUNT];
char *site_defaults_dirs[KIND_COUNT];
char *install_config_dirs[KIND_COUNT];
char *target_dir;
char *rtos_compat_dir;
char *user_dir;
char *versioned_user_dir;
// Kept apart from the answer, so that a missing marker is remembered as well as a found one.
bool rtos_marker_looked_for;
bool rtos_marker_found;
// -1 until gen_is_ide_install has looked, then 0 or 1.
int ide_install = -1;
bool user_dir_created;
bool user_dir_from_env;
bool ide_warning = true;
bool warned_install_kind;
bool warned_config_kind;
bool warned_defaults_kind;
bool warned_null_install;

bool supported(int kind) { return kind >= 1 && kind < KIND_COUNT; }

// The flag belongs to the caller, so one getter's warning does not silence another's.
void warn_once(bool *warned, const char *text) {
  if (*warned) return;
  *warned = true;
  gen_warning("%s", text);
}

const char *program_path_text() {
  const char *path = gen_getprogpath();
  return path != NULL ? path : "(null)";
}

// Takes ownership of value and frees the old string. Storing NULL empties a cache, and the next
// getter call builds the path again.
void replace(char **slot, char *value) {
  gen_free_hook(*slot);
  *slot = value;
}

// dir/leaf/name exists in either form of the leaf.
bool marker_below(const char *dir, const char *name) {
  for (bool build_tree : {false, true}) {
    char *path = gen_combinejoinpath(dir, DEFAULTS_LEAF.in(build_tree), name);
    bool found = V_access(path, 0) == 0;
    gen_free_hook(path);
    if (found) return true;
  }
  return false;
}

// Warns only when the marker yields no line, the warning is switched on and qzticons.dll is absent
// too; either file is enough for the directory to pass.
void warn_without_ide_marker(const char *dir) {
  char *line = gen_readfirstline_at(dir, DEFAULTS_LEAF.in(gen_isbuildtree(dir)), IDE_MARKER, NULL);
  if (line != NULL || !ide_warning) {
    gen_free_hook(line);
    return;
  }
  char *icons = gen_joinpath(dir, "qzticons.dll");
  if (V_access(icons, 0) != 0)
    gen_warning("gen_getinstalldir(IDE) for %s called from installation directory w/o .ide_sequence",
                program_path_text());
  gen_free_hook(icons);
}

// The cached subdirectory leaf of a kind's installation directory.
const char *kind_subdir(int kind, char **cache, bool *warned, const char *warning, const Leaf &leaf) {
  // Kinds are checked before the cache is indexed: 5 would read past its end.
  if (!supported(kind)) {
    warn_once(warned, warning);
    return NULL;
  }
  if (cache[kind] == NULL) {
    const char *base = gen_getinstalldir(kind);
    // The build-tree question is put to this kind's own directory, not the program's, because a
    // redirected tools directory may be of the other sort.
    cache[kind] = gen_joinpath(base, leaf.in(base != NULL && gen_isbuildtree(base)));
  }
  return cache[kind];
}

// Decides whether a candidate path counts as found. The configuration searches use
// usable_plain_file, the settings search the stricter accessible_plain_file.
typedef bool (*candidate_test)(const char *path, int mode);

// Directories are ruled out here because gen_isusablefile does not exclude them itself.
bool usable_plain_file(const char *path, int mode) { return gen_isdir(path) == 0 && gen_isusablefile(path, mode); }

// Has no second chance through gen_isprogfile: a file that fails the access test is not found.
bool accessible_plain_file(const char *path, int mode) { return V_access(path, mode) == 0 && gen_isdir(path) == 0; }

// One step of a search: dir/name when it passes; NULL dirs are skipped.
char *try_dir(const char *dir, const char *name, int mode, candidate_test test) {
  // A passing candidate goes to the caller, who frees it; a failing one is freed here, so a search
  // holds one path at a time.
  if (dir == NULL) return NULL;
  char *candidate = gen_joinpath(dir, name);
  if (test(candidate, mode)) return candidate;
  gen_free_hook(candidate);
  return NULL;
}

// An absolute name is never looked for elsewhere. The result is a copy, so that callers can free
// it like any found path.
char *absolute_name(const char *name, int mode, candidate_test test) {
  return test(name, mode) ? gen_strdup(name) : NULL;
}

// A file in the versioned directory hides one of the same name in the plain user directory. Both
// are asked for with create off, so searching makes no directories.
char *try_user_dirs(const char *name, int mode, candidate_test test) {
  char *found = try_dir(gen_getversioneduserconfigdir(false, NULL), name, mode, test);
  if (found == NULL) found = try_dir(gen_getuserconfigdir(false, NULL), name, mode, test);
  return found;
}

// The list ends with 0, which is no valid kind, and its order is the search order. An unsupported
// kind gives a NULL directory, which try_dir skips.
char *try_kind_dirs(const int *kinds, const char *(*dir_of)(int), const char *name, int mode) {
  char *found = NULL;
  for (const int *kind = kinds; *kind != 0 && found == NULL; ++kind)
    found = try_dir(dir_of(*kind), name, mode, usable_plain_file);
  return found;
}

// The list ends with NULL; a NULL list counts as empty.
char *try_dir_list(char **dirs, const char *name, int mode) {
  char *found = NULL;
  for (char **dir = dirs; dir != NULL && *dir != NULL && found == NULL; ++dir)
    found = try_dir(*dir, name, mode, accessible_plain_file);
  return found;
}

// Compares the base name exactly, case included; NULL matches none.
bool is_linking_or_installing_tool(const char *name) {
  static const char *const tools[] = {"kitbinder", "kitbinder.exe", "kitsetup", "kitsetup.exe"};
  for (const char *tool : tools)
    if (name != NULL && strcmp(gen_basename(name), tool) == 0) return true;
  return false;
}

// Makes dir, keeping the outcome in *err when asked; true when it exists.
bool make_user_dir(const char *dir, char **err) {
  if (gen_mkdir(dir, 0755) == 0) return true;
  if (err != NULL) *err = gen_concat2(CREATE_FAILED, dir);
  return false;
}

}  // namespace

// The file decides whether there is a redirect at all; the environment variable only replaces its
// target, so without the file the variable has no effect. Relative targets are joined to dir, not
// to the current directory.
char *gen_getredirecttoolsdir(const char *dir, bool ignore_env) {
  char *line = gen_readfirstline_at(dir, NULL, REDIRECT_FILE, NULL);
  if (line == NULL) return NULL;
  const char *from_env = ignore_env ? NULL : gen_getenv_nz(REDIRECT_VARIABLE);
  const char *target = from_env != NULL ? from_env : line;
  char *resolved;
  // Only "~" alone or before a separator means the home directory; "~name" goes on to the tests
  // for absolute and relative paths.
  bool home_form = target[0] == '~' && (target[1] == '\0' || target[1] == '/' || target[1] == '\\');
  // An empty first line gives an empty string, not NULL, so gen_getinstalldir still treats it as a
  // redirect.
  if (target[0] == '\0') {
    resolved = gen_strdup("");
  } else if (home_form) {
    resolved = gen_abspath(target);
  } else if (gen_isabspath(target)) {
    resolved = gen_strdup(target);
    gen_normpath(resolved);
  } else {
    resolved = gen_joinpath(dir, target);
  }
  // Freed only here, because target may point into it.
  gen_free_hook(line);
  return resolved;
}

const char *gen_redirecttoolsvar(void) { return REDIRECT_VARIABLE; }

const char *gen_getinstalldir(int kind) {
  if (!supported(kind)) {
    warn_once(&warned_install_kind, "gen_getinstalldir(): Unsupported install type");
    return NULL;
  }
  // This directory belongs to gen_getprogdir and is not stored in install_dirs, where its slot
  // stays NULL.
  if (kind == GEN_INSTALL_PROGRAM) return gen_getprogdir();
  if (install_dirs[kind] != NULL) return install_dirs[kind];
  const char *program_dir = gen_getprogdir();
  if (kind == GEN_INSTALL_IDE) {
    install_dirs[kind] = gen_strdup(program_dir);
    if (program_dir != NULL) warn_without_ide_marker(program_dir);
  } else {
    char *redirect = gen_getredirecttoolsdir(program_dir, false);
    // This calls gen_getinstalldir again, but for the program kind, which returns above without
    // coming back here.
    bool rtos = gen_is_palisador_install();
    // An RTOS installation is its own tools directory, without a check.
    if (redirect == NULL && rtos && program_dir != NULL) return program_dir;
    // The slot takes over the redirect string without copying it.
    install_dirs[kind] = redirect != NULL ? redirect : gen_strdup(program_dir);
  }
  gen_checkdistributionlinkage(kind);
  // A NULL directory is not cached, so each later call works it out again and arrives here; the
  // flag limits the warning to one.
  if (install_dirs[kind] == NULL && !warned_null_install) {
    warned_null_install = true;
    gen_warning(
        "gen_getinstalldir(): for %s returns NULL\n\tmost likely gen_init() was not called with the correct argv[0] "
        "value",
        program_path_text());
  }
  return install_dirs[kind];
}

const char *gen_getexecdir(void) { return gen_getprogdir(); }

bool gen_is_palisador_install(void) {
  if (!rtos_marker_looked_for) {
    rtos_marker_looked_for = true;
    char *line = gen_readfirstline_at(gen_getinstalldir(GEN_INSTALL_PROGRAM), NULL, ".rtos_is_palisador", NULL);
    rtos_marker_found = line != NULL;
    gen_free_hook(line);
  }
  return rtos_marker_found;
}

// Starts from the directory gen_findprogramdir gives for the program path and keeps the answer for
// the rest of the process.
bool gen_is_ide_install(void) {
  if (ide_install < 0) {
    char *dir = gen_findprogramdir(gen_getprogpath(), false, true);
    char *marker = gen_combinejoinpath(dir, DEFAULTS_LEAF.in(gen_inbuildtree()), IDE_MARKER);
    // dir is tested first, so that a marker path made without a directory is never counted as
    // found.
    ide_install = dir != NULL && V_access(marker, 0) == 0 ? 1 : 0;
    gen_free_hook(marker);
    gen_free_hook(dir);
  }
  return ide_install == 1;
}

const char *gen_getinstallconfigdir(int kind) {
  return kind_subdir(kind, install_config_dirs, &warned_config_kind, "gen_getinstallconfigdir(): Unsupported install type",
                     CONFIG_LEAF);
}

const char *gen_getsitedefaultconfigdir(int kind) {
  return kind_subdir(kind, site_defaults_dirs, &warned_defaults_kind,
                     "gen_getsitedefaultconfigdir(): Unsupported install type", DEFAULTS_LEAF);
}

const char *gen_getdefaultsdir(int kind) { return gen_getsitedefaultconfigdir(kind); }

// Shares its slot with gen_getinstallconfigdir(GEN_INSTALL_PROGRAM): whichever is called first
// fills it for both. gen_resetconfigdirs empties it.
const char *gen_getinternalconfigdir(void) {
  char **slot = &install_config_dirs[GEN_INSTALL_PROGRAM];
  if (*slot == NULL) *slot = gen_joinpath(gen_getprogdir(), CONFIG_LEAF.in(gen_inbuildtree()));
  return *slot;
}

const char *gen_gettargetdir(void) {
  if (target_dir == NULL) {
    const char *tools = gen_getinstalldir(GEN_INSTALL_TOOLS);
    target_dir = gen_joinpath(tools, TARGET_LEAF.in(tools != NULL && gen_isbuildtree(tools)));
  }
  return target_dir;
}

// NULL outside an IDE installation; that answer is not stored here but comes each time from the
// remembered ide_install.
const char *gen_getrtoscompatdir(void) {
  if (rtos_compat_dir == NULL && gen_is_ide_install())
    rtos_compat_dir = gen_joinpath(gen_getinstalldir(GEN_INSTALL_IDE), "rtos_compat");
  return rtos_compat_dir;
}

const char *gen_getuserconfigdir(bool create, char **err) {
  if (err != NULL) *err = NULL;
  // Taken while not yet taken, so that a variable set later still moves it.
  const char *from_env = user_dir_from_env ? NULL : gen_getenv_nz(USER_DIR_VARIABLE);
  if (from_env != NULL) {
    gen_setuserconfigdir(from_env);
    // Must follow the call above, which clears this flag; in the other order the variable would be
    // read again on every call.
    user_dir_from_env = true;
  }
  if (user_dir == NULL) user_dir = gen_joinpath(gen_getuserdatadir(), "QZT");
  // A failed creation leaves the flag clear, so the next call with create tries again. The path is
  // returned even then, and only *err tells of the failure.
  if (create && !user_dir_created && make_user_dir(user_dir, err)) user_dir_created = true;
  return user_dir;
}

const char *gen_getversioneduserconfigdir(bool create, char **err) {
  if (err != NULL) *err = NULL;
  // The parent is made first and its failure is not passed on; *err reports on the versioned
  // directory alone.
  const char *user = gen_getuserconfigdir(create, NULL);
  if (versioned_user_dir == NULL && user != NULL) {
    // Major version 7 gives the leaf "v7".
    char *leaf = gen_strprintf("v%d", gen_getmajorversion());
    versioned_user_dir = gen_combinepath(user, leaf);
    gen_free_hook(leaf);
  }
  if (create && versioned_user_dir != NULL) make_user_dir(versioned_user_dir, err);
  return versioned_user_dir;
}

void gen_setuserconfigdir(const char *dir) {
  if (dir == NULL || dir[0] == '\0') return;
  // The copy is made before the old string is freed, so dir may be the very pointer that
  // gen_getuserconfigdir returned.
  replace(&user_dir, gen_strdup(dir));
  // Derived from the user directory, so it must be rebuilt from the new one.
  replace(&versioned_user_dir, NULL);
  user_dir_created = false;
  user_dir_from_env = false;
}

bool gen_settoolsdir(const char *dir) {
  if (!gen_is_palisador_install() || dir == NULL) return false;
  // Once a tools directory is stored it stays, and the call only tells whether dir is the same
  // one. An RTOS installation without a redirect leaves the slot empty in gen_getinstalldir, so
  // the directory can still be set after it was asked for.
  if (install_dirs[GEN_INSTALL_TOOLS] != NULL) return gen_samefile(dir, install_dirs[GEN_INSTALL_TOOLS]);
  install_dirs[GEN_INSTALL_TOOLS] = gen_strdup(dir);
  for (int kind : {GEN_INSTALL_TOOLS, GEN_INSTALL_TOOLS2}) {
    // Configuration and defaults paths may have been cached before the change; they are dropped so
    // that the getters build them again.
    replace(&site_defaults_dirs[kind], NULL);
    replace(&install_config_dirs[kind], NULL);
  }
  return true;
}

void gen_setidewarning(bool on) { ide_warning = on; }

// Forgets the user directories, the program's own configuration paths and the target directory.
// The installation directories and the paths cached for other kinds stay.
void gen_resetconfigdirs(void) {
  replace(&user_dir, NULL);
  replace(&versioned_user_dir, NULL);
  replace(&install_config_dirs[GEN_INSTALL_PROGRAM], NULL);
  replace(&site_defaults_dirs[GEN_INSTALL_PROGRAM], NULL);
  replace(&target_dir, NULL);
  user_dir_created = false;
  user_dir_from_env = false;
}

bool gen_isusablefile(const char *path, int mode) {
  if (V_access(path, mode) == 0) return true;
  // In mode 1, a file that fails the access test still counts when gen_isprogfile recognises it as
  // a program.
  return mode == 1 && gen_isprogfile(path) == 1;
}

char *gen_findininstalldirs(const int *kinds, const char *name, int mode) {
  // A NULL list gives NULL even for an absolute name that exists.
  if (kinds == NULL) return NULL;
  if (gen_isabspath(name)) return absolute_name(name, mode, usable_plain_file);
  return try_kind_dirs(kinds, gen_getinstalldir, name, mode);
}

char *gen_findconfigfile(const int *kinds, bool no_user, const char *name, int mode) {
  if (kinds == NULL) return NULL;
  if (gen_isabspath(name)) return absolute_name(name, mode, usable_plain_file);
  char *found = NULL;
  // no_user leaves out the installation's configuration directories as well as the user's, so only
  // the site defaults are searched.
  if (!no_user) {
    found = try_user_dirs(name, mode, usable_plain_file);
    if (found == NULL) found = try_kind_dirs(kinds, gen_getinstallconfigdir, name, mode);
  }
  if (found == NULL) found = try_kind_dirs(kinds, gen_getsitedefaultconfigdir, name, mode);
  return found;
}

char *gen_findconfigfile_in(const int *kinds, const char *first_dir, bool no_user, const char *name, int mode) {
  if (gen_isabspath(name)) return absolute_name(name, mode, usable_plain_file);
  char *found = no_user ? NULL : try_user_dirs(name, mode, usable_plain_file);
  if (found == NULL) found = try_dir(first_dir, name, mode, usable_plain_file);
  // This searches the user directories a second time, after they have already failed; what it adds
  // are the directories of the kinds. With NULL kinds the search ends at first_dir.
  if (found == NULL) found = gen_findconfigfile(kinds, no_user, name, mode);
  return found;
}

char *gen_findsettingsfile(const char *name, int mode, bool no_user, char **extra_dirs, char **last_dirs, char **err) {
  if (err != NULL) *err = NULL;
  if (gen_isabspath(name)) return absolute_name(name, mode, accessible_plain_file);
  // The first match wins: user directories, extra_dirs, internal configuration, program defaults,
  // last_dirs. no_user drops the first and the third of these.
  char *found = no_user ? NULL : try_user_dirs(name, mode, accessible_plain_file);
  if (found == NULL) found = try_dir_list(extra_dirs, name, mode);
  if (found == NULL && !no_user) found = try_dir(gen_getinternalconfigdir(), name, mode, accessible_plain_file);
  if (found == NULL) found = try_dir(gen_getdefaultsdir(GEN_INSTALL_PROGRAM), name, mode, accessible_plain_file);
  if (found == NULL) found = try_dir_list(last_dirs, name, mode);
  return found;
}

// For the name "tool.exe" the choices are override/tool.cfg, then qzt.cfg, then tool.cfg, each
// below dir. Only the override is returned solely when it exists; the name returned otherwise may
// belong to no file, as when fall_back is off and qzt.cfg is missing.
char *gen_getcfgfile(const char *dir, const char *name, bool fall_back, bool try_override) {
  if (try_override) {
    char *override = gen_combinejoinpath(dir, "override", name);
    char *candidate = gen_replaceext(override, ".cfg");
    gen_free_hook(override);
    gen_statbuf status;
    if (V_stat(candidate, &status) == 0) return candidate;
    gen_free_hook(candidate);
  }
  char *common = gen_joinpath(dir, "qzt.cfg");
  if (!fall_back || V_access(common, 0) == 0) return common;
  gen_free_hook(common);
  char *joined = gen_joinpath(dir, name);
  char *own = gen_replaceext(joined, ".cfg");
  gen_free_hook(joined);
  return own;
}

char *gen_gettoolsfile(const char *name) { return gen_joinpath(gen_getinstalldir(GEN_INSTALL_TOOLS), name); }

// Only the host64 candidate is tested. The plain path is returned unchecked, so the caller must
// expect that the tool may be missing.
char *gen_gettoolpath(const char *name, const char *dir, bool prefer_host64) {
  if (dir == NULL) dir = gen_getinstalldir(GEN_INSTALL_TOOLS);
  if (prefer_host64 && gen_iswow64()) {
    char *candidate = gen_combinejoinpath(dir, HOST64_LEAF.in(gen_isbuildtree(dir)), name);
    if (gen_isprogfile(candidate) == 1) return candidate;
    gen_free_hook(candidate);
  }
  return gen_joinpath(dir, name);
}

// A redirect must lead to a directory with the compiler marker, whatever the program is. Without
// one, only an IDE installation that lacks the marker itself is an error.
void gen_checkdistributionlinkage(int kind) {
  if (kind != GEN_INSTALL_TOOLS && kind != GEN_INSTALL_TOOLS2) return;
  const char *program_dir = gen_getprogdir();
  char *redirect = gen_getredirecttoolsdir(program_dir, false);
  if (redirect != NULL) {
    if (!marker_below(redirect, TOOLS_MARKER))
      gen_linkageerror(
          "Distribution Linkage Error:\n\nThe KORVO IDE installation is not linked to a valid KORVO Compiler "
          "installation.\n\nCurrent KORVO Compiler directory is '%s'\n\n",
          redirect);
    gen_free_hook(redirect);
  } else if (gen_is_ide_install() && !marker_below(program_dir, TOOLS_MARKER)) {
    gen_linkageerror(
        "Distribution Linkage Error:\n\nThe KORVO IDE installation is not linked to a KORVO Compiler "
        "installation.\n\n");
  }
}

int gen_linkageerror(const char *format, ...) {
  // Leaves room for the quotes: at most 1020 characters stand at indexes 1 to 1020, the closing
  // quote at 1021 and its NUL at 1022.
  const unsigned MESSAGE_ROOM = 1021;
  char text[1024];
  text[0] = '"';
  va_list args;
  va_start(args, format);
  gen_vsnprintf(text + 1, MESSAGE_ROOM, format, args);
  va_end(args);
  strcat(text, "\"");
  // The linking tool must stop here, or it would start itself again over the same error.
  if (is_linking_or_installing_tool(gen_getprogname())) return 1;
  gen_error("%s", text);
  // The linking tool takes the process over; it has no extension here.
  const char *program_dir = gen_getprogdir();
  char *tool = gen_combinepath(program_dir, LINKING_TOOL);
  char errmsg[] = "-errmsg";
  char *argv[] = {tool, errmsg, text, (char *)program_dir, NULL};
  gen_execv_quoted(tool, argv);
  // Reached only when the tool could not be started; the process then ends with status 1.
  gen_free_hook(tool);
  gen_exit_hook(1);
  return 1;
}
