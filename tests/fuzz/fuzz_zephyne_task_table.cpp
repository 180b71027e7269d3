// Fuzzes the Zephyne task table as the trace server answers "get_task_table":
// any answer must leave either no tracker, or a table that holds the
// answer's task ids slot by slot; announcing a slot and returning from an
// exception must then switch to that slot's task.
#include <stdint.h>

#include <string>
#include <vector>

#include "fake_trace_server.h"
#include "fuzz_input.h"
#include "genout.h"
#include "json_parse.h"
#include "trace_events.h"
#include "ut_string.h"
#include "xswitch.h"
#include "zephyne_task_table_tracker.h"

namespace {

void quiet(int, const char *, va_list) {}

u64 index_address(u32 slot) { return 0x1000 + 0x10 * (u64)slot; }

class NoService : public TraceFrameSink {
 public:
  void sendDecodeResponse(const DecodeResponse &) override {}
  void notifyUserOfTraceProblem(const char *, const char *) override {}
};

// Announces every slot of the loaded table in turn, each followed by a
// return from an exception, and keeps the task each PID packet switched to.
class SlotWalker : public TracePlugin {
 public:
  SlotWalker(TraceFrameSink *sink, const TraceInitData *init) : TracePlugin(sink, init) {}
  const char *getArchName() override { return "fuzz"; }
  const char *getInfoString() override { return "fuzz"; }
  u32 getRawPacketSize() override { return 8; }
  void decode(DecodeArgs *, DecodeResult *result) override {
    switched_to.clear();
    for (const TaskTraceEntry &entry : ((ZephyneTaskTableTracker *)task_tracker)->tasks) {
      addInstructionPacket(entry.index_addr, 0, 4, 1, 1, 0, 0);
      curr_tid = 0;
      addEventPacket(TRACE_EVENT_RETURN_FROM_EXCEPTION);
      switched_to.push_back(curr_tid);
    }
    endChunk(result);
  }
  std::vector<u64> switched_to;
};

struct Target {
  Target() {
    gen_output_hook = quiet;
    xswitch_values[XSWITCH_GENERIC_ZEPHYNE_TRACE_TASK_AWARENESS] = 1;
    installZephyneTaskTracker();
    init.os = 10;
    plugin = new SlotWalker(&service, &init);
    FakeTraceServer server;
    char name[40];
    for (u32 slot = 0; slot < ZEPHYNE_TASK_SLOTS; slot++) {
      zephyneTaskIndexSymbol(slot, name);
      server.setSymbol(name, index_address(slot));
    }
    server.answerSymbols(plugin);
  }
  ~Target() { delete plugin; }
  NoService service;
  TraceInitData init = {};
  SlotWalker *plugin;
};

// The task ids a well-formed answer holds; false for any other answer.
bool expected_ids(const std::string &text, std::vector<u64> *ids) {
  UTString error;
  JsNode *answer = JsParse(text.c_str(), error);
  JsNode *table = NULL;
  bool ok = answer != NULL && answer->type == JS_OBJECT && JsObjectGet(answer, "task_table", &table) &&
            table->type == JS_ARRAY && table->value.array.count >= 1 &&
            table->value.array.count <= ZEPHYNE_TASK_SLOTS;
  for (u32 i = 0; ok && i < table->value.array.count; i++) {
    ok = table->value.array.items[i]->type == JS_INT64;
    if (ok) ids->push_back((u64)table->value.array.items[i]->value.int64);
  }
  JsFree(answer);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Target target;
  std::string text = fuzz_text(data, size);
  std::vector<u64> ids;
  bool well_formed = expected_ids(text, &ids);
  FakeTraceServer server;
  server.setOsaAnswer(ZEPHYNE_TASK_TABLE_COMMAND, text);
  for (u64 id : ids) server.addTask((u32)id);
  // As a fresh decoder: a tracker is made whenever the table loads.
  target.plugin->plugin_info.has_tids = 0;
  server.sendAppInfo(target.plugin);
  const ZephyneTaskTableTracker *tracker = (const ZephyneTaskTableTracker *)target.plugin->task_tracker;
  fuzz_require((tracker != NULL) == well_formed, "a tracker exactly for a well-formed table");
  if (tracker == NULL) return 0;
  fuzz_require(tracker->tasks.size() == ids.size(), "one slot per task id");
  for (size_t slot = 0; slot < ids.size(); slot++) {
    fuzz_require(tracker->tasks[slot].task_id == ids[slot], "the slot's task id");
    fuzz_require(tracker->tasks[slot].index_addr == index_address((u32)slot), "the slot's index address");
  }
  DecodeArgs args = {};
  target.plugin->runDecode(&args);
  fuzz_require(target.plugin->switched_to.size() == ids.size(), "one switch per slot");
  for (size_t slot = 0; slot < ids.size(); slot++)
    fuzz_require(target.plugin->switched_to[slot] == (u32)ids[slot], "the switch goes to the slot's task");
  return 0;
}
