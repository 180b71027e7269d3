/*
 * Wraps the platform's file calls with argument checks, and converts its status data into the
 * program's own record. Bad arguments are mostly turned away before the platform is called, with
 * errno set as a failed system call would set it. The short names such as gen_open forward to the
 * plain ones, so a change there reaches both. Memory views are the one part with paired calls:
 * gen_mapview creates a record that gen_unmapview needs and then releases.
 */
#include "gen_file.h"

#include <errno.h>

#include "gen_alloc.h"
#include "gen_exit.h"
#include "genout.h"
#include "plat_file.h"

// gen_plain_open hands its flags on without translating them, so a value changed on one side only
// has to stop the build.
static_assert((int)GEN_O_WRONLY == (int)PLAT_O_WRONLY && (int)GEN_O_RDWR == (int)PLAT_O_RDWR &&
                  (int)GEN_O_CREAT == (int)PLAT_O_CREAT && (int)GEN_O_EXCL == (int)PLAT_O_EXCL &&
                  (int)GEN_O_TRUNC == (int)PLAT_O_TRUNC && (int)GEN_O_APPEND == (int)PLAT_O_APPEND &&
                  (int)GEN_O_NOFOLLOW == (int)PLAT_O_NOFOLLOW && (int)GEN_O_NONBLOCK == (int)PLAT_O_NONBLOCK,
              "open flags pass to the platform unchanged");

namespace {

const u64 FOUR_GIB = 1ull << 32;

// The record is cleared first so that the reserved fields read as 0. size32 keeps only the low
// half of the size: a file of 5 GiB shows 1 GiB there, and st_size has the full value.
void fill_record(const plat_stat_info &info, gen_statbuf *record) {
  *record = gen_statbuf();
  record->st_dev = info.dev;
  record->st_mode = info.mode;
  record->st_nlink = (i32)info.nlink;
  record->st_uid = (i32)info.uid;
  record->st_gid = (i32)info.gid;
  record->st_rdev = info.rdev;
  record->size32 = (u32)info.size;
  record->st_atime = info.atime;
  record->st_mtime = info.mtime;
  record->st_ctime = info.ctime;
  record->st_ino = info.ino;
  record->st_size = info.size;
}

// Lets an argument check set errno and give the result in one expression.
int fail(int error) {
  errno = error;
  return -1;
}

// Stays 0 until gen_mapgranularity first asks the platform.
u32 page_size;

// The file must reach offset + size: a page of a view past its end cannot
// be read. A read-only view refuses a file that is too short; a writable one
// grows it, as the mapping of a writable view does.
bool covers(int fd, u64 end, bool readonly) {
  gen_statbuf record;
  if (gen_fstat64(fd, &record) != 0) return false;
  if ((u64)record.st_size >= end) return true;
  if (!readonly) return plat_ftruncate(fd, (i64)end) == 0;
  // No system call has failed at this point, so errno has to be set by hand.
  errno = EINVAL;
  return false;
}

}  // namespace

int gen_plain_access(const char *path, int mode) { return path == NULL ? fail(EINVAL) : plat_access(path, mode); }

int gen_plain_chdir(const char *path) { return path == NULL ? fail(EINVAL) : plat_chdir(path); }

int gen_plain_creat(const char *path, int mode) {
  return gen_plain_open(path, GEN_O_WRONLY | GEN_O_CREAT | GEN_O_TRUNC, mode);
}

int gen_plain_open(const char *path, int flags, int mode) {
  return path == NULL ? fail(EINVAL) : plat_open(path, flags, mode);
}

FILE *gen_fopen_noinherit(const char *path, const char *mode) {
  if (path == NULL || mode == NULL) {
    errno = EINVAL;
    return NULL;
  }
  return plat_fopen_noinherit(path, mode);
}

FILE *gen_fopen_regular(const char *path) {
  if (path == NULL) {
    errno = EINVAL;
    return NULL;
  }
  return plat_fopen_regular_read(path);
}

FILE *gen_plain_freopen(const char *path, const char *mode, FILE *stream) {
  if (path == NULL || mode == NULL || stream == NULL) {
    errno = EINVAL;
    return NULL;
  }
  FILE *reopened = freopen(path, mode, stream);
  // freopen opens the new file with the ordinary inheritance setting, so it is switched off
  // afterwards. When freopen fails the old file is closed all the same, and the stream must not be
  // used again.
  if (reopened != NULL) plat_set_inherit(plat_fileno(reopened), false);
  return reopened;
}

int gen_plain_unlink(const char *path) { return path == NULL ? fail(EINVAL) : plat_unlink(path); }

int gen_plain_stat64(const char *path, gen_statbuf *record) {
  if (path == NULL || record == NULL) return fail(EINVAL);
  plat_stat_info info;
  // On failure the caller's record is left untouched.
  if (plat_stat(path, &info) != 0) return -1;
  fill_record(info, record);
  return 0;
}

