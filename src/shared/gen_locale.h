// Text in the locale's character encoding, where one character may take
// several bytes. Every function here works with the maximum character length
// cached by gen_setlocale (8 until it is first called), not the C library's.
#ifndef GEN_LOCALE_H
#define GEN_LOCALE_H

#include "gen_types.h"

// The offset, count or length that the scans give for a NULL text.
#define GEN_MB_NULL_TEXT ((int)0xF0000000u)

int gen_mbcurmax(void);

// The C library's setlocale. With a locale, the cached maximum becomes
// MB_CUR_MAX on success and 8 on failure.
char *gen_setlocale(int category, const char *locale);

bool gen_isnonascii(char c);

// The byte length of the character at p: -1 for NULL, 0 at the terminator,
// and 1 for a byte that starts no valid character.
int gen_mbcharlen(const char *p);

enum {
  // The start of the last character (the terminator counting as one byte)
  // that ends within limit bytes: where a terminator goes so that the text
  // fits a buffer of limit bytes.
  GEN_MBSCAN_FIT = 0,
  // The end of the longest prefix of whole characters within limit bytes.
  GEN_MBSCAN_PREFIX = 1,
  // The boundary after the character that holds byte limit.
  GEN_MBSCAN_COVER = 2
};

// Walks the text a character at a time and returns text + the offset where
// the mode stops (NULL for a NULL text). offset, count and charlen, each
// optional, receive that offset, the number of characters before it and the
// length of the character there (0 at the terminator). A negative limit
// counts as 0. Every byte counts as a character, so stop_at_invalid changes
// nothing.
const char *gen_mbscan(const char *text, int limit, int mode, bool stop_at_invalid, int *offset,
                       int *count, int *charlen);

// gen_mbscan in one mode, giving the pointer, the offset, the character count
// or the character length; GEN_MB_NULL_TEXT (NULL for the pointer) for a NULL
// text.
const char *gen_mbfit_ptr(const char *text, int limit);
int gen_mbfit_off(const char *text, int limit);
int gen_mbfit_count(const char *text, int limit);
int gen_mbfit_len(const char *text, int limit);
const char *gen_mbprefix_ptr(const char *text, int limit);
int gen_mbprefix_off(const char *text, int limit);
int gen_mbprefix_count(const char *text, int limit);
int gen_mbprefix_len(const char *text, int limit);
const char *gen_mbcover_ptr(const char *text, int limit);
int gen_mbcover_off(const char *text, int limit);
int gen_mbcover_count(const char *text, int limit);
int gen_mbcover_len(const char *text, int limit);

// The number of 16-bit units before the terminating 0; 0 for NULL.
int gen_wcslen16(const u16 *text);

// A new string with the characters of text in reverse order; NULL for a NULL
// or empty text and for a text the locale cannot convert.
char *gen_mbsreverse(const char *text);

#endif
