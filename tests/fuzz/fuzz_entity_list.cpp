// Fuzzes the text form of entity lists: whatever parses must print, parse
// again to as many entities and print the same text.
#include <stdarg.h>

#include "fuzz_input.h"
#include "gen_alloc.h"
#include "genout.h"
#include "tcs_entity.h"

namespace {

void quiet(int, const char *, va_list) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  gen_output_hook = quiet;
  std::string text = fuzz_text(data, size);
  TCS_ENTITY_LIST parsed;
  tcs_entity_list_parse(text.c_str(), &parsed);
  char *printed = tcs_entity_list_format(&parsed);
  TCS_ENTITY_LIST again;
  fuzz_require(tcs_entity_list_parse(printed, &again), "printed list parses");
  fuzz_require(again.getCount() == parsed.getCount(), "same number of entities");
  char *reprinted = tcs_entity_list_format(&again);
  fuzz_require(std::string(printed) == reprinted, "printed again the same");
  for (u32 i = 0; i < parsed.getCount(); i++)
    fuzz_require(again.entities[i].isPartial() == parsed.entities[i].isPartial(), "same flags");
  gen_free_hook(printed);
  gen_free_hook(reprinted);
  return 0;
}
