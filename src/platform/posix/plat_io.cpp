#include "plat_io.h"

#include <errno.h>
#include <unistd.h>

long plat_read(int fd, void *buffer, size_t count) { return (long)read(fd, buffer, count); }

long plat_write(int fd, const void *buffer, size_t count) { return (long)write(fd, buffer, count); }

void plat_write_stderr(const char *bytes, size_t length) {
  while (write(STDERR_FILENO, bytes, length) < 0 && errno == EINTR) {
  }
}
