/*
 * Wraps the POSIX file calls, so that open flags, access modes, file kinds and stat fields cross
 * over in the PLAT_ and fixed-width forms. The three stat calls share fill_info, while plat_open
 * and plat_access translate their arguments first. Most failures come back as -1 or NULL with
 * errno telling why; plat_dir_guards_names returns the error number itself and plat_own_dir a
 * PLAT_OWN_DIR_ code. Nothing is kept between calls.
 */
#include "plat_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// stat follows links, so plat_stat never yields PLAT_KIND_LINK; plat_lstat does.
int kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return PLAT_KIND_FILE;
  if (S_ISDIR(mode)) return PLAT_KIND_DIR;
  if (S_ISLNK(mode)) return PLAT_KIND_LINK;
  return PLAT_KIND_OTHER;
}

void fill_info(const struct stat &st, plat_stat_info *info) {
  info->dev = (uint64_t)st.st_dev;
  info->ino = (uint64_t)st.st_ino;
  info->rdev = (uint64_t)st.st_rdev;
  info->mode = (uint32_t)st.st_mode;
  info->kind = kind_of_mode(st.st_mode);
  info->nlink = (uint32_t)st.st_nlink;
  info->uid = (uint32_t)st.st_uid;
  info->gid = (uint32_t)st.st_gid;
  info->size = (int64_t)st.st_size;
  // The times are whole seconds; the fraction that the system keeps is dropped.
  info->atime = (int64_t)st.st_atime;
  info->mtime = (int64_t)st.st_mtime;
  info->ctime = (int64_t)st.st_ctime;
}

int native_flags(int flags) {
  int access = flags & PLAT_O_ACCMODE;
  // The access mode is a field of values, not separate bits, hence the comparison; whatever is
  // neither write-only nor read-write opens for reading.
  int result = access == PLAT_O_WRONLY ? O_WRONLY : access == PLAT_O_RDWR ? O_RDWR : O_RDONLY;
  if (flags & PLAT_O_CREAT) result |= O_CREAT;
  if (flags & PLAT_O_EXCL) result |= O_EXCL;
  if (flags & PLAT_O_TRUNC) result |= O_TRUNC;
  if (flags & PLAT_O_APPEND) result |= O_APPEND;
  if (flags & PLAT_O_NOFOLLOW) result |= O_NOFOLLOW;
  if (flags & PLAT_O_NONBLOCK) result |= O_NONBLOCK;
  // Descriptors from plat_open do not survive an exec unless plat_set_inherit clears the flag.
  return result | O_CLOEXEC;
}

int native_access(int mode) {
  // With no bit set, F_OK remains and only existence is tested; 6 asks for reading and writing.
  int result = F_OK;
  if (mode & 1) result |= X_OK;
  if (mode & 2) result |= W_OK;
  if (mode & 4) result |= R_OK;
  return result;
}

}  // namespace

int plat_stat(const char *path, plat_stat_info *info) {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  fill_info(st, info);
  return 0;
}

int plat_lstat(const char *path, plat_stat_info *info) {
  struct stat st;
  if (lstat(path, &st) != 0) return -1;
  fill_info(st, info);
  return 0;
}

int plat_fstat(int fd, plat_stat_info *info) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  fill_info(st, info);
  return 0;
}

int plat_open(const char *path, int flags, int mode) { return open(path, native_flags(flags), (mode_t)mode); }

int plat_close(int fd) { return close(fd); }

int64_t plat_lseek(int fd, int64_t offset, int whence) { return (int64_t)lseek(fd, (off_t)offset, whence); }

int plat_ftruncate(int fd, int64_t size) { return ftruncate(fd, (off_t)size); }

int plat_set_inherit(int fd, bool inherit) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return -1;
  // Changes the one bit in the flags just read, so that other descriptor flags survive.
  flags = inherit ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC);
  return fcntl(fd, F_SETFD, flags);
}

int plat_fileno(FILE *stream) {
  if (stream == NULL) {
    errno = EBADF;
    return -1;
  }
  return fileno(stream);
}

FILE *plat_fopen_noinherit(const char *path, const char *mode) {
  // The "e" flag opens with O_CLOEXEC, so no child started by another thread
  // in between can inherit the descriptor.
  char with_cloexec[16];
  size_t length = strlen(mode);
  // Room is needed for the 'e' and the terminator: 14 characters of mode still fit into the 16
  // bytes, 15 do not.
  if (length + 2 > sizeof with_cloexec) {
    errno = EINVAL;
    return NULL;
  }
  memcpy(with_cloexec, mode, length);
  with_cloexec[length] = 'e';
  with_cloexec[length + 1] = '\0';
  return fopen(path, with_cloexec);
}

FILE *plat_fopen_regular_read(const char *path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before its kind could be tested.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return NULL;
  struct stat st;
  int failure = 0;
  // Tested on the descriptor, so the answer holds for the file opened even if the name changes
  // hands. Once the file is known to be regular, O_NONBLOCK is taken off before a stream is made.
  if (fstat(fd, &st) != 0)
    failure = errno;
  else if (!S_ISREG(st.st_mode))
    failure = EINVAL;
  else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    failure = errno;
  FILE *stream = failure == 0 ? fdopen(fd, "rb") : NULL;
  // Without a stream nobody else owns the descriptor, so it is closed here; errno is set
  // afterwards because close may change it.
  if (stream == NULL) {
    if (failure == 0) failure = errno;
    close(fd);
    errno = failure;
  }
  return stream;
}

