// Plain file calls (no view paths), the stat record with 64-bit sizes and
// times, 64-bit positions and memory views of file regions. Descriptors and
// streams opened here are never inherited by child processes. A NULL path or
// stream gives -1 (NULL for the stream calls) with errno as the system
// leaves it.
#ifndef GEN_FILE_H
#define GEN_FILE_H

#include <stdio.h>

#include "gen_types.h"

// Open flags for gen_open and its kin.
enum {
  GEN_O_RDONLY = 0,
  GEN_O_WRONLY = 1,
  GEN_O_RDWR = 2,
  GEN_O_CREAT = 0x100,
  GEN_O_EXCL = 0x200,
  GEN_O_TRUNC = 0x400,
  GEN_O_APPEND = 0x800,
  GEN_O_NOFOLLOW = 0x1000,  // a link as the last component fails the open (ELOOP)
  GEN_O_NONBLOCK = 0x2000,  // a FIFO or device opens without waiting; regular files are unaffected
  GEN_O_BINARY = 0  // every file is binary here
};

// Mode bits of gen_statbuf.st_mode.
enum { GEN_S_IFMT = 0xF000, GEN_S_IFDIR = 0x4000, GEN_S_IFREG = 0x8000 };

// Whence values of the seek calls.
enum { GEN_SEEK_SET = 0, GEN_SEEK_CUR = 1, GEN_SEEK_END = 2 };

// The C library defines st_atime, st_mtime and st_ctime as macros for the
// fields of its own record; this record keeps the plain names. Code that
// also reads the system's record includes the system header first and
// reads its times as st_atim.tv_sec and so on.
#undef st_atime
#undef st_mtime
#undef st_ctime

struct gen_statbuf {
  u64 st_dev;
  u32 st_mode;
  i32 st_nlink;
  i32 st_uid;
  i32 st_gid;
  u64 st_rdev;
  u32 size32;  // the low 32 bits of st_size
  u32 reserved1;
  u32 reserved2;
  i64 st_atime;  // seconds since 1970
  i64 st_mtime;
  i64 st_ctime;
  u64 st_ino;
  i64 st_size;
  u64 reserved3;
};

// A mapped region: the mapping starts at a page boundary, so it covers the
// bytes before the requested offset too.
struct gen_fileview {
  u64 length;
  void *base;
};

int gen_plain_access(const char *path, int mode);  // mode: 0 exists, 1 execute, 2 write, 4 read
int gen_plain_chdir(const char *path);
int gen_plain_creat(const char *path, int mode);
int gen_plain_open(const char *path, int flags, int mode);
FILE *gen_fopen_noinherit(const char *path, const char *mode);
// A regular file for reading, without waiting on a FIFO or device; NULL
// (errno EINVAL) for anything but a regular file.
FILE *gen_fopen_regular(const char *path);
FILE *gen_plain_freopen(const char *path, const char *mode, FILE *stream);
int gen_plain_unlink(const char *path);
// Status of the file a path names, without view paths.
int gen_plain_stat64(const char *path, gen_statbuf *record);
int gen_fstat64(int fd, gen_statbuf *record);
// gen_fstat64, but ERANGE when the size needs more than 32 bits.
int gen_fstat(int fd, gen_statbuf *record);
// Creates one directory with the given permissions.
int gen_mkdir_raw(const char *path, int mode);
// Sets access and modification times (64-bit seconds as two halves), or
// both to now.
int gen_setfiletimes(const char *path, u32 atime_low, u32 atime_high, u32 mtime_low, u32 mtime_high, bool now);

int gen_creat(const char *path, int mode);
int gen_open(const char *path, int flags, int mode);
FILE *gen_fopen(const char *path, const char *mode);
FILE *gen_freopen(const char *path, const char *mode, FILE *stream);
int gen_close(int fd);

void gen_setinherit(FILE *stream, bool inherit);
// fclose's result; 0 without closing for NULL or once the process has begun
// to end through the default exit hook.
int gen_vfclose(FILE *stream);
i64 gen_ftell64(FILE *stream);
int gen_fseek64(FILE *stream, i64 offset, int whence);
i64 gen_lseek64(int fd, i64 offset, int whence);
// fwrite of the low 32 bits of size and count; a short count is reported
// (at level fatal with the system's text, without ending the process).
u64 gen_safe_fwrite64(const char *name, const void *buffer, u64 size, u64 count, FILE *stream);

// Maps size bytes of an open file from offset; returns the address of that
// byte and the view's record in *out, or NULL.
void *gen_mapview(int fd, u32 size, u64 offset, bool readonly, gen_fileview **out);
int gen_unmapview(gen_fileview *view);
// The offset granularity of views: the page size.
u32 gen_mapgranularity(void);

// "linux".
const char *gen_gethostos(void);
// Always false: this is a native 64-bit process.
bool gen_iswow64(void);

#endif
