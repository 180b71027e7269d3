/*
 * Computes MD5 digests over input that may come in pieces. MD5Init must come first, then MD5Update
 * for each piece, then MD5Final, which pads through MD5Update and clears the context. The bit
 * count in the context also tells how many bytes wait in its buffer, so the two must change
 * together. md5_hex runs the whole sequence over one string.
 */
#include "md5.h"

#include <string.h>

#include "gen_hex.h"

namespace {

const u32 sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// The row is the round and the column the step modulo 4: step 17 is in round 1, column 1, and
// rotates by 9.
const u8 shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Needs n from 1 to 31, as a shift by 32 is undefined; the table holds 4 to 23.
u32 rotate_left(u32 x, int n) { return (x << n) | (x >> (32 - n)); }

u32 load_le32(const u8 *p) {
  return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

void store_le32(u32 value, u8 *p) {
  for (int i = 0; i < 4; i++) p[i] = (u8)(value >> (8 * i));
}

}  // namespace

void MD5Init(MD5_CTX *context) {
  context->count[0] = context->count[1] = 0;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
}

void MD5Transform(u32 state[4], const u8 block[64]) {
  u32 x[16];
  for (int i = 0; i < 16; i++) x[i] = load_le32(block + 4 * i);
  u32 a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; i++) {
    int round = i / 16;
    u32 f;
    int k;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        k = i;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        // Each round visits all 16 words in its own order: steps 16, 17 and 18 read words 1, 6 and
        // 11.
        k = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        k = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        k = (7 * i) % 16;
    }
    u32 rotated = rotate_left(a + f + sines[i] + x[k], shifts[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b += rotated;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void MD5Update(MD5_CTX *context, const u8 *input, u32 length) {
  u32 used = (context->count[0] >> 3) & 63;
  u32 bits_low = context->count[0] + (length << 3);
  // A sum below the old count means the low word wrapped, so one is carried. The three bits that
  // length << 3 loses are added to the high word below.
  if (bits_low < context->count[0]) context->count[1]++;
  context->count[0] = bits_low;
  context->count[1] += length >> 29;
  u32 room = 64 - used;
  u32 taken = 0;
  // With 60 bytes buffered and 10 coming, 4 complete the block and the last 6 start the next one.
  if (length >= room) {
    memcpy(context->buffer + used, input, room);
    MD5Transform(context->state, context->buffer);
    for (taken = room; taken + 64 <= length; taken += 64)
      MD5Transform(context->state, input + taken);
    used = 0;
  }
  if (length > taken) memcpy(context->buffer + used, input + taken, length - taken);
}

void MD5Final(u8 digest[16], MD5_CTX *context) {
  u8 bits[8];
  // The length is saved before padding, because MD5Update counts the padding too.
  store_le32(context->count[0], bits);
  store_le32(context->count[1], bits + 4);
  u32 used = (context->count[0] >> 3) & 63;
  // Leaves exactly 8 bytes for the length: 3 buffered bytes get 53 of padding, 60 get 60 and run
  // into a second block.
  u32 pad = used < 56 ? 56 - used : 120 - used;
  static const u8 padding[64] = {0x80};
  MD5Update(context, padding, pad);
  MD5Update(context, bits, 8);
  for (int i = 0; i < 4; i++) store_le32(context->state[i], digest + 4 * i);
  memset(context, 0, sizeof *context);
}

char *md5_hex(const char *text) {
  MD5_CTX context;
  MD5Init(&context);
  MD5Update(&context, (const u8 *)text, (u32)strlen(text));
  u8 digest[16];
  MD5Final(digest, &context);
  return gen_hexencode(digest, 16);
}
