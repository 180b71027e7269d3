/*
 * Converts byte blocks to hexadecimal text and back with the low nibble first, so encoder and
 * decoder must keep the same digit order; both return new blocks that the caller frees.
 */
#include "gen_hex.h"

#include <string.h>

#include "gen_alloc.h"

char *gen_hexencode(const u8 *bytes, int count) {
  static const char digits[] = "0123456789abcdef";
  if (count < 0) count = 0;
  // The extra byte stays zero from the allocation and ends the string.
  char *text = (char *)gen_calloc_hook(2 * (unsigned)count + 1, 1);
  for (int i = 0; i < count; i++) {
    text[2 * i] = digits[bytes[i] & 0xF];
    text[2 * i + 1] = digits[bytes[i] >> 4];
  }
  return text;
}

int gen_hexdigitval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

u8 *gen_hexdecode(const char *text, int *count) {
  if (text == NULL) return NULL;
  *count = (int)(strlen(text) / 2);
  if (*count == 0) return NULL;
  u8 *bytes = (u8 *)gen_calloc_hook((unsigned)*count, 1);
  for (int i = 0; i < *count; i++) {
    int low = gen_hexdigitval(text[2 * i]);
    int high = gen_hexdigitval(text[2 * i + 1]);
    if (low < 0 || high < 0) {
      gen_free_hook(bytes);
      return NULL;
    }
    // "a0" gives low 10 and high 0, hence the byte 0x0A.
    bytes[i] = (u8)(low | high << 4);
  }
  return bytes;
}
