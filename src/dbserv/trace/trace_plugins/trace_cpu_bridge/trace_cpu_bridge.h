// TraceCpuBridge: the decoder's connection to a trace CPU plugin library.
// It owns the library, the JSON-RPC client over the plugin's dispatch
// function, the plugin's operation table, the register descriptions of its
// last "Configure" reply, and the knowledge the plugin reads and writes
// through the host services: register records, instruction descriptions
// and shadow memory.
#ifndef TRACE_CPU_BRIDGE_H
#define TRACE_CPU_BRIDGE_H

#include "json_rpc.h"
#include <vector>

#include "trace_cpu_plugin_abi.h"
#include "trace_cpu_plugin_bridge.h"
#include "trace_insn_cache.h"
#include "trace_plugin.h"
#include "trace_register_info.h"
#include "trace_shadow_memory.h"

// Register numbers the host keeps records for: a description numbered at
// or above this is ignored, so that a plugin cannot make the host allocate
// without bound.
enum { TRACE_MAX_REGISTER_RECORDS = 4096 };

struct TraceRegisterRecord {
  u64 value;
  u64 stamp;  // the packet number of the last change; 0 when never
  u8 valid;   // bit i: byte i of value is known
  i32 description_index;  // -1 when no description has this number
};

struct RegisterSave {
  u8 saved;
  u64 old_value;
  u8 old_valid;
  u64 new_value;
  u8 new_valid;
};

class TraceCpuBridge;

// The changes of one trial step, so that a trial can be taken back or made
// again. The checkpoint of the following step hangs behind it.
struct Checkpoint {
  TraceCpuBridge *bridge;
  std::vector<RegisterSave> saves;  // by register number
  ShadowJournal memory;
  u8 aid_changed;
  u64 old_aid, new_aid;
  Checkpoint *next;
};

class TraceCpuBridge : public TraceCpuPluginBridge {
 public:
  // Takes over library and the operation table of an initialised session.
  TraceCpuBridge(TracePlugin *plugin, const TraceCpuType &cpu_type, void *library, u32 session_id,
                 const TraceCpuPluginOps &ops);
  ~TraceCpuBridge() override;

  // The bridge of the plugin library that the description files name for
  // cpu_type's major number; NULL, with the reason printed, when none
  // starts. A plugin that does not start never ends the process. *described:
  // whether a plugin file is described for that major number.
  static TraceCpuBridge *start(TracePlugin *plugin, const TraceCpuType &cpu_type, bool *described);
  // Sends "Setup"; false when it failed.
  bool setup();

  void configure(const TraceCpuType &cpu_type, u8 big_endian, u8 big_endian_code, u8 reconstruct_gaps,
                 u32 aggressiveness, const TracePluginInfo *info, u8 *kernel_uses_mva) override;
  void resetForChunk() override;
  // The chunk reset without "Reset": descriptions, registers and shadow
  // memory forgotten.
  void resetState();
  void sendReset();
  void selectInsnAddressSpace(u64 aid) override;
  const TraceInsnInfo *lookupInsnInfo(const TS_Packet *instruction) override;
  // What the description of the instruction says; an instruction the plugin
  // could not describe has size 0 and answers false to every question.
  bool insnAccessesMemory(const TS_Packet *instruction);
  u8 insnSize(const TS_Packet *instruction);
  bool insnIsBranch(const TS_Packet *instruction);
  // Whether the instruction alone gives its branch target; then *target and
  // whether the target is in 16-bit instruction mode.
  bool insnKnownTarget(const TS_Packet *instruction, u64 *target, u8 *target_mode16);
  void reconstruct_prev_inst(TracePlugin *plugin) override;
  // The data accesses the plugin reconstructs for insn into the records
  // after it, at most room of them. Each is checked as the decoder's own
  // data records are: anything but a data record of at most 8 bytes is
  // dropped with a warning; the kept ones are rebuilt whole, data_flags 0.
  // insn itself comes back as it was handed, whatever the plugin wrote.
  u32 reconstructDataAccesses(u64 pn, TS_Packet *insn, u32 room, const TS_Packet *traced);
  // Tells the plugin when insn is a system call; latches dotsyscall_seen.
  void treatSystemCall(u64 pn, const TS_Packet *insn);
  void onEventPacket(PacketNumber pn, const TS_Packet *event) override;
  void onPidPacket(const TS_Packet *pid) override;

