/*
 * Fills a buffer from getrandom, looping because a call may be interrupted or deliver less than
 * asked.
 */
#include "plat_random.h"

#include <errno.h>
#include <sys/random.h>

int plat_random_bytes(void *buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom((char *)buffer + done, size - done, 0);
    if (n < 0 && errno != EINTR) return errno;
    if (n > 0) done += (size_t)n;
  }
  return 0;
}
