#include "plat_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int failure_of(int error) {
  switch (error) {
    case EEXIST: return PLAT_LOCK_EXISTS;
    case ENOENT: case ENOTDIR: return PLAT_LOCK_NO_DIR;
    case ENOSPC: case EDQUOT: return PLAT_LOCK_NO_SPACE;
    case EACCES: case EPERM: case EROFS: return PLAT_LOCK_DENIED;
    case EINTR: case EAGAIN: case EBUSY: case ETXTBSY: case EMFILE: case ENFILE: case ENOMEM: return PLAT_LOCK_BUSY;
    default: return PLAT_LOCK_INVALID;
  }
}

int flock_retrying(int fd, int operation) {
  int result;
  do result = flock(fd, operation);
  while (result != 0 && errno == EINTR);
  return result;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

int plat_lock_create(const char *path, int *failure) {
  // This user's alone: another user who could open the file could hold a
  // shared lock on it for as long as he likes, and nobody could then take or
  // break it.
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *failure = failure_of(errno);
    return -1;
  }
  // Someone who opened the new file before this lock (a breaker of ours
  // probing it) makes the attempt busy, never a wait on him; should he have
  // removed the file meanwhile, the name is no longer ours, busy as well.
  if (flock_retrying(fd, LOCK_EX | LOCK_NB) != 0 || !plat_lock_still_named(fd, path)) {
    *failure = PLAT_LOCK_BUSY;
    plat_lock_remove(fd, path);
    close(fd);
    return -1;
  }
  return fd;
}

int plat_lock_open_unheld(const char *path) {
  // Whatever has the name may be planted there: a FIFO or a device must not
  // block the open, and a link or anything but a regular file is no lock
  // file of ours.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  int error = 0;
  if (fstat(fd, &st) != 0)
    error = errno;
  else if (!S_ISREG(st.st_mode))
    error = EINVAL;
  else if (flock_retrying(fd, LOCK_EX | LOCK_NB) != 0)
    error = errno;
  if (error == 0) return fd;
  close(fd);
  errno = error;
  return -1;
}

bool plat_lock_still_named(int fd, const char *path) {
  struct stat opened, named;
  return fstat(fd, &opened) == 0 && lstat(path, &named) == 0 && same_file(opened, named);
}

int plat_lock_remove(int fd, const char *path) {
  if (!plat_lock_still_named(fd, path)) return 0;
  return unlink(path) == 0 || errno == ENOENT ? 0 : errno;
}
