// TraceCpuPluginBridge: what the decoder frame asks of the bridge to the trace
// CPU plugin, which knows the instruction set. The bridge itself is built
// in a library above this one; it derives from this class and is reached
// through the start hook, so this library never depends on it.
#ifndef TRACE_CPU_PLUGIN_BRIDGE_H
#define TRACE_CPU_PLUGIN_BRIDGE_H

#include <stddef.h>

#include "gen_types.h"
#include "packet_number.h"
#include "ts_packet.h"

class TracePlugin;
struct TracePluginInfo;

// The CPU of the traced core; selects and configures the CPU plugin.
struct TraceCpuType {
  u32 cpuMajorType;
  u32 cpuMinorType;
  u32 cpuCoprocType;
};

// The description of one instruction as the CPU plugin writes it.
struct TraceInsnInfo {
  u64 target;
  u16 flags;
  u8 reserved;
  u8 size;  // 0: no description
  u8 reserved2[4];
};

static_assert(sizeof(TraceInsnInfo) == 16, "an instruction description is 16 bytes");
static_assert(offsetof(TraceInsnInfo, flags) == 8, "instruction description layout");
static_assert(offsetof(TraceInsnInfo, size) == 11, "instruction description layout");

enum { TRACE_INSN_EXCEPTION_RETURN = 0x400 };

class TraceCpuPluginBridge {
 public:
  virtual ~TraceCpuPluginBridge() {}
  TraceCpuPluginBridge(const TraceCpuPluginBridge &) = delete;
  TraceCpuPluginBridge &operator=(const TraceCpuPluginBridge &) = delete;

  // The bridge for the plugin's CPU, or NULL when none could be started or
  // this program is built without the bridge (no start hook). *described
  // tells whether a trace CPU plugin is described for the CPU at all.
  static TraceCpuPluginBridge *start(TracePlugin *plugin, const TraceCpuType &cpu_type, bool *described);

  // Sends the target's options to the CPU plugin; sets *kernel_uses_mva and
  // the two answers below from its reply.
  virtual void configure(const TraceCpuType &cpu_type, u8 big_endian, u8 big_endian_code, u8 reconstruct_gaps,
                         u32 aggressiveness, const TracePluginInfo *info, u8 *kernel_uses_mva) = 0;
  // Forgets everything learnt in the previous chunk.
  virtual void resetForChunk() = 0;
  virtual void selectInsnAddressSpace(u64 aid) = 0;
  virtual const TraceInsnInfo *lookupInsnInfo(const TS_Packet *instruction) = 0;
  // Replays the plugin's previous instruction packet, if any, in the CPU plugin.
  virtual void reconstruct_prev_inst(TracePlugin *plugin) = 0;
  // pn: the number the event packet is about to get.
  virtual void onEventPacket(PacketNumber pn, const TS_Packet *event) = 0;
  virtual void onPidPacket(const TS_Packet *pid) = 0;

  // Answers of the CPU plugin's last configure.
  u8 has_variable_length_instructions;
  u8 has_64bit_regs;

 protected:
  TraceCpuPluginBridge() : has_variable_length_instructions(0), has_64bit_regs(0) {}
};

// Set by the library that builds the bridge; NULL: no bridge in this program.
extern TraceCpuPluginBridge *(*trace_cpu_plugin_bridge_start_hook)(TracePlugin *plugin,
                                                                    const TraceCpuType &cpu_type, bool *described);

#endif
