#include "gen_string.h"

#include <string.h>

#include "gen_alloc.h"

char *gen_strdup(const char *text) {
  if (text == NULL) return NULL;
  size_t length = strlen(text);
  char *copy = (char *)gen_calloc_hook((unsigned)length + 1, 1);
  memcpy(copy, text, length);
  return copy;
}

char *gen_strndup(const char *text, int n) {
  if (text == NULL || n < 0) return NULL;
  char *copy = (char *)gen_calloc_hook((unsigned)n + 1, 1);
  memcpy(copy, text, strnlen(text, (size_t)n));
  return copy;
}

char *gen_concat2(const char *a, const char *b) {
  if (a == NULL || a[0] == '\0') return gen_strdup(b);
  if (b == NULL || b[0] == '\0') return gen_strdup(a);
  size_t la = strlen(a), lb = strlen(b);
  char *joined = (char *)gen_calloc_hook((unsigned)(la + lb + 1), 1);
  memcpy(joined, a, la);
  memcpy(joined + la, b, lb);
  return joined;
}
