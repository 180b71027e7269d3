// Hexadecimal text for byte blocks. Each byte is written low nibble first:
// the byte 0x1F is "f1".
#ifndef GEN_HEX_H
#define GEN_HEX_H

#include "gen_types.h"

// 2 * count lower-case hex digits in a new string.
char *gen_hexencode(const u8 *bytes, int count);

// 0-15 for a hex digit of either case, else -1.
int gen_hexdigitval(char c);

// A new block of *count = strlen(text) / 2 bytes (an odd last digit is
// ignored). NULL when there is no byte to decode (a NULL text leaves *count
// alone) and when a character is no hex digit (*count keeps the length).
u8 *gen_hexdecode(const char *text, int *count);

#endif
