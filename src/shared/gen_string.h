// The program's C-string toolkit. NULL is accepted where each function says
// so; every new string comes from gen_calloc_hook and is released by the
// caller through gen_free_hook.
#ifndef GEN_STRING_H
#define GEN_STRING_H

#include "gen_types.h"

char *gen_strdup(const char *text);
char *gen_strndup(const char *text, int n);
char *gen_concat2(const char *a, const char *b);

#endif
