/*
 * Follows task switches by matching instruction addresses against one announcing symbol per task
 * table slot. registerSymbols requests the table and the symbols, and loadTaskTable later joins
 * the answered ids with the resolved addresses. From then on onInstruction and onException fill
 * the pending stack, and onExceptionReturn either writes the top task at once or leaves the switch
 * to a later onInstruction call. That delay, used when the task return symbol is known, runs
 * through wait_return and then emit_at_next.
 */
#include "zephyne_task_table_tracker.h"

#include <stdio.h>

#include "genout.h"
#include "trace_events.h"
#include "trace_plugin.h"
#include "trace_special_ids.h"
#include "xswitch.h"

const char *const ZEPHYNE_TASK_TABLE_COMMAND = "get_task_table";

namespace {

const char *const TASK_ENTER_SYMBOL = "zp_cpu_task_enter";
const char *const TASK_RETURN_SYMBOL = "zp_cpu_task_return";
const char *const RESCHEDULE_SYMBOL = "zp_kernel_reschedule";

bool switch_on(int number) { return xswitch_values[number] != 0; }

// The trace server answers a symbol it cannot resolve with 0 or all ones.
bool resolved(u64 address) { return address != 0 && address != ~0ull; }

u64 symbol_if_resolved(TracePlugin *plugin, const char *name) {
  u64 address = plugin->getSymbolAddr(name, NULL);
  return resolved(address) ? address : 0;
}

}  // namespace

void zephyneTaskIndexSymbol(u32 slot, char name[40]) {
  // Slot 10 yields "zp_kernel_task_trace_index_0a": at least two hex digits, zero-padded.
  snprintf(name, 40, "zp_kernel_task_trace_index_%.2x", slot);
}

bool zephyneTaskIds(const JsNode *answer, std::vector<u64> *ids) {
  ids->clear();
  // A missing answer fails silently, whereas one of the wrong shape also warns.
  if (answer == NULL) return false;
  if (answer->type != JS_OBJECT) {
    gen_warning("Ignoring the answer to \"%s\": it is not an object.", ZEPHYNE_TASK_TABLE_COMMAND);
    return false;
  }
  JsNode *table;
  if (!JsObjectGet(answer, "task_table", &table)) return false;
  if (table->type != JS_ARRAY) {
    gen_warning("Ignoring the answer to \"%s\": its \"task_table\" is not an array.", ZEPHYNE_TASK_TABLE_COMMAND);
    return false;
  }
  for (u32 i = 0; i < table->value.array.count; i++) {
    const JsNode *item = table->value.array.items[i];
    if (item->type != JS_INT64) {
      gen_warning("Ignoring the answer to \"%s\": slot %u of its \"task_table\" is not an integer.",
                  ZEPHYNE_TASK_TABLE_COMMAND, i);
      // Ids gathered before the bad slot are dropped, so a caller never sees a partial table.
      ids->clear();
      return false;
    }
    ids->push_back((u64)item->value.int64);
  }
  return !ids->empty();
}

ZephyneTaskTableTracker::ZephyneTaskTableTracker(TracePlugin *owner)
    : plugin(owner),
      min_index_addr(0),
      max_index_addr(0),
      emitted(0),
      reschedule_addr(0),
      task_return_addr(0),
      task_enter_start(0),
      task_enter_end(0),
      in_task_enter(0),
      delay(0),
      wait_return(0),
      emit_at_next(0),
      emitting(0) {}

void ZephyneTaskTableTracker::registerSymbols(TracePlugin *plugin) {
  plugin->addOsaCommand(ZEPHYNE_TASK_TABLE_COMMAND);
  char name[40];
  for (u32 slot = 0; slot < ZEPHYNE_TASK_SLOTS; slot++) {
    zephyneTaskIndexSymbol(slot, name);
    plugin->addSymbolToLookup(name);
  }
  plugin->addSymbolToLookup(TASK_ENTER_SYMBOL);
  if (switch_on(XSWITCH_ZEPH_TRACE_DELAY_TID)) plugin->addSymbolToLookup(TASK_RETURN_SYMBOL);
  if (switch_on(XSWITCH_ZEPH_TRACE_KERNEL_RESCHEDULE_TID)) plugin->addSymbolToLookup(RESCHEDULE_SYMBOL);
}

bool ZephyneTaskTableTracker::isKernelInstrumented(TracePlugin *plugin) {
  char name[40];
  zephyneTaskIndexSymbol(0, name);
  // Slot 0 stands for the whole set; the other slots are checked when the table is loaded.
  return resolved(plugin->getSymbolAddr(name, NULL));
}

bool ZephyneTaskTableTracker::loadSlots(const std::vector<u64> &ids) {
  std::vector<TaskTraceEntry> table;
  // The extremes start reversed so that the first address replaces both. For 0x1040 and 0x1000 the
  // range ends up as 0x1000 to 0x1040, both inclusive.
  u64 lowest = ~0ull, highest = 0;
  char name[40];
  for (u32 slot = 0; slot < ids.size(); slot++) {
    zephyneTaskIndexSymbol(slot, name);
    // A slot past the registered ones is not listed: the lookup warns.
    u64 address = plugin->getSymbolAddr(name, NULL);
    // One bad slot rejects the whole table. An answer with 65 ids fails at slot 64, since
    // registration stops at slot 63.
    if (!resolved(address) || slot >= ZEPHYNE_TASK_SLOTS) return false;
    table.push_back({ids[slot], address});
    if (address < lowest) lowest = address;
    if (address > highest) highest = address;
  }
  // Members change only after all slots have resolved, so a failed load keeps the previous table
  // and range.
  tasks.swap(table);
  min_index_addr = lowest;
  max_index_addr = highest;
  return true;
}

