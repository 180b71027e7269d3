// JSON-RPC dispatch of any request text: every request gets a reply that is
// itself JSON, and whose size stays in proportion to the request.
#include <string.h>

#include "fuzz_input.h"
#include "json_parse.h"
#include "json_rpc.h"
#include "json_write.h"

namespace {

// Answers with a copy of its params.
JsNode *echo(JsNode *params) {
  UTCharBuffer text;
  JsWrite(&text, params);
  UTString error;
  return JsParse(text.text(), error);
}

bool registered() {
  JrServerCreate();
  JrRegisterMethod("echo", echo);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = registered();
  (void)ready;
  std::string request = fuzz_text(data, size);
  const char *reply = JrDispatch(request.c_str());
  fuzz_require(reply != NULL, "every request gets a reply");
  // A high byte escapes to six characters; an error adds a bounded text.
  fuzz_require(strlen(reply) <= 8 * request.size() + 65536, "reply in proportion to the request");
  UTString error;
  JsNode *tree = JsParse(reply, error);
  fuzz_require(tree != NULL && tree->type == JS_OBJECT, "reply is a JSON object");
  JsFree(tree);
  return 0;
}
