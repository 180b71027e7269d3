#include "gen_locale.h"

#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>

#include "gen_alloc.h"
#include "gen_string.h"

static i8 cached_max = 8;

int gen_mbcurmax(void) { return cached_max; }

char *gen_setlocale(int category, const char *locale) {
  char *result = setlocale(category, locale);
  if (locale != NULL) cached_max = result != NULL ? (i8)MB_CUR_MAX : 8;
  return result;
}

bool gen_isnonascii(char c) { return (c & 0x80) != 0; }

int gen_mbcharlen(const char *p) {
  if (p == NULL) return -1;
  if (*p == '\0') return 0;
  int length = mblen(p, 2 * (size_t)cached_max);
  if (length >= 1) return length;
  // A failed conversion leaves the shift state undefined.
  mblen(NULL, 0);
  return 1;
}

namespace {

struct ScanPoint {
  int offset;
  int count;
  int length;
};

void store(int *slot, int value) {
  if (slot != NULL) *slot = value;
}

// A scan that need not count may start M bytes before the limit and still
// find the first whole character that reaches beyond it. The fit scan steps
// back from there to the character before, which could then be a fragment of
// one that began before the start, so it always starts at the text.
int scan_start(const char *text, int limit, int mode, bool counting) {
  if (counting || mode == GEN_MBSCAN_FIT || limit <= cached_max) return 0;
  return gen_strnlen(text, (size_t)limit + 1) > (size_t)limit ? limit - cached_max : 0;
}

// The fit scan ends before a character (the terminator counting as one
// byte) that would end beyond the limit by going back to the last one that
// does not; with none, it stays at the start.
ScanPoint fit_back(ScanPoint stop, const ScanPoint *last_within, int limit) {
  int length = stop.length == 0 ? 1 : stop.length;
  if (stop.offset + length <= limit || last_within == NULL) return stop;
  return *last_within;
}

}  // namespace

const char *gen_mbscan(const char *text, int limit, int mode, bool stop_at_invalid, int *offset,
                       int *count, int *charlen) {
  (void)stop_at_invalid;
  if (text == NULL) {
    store(offset, GEN_MB_NULL_TEXT);
    store(count, GEN_MB_NULL_TEXT);
    store(charlen, GEN_MB_NULL_TEXT);
    return NULL;
  }
  if (limit < 0) limit = 0;
  ScanPoint at = {scan_start(text, limit, mode, count != NULL), 0, 0};
  ScanPoint last_within = at;
  bool have_last = false;
  for (;;) {
    at.length = gen_mbcharlen(text + at.offset);
    if (at.length == 0) break;
    if (mode == GEN_MBSCAN_COVER ? at.offset > limit : at.offset + at.length > limit) break;
    if (mode == GEN_MBSCAN_FIT) {
      last_within = at;
      have_last = true;
    }
    at.offset += at.length;
    at.count++;
  }
  if (mode == GEN_MBSCAN_FIT) at = fit_back(at, have_last ? &last_within : NULL, limit);
  store(offset, at.offset);
  store(count, at.count);
  store(charlen, at.length);
  return text + at.offset;
}

#define GEN_MBSCAN_FORMS(name, mode)                               \
  const char *name##_ptr(const char *text, int limit) {            \
    return gen_mbscan(text, limit, mode, false, NULL, NULL, NULL); \
  }                                                                \
  int name##_off(const char *text, int limit) {                    \
    int value;                                                     \
    gen_mbscan(text, limit, mode, false, &value, NULL, NULL);      \
    return value;                                                  \
  }                                                                \
  int name##_count(const char *text, int limit) {                  \
    int value;                                                     \
    gen_mbscan(text, limit, mode, false, NULL, &value, NULL);      \
    return value;                                                  \
  }                                                                \
  int name##_len(const char *text, int limit) {                    \
    int value;                                                     \
    gen_mbscan(text, limit, mode, false, NULL, NULL, &value);      \
    return value;                                                  \
  }

GEN_MBSCAN_FORMS(gen_mbfit, GEN_MBSCAN_FIT)
GEN_MBSCAN_FORMS(gen_mbprefix, GEN_MBSCAN_PREFIX)
GEN_MBSCAN_FORMS(gen_mbcover, GEN_MBSCAN_COVER)

int gen_wcslen16(const u16 *text) {
  int length = 0;
  if (text != NULL) {
    while (text[length] != 0) length++;
  }
  return length;
}

char *gen_mbsreverse(const char *text) {
  if (text == NULL || text[0] == '\0') return NULL;
  // One more unit and byte than the text has, for the terminators.
  size_t room = strlen(text) + 1;
  wchar_t *wide = (wchar_t *)gen_calloc_hook((unsigned)room, sizeof(wchar_t));
  char *reversed = NULL;
  size_t characters = mbstowcs(wide, text, room);
  if (characters != (size_t)-1) {
    std::reverse(wide, wide + characters);
    reversed = (char *)gen_calloc_hook((unsigned)room, 1);
    if (wcstombs(reversed, wide, room) == (size_t)-1) {
      gen_free_hook(reversed);
      reversed = NULL;
    }
  }
  gen_free_hook(wide);
  return reversed;
}
