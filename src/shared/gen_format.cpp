// Temporary engine over the C library until the program's own one lands.
#include "gen_format.h"

#include <stdio.h>

int gen_vformat(void *sink, gen_putc_fn put, const char *format, va_list args) {
  if (format == NULL) format = "(null)";
  va_list copy;
  va_copy(copy, args);
  char buffer[4096];
  int n = vsnprintf(buffer, sizeof buffer, format, copy);
  va_end(copy);
  if (put != NULL)
    for (int i = 0; i < n && i < (int)sizeof buffer - 1; i++) put((signed char)buffer[i], sink);
  return n;
}

int gen_vsnprintf(char *buffer, unsigned size, const char *format, va_list args) {
  return vsnprintf(buffer, size, format, args);
}
