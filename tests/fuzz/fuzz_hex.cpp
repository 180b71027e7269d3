// Hex decoding of any text: what decodes encodes back to the same digits in
// lower case.
#include <string>

#include "fuzz_input.h"
#include "gen_alloc.h"
#include "gen_hex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text = fuzz_text(data, size);
  int count = -1;
  u8 *bytes = gen_hexdecode(text.c_str(), &count);
  if (bytes == NULL) return 0;
  fuzz_require(count == (int)(text.size() / 2), "one byte per two digits");
  char *encoded = gen_hexencode(bytes, count);
  std::string lower = text.substr(0, 2 * (size_t)count);
  for (char &c : lower)
    if (c >= 'A' && c <= 'F') c = (char)(c - 'A' + 'a');
  fuzz_require(lower == encoded, "decoded bytes encode to the same digits");
  gen_free_hook(encoded);
  gen_free_hook(bytes);
  return 0;
}
