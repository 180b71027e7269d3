#include "plat_shm.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int plat_shm_create(const char *name, size_t size) {
  // An empty object could never be mapped.
  if (size == 0) {
    errno = EINVAL;
    return -1;
  }
  int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return -1;
  if (ftruncate(fd, (off_t)size) == 0) return fd;
  int saved = errno;
  close(fd);
  shm_unlink(name);
  errno = saved;
  return -1;
}

int plat_shm_open(const char *name) { return shm_open(name, O_RDWR, 0); }

int plat_shm_size(int fd, size_t *size) {
  struct stat info;
  if (fstat(fd, &info) != 0) return -1;
  *size = (size_t)info.st_size;
  return 0;
}

void *plat_shm_map(int fd, size_t length, bool read_only) {
  int protection = read_only ? PROT_READ : PROT_READ | PROT_WRITE;
  void *base = mmap(NULL, length, protection, MAP_SHARED, fd, 0);
  return base == MAP_FAILED ? NULL : base;
}

long long plat_shm_read(int fd, unsigned long long offset, void *buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, (char *)buffer + done, length - done, (off_t)(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += (size_t)n;
  }
  return (long long)done;
}

int plat_shm_unmap(void *base, size_t length) { return munmap(base, length); }

int plat_shm_close(int fd) { return close(fd); }

int plat_shm_unlink(const char *name) { return shm_unlink(name); }
