#include "ut_asprintf.h"

#include <string.h>

#include "gen_alloc.h"
#include "genout.h"

bool gen_vformat_guarded(void *sink, const char *name, gen_putc_fn put, const char *format, va_list args) {
  if (format == NULL) {
    gen_error("[%s]: Format was NULL (illegal).", name);
    return false;
  }
  if (sink == NULL) {
    gen_error("[%s]: buf was NULL (illegal).", name);
    return false;
  }
  gen_vformat(sink, put, format, args);
  return true;
}

int gen_spill_append(GenSpillSink *sink, const char *bytes, int n) {
  if (n <= 0) return 0;
  int fixed = GEN_SPILL_FIXED - sink->fill;
  if (fixed > n) fixed = n;
  memcpy(sink->fixed + sink->fill, bytes, (size_t)fixed);
  sink->fill += fixed;
  int rest = n - fixed;
  if (rest == 0) return n;
  if ((i64)sink->used + rest > sink->capacity) {
    unsigned needed = (unsigned)sink->capacity + (unsigned)rest;
    sink->heap = (char *)gen_realloc_array(sink->heap, needed, 2);
    sink->capacity = (int)(needed * 2);
  }
  memcpy(sink->heap + sink->used, bytes + fixed, (size_t)rest);
  sink->used += rest;
  return n;
}

int gen_spill_putc(int character, void *sink) {
  char c = (char)character;
  return gen_spill_append((GenSpillSink *)sink, &c, 1);
}

char *gen_vasprintf(const char *format, va_list args) {
  GenSpillSink sink;
  sink.fill = 0;
  sink.heap = NULL;
  sink.used = 0;
  sink.capacity = 0;
  if (!gen_vformat_guarded(&sink, "gen_asprintf", gen_spill_putc, format, args)) return NULL;
  char *text = (char *)gen_calloc_hook((unsigned)sink.fill + (unsigned)sink.used + 1, 1);
  memcpy(text, sink.fixed, (size_t)sink.fill);
  if (sink.heap != NULL) {
    memcpy(text + sink.fill, sink.heap, (size_t)sink.used);
    gen_free_hook(sink.heap);
  }
  return text;
}

char *gen_asprintf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = gen_vasprintf(format, args);
  va_end(args);
  return text;
}
