// The task tracker of the instrumented Zephyne kernel. The kernel image holds
// one symbol per slot of its task table; executing the instruction at such a
// symbol announces the task of that slot, and the next return from an
// exception switches to it. The tracker turns this into PID packets, keeping
// a stack of the tasks that exceptions interrupted.
#ifndef ZEPHYNE_TASK_TABLE_TRACKER_H
#define ZEPHYNE_TASK_TABLE_TRACKER_H

#include <deque>
#include <vector>

#include "gen_types.h"
#include "json_value.h"
#include "zephyne_task_tracker.h"

enum { ZEPHYNE_TASK_SLOTS = 64 };

// The OSA command whose answer holds the kernel's task table.
extern const char *const ZEPHYNE_TASK_TABLE_COMMAND;

struct TaskTraceEntry {
  u64 task_id;
  u64 index_addr;  // the slot's announcing symbol
};

// The name of the announcing symbol of a slot.
void zephyneTaskIndexSymbol(u32 slot, char name[40]);

// The task ids of a "get_task_table" answer, slot by slot; false when the
// answer is not an object whose "task_table" is a non-empty array of
// integers.
bool zephyneTaskIds(const JsNode *answer, std::vector<u64> *ids);

class ZephyneTaskTableTracker : public ZephyneTaskTracker {
 public:
  explicit ZephyneTaskTableTracker(TracePlugin *plugin);

  static void registerSymbols(TracePlugin *plugin);
  static bool isKernelInstrumented(TracePlugin *plugin);

  bool loadTaskTable() override;
  void startChunk(const DecodeArgs *args) override;
  void onInstruction(u64 address) override;
  void onFifoOverflow() override;
  void onException() override;
  bool onExceptionReturn() override;
  // Writes event 65 and the PID packet of the task on top of the stack.
  void emitPendingSwitch();

  TracePlugin *plugin;
  std::vector<TaskTraceEntry> tasks;  // the slot is the position
  u64 min_index_addr;
  u64 max_index_addr;
  std::deque<u32> pending;  // a stack: the back is the top
  u8 emitted;               // a switch went out for the current instruction
  u64 reschedule_addr;
  u64 task_return_addr;
  u64 task_enter_start;
  u64 task_enter_end;
  u8 in_task_enter;
  u8 delay;         // switches wait for the task return
  u8 wait_return;   // an exception return waits for the task return
  u8 emit_at_next;  // the waiting switch goes out before the next instruction
  u8 emitting;      // the tracker is writing its own event 65

 private:
  void writePid(u64 tid);
  bool loadSlots(const std::vector<u64> &ids);
};

// Makes the decoder frame build this tracker for Zephyne targets. Call before
// the first decoder is made: the frame registers the tracker's symbols when
// it is constructed.
void installZephyneTaskTracker();

#endif
