/*
 * Thin wrappers over descriptor reads and writes, plus a filler for closed standard streams.
 */
#include "plat_io.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

long plat_read(int fd, void *buffer, size_t count) { return (long)read(fd, buffer, count); }

long plat_write(int fd, const void *buffer, size_t count) { return (long)write(fd, buffer, count); }

void plat_write_stderr(const char *bytes, size_t length) {
  while (write(STDERR_FILENO, bytes, length) < 0 && errno == EINTR) {
  }
}

void plat_fill_standard_streams(void) {
  // In order: the lowest free number is the one being filled.
  for (int fd = 0; fd < 3; fd++) {
    // Only EBADF means the number is free. Filling it keeps a file opened later from becoming
    // standard input, output or error.
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) close(opened);
  }
}
