// Fuzzes what a trace CPU plugin answers: every JSON-RPC request of the
// bridge ("Setup", "Configure", "Reset", "EndSession") gets the input as its
// reply, then the register records are rebuilt from whatever register list
// was taken and the plugin's register callbacks run on the numbers it gave.
#include <stdint.h>

#include <string>

#include "genout.h"
#include "trace_cpu_bridge.h"

namespace {

// Global because the dispatch callback is a plain function with no context argument. It must be
// filled before setup() and stay unchanged while the bridge lives, since answer() hands out a
// pointer into it.
std::string reply;

void quiet(int, const char *, va_list) {}

const char *answer(const char *) { return reply.c_str(); }
void describe(u32, const TS_Packet *, TraceInsnInfo *) {}
u8 reconstruct(u32, u64, TS_Packet *, u32, const TS_Packet *) { return 0; }
bool execute(u32, u64, const TS_Packet *, const TS_Packet *, u32) { return true; }
void not_executed(u32, u64, const TS_Packet *) {}

class NullSink : public TraceFrameSink {
 public:
  void sendDecodeResponse(const DecodeResponse &) override {}
  void notifyUserOfTraceProblem(const char *, const char *) override {}
};

// Supplies just the overrides needed to construct a plugin for the bridge to attach to; decode()
// does nothing.
class NullDecoder : public TracePlugin {
 public:
  NullDecoder(TraceFrameSink *sink, const TraceInitData *init) : TracePlugin(sink, init) {}
  const char *getArchName() override { return "Null"; }
  const char *getInfoString() override { return "null decoder"; }
  u32 getRawPacketSize() override { return 8; }
  void decode(DecodeArgs *, DecodeResult *) override {}
};

// Checks what the bridge built from the reply, then calls the host services with the register
// numbers the reply supplied, whatever their values.
void exercise_registers(TraceCpuBridge *bridge) {
  const TraceCpuHostServices *host = traceCpuHostServices();
  if (bridge->num_register_records > TRACE_MAX_REGISTER_RECORDS) __builtin_trap();
  // The pc record is either absent or exactly the entry at index pc_register; a pointer to any
  // other entry traps.
  if (bridge->pc_record != NULL && bridge->pc_record != &bridge->register_records[bridge->pc_register])
    __builtin_trap();
  u64 value;
  for (u32 i = 0; i < bridge->num_registers; i++) {
    u32 reg = bridge->registers[i].number;
    host->hostSetRegister(bridge->client_id(), 1, reg, 5);
    host->hostGetRegister(bridge->client_id(), 1, reg, &value);
    host->hostInvalidateRegisterBytes(bridge->client_id(), 2, reg, 0x0F);
  }
  // Runs even when pc_record is NULL, so the host call also meets a pc number that has no record.
  host->hostSetRegister(bridge->client_id(), 1, (u32)bridge->pc_register, 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  gen_output_hook = quiet;
  reply.assign((const char *)data, size);
  NullSink sink;
  TraceInitData init = {};
  NullDecoder plugin(&sink, &init);
  // Value-initialised, so any callback not assigned below stays null.
  TraceCpuPluginOps ops = {};
  ops.dispatch = answer;
  ops.getInstructionInfo = describe;
  ops.reconstructDataAccesses = reconstruct;
  ops.executeInstruction = execute;
  ops.onNotExecuted = not_executed;
  TraceCpuBridge *bridge = new TraceCpuBridge(&plugin, init.cpu_type, NULL, 1, ops);
  bridge->setup();
  u8 kernel_uses_mva = 0;
  bridge->configure(init.cpu_type, 0, 0, 0, 0, &plugin.plugin_info, &kernel_uses_mva);
  bridge->resetForChunk();
  exercise_registers(bridge);
  // The second round reuses the same bridge with other arguments, so configure() and
  // resetForChunk() run over the state left by the first round, and the same checks must hold
  // again.
  bridge->configure(init.cpu_type, 1, 1, 1, 7, &plugin.plugin_info, &kernel_uses_mva);
  bridge->resetForChunk();
  exercise_registers(bridge);
  // Deleted by hand so that it goes before plugin and sink, which are locals destroyed only on
  // return.
  delete bridge;
  return 0;
}
