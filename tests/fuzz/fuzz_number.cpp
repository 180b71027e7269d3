// The number parsers on any text and base: the end stays inside the text,
// and a decimal value read whole prints back to digits that read the same.
#include <errno.h>

#include "fuzz_input.h"
#include "gen_format.h"
#include "gen_number.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  int base = data[0] % 40;
  std::string text = fuzz_text(data + 1, size - 1);
  const char *start = text.c_str();
  const char *limit = start + text.size();
  char *end = NULL;
  gen_strtoul(start, &end, base);
  fuzz_require(end >= start && end <= limit, "strtoul end inside the text");
  gen_strtoll(start, &end, base);
  fuzz_require(end >= start && end <= limit, "strtoll end inside the text");
  errno = 0;
  u64 value = gen_strtoull(start, &end, base);
  fuzz_require(end >= start && end <= limit, "strtoull end inside the text");
  if (base != 10 || errno != 0 || end != limit || end == start || text.find('-') != std::string::npos) return 0;
  char digits[32];
  gen_snprintf(digits, sizeof digits, "%llu", (unsigned long long)value);
  fuzz_require(gen_strtoull(digits, &end, 10) == value && *end == '\0', "decimal digits read back");
  return 0;
}
