// The printf engine under every formatting function of the program.
#ifndef GEN_FORMAT_H
#define GEN_FORMAT_H

#include <stdarg.h>

#include "gen_types.h"

// Lets the compiler check our own calls. Our code writes "ll" for 64-bit
// values and never "l", "z" or "t", whose meaning (32 bits) differs from the
// host C library's; formats using I64 are passed as variables.
#define GEN_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))

// A character sink: receives each output character as a signed char widened
// to int; the result is ignored.
typedef int (*gen_putc_fn)(int character, void *sink);

// Formats onto put (only counts when put is NULL); returns the number of
// characters produced. A NULL format is formatted as "(null)".
int gen_vformat(void *sink, gen_putc_fn put, const char *format, va_list args);

int gen_vsnprintf(char *buffer, unsigned size, const char *format, va_list args);
int gen_snprintf(char *buffer, unsigned size, const char *format, ...) GEN_PRINTF(3, 4);
int gen_vsprintf(char *buffer, const char *format, va_list args);
int gen_sprintf(char *buffer, const char *format, ...) GEN_PRINTF(2, 3);

u16 *gen_putwc16(u16 *position, u16 character);

#endif
