/*
 * Turns executed addresses, exceptions and exception returns into PID packets for a kernel that
 * spells out task ids byte by byte. The constructor registers the byte symbols, which
 * appInfoUpdated later resolves into the table that recordTraceByte searches. Matching bytes
 * gather in next_tid and tid_count until onExceptionReturn has emitTidFromBytes look up the task;
 * without bytes, the id stacked by onException is used instead. saveState and restoreState carry
 * this decoding state through a JSON object.
 */
#include "trace_plugin_zephyne.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "trace_special_ids.h"

namespace {

const u32 ZEPHYNE_OS = 10;
const u32 TRACE_EVENT_ERROR = 63;
const u32 TID_BYTES = 4;

const char *const KEY_NEXT_TID = "zp_next_tid";
const char *const KEY_TID_COUNT = "zp_tid_count";
const char *const KEY_BYTES_FOUND = "zp_task_trace_bytes_found";
const char *const KEY_STACK_SIZE = "zp_tid_exception_stack_size";
const char *const KEY_STACK = "zp_tid_exception_stack";

// Two lowercase hex digits end the name, so byte 10 gives "zp_kernel_task_trace_byte_0a", which
// fits the 40 characters with its terminator.
void byte_symbol(u32 byte, char name[40]) { snprintf(name, 40, "zp_kernel_task_trace_byte_%02x", byte); }

// The received bytes fill the top tid_count bytes of the id.
u32 received_mask(u32 tid_count) { return tid_count >= TID_BYTES ? ~0u : ~0u << (8 * (TID_BYTES - tid_count)); }

// The stacked ids of a cookie, top first; false when the array does not
// hold exactly size integers.
bool read_stack(const JsNode *state, i64 size, std::vector<u32> *top_first) {
  // saveState leaves the array out for an empty stack, so a size of 0 must succeed without looking
  // for the key.
  if (size <= 0) return true;
  JsNode *array;
  if (!JsObjectGet(state, KEY_STACK, &array) || array->type != JS_ARRAY || (i64)array->value.array.count != size)
    return false;
  for (u32 i = 0; i < array->value.array.count; i++) {
    const JsNode *item = array->value.array.items[i];
    // Ids read before a bad item stay in *top_first; the caller has to discard them on false.
    if (item->type != JS_INT64) return false;
    top_first->push_back((u32)item->value.int64);
  }
  return true;
}

}  // namespace

TracePluginZephyne::TracePluginZephyne(TraceFrameSink *sink, const TraceInitData *init)
    : TracePlugin(sink, init), trace_bytes_found(0), next_tid(0), tid_count(0) {
  memset(trace_byte_addr, 0, sizeof trace_byte_addr);
  memset(trace_byte_end, 0, sizeof trace_byte_end);
  if (init_data.os != ZEPHYNE_OS) return;
  char name[40];
  for (u32 byte = 0; byte < ZEPHYNE_TRACE_BYTES; byte++) {
    byte_symbol(byte, name);
    addSymbolToLookup(name);
  }
}

TracePluginZephyne::~TracePluginZephyne() {}

void TracePluginZephyne::appInfoUpdated() {
  if (init_data.os != ZEPHYNE_OS) return;
  trace_bytes_found = 1;
  char name[40];
  for (u32 byte = 0; byte < ZEPHYNE_TRACE_BYTES; byte++) {
    byte_symbol(byte, name);
    trace_byte_addr[byte] = getSymbolAddr(name, &trace_byte_end[byte]);
    // Byte 0 alone decides whether the kernel is instrumented: the plugin goes inactive only when
    // both its start and end are 0. A later symbol without an address does not end the loop.
    if (byte == 0 && trace_byte_addr[0] == 0 && trace_byte_end[0] == 0) {
      trace_bytes_found = 0;
      break;
    }
  }
  plugin_info.has_tids = trace_bytes_found;
}

bool TracePluginZephyne::isActive() const { return init_data.os == ZEPHYNE_OS && trace_bytes_found; }

bool TracePluginZephyne::recordTraceByte(u64 address) {
  if (!isActive()) return false;
  for (u32 byte = 0; byte < ZEPHYNE_TRACE_BYTES; byte++) {
    if (trace_byte_addr[byte] != address) continue;
    // The lowest byte comes first. From 0, byte 0x34 gives 0x34000000 and then 0x12 gives
    // 0x12340000; after four bytes the first one has reached the bottom.
    next_tid = (next_tid >> 8) | (byte << 24);
    tid_count++;
    return true;
  }
  return false;
}

