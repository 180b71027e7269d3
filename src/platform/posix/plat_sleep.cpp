#include "plat_sleep.h"

#include <errno.h>
#include <time.h>

void plat_sleep_ms(unsigned ms) {
  struct timespec rest = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}
