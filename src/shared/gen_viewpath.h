// The file calls that every support-library function uses, with the status
// calls, the directory test and directory creation. They pass through view
// paths, which let a private working tree show through to lower trees; this
// program leaves view paths off, and then each call is the plain call.
#ifndef GEN_VIEWPATH_H
#define GEN_VIEWPATH_H

#include <stdio.h>

#include "gen_file.h"

// 0 off, 1 on (slow: copy up before writing), 2 on (fast).
void gen_viewpathing(int mode);
void gen_viewpathoff(void);
bool gen_viewpathingactive(void);

int V_access(const char *path, int mode);
int V_accessnowrite(const char *path, int mode);
int V_chdir(const char *path);
int V_creat(const char *path, int mode);
int V_open(const char *path, int flags, int mode);
FILE *V_fopen(const char *path, const char *mode);
FILE *V_freopen(const char *path, const char *mode, FILE *stream);
int V_stat(const char *path, gen_statbuf *record);
int V_unlink(const char *path);

// gen_stat64, but ERANGE when the size needs more than 32 bits.
int gen_stat(const char *path, gen_statbuf *record);
// The status of the file a path names; a regular file's size is measured
// again from its end, as the directory entry may lag behind a writer.
int gen_stat64(const char *path, gen_statbuf *record);
// 1 directory, 0 anything else or missing, -1 NULL or "".
int gen_isdir(const char *path);
int gen_isdir_in(const char *dir, const char *name);
// 0 when the directory was made or already is one, else -1.
int gen_mkdir(const char *path, int mode);

int gen_vcreat(const char *path, int mode);
int gen_vopen(const char *path, int flags, int mode);
FILE *gen_vfopen(const char *path, const char *mode);
FILE *gen_vfopen3(const char *path, const char *mode, int ignored);
// Opens the file and maps size bytes from offset (gen_mapview).
void *gen_mapfile(const char *path, u32 size, u64 offset, bool readonly, gen_fileview **out);

#endif
