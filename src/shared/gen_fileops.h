// File operations that either succeed or say why: checked stream calls
// (a stream that cannot be opened or positioned ends the process with exit
// code 1; failed reads, writes and closes are reported), directory creation
// with parents, removal of files and trees, renaming, moving, copying,
// touching, comparing and truncating.
#ifndef GEN_FILEOPS_H
#define GEN_FILEOPS_H

#include <stdio.h>

#include "gen_types.h"

// what names the file's role in messages (NULL allowed); name is the file's
// name for messages.
FILE *gen_safe_fopen(const char *path, const char *what, const char *mode);
int gen_safe_fread(const char *name, void *buffer, int size, int count, FILE *stream);
// One record into buffer, or into a new cleared block when buffer is NULL.
void *gen_safe_freadbuf(const char *name, FILE *stream, void *buffer, int size);
int gen_safe_fwrite(const char *name, const void *buffer, int size, int count, FILE *stream);
int gen_safe_fclose(const char *name, const char *what, FILE *stream);
int gen_safe_fseek(const char *name, FILE *stream, int offset, int whence);
int gen_safe_fseek64(const char *name, FILE *stream, u32 offset_low, u32 offset_high, int whence);

// A regular file opened for reading, through view paths, without waiting
// on a FIFO or device: -1 (NULL) with errno EISDIR or EINVAL for anything
// else, so that a reader is never held by a pipe nor fed without end.
int gen_vopen_regular(const char *path);
FILE *gen_vfopen_regular(const char *path);

// Creates missing parents first.
int gen_mkdirs(const char *path, int mode);
// True for NULL, "" or a directory that exists or could be made.
bool gen_ensuredir(const char *path, int mode);

// Removes a file, making it writable first when that is needed; -1 for a
// directory, NULL or "".
int gen_remove(const char *path);
// Removes everything inside dir and, with remove_self, dir itself. Links
// are removed, never followed: nothing outside the tree is touched. When
// dir itself is a link, the link is removed (with remove_self; else -1).
int gen_rmtree(const char *dir, bool remove_self);
int gen_rmdir_all(const char *dir);
int gen_cleardir(const char *dir);
// Remove the files directly in dir (no directories): all, those with an
// extension, or all but the given full paths (NULL keeps nothing more).
int gen_removefiles(const char *dir);
int gen_removefiles_ext(const char *dir, const char *ext);
int gen_removefiles_except(const char *dir, const char *keep1, const char *keep2, const char *keep3);

// Renames, replacing an existing target in one step; -1 when either is a
// directory. A failed rename leaves the target as it was.
int gen_rename(const char *from, const char *to);
// Renames, else copies and removes the source.
int gen_move(const char *from, const char *to);
int gen_copyfile_plain(const char *src, const char *dst);
int gen_move_transacted(const char *from, const char *to);
// Moves the files directly in from_dir, those with extension ext ("*": all).
int gen_movefiles(const char *from_dir, const char *to_dir, const char *ext);
// Copies contents and mode of a regular file; 0, or -1 with no partial
// target left behind (anything else as the source, a directory, fails with
// EISDIR or EINVAL before the target is touched).
int gen_copyfile(const char *from, const char *to);
int gen_copyfile_force(const char *from, const char *to);
// Creates the file or sets its times to now.
int gen_touch(const char *path);
// 0 equal contents, 1 different, -1 error.
int gen_cmpfiles(const char *a, const char *b);
int gen_truncate(const char *path, int size);
int gen_ftruncate(int fd, int size);

#endif