  // Register records by number; NULL for a number without a record.
  TraceRegisterRecord *record(u32 reg);
  void setRegister(TraceRegisterRecord *r, u64 value, u64 stamp);
  void setRegisterLow(TraceRegisterRecord *r, u32 value, u64 stamp);
  void invalidateRegister(TraceRegisterRecord *r, u64 stamp);
  void invalidateRegisterLow(TraceRegisterRecord *r, u64 stamp);
  void forgetAllState();
  void clearRegisters();

  // Checkpoints. While one is active, register and shadow-memory changes are
  // recorded in it. Undo first undoes the following steps; redo redoes
  // them last; destroy frees the whole chain.
  Checkpoint *createCheckpoint();
  // NULL: none is active.
  void activateCheckpoint(Checkpoint *c);
  void undoCheckpoint(Checkpoint *c);
  void redoCheckpoint(Checkpoint *c);
  static void destroyCheckpoint(Checkpoint *c);
  // Moves decoding and the plugin to another address space.
  void enterAddressSpace(u64 aid);

  // The plugin's reads of target memory; both at most 8 or 1024 bytes.
  bool readTargetData(u64 address, u8 size, u8 *out);
  bool readTargetBytes(u64 address, u8 size, u8 *out);
  bool readCodeBytes(u64 address, u32 size, u8 *out);
  void applyDataAccess(u32 reg, const TS_Packet *data, u8 sign_extend, u8 uses_register, u8 low_half_only);

  // The identity sent as "ClientID"; the host services find the bridge by it.
  u32 client_id() const { return client_id_; }
  static TraceCpuBridge *fromClient(u64 client);

  u32 cpu_major, cpu_minor, cpu_coproc;
  u8 has_address_spaces;
  u8 big_endian, big_endian_code;
  u64 dotsyscall_addr;
  u8 dotsyscall_seen;
  u64 dotsyscall_end;
  u64 rom_syscall_addr, asp_sockemucall_addr;
  u8 reconstruct_gaps;
  u32 reconstruction_aggressiveness;
  TracePluginInfo plugin_info;
  void *library;
  JrClient rpc;
  u32 session_id;
  TraceCpuPluginOps ops;
  TraceRegisterInfo *registers;
  u32 num_registers;
  i32 pc_register;
  i32 instruction_alignment;
  u8 supports_gap_reconstruction, supports_register_reconstruction, has_delay_slot;
  u64 current_aid;
  TraceInsnCache insn_cache;
  TraceRegisterRecord *register_records;
  u32 num_register_records;
  TraceRegisterRecord *pc_record;  // NULL when the plugin's PC has no record
  TraceShadowMemory shadow;
  u64 current_packet;
  Checkpoint *active_checkpoint;
  TracePlugin *plugin;

 private:
  void readConfigureReply(const JsNode *result, u8 *kernel_uses_mva);
  void takeRegisters(const JsNode *list);
  void buildRegisterRecords();
  // The physical address of a data access, or false.
  bool dataAddress(u64 address, u64 *physical);
  // Brackets of every register write while a checkpoint is active.
  void saveRegister(const TraceRegisterRecord *r);
  void noteRegister(const TraceRegisterRecord *r);

  static u32 registerClient(TraceCpuBridge *bridge);
  static void forgetClient(u32 client);

  u32 client_id_;
};

// Makes TracePlugin::startCpuPlugin start TraceCpuBridge.
void traceCpuBridgeInstall(void);
// The table handed to every plugin; for tests of the host services.
const TraceCpuHostServices *traceCpuHostServices(void);

#endif
