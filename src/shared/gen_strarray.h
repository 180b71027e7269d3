// Counted arrays of heap strings {char **items, int count}, held by the
// caller; every item is owned by the array.
#ifndef GEN_STRARRAY_H
#define GEN_STRARRAY_H

void gen_strarray_init(char ***items, int *count);
void gen_strarray_free(char ***items, int *count);
void gen_strarray_append(char ***items, int *count, const char *text);
void gen_strarray_nappend(char ***items, int *count, const char *text, int n);

// Copies n strings of source (n = -1: up to its first NULL), plus a NULL
// terminator when terminate is set. count may be NULL.
void gen_strarray_copy(char ***items, int *count, const char **source, int n, bool terminate);

#endif
