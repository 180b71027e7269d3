// Fuzzes the scan of target addresses with arbitrary text: it must stay
// inside the text, and its value must be what strtoull makes of the digits
// it passed over (the '_' between the two groups left out).
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "gadr.h"
#include "genout.h"

namespace {

void quiet(int, const char *, va_list) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  gen_output_hook = quiet;
  std::string text((const char *)data, size);
  const char *start = text.c_str();
  u32 lo, hi;
  const char *end = gadr_scan_hex(start, &lo, &hi);
  if (end < start || end > start + strlen(start)) abort();
  const char *p = start;
  while (*p == ' ' || (*p >= 8 && *p <= 13)) p++;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  std::string digits;
  for (; p < end; p++)
    if (*p != '_') digits += *p;
  if (digits.size() > 16) abort();
  for (char c : digits)
    if (!isxdigit((unsigned char)c)) abort();
  u64 expected = digits.empty() ? 0 : strtoull(digits.c_str(), nullptr, 16);
  if (((u64)hi << 32 | lo) != expected) abort();
  for (int mode = 0; mode <= 3; mode++) {
    gadr_set_mode(mode);
    gadr a;
    gadr_scan(start, (u32)(size % 3), &a);
  }
  gadr_set_mode(2);
  return 0;
}
