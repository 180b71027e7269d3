// The decoder state carried from one chunk to the next in the chunk cookies:
// counters, the ten TC records and both frame queues. Each is a record whose
// fields a table describes, every key the field's name between a prefix and
// a suffix of its record, written and read by one walk of the records.
#include <stddef.h>
#include <string.h>

#include "gen_format.h"
#include "genout.h"
#include "pdtrace_fields.h"
#include "trace_plugin_pdtrace.h"

namespace {

bool add_value(JsNode *cookie, const char *key, PDtraceFieldKind kind, u64 value) {
  switch (kind) {
    case FIELD_INT32: return JsObjectAddInt32(cookie, key, (i32)(u32)value);
    case FIELD_UINT64: return JsObjectAddUInt64(cookie, key, value);
    case FIELD_INT64: return JsObjectAddInt64(cookie, key, (i64)value);
    case FIELD_BOOL: return JsObjectAddBool(cookie, key, value != 0);
    default: return JsObjectAddUInt8(cookie, key, (u8)value);
  }
}

// False when the member is missing or of another kind; *value keeps what it
// held then.
bool get_value(const JsNode *cookie, const char *key, PDtraceFieldKind kind, u64 *value) {
  JsNode *node = NULL;
  if (!JsObjectGet(cookie, key, &node)) return false;
  if (kind == FIELD_BOOL) {
    if (node->type != JS_BOOL) return false;
    *value = node->value.boolean != 0;
    return true;
  }
  if (node->type != JS_INT64) return false;
  *value = (u64)node->value.int64;
  return true;
}

// The word index was once written as a signed 32-bit value: such a
// negative number stands for its low 32 bits.
u64 word_index_of(u64 value) {
  i64 signed_value = (i64)value;
  return signed_value < 0 && signed_value >= INT32_MIN ? (u32)value : value;
}

const PDtraceField tc_fields[] = {
    PDTRACE_FIELD(PDtraceTCState, curr_pc, INT32),
    PDTRACE_FIELD(PDtraceTCState, is_in_sync, BOOL),
    PDTRACE_FIELD(PDtraceTCState, branch_likely, BOOL),
    PDTRACE_FIELD(PDtraceTCState, branch_target_addr, INT64),
    PDTRACE_FIELD(PDtraceTCState, last_branch_inst_addr, INT32),
    PDTRACE_FIELD(PDtraceTCState, tracking_da_load, BOOL),
    PDTRACE_FIELD(PDtraceTCState, last_da_load, INT32),
    PDTRACE_FIELD(PDtraceTCState, tracking_da_store, BOOL),
    PDTRACE_FIELD(PDtraceTCState, last_da_store, INT32),
    PDTRACE_FIELD(PDtraceTCState, tracking_sp, BOOL),
    PDTRACE_FIELD(PDtraceTCState, last_sp, INT32),
    PDTRACE_FIELD(PDtraceTCState, in_delay_slot, BOOL),
    PDTRACE_FIELD(PDtraceTCState, interrupt_mode, BOOL),
    PDTRACE_FIELD(PDtraceTCState, debug_mode, BOOL),
};
const size_t TC_FIELDS = sizeof tc_fields / sizeof tc_fields[0];

const PDtraceField raw_fields[] = {
    PDTRACE_FIELD(RawTraceFrame, val, INT64),
    PDTRACE_FIELD(RawTraceFrame, bits, INT32),
    PDTRACE_FIELD(RawTraceFrame, bits_filled, INT32),
    PDTRACE_FIELD(RawTraceFrame, original_trace_word, UINT64),
    PDTRACE_FIELD(RawTraceFrame, tw_stall_cycles, UINT64),
};
const size_t RAW_FIELDS = sizeof raw_fields / sizeof raw_fields[0];

// The counters of one decoder, in the order they are written: key, kind of
// value, member. Their keys are not their members' names, and some lie in
// the word stream.
#define PDTRACE_SCALAR_FIELDS(X)                           \
  X("TraceWordIndex", UINT64, stream.trace_word_index)     \
  X("tfId", INT32, tf_id)                                  \
  X("stall_cycle_count", UINT64, stream.stall_cycle_count) \
  X("skip_stall_proc", BOOL, stream.skip_stall_proc)       \
  X("cycle_count", UINT64, cycle_count)                    \
  X("start_offset", UINT64, start_offset)                  \
  X("added_inst", BOOL, added_inst)                        \
  X("last_tw_added", UINT64, last_tw_added)                \
  X("pending_loads", UINT8, pending_loads)                 \
  X("mode", INT32, mode)

#define SCALAR_COUNT(key, kind, member) +1
const size_t SCALAR_FIELDS = 0 PDTRACE_SCALAR_FIELDS(SCALAR_COUNT);
#undef SCALAR_COUNT
struct scalar_fields {
  PDtraceField fields[SCALAR_FIELDS];
};

#define SCALAR_FIELD(key, kind, member) \
  {key, FIELD_##kind, (size_t)((char *)&decoder->member - (char *)decoder), sizeof(decoder->member)},
scalar_fields scalar_fields_of(TracePluginPDtrace *decoder) {
  return scalar_fields{{PDTRACE_SCALAR_FIELDS(SCALAR_FIELD)}};
}
#undef SCALAR_FIELD

struct key_text {
  char text[64];
};

key_text number_text(u64 n) {
  key_text k;
  gen_snprintf(k.text, sizeof k.text, "%llu", (unsigned long long)n);
  return k;
}

// The key of a held first piece, by TType (TLA, TSA, TD).
key_text unmatched_key(u32 held) {
  key_text k;
  gen_snprintf(k.text, sizeof k.text, "unmatched_piece%u", TTYPE_TLA + held);
  return k;
}

// One record's keys: each field under "<prefix><name><suffix>".
struct keyed_record {
  void *record;
  const PDtraceField *fields;
  size_t count;
  const char *prefix;
  const char *suffix;
};

key_text key_of(const keyed_record &r, const PDtraceField &field) {
  key_text k;
  gen_snprintf(k.text, sizeof k.text, "%s%s%s", r.prefix, field.name, r.suffix);
  return k;
}

bool save_record(JsNode *cookie, const keyed_record &r) {
  bool ok = true;
  for (size_t f = 0; f < r.count; ++f)
    ok &= add_value(cookie, key_of(r, r.fields[f]).text, r.fields[f].kind, pdtraceFieldGet(r.record, r.fields[f]));
  return ok;
}

// A field whose member is missing or of the wrong kind keeps its value.
bool restore_record(const JsNode *cookie, const keyed_record &r) {
  bool ok = true;
  for (size_t f = 0; f < r.count; ++f) {
    u64 value = pdtraceFieldGet(r.record, r.fields[f]);
    ok &= get_value(cookie, key_of(r, r.fields[f]).text, r.fields[f].kind, &value);
    pdtraceFieldSet(r.record, r.fields[f], value);
  }
  return ok;
}

// The records every cookie holds, in the order they are written: the
// decoder's counters, then TC records 0 to 9 under "tc<d>.".
template <class Visit>
bool for_each_fixed_record(TracePluginPDtrace *decoder, Visit visit) {
  scalar_fields scalars = scalar_fields_of(decoder);
  bool ok = visit(keyed_record{decoder, scalars.fields, SCALAR_FIELDS, "", ""});
  for (u32 d = 0; d < PDTRACE_TC_RECORDS; ++d) {
    key_text prefix;
    gen_snprintf(prefix.text, sizeof prefix.text, "tc%u.", d);
    ok &= visit(keyed_record{&decoder->tc[d], tc_fields, TC_FIELDS, prefix.text, ""});
  }
  return ok;
}

// What a restored frame may hold: a TC record index (or 255 for a TF6),
// the frame types, and lengths the word stream can make.
bool is_valid(const TraceFrame &tf) {
  return tf.tf_type >= 2 && tf.tf_type <= 6 && (traceFrameHasTcRecord(tf) || tf.tf_type == 6);
}

bool is_valid(const RawTraceFrame &rf) {
  bool length_ok = rf.bits == -1 || (rf.bits >= 0 && rf.bits <= PDTRACE_LENGTH_UNKNOWN);
  return length_ok && rf.bits_filled >= 0 && rf.bits_filled <= 64;
}

// The entries of a queue: as many as its size key says, cut to what the
// cookie's members can hold, each under "<prefix><name><index>". An entry
// is kept while ok holds and it is valid; once ok is cleared, every later
// entry is refused.
template <class Record, class Keep, class Refuse>
bool restore_entries(const JsNode *cookie, const char *size_key, const char *prefix, const PDtraceField *fields,
                     size_t count, bool ok, Keep keep, Refuse refuse) {
  u64 size = 0;
  if (get_value(cookie, size_key, FIELD_INT32, &size) && (i32)(u32)size > 0) size = (u32)size; else size = 0;
  u64 bound = cookie->type == JS_OBJECT ? cookie->value.object.count / count : 0;
  if (size > bound) size = bound;
  for (u64 i = 0; i < size; ++i) {
    Record entry;
    key_text index = number_text(i);
    ok &= restore_record(cookie, keyed_record{&entry, fields, count, prefix, index.text});
    ok &= is_valid(entry);
    if (ok)
      keep(entry);
    else
      refuse(i);
  }
  return ok;
}

}  // namespace

void TracePluginPDtrace::resetChunkState() {
  stream.trace_word_index = 0;
  stream.stall_cycle_count = 0;
  stream.skip_stall_proc = false;
  stream.queue().clear();
  last_tw_added = 0;
  added_inst = 0;
  tf_id = 0;
  cycle_count = 0;
  start_offset = 0;
  pending_loads = 0;
  memset(tc, 0, sizeof tc);
  tf_cache.clear();
  waiting_match.valid = false;
  resume_queue = false;
  retry_stage = RETRY_FROM_TOP;
  for (HeldPieces &pieces : unmatched) pieces = HeldPieces();
}

void TracePluginPDtrace::saveChunkState(DecodeResult *result) {
  JsNode *cookie = result->end_cookie;
  bool ok = for_each_fixed_record(this, [cookie](const keyed_record &r) { return save_record(cookie, r); });
  JsObjectAddInt32(cookie, "tf_cache_size", (i32)tf_cache.size());
  for (size_t i = 0; !tf_cache.empty(); ++i) {
    key_text index = number_text(i);
    keyed_record oldest{&tf_cache.back(), traceFrameFields, TF_FIELD_COUNT, "tf_cache.", index.text};
    ok &= save_record(cookie, oldest);
    tf_cache.pop_back();
  }
  PDtraceRing<RawTraceFrame> &queue = stream.queue();
  JsObjectAddInt32(cookie, "tf_queue_size", (i32)queue.size());
  for (size_t j = 0; j < queue.size(); ++j) {
    key_text index = number_text(j);
    ok &= save_record(cookie, keyed_record{&queue[j], raw_fields, RAW_FIELDS, "tf_queue.", index.text});
  }
  queue.clear();
  // Written only when set, so that every other cookie keeps its keys.
  if (resume_queue) ok &= JsObjectAddBool(cookie, "resume_queue", 1);
  if (retry_stage != RETRY_FROM_TOP) ok &= JsObjectAddInt32(cookie, "retry_stage", retry_stage);
  for (u32 t = 0; t < 3; ++t) {
    if (!unmatched[t].held) continue;
    key_text key = unmatched_key(t);
    ok &= JsObjectAddInt64(cookie, key.text, (i64)unmatched[t].value);
  }
  if (!ok) gen_message("Error saving data between chunks");
}

bool TracePluginPDtrace::restoreChunkState(const JsNode *cookie) {
  resetChunkState();
  if (cookie == NULL) return true;
  bool ok = restoreScalars(cookie);
  restoreQueues(cookie, ok);
  u8 resume = 0;
  resume_queue = JsObjectGetBool(cookie, "resume_queue", &resume) && resume;
  i32 stage = RETRY_FROM_TOP;
  if (JsObjectGetInt32(cookie, "retry_stage", &stage) && stage >= RETRY_FROM_TOP && stage <= RETRY_AT_MODE &&
      !tf_cache.empty())
    retry_stage = (u8)stage;
  for (u32 t = 0; t < 3; ++t) {
    key_text key = unmatched_key(t);
    i64 value = 0;
    unmatched[t].held = JsObjectGetInt64(cookie, key.text, &value);
    unmatched[t].value = unmatched[t].held ? (u64)value : 0;
  }
  return true;
}

// Any member missing or of the wrong kind clears ok for good: the fields
// keep what they held.
bool TracePluginPDtrace::restoreScalars(const JsNode *cookie) {
  bool ok = for_each_fixed_record(this, [cookie](const keyed_record &r) { return restore_record(cookie, r); });
  stream.trace_word_index = word_index_of(stream.trace_word_index);
  return ok;
}

void TracePluginPDtrace::restoreQueues(const JsNode *cookie, bool ok) {
  ok = restore_entries<TraceFrame>(
      cookie, "tf_cache_size", "tf_cache.", traceFrameFields, TF_FIELD_COUNT, ok,
      [this](const TraceFrame &tf) { tf_cache.push_front(tf); },
      [](u64 i) { gen_message("Error reading packet %d into the cache", (int)i); });
  ok = restore_entries<RawTraceFrame>(
      cookie, "tf_queue_size", "tf_queue.", raw_fields, RAW_FIELDS, ok,
      [this](const RawTraceFrame &rf) { stream.queue().push_back(rf); },
      [](u64) { gen_message("Error reading incomplete TFs into the queue."); });
  if (!ok) gen_message("Error reading saved data between chunks");
}
