// Platform layer: files, descriptors, file status, memory views and the
// process's working directory. Thin wrappers that print nothing:
// failures return -1 (NULL for pointers) with errno telling why.
#ifndef PLAT_FILE_H
#define PLAT_FILE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Open flags; the wrappers translate them into the system's own.
enum {
  PLAT_O_RDONLY = 0,
  PLAT_O_WRONLY = 1,
  PLAT_O_RDWR = 2,
  PLAT_O_ACCMODE = 3,
  PLAT_O_CREAT = 0x100,
  PLAT_O_EXCL = 0x200,
  PLAT_O_TRUNC = 0x400,
  PLAT_O_APPEND = 0x800,
  PLAT_O_NOFOLLOW = 0x1000,  // a link as the last component fails the open
  PLAT_O_NONBLOCK = 0x2000   // a FIFO or device opens without waiting for its other end
};

// File kinds of a status record and of a directory entry (plat_dir.h).
enum {
  PLAT_KIND_OTHER = 0,
  PLAT_KIND_FILE = 1,
  PLAT_KIND_DIR = 2,
  PLAT_KIND_LINK = 3,
  PLAT_KIND_UNKNOWN = 4  // the entry did not say; ask plat_lstat
};

struct plat_stat_info {
  uint64_t dev;
  uint64_t ino;
  uint64_t rdev;
  uint32_t mode;  // type bits 0xF000 (0x4000 directory, 0x8000 regular) and permissions
  int kind;
  uint32_t nlink;
  uint32_t uid;
  uint32_t gid;
  int64_t size;
  int64_t atime;  // seconds since 1970
  int64_t mtime;
  int64_t ctime;
};

// Status of the file a path names (links followed), of the path itself
// (links not followed), or of an open descriptor.
int plat_stat(const char *path, plat_stat_info *info);
int plat_lstat(const char *path, plat_stat_info *info);
int plat_fstat(int fd, plat_stat_info *info);

// Descriptors are never inherited by child processes.
int plat_open(const char *path, int flags, int mode);
int plat_close(int fd);
int64_t plat_lseek(int fd, int64_t offset, int whence);
int plat_ftruncate(int fd, int64_t size);
// Marks a descriptor inherited by children or not.
int plat_set_inherit(int fd, bool inherit);
// The descriptor behind a stream; -1 for NULL.
int plat_fileno(FILE *stream);
// fopen whose descriptor children do not inherit.
FILE *plat_fopen_noinherit(const char *path, const char *mode);
// A regular file opened for reading, never inherited. The open itself does
// not wait: a FIFO without a writer or a device would block it; anything but
// a regular file fails with EINVAL.
FILE *plat_fopen_regular_read(const char *path);
// A stream over an open descriptor.
FILE *plat_fdopen(int fd, const char *mode);
int plat_fseek64(FILE *stream, int64_t offset, int whence);
int64_t plat_ftell64(FILE *stream);

// mode: 0 exists, 1 execute, 2 write, 4 read (or-ed).
int plat_access(const char *path, int mode);
int plat_chdir(const char *path);
int plat_unlink(const char *path);

// What plat_own_dir found.
enum {
  PLAT_OWN_DIR_OK = 0,
  PLAT_OWN_DIR_MISSING = 1,
  PLAT_OWN_DIR_LINK = 2,
  PLAT_OWN_DIR_NOT_DIR = 3,
  PLAT_OWN_DIR_FOREIGN = 4,  // another user's
  PLAT_OWN_DIR_FAILED = 5    // errno tells why
};
// Makes sure that path (without a trailing separator, which would follow a
// link) is a real directory, not a link, of the effective user's own and
// closed to everyone else: created with mode 0700 when missing and create is
// set, its permissions narrowed to 0700 when it is ours but wider. One of
// the codes above. Async-signal-safe.
int plat_own_dir(const char *path, bool create);
// The effective user: the owner of the files this process makes.
uint32_t plat_euid(void);
// Whether nobody but this user and root can put or replace names in the
// directory dir: it is owned by one of them, and others may not write to it
// or only under the sticky bit. 0 when so, else errno (EPERM when it is
// open to others).
int plat_dir_guards_names(const char *dir);
int plat_rmdir(const char *path);
int plat_mkdir(const char *path, int mode);
int plat_rename(const char *from, const char *to);
int plat_chmod(const char *path, uint32_t mode);
// Sets access and modification times (seconds), or both to now.
int plat_set_times(const char *path, int64_t atime, int64_t mtime, bool now);
// Creates a new file from a template ending in "XXXXXX", exclusively, mode
// 0600; the template receives the name.
int plat_mkstemp(char *name_template);

// The working directory into buffer (size bytes, terminated).
int plat_getcwd(char *buffer, size_t size);
// The target of a symbolic link into buffer, terminated and cut to size - 1
// characters; the length, or -1.
int plat_readlink(const char *path, char *buffer, size_t size);

// Memory views: the page size is the granularity of mapping offsets.
size_t plat_page_size(void);
void *plat_map(int fd, size_t length, int64_t offset, bool read_only);
int plat_unmap(void *base, size_t length);

#endif
