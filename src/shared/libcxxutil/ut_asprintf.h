// printf into a new heap string, and the guarded front of the printf engine
// that the string builders share.
#ifndef UT_ASPRINTF_H
#define UT_ASPRINTF_H

#include <stdarg.h>

#include "gen_format.h"

// A new string from gen_calloc_hook that the caller frees with gen_free_hook;
// NULL, with an error message, for a NULL format.
char *gen_asprintf(const char *format, ...) GEN_PRINTF(1, 2);
char *gen_vasprintf(const char *format, va_list args);

// Runs gen_vformat onto sink through put and returns true. A NULL format or
// sink is reported as an error naming the caller, and gives false.
bool gen_vformat_guarded(void *sink, const char *name, gen_putc_fn put, const char *format, va_list args);

#endif