bool ZephyneTaskTableTracker::loadTaskTable() {
  std::vector<u64> ids;
  if (!zephyneTaskIds(plugin->getOsaResponse(ZEPHYNE_TASK_TABLE_COMMAND), &ids) || !loadSlots(ids)) return false;
  // Zeroed first so that a reload with the delay switch off keeps no old addresses. Equal start
  // and end make an empty range, which leaves in_task_enter at 0.
  task_return_addr = task_enter_start = task_enter_end = 0;
  if (switch_on(XSWITCH_ZEPH_TRACE_DELAY_TID)) {
    task_return_addr = symbol_if_resolved(plugin, TASK_RETURN_SYMBOL);
    task_enter_start = plugin->getSymbolAddr(TASK_ENTER_SYMBOL, &task_enter_end);
  }
  // Without a resolved return symbol the waiting switch would have no trigger, so switches then go
  // out directly at the exception return.
  delay = task_return_addr != 0;
  reschedule_addr = switch_on(XSWITCH_ZEPH_TRACE_KERNEL_RESCHEDULE_TID) ? symbol_if_resolved(plugin, RESCHEDULE_SYMBOL)
                                                                        : 0;
  return true;
}

void ZephyneTaskTableTracker::writePid(u64 tid) { plugin->addPidPacket(tid, 0, 1); }

void ZephyneTaskTableTracker::startChunk(const DecodeArgs *args) {
  writePid(args->target_state.start_halted ? args->target_state.start_tid.getId() : TSP_TID_None.getId());
  pending.clear();
}

void ZephyneTaskTableTracker::onInstruction(u64 address) {
  emitted = 0;
  // The end address is exclusive: it already belongs to the code after the function.
  in_task_enter = task_enter_start <= address && address < task_enter_end;
  if (delay) {
    // Tested before the return symbol below, so that the instruction at the symbol only arms the
    // switch and the following one emits it. In the opposite order the switch would go out one
    // instruction early.
    if (emit_at_next) {
      emit_at_next = 0;
      emitPendingSwitch();
    }
    if (wait_return && address == task_return_addr) {
      emit_at_next = 1;
      wait_return = 0;
    }
  }
  if (switch_on(XSWITCH_ZEPH_TRACE_KERNEL_RESCHEDULE_TID) && reschedule_addr != 0 && address == reschedule_addr) {
    writePid(TSP_TID_Kernel.getId());
    return;
  }
  // Cheap rejection that spares most addresses outside the symbols' range the scan over the slots.
  if (address < min_index_addr || address > max_index_addr) return;
  for (const TaskTraceEntry &entry : tasks) {
    if (entry.index_addr != address) continue;
    // The announced task replaces whatever the exceptions stacked.
    pending.clear();
    pending.push_back((u32)entry.task_id);
    return;
  }
}

void ZephyneTaskTableTracker::onFifoOverflow() {
  pending.clear();
  writePid(TSP_TID_None.getId());
}

void ZephyneTaskTableTracker::onException() {
  // Each nested exception stacks one id, and emitPendingSwitch takes one off, so returns unwind in
  // reverse order.
  pending.push_back((u32)plugin->curr_tid);
  writePid(TSP_TID_Kernel.getId());
}

bool ZephyneTaskTableTracker::onExceptionReturn() {
  // The tracker's own event 65 passes once; testing this first keeps a
  // switch emitted from onInstruction inside "zp_cpu_task_enter" from
  // emitting a second one.
  if (emitting) return true;
  // Inside the task enter function the switch is written at once even when delaying is on.
  if (!delay || in_task_enter) {
    // Several exception returns reported for one instruction yield a single switch, until
    // onInstruction clears the flag.
    if (!emitted) {
      emitted = 1;
      emitPendingSwitch();
    }
    return true;
  }
  // Nothing is written yet; onInstruction picks this up when the task return symbol is reached.
  wait_return = 1;
  return false;
}

void ZephyneTaskTableTracker::emitPendingSwitch() {
  // Must surround the event call, because that event can lead back into onExceptionReturn, which
  // would otherwise start another switch.
  emitting = 1;
  plugin->addEventPacket(TRACE_EVENT_RETURN_FROM_EXCEPTION);
  emitting = 0;
  // With nothing stacked the task is unknown, and the packet says so with TSP_TID_None.
  u64 tid = TSP_TID_None.getId();
  if (!pending.empty()) {
    tid = pending.back();
    pending.pop_back();
  }
  writePid(tid);
}

void installZephyneTaskTracker() {
  // Static because the global pointer keeps referring to the table after this function returns.
  static const ZephyneTaskTrackerHooks hooks = {
      &ZephyneTaskTableTracker::registerSymbols, &ZephyneTaskTableTracker::isKernelInstrumented,
      [](TracePlugin *plugin) -> ZephyneTaskTracker * { return new ZephyneTaskTableTracker(plugin); }};
  zephyne_task_tracker_hooks = &hooks;
}
