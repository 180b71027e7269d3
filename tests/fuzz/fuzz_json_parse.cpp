// The JSON parser on any text: what it accepts, written out and parsed
// again, must give the same tree, and so the same text.
#include <string>

#include "fuzz_input.h"
#include "json_parse.h"
#include "json_write.h"

namespace {

std::string written(const JsNode *node) {
  UTCharBuffer text;
  JsWrite(&text, node);
  return text.text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text = fuzz_text(data, size);
  UTString error;
  JsNode *first = JsParse(text.c_str(), error);
  if (first == NULL) {
    fuzz_require(!error.isNull(), "a failed parse says why");
    return 0;
  }
  std::string once = written(first);
  JsFree(first);
  JsNode *second = JsParse(once.c_str(), error);
  fuzz_require(second != NULL, "written text parses again");
  fuzz_require(written(second) == once, "written text parses to the same tree");
  JsFree(second);
  return 0;
}
