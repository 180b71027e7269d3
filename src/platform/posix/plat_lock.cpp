#include "plat_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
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

}  // namespace

int plat_lock_create(const char *path, int *failure) {
  int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    *failure = failure_of(errno);
    return -1;
  }
  // Nobody else can hold a file that was just made; a prober's brief shared
  // lock only delays this one.
  if (flock_retrying(fd, LOCK_EX) != 0) {
    *failure = PLAT_LOCK_BUSY;
    unlink(path);
    close(fd);
    return -1;
  }
  return fd;
}

int plat_lock_open_unheld(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (flock_retrying(fd, LOCK_SH | LOCK_NB) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}
