// Installation and configuration directories. Every tool of the suite finds
// its installation from its own program directory: the installation of each
// kind, its site defaults and configuration directories, the target
// directory and the per-user configuration directory. The directory getters
// (gen_get...dir) keep their answers: callers never free them. The searches
// return new strings that the caller frees through the allocation hooks.
#ifndef GEN_INSTALLDIRS_H
#define GEN_INSTALLDIRS_H

#include "gen_format.h"
#include "gen_types.h"

// Installation kinds.
enum {
  GEN_INSTALL_IDE = 1,
  GEN_INSTALL_TOOLS = 2,
  GEN_INSTALL_TOOLS2 = 3,  // resolved as the tools, with caches of its own
  GEN_INSTALL_PROGRAM = 4
};

// The installation directory of a kind; NULL, with one warning per process,
// for an unsupported kind.
const char *gen_getinstalldir(int kind);
const char *gen_getexecdir(void);
// The program's directory holds the IDE marker, or a readable RTOS marker.
bool gen_is_ide_install(void);
bool gen_is_palisador_install(void);
const char *gen_getinstallconfigdir(int kind);
const char *gen_getsitedefaultconfigdir(int kind);
const char *gen_getdefaultsdir(int kind);
const char *gen_getinternalconfigdir(void);
const char *gen_gettargetdir(void);
// NULL outside an IDE installation.
const char *gen_getrtoscompatdir(void);
// QZT_VAL_CFG_DIR, else "QZT" in the user data directory. With create the
// directory is made; a failure leaves a new message in *err (when given).
const char *gen_getuserconfigdir(bool create, char **err);
// "v<major version>" below the user configuration directory.
const char *gen_getversioneduserconfigdir(bool create, char **err);
// The directory that dir's ".redirect_tools" names (QZT_REDIRECT_TOOLS_PATH
// instead, unless ignore_env), resolved against dir; a new string, or NULL.
char *gen_getredirecttoolsdir(const char *dir, bool ignore_env);
const char *gen_redirecttoolsvar(void);

void gen_setuserconfigdir(const char *dir);
bool gen_settoolsdir(const char *dir);
void gen_setidewarning(bool on);
void gen_resetconfigdirs(void);

// mode as for access: 0 exists, 1 execute, 2 write, 4 read.
bool gen_isusablefile(const char *path, int mode);
// kinds: a 0-terminated list of installation kinds.
char *gen_findininstalldirs(const int *kinds, const char *name, int mode);
char *gen_findconfigfile(const int *kinds, bool no_user, const char *name, int mode);
char *gen_findconfigfile_in(const int *kinds, const char *first_dir, bool no_user, const char *name, int mode);
// extra_dirs and last_dirs: NULL-terminated lists, each may be NULL.
char *gen_findsettingsfile(const char *name, int mode, bool no_user, char **extra_dirs, char **last_dirs, char **err);
char *gen_getcfgfile(const char *dir, const char *name, bool fall_back, bool try_override);
char *gen_gettoolsfile(const char *name);
char *gen_gettoolpath(const char *name, const char *dir, bool prefer_host64);

// For the tools kinds: an IDE installation must be linked to a tools
// installation; otherwise the linking tool takes over, or the process ends
// with exit code 1.
void gen_checkdistributionlinkage(int kind);
// Reports the linkage error and hands over to the linking tool; returns 1 at
// once when this program is the linking or the installing tool.
int gen_linkageerror(const char *format, ...) GEN_PRINTF(1, 2);

#endif
