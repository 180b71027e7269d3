// Messages with levels behind the replaceable output hook, and the small
// stream and heap-string front ends of the printf engine.
#ifndef GENOUT_H
#define GENOUT_H

#include <stdarg.h>
#include <stdio.h>

#include "gen_format.h"
#include "gen_types.h"

// Message codes: a level, optionally with GEN_ERRNO added to ask for the
// errno text.
enum {
  GEN_LEVEL_NONE = 0,
  GEN_LEVEL_DISASTER = 1,
  GEN_LEVEL_FATAL = 2,
  GEN_LEVEL_ERROR = 3,
  GEN_LEVEL_WARNING = 4,
  GEN_LEVEL_INFO = 5,
  GEN_LEVEL_PLAIN = 6,
  GEN_ERRNO = 100
};

typedef void (*gen_output_fn)(int code, const char *format, va_list args);

extern gen_output_fn gen_output_hook;

void gen_default_output(int code, const char *format, va_list args);

// The level word of a level ("fatal", ...), or NULL when the level has none.
const char *gen_level_word(int level);

void gen_warning(const char *format, ...) GEN_PRINTF(1, 2);
void gen_info(const char *format, ...) GEN_PRINTF(1, 2);
void gen_message(const char *format, ...) GEN_PRINTF(1, 2);
void gen_error(const char *format, ...) GEN_PRINTF(1, 2);
void gen_perror(const char *format, ...) GEN_PRINTF(1, 2);

int gen_vfprintf(FILE *stream, const char *format, va_list args);
int gen_fprintf(FILE *stream, const char *format, ...) GEN_PRINTF(2, 3);
char *gen_vstrprintf(const char *format, va_list args);
char *gen_strprintf(const char *format, ...) GEN_PRINTF(1, 2);

// Writes value into buffer (at least 21 bytes): letter 'x' lower-case hex,
// letter 'd' signed decimal.
char *gen_str64(char *buffer, u64 value, char letter);

const char *gen_getprogname(void);
const char *gen_setprogname(const char *name);

#endif
