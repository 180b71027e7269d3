// Checksums and hashes, and the bounded file-name-safe short names built on
// them.
#ifndef GEN_HASH_H
#define GEN_HASH_H

#include "gen_types.h"

// Bitwise CRC, most significant bit first: no reflection and no final XOR.
// Continues from *state, stores the new state there and returns it.
u32 gen_crc32_update(const u8 *data, int length, u32 *state, u32 polynomial);
// gen_crc32_update with the polynomial 0x10211021.
u32 gen_crc32(const u8 *data, int length, u32 *state);

// h = (h rotated right by 25 bits) XOR byte, over the bytes; NULL gives 0.
u32 gen_strhash_rot(const char *text);

// A new string of at most size - 1 characters: a hash as 8 lower-case hex
// digits, then the text or its last size - 9 characters, with every '/', '\'
// and ':' turned into '@'. The hash covers the kept tail when hash_tail is
// set, else the whole text. NULL for a size of 9 or less and for NULL text.
char *gen_shortname_ex(const char *text, int size, bool hash_tail);
// gen_shortname_ex(text, 64, true).
char *gen_shortname(const char *text);

// 31-bit hashes over signed characters. gen_hashstr samples nine characters
// of a longer text; gen_hashstr9 pads a shorter one with spaces to nine.
u32 gen_hashstr(const char *text, int length);
u32 gen_hashstr9(const char *text, int length);

#endif
