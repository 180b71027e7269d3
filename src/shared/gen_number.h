// Number parsing: the C library's 32-bit unsigned conversion, as the rest of
// the program expects it, and the program's own 64-bit parsers.
#ifndef GEN_NUMBER_H
#define GEN_NUMBER_H

#include "gen_types.h"

// strtoul as it behaves with a 32-bit unsigned long: a value beyond 32 bits
// gives 0xFFFFFFFF with errno ERANGE, and a negative number is negated
// modulo 2^32 ("-1" gives 0xFFFFFFFF). A NULL text gives 0 and *end = NULL.
u32 gen_strtoul(const char *text, char **end, int base);

// gen_strtoul, for callers that want a 32-bit result by name.
u32 gen_strtou32(const char *text, char **end, int base);

// The program's own parsers. They skip spaces and the bytes 8 to 13, take one
// sign, accept a "0x" prefix in base 0 and 16, and set errno to EINVAL for a
// base outside 2 to 36 (then *end = text) and to ERANGE on overflow. When no
// digit is read, *end = text. A NULL text is fatal.
i64 gen_strtoll(const char *text, char **end, int base);
u64 gen_strtoull(const char *text, char **end, int base);

// The absolute value; the most negative value stays as it is.
i64 gen_llabs(i64 value);

#endif
