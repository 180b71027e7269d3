// Directory iteration with filters, and questions about single files:
// existence, size, times, identity and mode bits. Listings come sorted by
// name (bytes compared unsigned), so that "the first one found" is the same
// on every machine.
#ifndef GEN_DIR_H
#define GEN_DIR_H

#include "gen_types.h"

// Owned by the caller, usually on its stack; open with gen_diropen and
// close with gen_dirclose.
struct GenDirIter {
  char *dir;         // the directory being read; NULL when not open
  const char *name;  // the current entry's name
  char *path;        // the current entry's full path
  u8 is_dir;         // the current entry is a directory (a link to one too)
  void *find_data;   // the sorted listing, read at the first step
  u8 skip_files;     // pass no files
  u8 skip_dirs;      // pass no directories
  u8 skip_dots;      // skip "." and ".."
  u8 skip_vcs;       // skip the directories "CVS" and ".svn"
  char *ext;         // pass only files with this extension; NULL passes all
  int find_handle;   // position in the listing; -1 before the first step
};

bool gen_diropen(GenDirIter *it, const char *dir);
void gen_dirsetfilter(GenDirIter *it, bool skip_files, const char *ext);
void gen_dirsetflags(GenDirIter *it, bool skip_dirs, bool skip_dots, bool skip_vcs);
// The next entry of any kind; NULL at the end.
const char *gen_dirread(GenDirIter *it);
// The next entry that passes the filter and flags; NULL at the end.
const char *gen_dirnext(GenDirIter *it);
void gen_dirclose(GenDirIter *it);
// The number of entries ("." and ".." left out) and, when paths is not NULL,
// a NULL-terminated array of their full paths, each and the array to be
// freed through gen_free_hook.
int gen_listdir(const char *dir, char ***paths);
// The full path of a file called name (a bare name) in dir, or with recurse
// in its subdirectories, depth-first in listing order; links to directories
// are not followed, so a loop cannot trap the search.
char *gen_findfile(const char *dir, const char *name, int mode, bool recurse);
bool gen_isemptydir(const char *dir);
bool gen_isvcsname(const char *name);

// errno is left as it was.
bool gen_exists(const char *path);
int gen_filesize(const char *path);  // the low 32 bits, or -1
// The size of a regular file by seeking to its end, or -1.
i64 gen_filesize64(const char *path);
// -1 when a is missing, 1 when b is, 0 for equal times, else 1 when a is
// newer and 0 when older.
int gen_isnewer(const char *a, const char *b);
int gen_isnewerthan(const char *path, u32 time_low, u32 time_high);
int gen_copytimes(const char *from, const char *to);
// path without its trailing separators (the root stays), a new string:
// "link/" names what a link leads to, "link" the link itself.
char *gen_without_trailing_sep(const char *path);

// A directory in a place that others may write to, such as the shared
// temporary directory, where anyone may have put the name first: usable
// only when it is a real directory (not a link) of this user's own, then
// made private (mode 0700). With create, a missing one is made so. A refused
// one is left alone and reported.
enum GenDirUse { GEN_DIR_USABLE, GEN_DIR_ABSENT, GEN_DIR_REFUSED };
GenDirUse gen_ownprivatedir(const char *dir, bool create);

// Whether path itself is a symbolic link (the link is not followed; a
// trailing separator would follow it).
bool gen_is_symlink(const char *path);
// Fixed answers: no file is treated as a symbolic link here.
int gen_islink(const char *path);
int gen_symlink(const char *target, const char *link);
int gen_readlink(const char *path, char *buffer, int size);
// Always false: that network file system does not exist here.
bool gen_isMVFS(const char *path);
// Same device and inode; for files that cannot be found, the same full path.
bool gen_samefile(const char *a, const char *b);
signed char gen_issamefile(const char *a, const char *b);
// False at once when the base names differ (ignoring case), else
// gen_samefile.
bool gen_samefile_quick(const char *a, const char *b);
// Three hashes of the full path name, in a record the next call overwrites.
const u32 *gen_fileid(const char *path);
u32 *gen_fileid_dup(const u32 *id);
bool gen_fileid_equal(const u32 *a, const u32 *b);

// The permission bits (0 when missing); *mode, when it is 0, receives them
// (0664 for a missing file).
unsigned gen_getmode(const char *path, unsigned *mode);
// Each changer starts from mode (0: the file's own), applies its change and
// returns the file's mode from before (0 when missing).
unsigned gen_makereadonly(const char *path, unsigned mode);
unsigned gen_makegroupwritable(const char *path, unsigned mode);
unsigned gen_makewritable(const char *path, unsigned mode);
unsigned gen_makeownerwritable(const char *path, unsigned mode);
unsigned gen_makeexecutable(const char *path);
unsigned gen_copymode(const char *to, const char *from);

#endif
