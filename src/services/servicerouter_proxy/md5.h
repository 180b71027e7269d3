// The MD5 message digest of RFC 1321. The router identity is the digest of
// a text naming the installation, user and host; a router put in place of
// the real one must derive the same names, so this is the program's own.
#ifndef MD5_H
#define MD5_H

#include "gen_types.h"

struct MD5_CTX {
  u32 state[4];
  u32 count[2];  // bits, low word first
  u8 buffer[64];
};

void MD5Init(MD5_CTX *context);
void MD5Update(MD5_CTX *context, const u8 *input, u32 length);
void MD5Final(u8 digest[16], MD5_CTX *context);
void MD5Transform(u32 state[4], const u8 block[64]);

// The digest of the text's bytes as 32 hex digits, each byte written low
// nibble first (0x4d gives "d4"), as router identities are spelled.
char *md5_hex(const char *text);

#endif
