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

// Where every message goes, with its code; gen_default_output unless the
// program has put its own reporter in.
extern gen_output_fn gen_output_hook;

// The default writer, on standard error after flushing standard output:
// "prog: " (when a program name is set, and not at level 6), the level word
// and ": " (levels 1 to 5), then the formatted text. Newline rule: one line
// feed is added unless the format (not the formatted text) ends in one. With
// GEN_ERRNO added to a level above 0 and errno not 0, ": " and the errno text
// and a line feed follow instead, and errno is cleared; otherwise errno is
// left as it was. Never exits and never fails visibly.
void gen_default_output(int code, const char *format, va_list args);

// The level word of a level ("fatal", ...), or NULL when the level has none.
const char *gen_level_word(int level);

// The message front ends: each hands its format and arguments to
// gen_output_hook with one code and returns; none of them ends the process
// (gen_fatal and gen_perror_exit in gen_exit.h do). The newline rule is the
// writer's: a format without a final line feed gets one.
// Level 4, "warning: ".
void gen_warning(const char *format, ...) GEN_PRINTF(1, 2);
// Level 5, "info: ".
void gen_info(const char *format, ...) GEN_PRINTF(1, 2);
// Level 6, plain: neither the program name nor a level word.
void gen_message(const char *format, ...) GEN_PRINTF(1, 2);
// Level 3, "error: ".
void gen_error(const char *format, ...) GEN_PRINTF(1, 2);
// Level 2 with the errno text: "fatal: text: errno text" (when errno is not
// 0; errno is then cleared). It still returns.
void gen_perror(const char *format, ...) GEN_PRINTF(1, 2);

// The printf engine onto a stream, adding nothing (no line feed): the number
// of characters the stream accepted, -1 for a NULL stream or format.
int gen_vfprintf(FILE *stream, const char *format, va_list args);
int gen_fprintf(FILE *stream, const char *format, ...) GEN_PRINTF(2, 3);
char *gen_vstrprintf(const char *format, va_list args);
char *gen_strprintf(const char *format, ...) GEN_PRINTF(1, 2);

// Writes value into buffer (at least 21 bytes): letter 'x' lower-case hex,
// letter 'd' signed decimal. A NULL buffer or another letter is fatal (exit
// code 1).
char *gen_str64(char *buffer, u64 value, char letter);

// The program name that messages begin with; NULL until one is set.
const char *gen_getprogname(void);
// Replaces the program name with a copy of name and returns the copy.
const char *gen_setprogname(const char *name);

#endif