int gen_fstat64(int fd, gen_statbuf *record) {
  // A NULL record is reported as EBADF too, unlike in gen_plain_stat64, which uses EINVAL.
  if (fd < 0 || record == NULL) return fail(EBADF);
  plat_stat_info info;
  if (plat_fstat(fd, &info) != 0) return -1;
  fill_record(info, record);
  return 0;
}

int gen_fstat(int fd, gen_statbuf *record) {
  if (gen_fstat64(fd, record) != 0) return -1;
  // The record is already filled when ERANGE is returned. A size of 4 GiB less one byte passes,
  // and exactly 4 GiB fails.
  return (u64)record->st_size >= FOUR_GIB ? fail(ERANGE) : 0;
}

int gen_mkdir_raw(const char *path, int mode) { return path == NULL ? fail(EINVAL) : plat_mkdir(path, mode); }

int gen_setfiletimes(const char *path, u32 atime_low, u32 atime_high, u32 mtime_low, u32 mtime_high, bool now) {
  if (path == NULL) return fail(EINVAL);
  // The halves are joined unsigned and then read as signed, so high 1 and low 0 give 4294967296,
  // and two halves of 0xFFFFFFFF give -1, one second before 1970.
  i64 atime = (i64)(((u64)atime_high << 32) | atime_low);
  i64 mtime = (i64)(((u64)mtime_high << 32) | mtime_low);
  return plat_set_times(path, atime, mtime, now);
}

int gen_creat(const char *path, int mode) { return gen_plain_creat(path, mode); }
int gen_open(const char *path, int flags, int mode) { return gen_plain_open(path, flags, mode); }
FILE *gen_fopen(const char *path, const char *mode) { return gen_fopen_noinherit(path, mode); }
FILE *gen_freopen(const char *path, const char *mode, FILE *stream) { return gen_plain_freopen(path, mode, stream); }
int gen_close(int fd) { return fd < 0 ? fail(EBADF) : plat_close(fd); }

void gen_setinherit(FILE *stream, bool inherit) {
  int fd = plat_fileno(stream);
  if (fd >= 0) plat_set_inherit(fd, inherit);
}

int gen_vfclose(FILE *stream) {
  // While the process is exiting, streams are left to exit, which flushes and closes them itself.
  if (stream == NULL || gen_exiting) return 0;
  return fclose(stream);
}

i64 gen_ftell64(FILE *stream) { return stream == NULL ? fail(EINVAL) : plat_ftell64(stream); }

int gen_fseek64(FILE *stream, i64 offset, int whence) {
  if (stream == NULL) return fail(EINVAL);
  // Any nonzero platform result becomes -1.
  return plat_fseek64(stream, offset, whence) == 0 ? 0 : -1;
}

i64 gen_lseek64(int fd, i64 offset, int whence) { return fd < 0 ? fail(EBADF) : plat_lseek(fd, offset, whence); }

u64 gen_safe_fwrite64(const char *name, const void *buffer, u64 size, u64 count, FILE *stream) {
  u32 size32 = (u32)size, count32 = (u32)count;
  u64 written = (stream == NULL || buffer == NULL) ? 0 : fwrite(buffer, size32, count32, stream);
  // The result counts items, not bytes, and is compared with the shortened count. A NULL stream or
  // buffer counts as nothing written, so it is reported as well unless that count is 0.
  if (written < count32) {
    if (name != NULL)
      gen_perror("Error writing to '%s'", name);
    else
      gen_perror("Error writing to file");
  }
  return written;
}

u32 gen_mapgranularity(void) {
  if (page_size == 0) page_size = (u32)plat_page_size();
  return page_size;
}

void *gen_mapview(int fd, u32 size, u64 offset, bool readonly, gen_fileview **out) {
  // Cleared before any check, so a failed call does not leave an old view in the caller's
  // variable.
  if (out != NULL) *out = NULL;
  // The length check comes before mapping, and for a writable view it may already have lengthened
  // the file even if the mapping then fails.
  if (fd < 0 || out == NULL || !covers(fd, (u64)size + offset, readonly)) return NULL;
  // A mapping has to start on a page boundary, so the offset is rounded down and the length grows
  // by the same amount. With 4096-byte pages, offset 5000 and size 100 give delta 904: 1004 bytes
  // are mapped from 4096, and the caller gets base + 904.
  u64 delta = offset % gen_mapgranularity();
  u64 length = (u64)size + delta;
  void *base = plat_map(fd, (size_t)length, (i64)(offset - delta), readonly);
  if (base == NULL) return NULL;
  gen_fileview *view = (gen_fileview *)gen_calloc_hook(1, sizeof *view);
  // Unmapping needs the rounded start and the longer length, which cannot be told from the address
  // the caller receives.
  view->length = length;
  view->base = base;
  *out = view;
  return (char *)base + delta;
}

int gen_unmapview(gen_fileview *view) {
  if (view == NULL) return -1;
  int result = plat_unmap(view->base, (size_t)view->length);
  // The record is given up even when unmapping fails, so the view must not be passed in again
  // whatever the result.
  gen_free_hook(view);
  return result == 0 ? 0 : -1;
}

const char *gen_gethostos(void) { return "linux"; }

bool gen_iswow64(void) { return false; }
