/*
 * Forwards sleeping to the platform layer and builds the system name at the first request for each
 * selector, then keeps that text in a static slot for later calls.
 */
#include "gen_os.h"

#include <stddef.h>

#include "gen_string.h"
#include "plat_sleep.h"
#include "plat_sysinfo.h"

namespace {

char *os_name_text() {
  char name[65];
  char release[65];
  if (plat_os_release(name, sizeof name, release, sizeof release) != 0) return gen_strdup("Linux");
  return gen_concat3(name, " ", release);
}

}  // namespace

const char *gen_getosname(int selector) {
  static char *names[2];
  if (selector < 0 || selector > 1) return NULL;
  if (names[selector] == NULL) names[selector] = os_name_text();
  return names[selector];
}

int gen_sleepms(unsigned ms) {
  plat_sleep_ms(ms);
  return 0;
}
