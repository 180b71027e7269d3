#include "trace_plugin_decoders.h"

#include "trace_cpu_bridge.h"
#include "trace_decoder_registry.h"
#include "trace_plugin_pdtrace.h"
#include "zephyne_task_table_tracker.h"

namespace {

const u32 ARCH_MIPS_PDTRACE = 37;
const u32 ARCH_MIPS_PDTRACE_ALT = 40;

}  // namespace

void trace_plugin_register_pdtrace(void) {
  TracePlugin_RegisterDecoder(ARCH_MIPS_PDTRACE, TracePlugin_Create);
  TracePlugin_RegisterDecoder(ARCH_MIPS_PDTRACE_ALT, TracePlugin_Create);
}

void trace_plugin_install_decoders(void) {
  // The frame starts the CPU plugin and builds the task tracker while it
  // makes a decoder, so both hooks go in first.
  traceCpuBridgeInstall();
  installZephyneTaskTracker();
  trace_plugin_register_pdtrace();
}
