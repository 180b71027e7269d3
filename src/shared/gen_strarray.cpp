/*
 * Grows and releases arrays of heap strings whose pointer and count live with the caller. Each
 * append reallocates the block for one more slot and stores a fresh copy, NULL included when the
 * text is NULL.
 */
#include "gen_strarray.h"

#include <stddef.h>

#include "gen_alloc.h"
#include "gen_string.h"

void gen_strarray_init(char ***items, int *count) {
  *items = NULL;
  *count = 0;
}

void gen_strarray_free(char ***items, int *count) {
  if (*items == NULL) return;
  for (int i = 0; i < *count; i++) gen_free_and_clear((void **)&(*items)[i]);
  gen_free_hook(*items);
  *items = NULL;
  *count = 0;
}

static void append_owned(char ***items, int *count, char *copy) {
  *items = (char **)gen_realloc_array(*items, (unsigned)*count + 1, sizeof(char *));
  (*items)[(*count)++] = copy;
}

void gen_strarray_append(char ***items, int *count, const char *text) {
  append_owned(items, count, gen_strdup(text));
}

void gen_strarray_nappend(char ***items, int *count, const char *text, int n) {
  append_owned(items, count, gen_strndup(text, n));
}

// Whatever *items held is overwritten, not freed. With n = -1, {"a", "b", NULL} counts 2 and
// terminate makes the block 3 slots.
void gen_strarray_copy(char ***items, int *count, const char **source, int n, bool terminate) {
  if (source == NULL) {
    *items = NULL;
    if (count != NULL) *count = 0;
    return;
  }
  if (n == -1)
    for (n = 0; source[n] != NULL;) n++;
  *items = (char **)gen_calloc_hook((unsigned)n + (terminate ? 1 : 0), sizeof(char *));
  for (int i = 0; i < n; i++) (*items)[i] = gen_strdup(source[i]);
  if (count != NULL) *count = n;
}
