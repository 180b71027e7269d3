// The file calls that every support-library function uses, with the status
// calls, the directory test and directory creation. They pass through view
// paths: a private working tree (node 0) that shows through to lower trees
// (nodes 1, 2, ...) listed in NVPATH, so that a file missing from the
// working tree is read from the first lower tree that has it, and a file
// opened for change is first copied up. This program leaves view paths off;
// then every call is the plain call.
#ifndef GEN_VIEWPATH_H
#define GEN_VIEWPATH_H

#include <stdio.h>

#include "gen_file.h"

// Room of the node-name buffers of V_resolvenode.
#define GEN_VP_NAME_ROOM 1024

// 0 off, 1 on (slow: a file opened for writing is copied up first), 2 on
// (fast: it is created in the working tree). QZT_VP_OFF forces off,
// QZT_VP_SLOW turns fast into slow, QZT_VP_DEBUG reports what happens.
void gen_viewpathing(int mode);
void gen_viewpathoff(void);
bool gen_viewpathingactive(void);
// The raw NVPATH, or NULL when it is unset or empty.
const char *gen_getnvpath(void);
// Not offered: reports so, sets *count to 0 and returns NULL.
char **gen_getviewpathnodes(int *count, ...);

// mode: 0 exists, 1 execute, 2 write, 4 read.
int V_access(const char *path, int mode);
int V_accessnowrite(const char *path, int mode);
int V_chdir(const char *path);
int V_creat(const char *path, int mode);
// V_creat for a copy's target: an existing regular file is emptied; a link,
// FIFO, device or directory under the name is neither followed, waited on
// nor changed, and fails (ELOOP, EINVAL, EISDIR).
int V_creat_regular(const char *path, int mode);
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

// Canonical form in place: empty, "." and resolvable ".." components go, a
// trailing '/' too; "" becomes ".".
char *V_compath(char *path);
// The same for absolute working paths; a relative one ends the process.
char *V2_compath(char *path);
// The path to use for reading (intent 0), changing in place (1: copied up
// first) or creating (2); a new string.
char *V_locate(const char *path, int intent);
// The path relative to node 0 (or its alternate spelling), "." for the node
// itself, NULL when outside.
char *V_relpath(const char *path);
char *V_tofirstnode(const char *path);
char *V_lowernode(const char *path);
int V_copyup(const char *path);
int V_mkdirlike(const char *dir);
void V_get_vpath(void);
// name itself while view paths are on, else its full path; at most
// GEN_VP_NAME_ROOM - 1 characters. NULL only for NULL arguments.
char *V_resolvenode(const char *name, char *buffer);
// Copies the parts up to a NULL part one after the other into buffer.
char *gen_strcatv(char *buffer, const char *part, ...);

// Source roots against which paths are made relative.
int gen_setroots(const char *text, bool normalise);
int gen_setroots_asis(const char *text, bool normalise);
void gen_freeroots(void);
void gen_useviewpathroots(void);
int gen_getroots(char ***roots, char ***written);
char *gen_rootrelpath(const char *path, int *index);
char *gen_rootrelpath_in(const char *path, int *index, char **roots, char **written, int count, int asis_override);
// The rest of path below root ("." for root itself), or NULL.
char *gen_pathunder(const char *root, const char *path);
bool gen_isdrivepath(const char *path);

#endif
