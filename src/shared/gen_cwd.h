// Where the program runs: its own file and directory, programs on PATH, the
// per-user data directory, the working directory and absolute paths. The
// answers are computed once and kept; the texts returned by gen_getprogdir,
// gen_getcwd and gen_getuserdatadir belong here, every other string is the
// caller's to free.
#ifndef GEN_CWD_H
#define GEN_CWD_H

// Records the program path from argv[0]: kept when absolute, else the
// system's name of the running program's file.
void gen_setprogpath(const char *argv0);
const char *gen_getprogpath(void);
// The program's directory; NULL (and one warning) when it cannot be found.
const char *gen_getprogdir(void);
const char *gen_setprogdir(const char *dir);
// A program file by name: a path as given, a bare name in the program's
// directory (with try_progdir) or on PATH.
char *gen_findprogram(const char *name, bool try_progdir, bool full_path);
char *gen_findprogramdir(const char *name, bool try_progdir, bool full_path);
// Whether dir is the binary directory of a development build tree.
bool gen_isbuildtree(const char *dir);
bool gen_inbuildtree(void);
bool gen_progdir_isbuildtree(void);
// Puts the program's directory in front of PATH.
void gen_addprogdirtopath(void);
// XDG_DATA_HOME, else $HOME/.local/share (made when missing); NULL when
// neither can be had.
const char *gen_getuserdatadir(void);
// The working directory; ends the process when neither it nor the user data
// directory can be had.
const char *gen_getcwd(void);
void gen_forgetcwd(void);
// Absolute, normalised forms: "~" and "~/..." use the home directory, URLs
// stay as they are, relative names are taken from the working directory (or
// from base).
char *gen_abspath(const char *path);
char *gen_abspath_in(const char *base, const char *path);
// -1 for NULL, "" or a missing file; 1 for a regular file this process may
// execute; 0 for anything else (a directory, say).
int gen_isprogfile(const char *path);

#endif
