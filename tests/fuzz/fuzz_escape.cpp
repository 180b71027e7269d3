// Escapes in both directions on any text: decoding never reads past the
// text, and what is escaped or quoted decodes back to the text.
#include <string>

#include "fuzz_input.h"
#include "gen_alloc.h"
#include "gen_escape.h"

namespace {

// The text through encode, then decode.
std::string round_trip(const std::string &text, char *(*encode)(const char *), char *(*decode)(const char *)) {
  char *encoded = encode(text.c_str());
  char *decoded = decode(encoded);
  std::string result = decoded;
  gen_free_hook(decoded);
  gen_free_hook(encoded);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text = fuzz_text(data, size);
  const char *end = text.c_str() + text.size();
  for (const char *cursor = text.c_str(); cursor < end;) gen_unescapechar(&cursor);
  gen_free_hook(gen_unescape(text.c_str()));
  gen_free_hook(gen_unquote(text.c_str()));
  gen_free_hook(gen_unquoteword(text.c_str()));
  fuzz_require(round_trip(text, gen_escape, gen_unescape) == text, "escaped text decodes back");
  fuzz_require(round_trip(text, gen_dquote, gen_undquote) == text, "double-quoted text decodes back");
  return 0;
}
