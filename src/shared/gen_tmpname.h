// The temporary directory and names for temporary files that no existing
// file uses. Names carry the process id and a process-wide counter
// ("tq_" + 7 base-32 digits of the id + 1 to 4 of the counter + "." + the
// extension), so that processes and requests never collide; a build
// environment can fix the name through BUILDER_TEMPORARY_NAME.
#ifndef GEN_TMPNAME_H
#define GEN_TMPNAME_H

#include <stdio.h>

// Room that a caller's name buffer must have: a name that would not fit is
// never written (the call gives NULL).
#define GEN_TMPNAME_MAX 4096

typedef const char *(*gen_tmpdir_fn)(const char *fallback);
// Yields the temporary directory; every function here asks it.
extern gen_tmpdir_fn gen_tmpdir_hook;

// TMP, TEMP, TMPDIR, the fallback, then "/tmp" (else "."): the first that
// names a directory this process can enter. Kept until the next call with a
// fallback; owned here.
const char *gen_gettmpdir(const char *fallback);

// Up to three free names of one base in dir, written into the given buffers
// (name1 NULL: a new buffer from malloc, for the caller to free). Returns
// name1, or NULL.
char *gen_mktmpnames(const char *dir, char *name1, const char *ext1, char *name2, const char *ext2, char *name3,
                     const char *ext3);
char *gen_tmpname_ex(const char *fallback, char *name1, const char *ext1, char *name2, const char *ext2,
                     char *name3, const char *ext3);
// One free name in the temporary directory.
char *gen_tmpname(const char *fallback, char *name, const char *ext);
// The same in a new buffer from malloc, for the caller to free.
char *gen_tmpname(const char *fallback, const char *ext);
// A name whose base, with second_ext, is also free in second_dir.
char *gen_tmpname_pair(const char *fallback, char *name, const char *ext, const char *second_dir,
                       const char *second_ext);
// A free name in the directory of path (the working directory when it has
// none, the temporary directory when path is NULL); a malloc'ed buffer.
char *gen_tmpname_beside(const char *path, const char *ext);
// A free short name "tq" + 4 hex digits of the process id + 2 characters in
// the temporary directory; NULL when all 1296 are taken.
char *gen_tmpdirname(const char *fallback);
// Creates a directory under such a name.
char *gen_mktmpdir(const char *fallback, int mode);
// Creates a new file (exclusively, mode 0600) from a template ending in
// "XXXXXX", which receives the name; the descriptor, or -1.
int gen_mkstemp(char *name_template);
FILE *gen_mkstemp_fopen(char *name_template, const char *mode);

#endif
