// The binary contract with a trace CPU plugin: the one export it must have,
// the table of host services it receives and the table of operations it
// fills. Both tables are arrays of pointer-sized entries in a fixed order;
// the plugin and the host are built apart, so nothing here may change.
#ifndef TRACE_CPU_PLUGIN_ABI_H
#define TRACE_CPU_PLUGIN_ABI_H

#include <stdarg.h>

#include "gen_types.h"
#include "trace_cpu_plugin_bridge.h"
#include "ts_packet.h"

// "client" is the "ClientID" the host sent in "Configure": every callback
// takes it back as its first argument.
struct TraceCpuHostServices {
  void (*output)(int level, const char *format, va_list args);
  bool (*hostReadCode)(u64 client, u64 address, u32 length, u8 *out);
  u8 (*hostGetRegister)(u64 client, u64 packet_number, u32 reg, u64 *out);
  void (*hostSetRegister)(u64 client, u64 packet_number, u32 reg, u64 value);
  void (*hostSetRegisterIfNewer)(u64 client, u64 packet_number, u32 reg, u64 value);
  void (*hostInvalidateRegister)(u64 client, u64 packet_number, u32 reg);
  void (*hostSetRegisterBytes)(u64 client, u64 packet_number, u32 reg, u64 value, u8 mask);
  void (*hostSetRegisterBytesIfNewer)(u64 client, u64 packet_number, u32 reg, u64 value, u8 mask);
  void (*hostInvalidateRegisterBytes)(u64 client, u64 packet_number, u32 reg, u8 mask);
  void (*hostApplyDataAccess)(u64 client, u32 reg, const TS_Packet *data, u8 sign_extend, u8 uses_register,
                              u8 low_half_only);
  bool (*hostReadData)(u64 client, u64 packet_number, u64 address, u8 size, u8 *out);
  void (*hostResetShadowMemory)(u64 client);
  u32 (*hostUnsupported)(u64 client, u64, u8);
};

// "session" is the id initTraceCpuPlugin returned; pn the packet number of
// the instruction concerned.
struct TraceCpuPluginOps {
  const char *(*dispatch)(const char *request);  // the reply stays the plugin's; NULL: no reply
  void (*getInstructionInfo)(u32 session, const TS_Packet *instruction, TraceInsnInfo *out);
  u8 (*unused)(u32 session, u32, u32);
  u8 (*predictExecuted)(u32 session, u64 pn, const TS_Packet *instruction);
  // The target of the taken branch from the register state; flag is the
  // branch's 16-bit mode, and *other receives the target's.
  bool (*computeBranchTargets)(u32 session, u64 pn, const TS_Packet *instruction, u8 flag, u64 *target, u64 *other);
  u8 (*reconstructDataAccesses)(u32 session, u64 pn, TS_Packet *packets, u32 max, const TS_Packet *traced);
  bool (*executeInstruction)(u32 session, u64 pn, const TS_Packet *instruction, const TS_Packet *data, u32 count);
  bool (*onEvent)(u32 session, u64 pn, const TS_Packet *event);
  void (*onSystemCall)(u32 session, u64 pn, const TS_Packet *instruction);
  void (*advancePc)(u32 session, u64 pn, const TS_Packet *instruction);
  void (*onNotExecuted)(u32 session, u64 pn, const TS_Packet *instruction);
};

static_assert(sizeof(TraceCpuHostServices) == 13 * sizeof(void *), "thirteen host services");
static_assert(sizeof(TraceCpuPluginOps) == 11 * sizeof(void *), "eleven plugin operations");

// The plugin's one export; a non-zero session id on success. host is valid
// only during the call.
#define TRACE_CPU_PLUGIN_ENTRY "initTraceCpuPlugin"
typedef u32 (*TraceCpuPluginInitFn)(const char *file_name, u32 cpu_major, u32 cpu_minor, u32 cpu_coproc,
                                    const TraceCpuHostServices *host, TraceCpuPluginOps *ops);

// Flags of TraceInsnInfo the host reads.
enum {
  TRACE_INSN_TARGET_MODE16 = 0x1,  // the known target is in 16-bit instruction mode
  TRACE_INSN_ACCESSES_MEMORY = 0x2,
  TRACE_INSN_BRANCH = 0x20,
  TRACE_INSN_TARGET_KNOWN = 0x40  // the target, from the instruction alone
};

#endif
