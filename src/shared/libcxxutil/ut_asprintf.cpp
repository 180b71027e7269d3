/*
 * Puts NULL checks in front of the printf engine: one entry formats into a caller's sink through
 * its put function, the others into a new heap string whose buffer comes from reserve_calloc.
 */
#include "ut_asprintf.h"

#include <stdint.h>

#include "gen_alloc.h"
#include "genout.h"

namespace {

// False, with an error naming the caller, for a NULL format.
bool format_given(const char *name, const char *format) {
  if (format == NULL) gen_error("[%s]: Format was NULL (illegal).", name);
  return format != NULL;
}

// The extra byte is for the terminator; adding it in 64 bits keeps the sum from wrapping to 0
// where size_t has 32.
char *reserve_calloc(void *, size_t length) {
  return (char *)gen_calloc_hook(gen_size_to_u32((u64)length + 1, UINT32_MAX), 1);
}

}  // namespace

bool gen_vformat_guarded(void *sink, const char *name, gen_putc_fn put, const char *format, va_list args) {
  if (!format_given(name, format)) return false;
  if (sink == NULL) {
    gen_error("[%s]: buf was NULL (illegal).", name);
    return false;
  }
  gen_vformat(sink, put, format, args);
  return true;
}

char *gen_vasprintf(const char *format, va_list args) {
  if (!format_given("gen_asprintf", format)) return NULL;
  return gen_vformat_reserved(NULL, reserve_calloc, format, args, NULL);
}

char *gen_asprintf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = gen_vasprintf(format, args);
  va_end(args);
  return text;
}
