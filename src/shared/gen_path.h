// Path names as plain strings: joining, normalising, splitting, comparing
// and extensions. Both '/' and '\' are read as separators, "X:" drive and
// "//host" network prefixes and the home prefix '~' are recognised, and the
// process's separator character is written into every normalised path. On
// this system the separator is '/'; '\' remains selectable, and in that mode
// letter case is folded where paths are compared, as that system's file
// names ignore it. New strings come from gen_calloc_hook.
#ifndef GEN_PATH_H
#define GEN_PATH_H

// Joining. An absolute name (not starting with '~') is returned as a copy;
// otherwise dir, the separator and name, normalised ("." when nothing is
// left).
char *gen_joinpath(const char *dir, const char *name);
char *gen_joinpath_free(char *dir, const char *name);
// Like gen_joinpath, but an empty part gives a copy of the other, and an
// absolute name ("~" forms too) a copy of itself; copies are not normalised.
char *gen_combinepath(const char *dir, const char *name);
char *gen_combinepath_free(char *dir, const char *name);
char *gen_combinepath3(const char *a, const char *b, const char *c);
char *gen_combinejoinpath(const char *a, const char *b, const char *c);
char *gen_combinejoinpath4(const char *a, const char *b, const char *c, const char *d);
// dir, the stem of path's base name, suffix, "." and ext.
char *gen_makepathname(const char *dir, const char *path, const char *suffix, const char *ext);

// Normalises in place: separators unified, "." and empty components dropped,
// ".." collapsed where it can be, never above a root; a trailing separator
// stays only when the path had one. The plain form converts no separator and
// knows no drive or network root.
void gen_normpath(char *path);
void gen_normpath_plain(char *path);
// Accepts '/' and '\' only.
void gen_setpathsep(char separator);
char gen_getpathsep(void);

// The relative path from a directory to a target, climbing at most max_up
// levels; NULL when they share nothing or it would climb further. try_full
// retries with the full path names.
char *gen_relpath(const char *from_dir, const char *to_path, bool try_full, int max_up);
// Advances both absolute paths past their common leading directories.
bool gen_path_skipcommon(const char **a, const char **b);
int gen_path_depth(const char *path);
bool gen_path_endswith(const char *a, const char *b, bool case_sensitive);
// The path made absolute against the working directory and normalised,
// without resolving links; a copy of path when that cannot be had.
char *gen_fullpathname(const char *path);
const char *gen_curdirname(void);
bool gen_isrootpath(const char *path, int length);
bool gen_pathisunder(const char *path, const char *dir);

// Predicates and parts; the parts point into the argument unless they are
// said to be copies.
bool gen_isabspath(const char *path);
bool gen_isrootedpath(const char *path);
char *gen_dirname(const char *path);  // copy
const char *gen_basename(const char *path);
const char *gen_filepart(const char *path);
bool gen_isbarename(const char *path);
bool gen_basename_is(const char *path, const char *name);
const char *gen_path_firstsep(const char *path);
char *gen_path_firstcomponent(const char *path);  // copy
bool gen_samedir(const char *a, const char *b);
bool gen_ischildpath(const char *dir, const char *path);
bool gen_isinsidepath(const char *dir, const char *path);

// Extensions. Versioned library names ("libx.so.1.2") have the extension
// "so" ("sa" for ".sa").
const char *gen_getext(const char *path);
// An extension as given with or without its leading '.': the text after it.
const char *gen_ext_without_dot(const char *ext);
bool gen_hasext(const char *path, const char *ext);
char *gen_replaceext(const char *path, const char *ext);
char *gen_addext(const char *path, const char *ext);
char *gen_basename_replaceext(const char *path, const char *ext);
int gen_stemlen(const char *name);
bool gen_samestem(const char *a, const char *b);
// path with the extension named by KORVOSYM, ".sym" by default.
char *gen_symfilename(const char *path);

#endif
