// Registers of the target as the trace CPU plugin describes them, and their
// JSON form in the plugin's answers.
#ifndef TRACE_REGISTER_INFO_H
#define TRACE_REGISTER_INFO_H

#include "gen_types.h"
#include "json_value.h"

// A fake register is a field of another one: it lies at bit_offset within
// the register numbered parent_number.
class TraceRegisterInfo {
 public:
  TraceRegisterInfo();
  ~TraceRegisterInfo();
  TraceRegisterInfo(const TraceRegisterInfo &other);
  TraceRegisterInfo &operator=(const TraceRegisterInfo &other);

  char *name;
  u32 number;
  u8 fake;
  u32 parent_number;
  u32 bits;
  u32 bit_offset;
  u32 external_number;
  u32 low_number;
  u32 high_number;
};

JsNode *registerInfoToJson(const TraceRegisterInfo *record);
// Fills record from object; false, with a warning, when "Name" or "Num" is
// missing (the record then keeps what was read before).
bool registerInfoFromJson(TraceRegisterInfo *record, const JsNode *object);
JsNode *registerListToJson(const TraceRegisterInfo *records, u32 count);
// A new array (delete[]) of one record per element of array; NULL and a
// count of 0 when array is no array or empty.
TraceRegisterInfo *registerListFromJson(const JsNode *array, u32 *count);

#endif
