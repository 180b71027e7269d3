/*
 * Asks the C library for the current locale's decimal point.
 */
#include "plat_locale.h"

#include <langinfo.h>

const char *plat_decimal_point(void) {
  return nl_langinfo(RADIXCHAR);
}
