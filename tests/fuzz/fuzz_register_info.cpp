// Fuzzes the register descriptions a trace CPU plugin answers with: any text
// goes through the JSON parser and the register-list reader. Every record
// that was read whole must survive the trip back to JSON and in again.
#include <stdint.h>
#include <string.h>

#include <string>

#include "genout.h"
#include "json_parse.h"
#include "trace_register_info.h"
#include "ut_string.h"

namespace {

void quiet(int, const char *, va_list) {}

bool same(const TraceRegisterInfo &a, const TraceRegisterInfo &b) {
  return strcmp(a.name, b.name) == 0 && a.number == b.number && a.fake == b.fake &&
         a.parent_number == b.parent_number && a.bits == b.bits && a.bit_offset == b.bit_offset &&
         a.external_number == b.external_number && a.low_number == b.low_number && a.high_number == b.high_number;
}

void check_round_trip(const TraceRegisterInfo &record) {
  JsNode *json = registerInfoToJson(&record);
  TraceRegisterInfo again;
  if (!registerInfoFromJson(&again, json) || !same(record, again)) __builtin_trap();
  JsFree(json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  gen_output_hook = quiet;
  std::string text((const char *)data, size);
  UTString error;
  JsNode *root = JsParse(text.c_str(), error);
  if (root == NULL) return 0;
  u32 count = 0;
  TraceRegisterInfo *records = registerListFromJson(root, &count);
  for (u32 i = 0; i < count; i++) {
    TraceRegisterInfo probe;
    if (registerInfoFromJson(&probe, root->value.array.items[i])) check_round_trip(records[i]);
  }
  delete[] records;
  TraceRegisterInfo single;
  registerInfoFromJson(&single, root);
  JsFree(root);
  return 0;
}
