#include "gen_number.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "gen_exit.h"

u32 gen_strtoul(const char *text, char **end, int base) {
  if (text == NULL) {
    if (end != NULL) *end = NULL;
    return 0;
  }
  // The C library leaves the end untouched for a bad base.
  char *stop = (char *)text;
  int saved_errno = errno;
  errno = 0;
  u64 value = strtoull(text, &stop, base);
  bool overflow = errno == ERANGE;
  if (errno == 0) errno = saved_errno;
  if (end != NULL) *end = stop;
  // The only '-' that the conversion reads is the sign.
  bool negative = memchr(text, '-', (size_t)(stop - text)) != NULL;
  u64 magnitude = negative ? 0 - value : value;
  if (overflow || magnitude > 0xFFFFFFFFu) {
    errno = ERANGE;
    return 0xFFFFFFFFu;
  }
  return (u32)value;
}

u32 gen_strtou32(const char *text, char **end, int base) { return gen_strtoul(text, end, base); }

namespace {

struct Parsed {
  u64 value;
  bool negative;
  bool overflow;
  bool bad_base;
};

bool is_skipped_space(char c) { return c == ' ' || (c >= 8 && c <= 13); }

bool has_hex_prefix(const char *p) { return p[0] == '0' && (p[1] == 'x' || p[1] == 'X'); }

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// The common scanner of both 64-bit parsers. signed_limit selects the overflow
// rule of the signed parser; the unsigned one tests exactly.
Parsed parse_u64(const char *text, char **end, int base, bool signed_limit) {
  Parsed parsed = {0, false, false, false};
  const char *p = text;
  while (is_skipped_space(*p)) p++;
  if (*p == '-' || *p == '+') parsed.negative = *p++ == '-';
  if (base == 0) {
    base = has_hex_prefix(p) ? 16 : *p == '0' ? 8 : 10;
  } else if (base < 2 || base > 36) {
    errno = EINVAL;
    if (end != NULL) *end = (char *)text;
    parsed.bad_base = true;
    return parsed;
  }
  if (base == 16 && has_hex_prefix(p)) p += 2;
  const char *first_digit = p;
  // value * base + digit overflows exactly when value > (max - digit) / base,
  // that is when value is above max / base, or equal to it with digit above
  // max % base.
  const u64 quotient = UINT64_MAX / (u64)base;
  const int remainder = (int)(UINT64_MAX % (u64)base);
  for (int digit; (digit = digit_value(*p)) < base; p++) {
    bool over = signed_limit
                    ? parsed.value >= quotient
                    : parsed.value > quotient || (parsed.value == quotient && digit > remainder);
    if (over) parsed.overflow = true;
    parsed.value = parsed.value * (u64)base + (u64)digit;
  }
  if (end != NULL) *end = (char *)(p == first_digit ? text : p);
  return parsed;
}

}  // namespace

i64 gen_strtoll(const char *text, char **end, int base) {
  if (text == NULL) {
    gen_fatal(1, "gen_strtoll(): str is NULL");
    return 0;
  }
  Parsed parsed = parse_u64(text, end, base, true);
  if (parsed.bad_base) return 0;
  u64 limit = parsed.negative ? 0x8000000000000000u : 0x7FFFFFFFFFFFFFFFu;
  if (parsed.overflow || parsed.value > limit) {
    errno = ERANGE;
    return (i64)limit;
  }
  return (i64)(parsed.negative ? 0 - parsed.value : parsed.value);
}

u64 gen_strtoull(const char *text, char **end, int base) {
  if (text == NULL) {
    gen_fatal(1, "gen_strtoull(): str is NULL");
    return 0;
  }
  Parsed parsed = parse_u64(text, end, base, false);
  if (parsed.bad_base) return 0;
  if (parsed.overflow) {
    errno = ERANGE;
    return UINT64_MAX;
  }
  return parsed.negative ? 0 - parsed.value : parsed.value;
}

i64 gen_llabs(i64 value) { return value < 0 ? (i64)(0 - (u64)value) : value; }
