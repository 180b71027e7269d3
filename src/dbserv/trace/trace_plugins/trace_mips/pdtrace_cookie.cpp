// The decoder state carried from one chunk to the next in the chunk cookies:
// counters, the ten TC records and both frame queues, written and read by
// walking tables of keys.
#include <stddef.h>
#include <string.h>

#include "gen_format.h"
#include "genout.h"
#include "trace_plugin_pdtrace.h"

namespace {

enum value_kind { KIND_INT32, KIND_UINT64, KIND_INT64, KIND_BOOL, KIND_UINT8 };

struct state_key {
  const char *key;
  value_kind kind;
  size_t offset;
  size_t size;
};

// Values in a record of the given size at the offset, as 64 bits.
u64 load_value(const void *record, size_t offset, size_t size) {
  const char *at = (const char *)record + offset;
  switch (size) {
    case 1: { u8 v; memcpy(&v, at, 1); return v; }
    case 4: { u32 v; memcpy(&v, at, 4); return v; }
    default: { u64 v; memcpy(&v, at, 8); return v; }
  }
}

void store_value(void *record, size_t offset, size_t size, u64 value) {
  char *at = (char *)record + offset;
  switch (size) {
    case 1: { u8 v = (u8)value; memcpy(at, &v, 1); break; }
    case 4: { u32 v = (u32)value; memcpy(at, &v, 4); break; }
    default: memcpy(at, &value, 8); break;
  }
}

bool add_value(JsNode *cookie, const char *key, value_kind kind, u64 value) {
  switch (kind) {
    case KIND_INT32: return JsObjectAddInt32(cookie, key, (i32)(u32)value);
    case KIND_UINT64: return JsObjectAddUInt64(cookie, key, value);
    case KIND_INT64: return JsObjectAddInt64(cookie, key, (i64)value);
    case KIND_BOOL: return JsObjectAddBool(cookie, key, value != 0);
    default: return JsObjectAddUInt8(cookie, key, (u8)value);
  }
}

// False when the member is missing or of another kind; *value keeps what it
// held then.
bool get_value(const JsNode *cookie, const char *key, value_kind kind, u64 *value) {
  JsNode *node = NULL;
  if (!JsObjectGet(cookie, key, &node)) return false;
  if (kind == KIND_BOOL) {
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

#define TC_KEY(key, kind, field) {key, kind, offsetof(PDtraceTCState, field), sizeof(PDtraceTCState::field)}
#define RAW_KEY(key, kind, field) {key, kind, offsetof(RawTraceFrame, field), sizeof(RawTraceFrame::field)}

const u32 TC_KEYS = 14;
const state_key tc_keys[TC_KEYS] = {
    TC_KEY("curr_pc", KIND_INT32, curr_pc),
    TC_KEY("is_in_sync", KIND_BOOL, is_in_sync),
    TC_KEY("branch_likely", KIND_BOOL, branch_likely),
    TC_KEY("branch_target_addr", KIND_INT64, branch_target_addr),
    TC_KEY("last_branch_inst_addr", KIND_INT32, last_branch_inst_addr),
    TC_KEY("tracking_da_load", KIND_BOOL, tracking_da_load),
    TC_KEY("last_da_load", KIND_INT32, last_da_load),
    TC_KEY("tracking_da_store", KIND_BOOL, tracking_da_store),
    TC_KEY("last_da_store", KIND_INT32, last_da_store),
    TC_KEY("tracking_sp", KIND_BOOL, tracking_sp),
    TC_KEY("last_sp", KIND_INT32, last_sp),
    TC_KEY("in_delay_slot", KIND_BOOL, in_delay_slot),
    TC_KEY("interrupt_mode", KIND_BOOL, interrupt_mode),
    TC_KEY("debug_mode", KIND_BOOL, debug_mode),
};

const state_key raw_keys[] = {
    RAW_KEY("tf_queue.val", KIND_INT64, val),
    RAW_KEY("tf_queue.bits", KIND_INT32, bits),
    RAW_KEY("tf_queue.bits_filled", KIND_INT32, bits_filled),
    RAW_KEY("tf_queue.original_trace_word", KIND_UINT64, original_trace_word),
    RAW_KEY("tf_queue.tw_stall_cycles", KIND_UINT64, tw_stall_cycles),
};

value_kind kind_of_field(TraceFrameFieldKind kind) {
  switch (kind) {
    case TF_KIND_INT32: return KIND_INT32;
    case TF_KIND_UINT64: return KIND_UINT64;
    case TF_KIND_INT64: return KIND_INT64;
    case TF_KIND_BOOL: return KIND_BOOL;
    default: return KIND_UINT8;
  }
}

struct key_text {
  char text[64];
};

key_text indexed_key(const char *prefix, const char *name, u64 index) {
  key_text k;
  gen_snprintf(k.text, sizeof k.text, "%s%s%llu", prefix, name, (unsigned long long)index);
  return k;
}

// What a restored frame may hold: a TC record index (or 255 for a TF6),
// the frame types, and lengths the word stream can make.
bool is_valid_frame(const TraceFrame &tf) {
  return tf.tf_type >= 2 && tf.tf_type <= 6 && (tf.tc_index < PDTRACE_TC_RECORDS || tf.tf_type == 6);
}

bool is_valid_raw_frame(const RawTraceFrame &rf) {
  bool length_ok = rf.bits == -1 || (rf.bits >= 0 && rf.bits <= PDTRACE_LENGTH_UNKNOWN);
  return length_ok && rf.bits_filled >= 0 && rf.bits_filled <= 64;
}

// Entries a cookie can hold at most: each takes members of its own.
u64 entries_bound(const JsNode *cookie, u32 keys_per_entry) {
  return cookie->type == JS_OBJECT ? cookie->value.object.count / keys_per_entry : 0;
}

}  // namespace

namespace {

// The counters of one decoder, in the order they are written.
const size_t SCALAR_KEYS = 10;
struct scalar_keys {
  state_key keys[SCALAR_KEYS];
  void *record;
};

#define SCALAR_KEY(key, kind, lvalue) {key, kind, (size_t)((char *)&(lvalue) - (char *)base), sizeof(lvalue)}
scalar_keys scalar_keys_of(TracePluginPDtrace *decoder) {
  void *base = decoder;
  return scalar_keys{{
                         SCALAR_KEY("TraceWordIndex", KIND_UINT64, decoder->stream.trace_word_index),
                         SCALAR_KEY("tfId", KIND_INT32, decoder->tf_id),
                         SCALAR_KEY("stall_cycle_count", KIND_UINT64, decoder->stream.stall_cycle_count),
                         SCALAR_KEY("skip_stall_proc", KIND_BOOL, decoder->stream.skip_stall_proc),
                         SCALAR_KEY("cycle_count", KIND_UINT64, decoder->cycle_count),
                         SCALAR_KEY("start_offset", KIND_UINT64, decoder->start_offset),
                         SCALAR_KEY("added_inst", KIND_BOOL, decoder->added_inst),
                         SCALAR_KEY("last_tw_added", KIND_UINT64, decoder->last_tw_added),
                         SCALAR_KEY("pending_loads", KIND_UINT8, decoder->pending_loads),
                         SCALAR_KEY("mode", KIND_INT32, decoder->mode),
                     },
                     base};
}
#undef SCALAR_KEY

const size_t WORD_INDEX_KEY = 0;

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
  bool ok = true;
  scalar_keys scalars = scalar_keys_of(this);
  for (const state_key &k : scalars.keys) ok &= add_value(cookie, k.key, k.kind, load_value(scalars.record, k.offset, k.size));
  for (u32 d = 0; d < PDTRACE_TC_RECORDS; ++d) {
    for (const state_key &k : tc_keys) {
      key_text key;
      gen_snprintf(key.text, sizeof key.text, "tc%u.%s", d, k.key);
      ok &= add_value(cookie, key.text, k.kind, load_value(&tc[d], k.offset, k.size));
    }
  }
  JsObjectAddInt32(cookie, "tf_cache_size", (i32)tf_cache.size());
  for (size_t i = 0; !tf_cache.empty(); ++i) {
    const TraceFrame &tf = tf_cache.back();
    for (int f = 0; f < TF_FIELD_COUNT; ++f) {
      key_text key = indexed_key("tf_cache.", traceFrameFields[f].name, i);
      ok &= add_value(cookie, key.text, kind_of_field(traceFrameFields[f].kind), traceFrameFieldGet(tf, f));
    }
    tf_cache.pop_back();
  }
  PDtraceRing<RawTraceFrame> &queue = stream.queue();
  JsObjectAddInt32(cookie, "tf_queue_size", (i32)queue.size());
  for (size_t j = 0; j < queue.size(); ++j) {
    for (const state_key &k : raw_keys) {
      key_text key = indexed_key(k.key, "", j);
      ok &= add_value(cookie, key.text, k.kind, load_value(&queue[j], k.offset, k.size));
    }
  }
  queue.clear();
  // Written only when set, so that every other cookie keeps its keys.
  if (resume_queue) ok &= JsObjectAddBool(cookie, "resume_queue", 1);
  if (retry_stage != RETRY_FROM_TOP) ok &= JsObjectAddInt32(cookie, "retry_stage", retry_stage);
  for (u32 t = 0; t < 3; ++t) {
    if (!unmatched[t].held) continue;
    key_text key = indexed_key("unmatched_piece", "", TTYPE_TLA + t);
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
    key_text key = indexed_key("unmatched_piece", "", TTYPE_TLA + t);
    i64 value = 0;
    unmatched[t].held = JsObjectGetInt64(cookie, key.text, &value);
    unmatched[t].value = unmatched[t].held ? (u64)value : 0;
  }
  return true;
}

// Any member missing or of the wrong kind clears ok for good: the fields
// keep what they held.
bool TracePluginPDtrace::restoreScalars(const JsNode *cookie) {
  bool ok = true;
  scalar_keys scalars = scalar_keys_of(this);
  for (size_t i = 0; i < SCALAR_KEYS; ++i) {
    const state_key &k = scalars.keys[i];
    u64 value = load_value(scalars.record, k.offset, k.size);
    ok &= get_value(cookie, k.key, k.kind, &value);
    if (i == WORD_INDEX_KEY) value = word_index_of(value);
    store_value(scalars.record, k.offset, k.size, value);
  }
  for (u32 d = 0; d < PDTRACE_TC_RECORDS; ++d) {
    for (const state_key &k : tc_keys) {
      key_text key;
      gen_snprintf(key.text, sizeof key.text, "tc%u.%s", d, k.key);
      u64 value = load_value(&tc[d], k.offset, k.size);
      ok &= get_value(cookie, key.text, k.kind, &value);
      store_value(&tc[d], k.offset, k.size, value);
    }
  }
  return ok;
}

void TracePluginPDtrace::restoreQueues(const JsNode *cookie, bool ok) {
  u64 size = 0;
  // Sizes beyond what the cookie's members can hold are cut to that.
  if (get_value(cookie, "tf_cache_size", KIND_INT32, &size) && (i32)(u32)size > 0) size = (u32)size; else size = 0;
  u64 bound = entries_bound(cookie, TF_FIELD_COUNT);
  if (size > bound) size = bound;
  for (u64 i = 0; i < size; ++i) {
    TraceFrame tf;
    for (int f = 0; f < TF_FIELD_COUNT; ++f) {
      key_text key = indexed_key("tf_cache.", traceFrameFields[f].name, i);
      u64 value = traceFrameFieldGet(tf, f);
      ok &= get_value(cookie, key.text, kind_of_field(traceFrameFields[f].kind), &value);
      traceFrameFieldSet(&tf, f, value);
    }
    ok &= is_valid_frame(tf);
    if (ok)
      tf_cache.push_front(tf);
    else
      gen_message("Error reading packet %d into the cache", (int)i);
  }
  size = 0;
  if (get_value(cookie, "tf_queue_size", KIND_INT32, &size) && (i32)(u32)size > 0) size = (u32)size; else size = 0;
  bound = entries_bound(cookie, sizeof raw_keys / sizeof raw_keys[0]);
  if (size > bound) size = bound;
  for (u64 j = 0; j < size; ++j) {
    RawTraceFrame rf;
    for (const state_key &k : raw_keys) {
      key_text key = indexed_key(k.key, "", j);
      u64 value = load_value(&rf, k.offset, k.size);
      ok &= get_value(cookie, key.text, k.kind, &value);
      store_value(&rf, k.offset, k.size, value);
    }
    ok &= is_valid_raw_frame(rf);
    if (ok)
      stream.queue().push_back(rf);
    else
      gen_message("Error reading incomplete TFs into the queue.");
  }
  if (!ok) gen_message("Error reading saved data between chunks");
}
