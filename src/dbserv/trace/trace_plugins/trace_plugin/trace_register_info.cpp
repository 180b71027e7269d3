// Register descriptions: defaults first, then whatever members the plugin
// sent. The fields of a fake register's position count only for fakes.
#include "trace_register_info.h"

#include "gen_alloc.h"
#include "gen_string.h"
#include "genout.h"

namespace {

// Converts register descriptions to and from JSON objects and copies records so that each has a
// name text of its own. Both directions must agree on the member names and on which members may be
// absent, because reading fills in defaults for what writing leaves out. The list functions apply
// the single-record ones to the elements in order. The value here marks a parent, low or high
// register that is not set.
const u32 NO_REGISTER = 0xFFFFFFFFu;

// A missing member leaves the field as it was, so callers set the default first. The cast keeps
// the low 32 bits: -1 becomes 0xFFFFFFFF, the same as NO_REGISTER.
void read_u32(const JsNode *object, const char *key, u32 *field) {
  i64 value;
  if (JsObjectGetInt64(object, key, &value)) *field = (u32)value;
}

}  // namespace

TraceRegisterInfo::TraceRegisterInfo()
    : name(NULL),
      number(0),
      fake(0),
      parent_number(NO_REGISTER),
      bits(32),
      bit_offset(0),
      external_number(0),
      low_number(NO_REGISTER),
      high_number(NO_REGISTER) {}

TraceRegisterInfo::~TraceRegisterInfo() { gen_free_hook(name); }

// Running the default constructor first makes name NULL, so the assignment does not work on an
// uninitialised pointer.
TraceRegisterInfo::TraceRegisterInfo(const TraceRegisterInfo &other) : TraceRegisterInfo() { *this = other; }

TraceRegisterInfo &TraceRegisterInfo::operator=(const TraceRegisterInfo &other) {
  // Without this, gen_strassign would get the record's own name as both target and source.
  if (&other == this) return *this;
  gen_strassign(&name, other.name);
  number = other.number;
  fake = other.fake;
  parent_number = other.parent_number;
  bits = other.bits;
  bit_offset = other.bit_offset;
  external_number = other.external_number;
  low_number = other.low_number;
  high_number = other.high_number;
  return *this;
}

JsNode *registerInfoToJson(const TraceRegisterInfo *record) {
  JsNode *object = JsNewObject();
  JsObjectAddString(object, "Name", record->name);
  JsObjectAddUInt32(object, "Num", record->number);
  JsObjectAddUInt32(object, "Bits", record->bits);
  JsObjectAddUInt32(object, "Low Num", record->low_number);
  JsObjectAddUInt32(object, "High Num", record->high_number);
  // A plain register omits these members; read back, it gets no parent, offset 0 and its own
  // number as external number.
  if (record->fake) {
    JsObjectAddBool(object, "Fake", 1);
    JsObjectAddUInt32(object, "Parent Num", record->parent_number);
    JsObjectAddUInt32(object, "Bit Offset", record->bit_offset);
    JsObjectAddUInt32(object, "External Num", record->external_number);
  }
  return object;
}

bool registerInfoFromJson(TraceRegisterInfo *record, const JsNode *object) {
  const char *name = NULL;
  if (!JsObjectGetString(object, "Name", &name) || name == NULL) {
    gen_warning("TraceRegisterInfo: missing name");
    return false;
  }
  gen_strassign(&record->name, name);
  i64 number;
  if (!JsObjectGetInt64(object, "Num", &number)) {
    gen_warning("TraceRegisterInfo: missing num");
    return false;
  }
  record->number = (u32)number;
  // The optional fields are reset here because the caller may pass a record that already held
  // another register.
  record->fake = 0;
  record->parent_number = NO_REGISTER;
  record->bits = 32;
  record->bit_offset = 0;
  // An object with Num 7 and no External Num ends with 7 here, not with the constructor's 0.
  record->external_number = record->number;
  record->low_number = record->high_number = NO_REGISTER;
  read_u32(object, "Bits", &record->bits);
  read_u32(object, "Low Num", &record->low_number);
  read_u32(object, "High Num", &record->high_number);
  JsObjectGetBool(object, "Fake", &record->fake);
  if (record->fake) {
    read_u32(object, "Parent Num", &record->parent_number);
    read_u32(object, "Bit Offset", &record->bit_offset);
    read_u32(object, "External Num", &record->external_number);
  }
  return true;
}

JsNode *registerListToJson(const TraceRegisterInfo *records, u32 count) {
  JsNode *array = JsNewArray();
  for (u32 i = 0; i < count; i++) JsArrayAppend(array, registerInfoToJson(&records[i]));
  return array;
}

TraceRegisterInfo *registerListFromJson(const JsNode *array, u32 *count) {
  *count = 0;
  if (array == NULL || array->type != JS_ARRAY || array->value.array.count == 0) return NULL;
  u32 n = array->value.array.count;
  TraceRegisterInfo *records = new TraceRegisterInfo[n];
  // The result is not checked: an element without a name keeps the constructor's defaults in its
  // slot, so records[i] still belongs to items[i].
  for (u32 i = 0; i < n; i++) registerInfoFromJson(&records[i], array->value.array.items[i]);
  *count = n;
  return records;
}