FILE *plat_fdopen(int fd, const char *mode) { return fdopen(fd, mode); }

int plat_fseek64(FILE *stream, int64_t offset, int whence) { return fseeko(stream, (off_t)offset, whence); }

int64_t plat_ftell64(FILE *stream) { return (int64_t)ftello(stream); }

int plat_access(const char *path, int mode) { return access(path, native_access(mode)); }

int plat_chdir(const char *path) { return chdir(path); }

int plat_unlink(const char *path) { return unlink(path); }

int plat_rmdir(const char *path) { return rmdir(path); }

int plat_mkdir(const char *path, int mode) { return mkdir(path, (mode_t)mode); }

int plat_rename(const char *from, const char *to) { return rename(from, to); }

// The mask drops the file type bits, so a mode from plat_stat_info can be passed back: 0100644
// becomes 0644.
int plat_chmod(const char *path, uint32_t mode) { return chmod(path, (mode_t)(mode & 07777)); }

int plat_set_times(const char *path, int64_t atime, int64_t mtime, bool now) {
  // A NULL array sets both times to the present; atime and mtime are then ignored.
  if (now) return utimensat(AT_FDCWD, path, NULL, 0);
  struct timespec times[2];
  times[0].tv_sec = (time_t)atime;
  times[0].tv_nsec = 0;
  times[1].tv_sec = (time_t)mtime;
  times[1].tv_nsec = 0;
  return utimensat(AT_FDCWD, path, times, 0);
}

// The template must end in XXXXXX and be writable, since the chosen name replaces those
// characters.
int plat_mkstemp(char *name_template) { return mkostemp(name_template, O_CLOEXEC); }

int plat_getcwd(char *buffer, size_t size) { return getcwd(buffer, size) == NULL ? -1 : 0; }

int plat_readlink(const char *path, char *buffer, size_t size) {
  if (buffer == NULL || size == 0) {
    errno = EINVAL;
    return -1;
  }
  // readlink writes no terminator, so one byte is held back. A longer target is cut: with size 5,
  // "abcdef" gives "abcd" and 4.
  ssize_t length = readlink(path, buffer, size - 1);
  if (length < 0) {
    buffer[0] = '\0';
    return -1;
  }
  buffer[length] = '\0';
  return (int)length;
}


size_t plat_page_size(void) {
  long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? (size_t)size : 4096;
}

void *plat_map(int fd, size_t length, int64_t offset, bool read_only) {
  int protection = read_only ? PROT_READ : PROT_READ | PROT_WRITE;
  // The offset must be a multiple of plat_page_size. Being shared, writes through the mapping
  // reach the file.
  void *base = mmap(NULL, length, protection, MAP_SHARED, fd, (off_t)offset);
  return base == MAP_FAILED ? NULL : base;
}

int plat_unmap(void *base, size_t length) { return munmap(base, length); }

uint32_t plat_euid(void) { return (uint32_t)geteuid(); }

// Returns 0 if the directory belongs to root or the effective user and neither group nor others
// may write to it, unless the sticky bit keeps them from renaming or removing entries of other
// owners. For a directory of root's, 01777 passes and 0777 gives EPERM.
int plat_dir_guards_names(const char *dir) {
  struct stat st;
  if (stat(dir, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  bool trusted_owner = st.st_uid == 0 || st.st_uid == geteuid();
  bool open_to_others = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
  return trusted_owner && !open_to_others ? 0 : EPERM;
}

int plat_own_dir(const char *path, bool create) {
  // A directory that exists already is no failure: the tests below decide about it.
  if (create && mkdir(path, 0700) != 0 && errno != EEXIST) return PLAT_OWN_DIR_FAILED;
  // Opened without following a link, so that the tests below and the
  // narrowing are of one and the same directory.
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    struct stat st;
    // The failed open does not say clearly what has the name, so lstat looks at the name itself.
    if (lstat(path, &st) != 0) return errno == ENOENT ? PLAT_OWN_DIR_MISSING : PLAT_OWN_DIR_FAILED;
    if (S_ISLNK(st.st_mode)) return PLAT_OWN_DIR_LINK;
    return S_ISDIR(st.st_mode) ? PLAT_OWN_DIR_FAILED : PLAT_OWN_DIR_NOT_DIR;
  }
  struct stat st;
  int result = PLAT_OWN_DIR_OK;
  // Ownership comes before the narrowing, so a foreign directory is reported and left unchanged.
  // Any group or other bit triggers it: 0750 becomes 0700.
  if (fstat(fd, &st) != 0)
    result = PLAT_OWN_DIR_FAILED;
  else if (st.st_uid != geteuid())
    result = PLAT_OWN_DIR_FOREIGN;
  else if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0)
    result = PLAT_OWN_DIR_FAILED;
  int error = errno;
  close(fd);
  errno = error;
  return result;
}