void TracePluginZephyne::writePid(u64 tid) { addPidPacket(tid, 0, 1); }

void TracePluginZephyne::onFifoOverflow() {
  if (!isActive()) return;
  // Bytes or exceptions may be lost in the gap, so a half-received id and the stacked ids are
  // dropped together.
  reset();
  writePid(TSP_TID_None.getId());
}

void TracePluginZephyne::onException() {
  if (!isActive()) return;
  tid_exception_stack.push_back((u32)curr_tid);
  writePid(TSP_TID_Kernel.getId());
  addString("Adding System PID on entering exception");
}

void TracePluginZephyne::onExceptionReturn() {
  if (!isActive()) return;
  // Received bytes announce a switch and outrank the stack, whose interrupted ids are then
  // obsolete.
  if (tid_count != 0) {
    tid_exception_stack.clear();
    if (!emitTidFromBytes()) writePid(TSP_TID_None.getId());
  } else if (!tid_exception_stack.empty()) {
    u32 tid = tid_exception_stack.back();
    tid_exception_stack.pop_back();
    writePid(tid);
  } else {
    writePid(TSP_TID_None.getId());
  }
  addString("Adding PID on returning from exception");
}

bool TracePluginZephyne::emitTidFromBytes() {
  if (!isActive() || tid_count == 0) return false;
  // A fifth byte has already pushed the first out of next_tid, so no id can be recovered. The
  // result is true because a packet was written.
  if (tid_count > TID_BYTES) {
    writePid(TSP_TID_None.getId());
    report(TRACE_EVENT_ERROR, "Unexpected number of zp_kernel_task_trace executions: %d", (int)tid_count);
    // Start over, so that the next announcement is read again.
    tid_count = 0;
    return true;
  }
  // Two received bytes give the mask 0xFFFF0000, so the lookup compares just the upper half of the
  // id.
  u32 mask = received_mask(tid_count);
  // next_tid may keep its old bits: new bytes enter at the top, and the mask for the next count
  // hides what lies below them.
  tid_count = 0;
  // -1 (no single task) names no task.
  u64 tid = (u32)app_info.findTidByMaskedValue(next_tid, mask);
  // The cast to u32 makes a lookup result of -1 compare as 0xFFFFFFFF, not as 64 one bits.
  if (tid == curr_tid) return false;
  writePid(tid);
  addString("Adding PID found in branch table");
  return true;
}

void TracePluginZephyne::reset() {
  next_tid = 0;
  tid_count = 0;
  tid_exception_stack.clear();
}

JsNode *TracePluginZephyne::saveState() {
  JsNode *state = JsNewObject();
  JsObjectAddInt64(state, KEY_NEXT_TID, next_tid);
  JsObjectAddInt64(state, KEY_TID_COUNT, tid_count);
  JsObjectAddBool(state, KEY_BYTES_FOUND, trace_bytes_found);
  // The size has to be stored before the loop below empties the stack.
  JsObjectAddInt64(state, KEY_STACK_SIZE, (i64)tid_exception_stack.size());
  if (tid_exception_stack.empty()) return state;
  JsNode *stack = JsNewArray();
  for (; !tid_exception_stack.empty(); tid_exception_stack.pop_back())
    JsArrayAppend(stack, JsNewInt64(tid_exception_stack.back()));
  JsObjectAdd(state, KEY_STACK, stack);
  return state;
}

bool TracePluginZephyne::restoreState(const JsNode *state) {
  u32 tid, count;
  u8 found;
  i64 size;
  if (!JsObjectGetUInt32(state, KEY_NEXT_TID, &tid) || !JsObjectGetUInt32(state, KEY_TID_COUNT, &count) ||
      !JsObjectGetBool(state, KEY_BYTES_FOUND, &found) || !JsObjectGetInt64(state, KEY_STACK_SIZE, &size))
    return false;
  // Everything is parsed into locals first, so a malformed state leaves the members as they were.
  std::vector<u32> top_first;
  if (!read_stack(state, size, &top_first)) return false;
  next_tid = tid;
  tid_count = count;
  trace_bytes_found = found;
  // The array runs from the top down, while the deque keeps its top at the back. Saved ids 7, 5
  // become 5, 7, with 7 on top again.
  tid_exception_stack.assign(top_first.rbegin(), top_first.rend());
  return true;
}
