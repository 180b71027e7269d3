// Fuzzes the switch names that peers and switch files hand in: the lookup of
// a name or number, checked against what it found, and a whole switch file,
// after which every switch must still be 0 or 1.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "fuzz_input.h"
#include "gen_string.h"
#include "genout.h"
#include "xswitch.h"
#include "xswitch_files.h"

namespace {

void quiet(int, const char *, va_list) {}

char file_name[] = "/tmp/qzt_fuzz_xswitchXXXXXX";

// What a lookup result must satisfy: the text is the number, or the name.
bool lookup_is_sound(const char *text, int n) {
  if (n < 0) return n == -1;
  if (n >= XSWITCH_COUNT) return false;
  const char *end = text + strspn(text, "0123456789");
  if (end[strspn(end, " \t\n\v\f\r")] == '\0') {
    std::string digits(text, end);
    return digits.size() < 20 && strtoull(digits.c_str(), nullptr, 10) == (unsigned long long)n;
  }
  return gen_strcaseeq(xswitch_names[n], text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  gen_output_hook = quiet;
  fuzz_make_scratch_file(file_name);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xswitch_init_defaults();
  std::string text((const char *)data, size);
  if (!lookup_is_sound(text.c_str(), xswitch_lookup(text.c_str()))) abort();
  fuzz_write_scratch_file(data, size);
  xswitch_read_file(file_name);
  for (u8 value : xswitch_values)
    if (value > 1) abort();
  return 0;
}
