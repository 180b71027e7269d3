#include "plat_poll.h"

#include <errno.h>
#include <stdint.h>
#include <time.h>

static int64_t monotonic_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

int plat_poll(struct pollfd *fds, unsigned count, int timeout_ms) {
  int64_t deadline = timeout_ms > 0 ? monotonic_ms() + timeout_ms : 0;
  for (;;) {
    int result = poll(fds, (nfds_t)count, timeout_ms);
    if (result >= 0 || errno != EINTR) return result;
    if (timeout_ms > 0) {
      int64_t left = deadline - monotonic_ms();
      timeout_ms = left > 0 ? (int)left : 0;
    }
  }
}
