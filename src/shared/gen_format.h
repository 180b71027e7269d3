// The printf engine under every formatting function of the program.
#ifndef GEN_FORMAT_H
#define GEN_FORMAT_H

#include <stdarg.h>
#include <stddef.h>

#include "gen_types.h"

// Lets the compiler check our own calls. Our code writes "ll" for 64-bit
// values and never "l", "z" or "t", whose meaning (32 bits) differs from the
// host C library's; formats using I64 are passed as variables.
#define GEN_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))

// A character sink: receives each output character as a signed char widened
// to int; the result is ignored.
typedef int (*gen_putc_fn)(int character, void *sink);

// Formats onto put (only counts when put is NULL); returns the number of
// characters produced, never negative. A NULL format is formatted as
// "(null)". The dialect differs from the C library's:
// - lengths: hh, h; l, z, t and a bare I are 32 bits; ll, L, j and I64 are
//   64 bits; floats always take a double, also after L;
// - %p and %P print the whole pointer as %x and %X do, without "0x";
// - %lc and %ls take 16-bit characters, written in the current locale's
//   multibyte form ('?' for one it cannot express);
// - any other conversion letter, '%' included, prints itself as a field of
//   one character; %c and such fields are padded with '0' under the 0 flag;
// - floats round half up on the engine's own decimal digits, which from
//   about the 10th significant digit on may differ from those of the exact
//   binary value (%.0f of 3919621514067968.0 prints ...969);
// - width or precision digits that overflow an int read as INT_MAX; float
//   precisions stop 1024 below it.
int gen_vformat(void *sink, gen_putc_fn put, const char *format, va_list args);

// Stores at most size - 1 characters and a NUL (nothing when size is 0, and
// buffer may then be NULL); returns the full length.
int gen_vsnprintf(char *buffer, unsigned size, const char *format, va_list args);
int gen_snprintf(char *buffer, unsigned size, const char *format, ...) GEN_PRINTF(3, 4);
// Unbounded: stores every character and a NUL. Prefer gen_snprintf.
int gen_vsprintf(char *buffer, const char *format, va_list args);
int gen_sprintf(char *buffer, const char *format, ...) GEN_PRINTF(2, 3);

// The heap printers' core. Measures the text, asks reserve for room for its
// length and a NUL, then stores both there, never more than measured, and
// returns the room; NULL when reserve gave none. Texts that fit a fixed
// block on the stack are formatted once; longer ones spill: measured, then
// formatted again. *length (may be NULL) receives the length stored.
typedef char *(*gen_reserve_fn)(void *owner, size_t length);
char *gen_vformat_reserved(void *owner, gen_reserve_fn reserve, const char *format, va_list args,
                           size_t *length);

// Stores a 16-bit character and returns the next position; NULL gives NULL.
u16 *gen_putwc16(u16 *position, u16 character);

#endif
