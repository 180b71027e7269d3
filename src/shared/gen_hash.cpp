/*
 * Computes a most-significant-bit-first CRC, a rotating text hash and two 31-bit table-driven
 * hashes, and builds file-name-safe short names on the rotating one. The CRC keeps its running
 * state in the caller's word, so a block may be fed in pieces, while the table-driven hashes start
 * afresh in each call. Short names are allocated here and belong to the caller.
 */
#include "gen_hash.h"

#include <string.h>

#include "gen_alloc.h"
#include "gen_format.h"

u32 gen_crc32_update(const u8 *data, int length, u32 *state, u32 polynomial) {
  u32 crc = *state;
  for (int i = 0; i < length; i++) {
    u32 x = (u32)data[i] << 24;
    for (int bit = 0; bit < 8; bit++) {
      // x holds the current data bit at bit 31, so the XOR compares it with the register's top
      // bit; the polynomial goes in only when the two differ.
      crc = ((x ^ crc) & 0x80000000u) != 0 ? (crc << 1) ^ polynomial : crc << 1;
      x <<= 1;
    }
  }
  *state = crc;
  return crc;
}

u32 gen_crc32(const u8 *data, int length, u32 *state) {
  return gen_crc32_update(data, length, state, 0x10211021u);
}

u32 gen_strhash_rot(const char *text) {
  u32 h = 0;
  if (text == NULL) return h;
  for (const unsigned char *p = (const unsigned char *)text; *p != '\0'; p++) {
    h = ((h >> 25) | (h << 7)) ^ *p;
  }
  return h;
}

char *gen_shortname_ex(const char *text, int size, bool hash_tail) {
  if (size <= 9 || text == NULL) return NULL;
  size_t length = strlen(text);
  size_t tail_length = (size_t)size - 9;
  // For size 64 the tail keeps at most 55 characters: with 8 digits and the NUL they fill the
  // block exactly, so nothing is cut off.
  const char *tail = length > tail_length ? text + length - tail_length : text;
  u32 h = gen_strhash_rot(hash_tail ? tail : text);
  char *name = (char *)gen_calloc_hook((unsigned)size, 1);
  gen_snprintf(name, (unsigned)size, "%08x%s", h, tail);
  for (char *p = name; *p != '\0'; p++) {
    if (*p == '/' || *p == '\\' || *p == ':') *p = '@';
  }
  return name;
}

char *gen_shortname(const char *text) { return gen_shortname_ex(text, 64, true); }

// ---------------------------------------------------------------- hashes

namespace {

const u32 hash_table[16] = {0x96696996, 0x3CC3C33C, 0x5AA5A55A, 0xF00F0FF0,
                            0x66999966, 0xCC3333CC, 0xAA5555AA, 0x00FFFF00,
                            0x69699696, 0xC3C33C3C, 0xA5A55A5A, 0x0F0FF0F0,
                            0x99999999, 0x33333333, 0x55555555, 0xFFFFFFFF};

struct Hash {
  u32 a = 0, h = 0;

  void step(char c) {
    // h selects the table entry before it changes, which makes the order of characters matter. A
    // first 'A' (0x41) gives 0x41 ^ 0x96696996 = 0x966969D7 for both a and h.
    a += (u32)(i32)(i8)c ^ hash_table[h & 15];
    h += a;
  }

  u32 result() const { return h & 0x7FFFFFFF; }
};

}  // namespace

u32 gen_hashstr(const char *text, int length) {
  Hash hash;
  if (text == NULL || length <= 0) return hash.result();
  if (length <= 9) {
    for (int i = 0; i < length; i++) hash.step(text[i]);
    return hash.result();
  }
  int half = length / 2;
  // For length 10, half is 5 and positions 0, 1, 2 and 4 to 9 are read. Texts that differ only at
  // unsampled positions hash alike.
  const int sampled[9] = {0, 1, 2, half - 1, half, half + 1, length - 3, length - 2, length - 1};
  for (int position : sampled) hash.step(text[position]);
  return hash.result();
}

u32 gen_hashstr9(const char *text, int length) {
  Hash hash;
  int taken = 0;
  for (; text != NULL && taken < length; taken++) hash.step(text[taken]);
  // "ab" therefore hashes like "ab" followed by seven spaces, and NULL like nine spaces.
  for (; taken < 9; taken++) hash.step(' ');
  return hash.result();
}
