// The bridge's life and its JSON-RPC dialogue with the plugin: start,
// "Setup", "Configure", the per-Decode reset with "Reset", and
// "EndSession" before the library is unloaded.
#include "trace_cpu_bridge.h"

#include <string.h>

#include "gen_dynlib.h"
#include "genout.h"
#include "trace_plugin_descriptions.h"

namespace {

const i64 PROTOCOL_VERSION = 1;

// Callers add their own fields and pass the object to JrSendRequest, and do not free it
// afterwards.
JsNode *session_params(u32 session_id) {
  JsNode *params = JsNewObject();
  JsObjectAddUInt64(params, "SessionID", session_id);
  return params;
}

// Entries the host calls without looking.
bool has_required_ops(const TraceCpuPluginOps &ops) {
  return ops.getInstructionInfo != NULL && ops.reconstructDataAccesses != NULL && ops.executeInstruction != NULL &&
         ops.onNotExecuted != NULL;
}

// Opens the session of a loaded library; 0 with the reason printed when
// the plugin does not start.
u32 open_session(void *library, const char *file, const TraceCpuType &cpu, TraceCpuPluginOps *ops) {
  // The entry point is the only symbol looked up by name; every other plugin function arrives
  // through the table that init fills.
  TraceCpuPluginInitFn init = (TraceCpuPluginInitFn)gen_dlsym(library, TRACE_CPU_PLUGIN_ENTRY);
  if (init == NULL) {
    gen_error("initTraceCpuPlugin not exported from trace CPU plugin: %s", file);
    return 0;
  }
  // Zeroed first, so that an entry the plugin leaves unset reads as NULL and is caught by the
  // tests below.
  memset(ops, 0, sizeof *ops);
  u32 session = init(file, cpu.cpuMajorType, cpu.cpuMinorType, cpu.cpuCoprocType, traceCpuHostServices(), ops);
  if (session == 0) {
    gen_error("Failed to initialize trace CPU plugin: %s", file);
  } else if (ops->dispatch == NULL) {
    gen_error("trace CPU plugin does not provide a JSON RPC dispatch function: %s", file);
    session = 0;
  } else if (!has_required_ops(*ops)) {
    gen_error("trace CPU plugin does not provide every required operation: %s", file);
    session = 0;
  }
  return session;
}

}  // namespace

// Takes the library handle over: from here on the destructor closes it. dotsyscall_end widens the
// instruction size as a signed 32-bit number, so address 0x1000 with size 4 gives 0x1004.
// client_id_ is declared last in the class, so registerClient runs after the other members are
// initialised, whatever the order written here.
TraceCpuBridge::TraceCpuBridge(TracePlugin *plugin_, const TraceCpuType &cpu_type, void *library_, u32 session,
                               const TraceCpuPluginOps &ops_)
    : cpu_major(cpu_type.cpuMajorType),
      cpu_minor(cpu_type.cpuMinorType),
      cpu_coproc(cpu_type.cpuCoprocType),
      has_address_spaces(plugin_->init_data.has_address_spaces),
      big_endian(0),
      big_endian_code(0),
      dotsyscall_addr(plugin_->init_data.dotsyscall_addr),
      dotsyscall_seen(0),
      dotsyscall_end(plugin_->init_data.dotsyscall_addr + (u64)(i64)(i32)plugin_->init_data.dotsyscall_inst_size),
      rom_syscall_addr(plugin_->init_data.rom_syscall_addr),
      asp_sockemucall_addr(plugin_->init_data.ASP_SockEmuCall_addr),
      reconstruct_gaps(0),
      reconstruction_aggressiveness(0),
      plugin_info(),
      library(library_),
      session_id(session),
      ops(ops_),
      registers(NULL),
      num_registers(0),
      pc_register(0),
      instruction_alignment(0),
      supports_gap_reconstruction(0),
      supports_register_reconstruction(0),
      has_delay_slot(0),
      current_aid(0),
      register_records(NULL),
      num_register_records(0),
      pc_record(NULL),
      current_packet(0),
      active_checkpoint(NULL),
      plugin(plugin_),
      client_id_(registerClient(this)) {
  // Must precede the first JrSendRequest; open_session has already refused a table without
  // dispatch.
  JrClientInit(&rpc, ops.dispatch);
}

// Goes through file lookup, library load, session and "Setup", and gives up at the first that
// fails. A NULL result with *described true means a plugin is described for this CPU but did not
// start; with *described false there was none to try.
TraceCpuBridge *TraceCpuBridge::start(TracePlugin *plugin, const TraceCpuType &cpu_type, bool *described) {
  const char *file = findTraceCpuPluginFile(cpu_type.cpuMajorType);
  *described = file != NULL;
  if (file == NULL) return NULL;
  void *library = gen_dlopen(file, 0);
  if (library == NULL) {
    gen_warning("Failed to open trace CPU plugin: %s", file);
    gen_warning("%s", gen_dlerror());
    return NULL;
  }
  TraceCpuPluginOps ops;
  u32 session = open_session(library, file, cpu_type, &ops);
  if (session == 0) {
    // No bridge exists yet to own the library, so it is closed by hand here; after the constructor
    // has run, deleting the bridge does it.
    gen_dlclose(library);
    return NULL;
  }
  TraceCpuBridge *bridge = new TraceCpuBridge(plugin, cpu_type, library, session, ops);
  if (!bridge->setup()) {
    gen_error("TRACE_CPU_RPC_SETUP failed.");
    // The destructor also sends "EndSession", although "Setup" failed, because init did open a
    // session.
    delete bridge;
    return NULL;
  }
  return bridge;
}

bool TraceCpuBridge::setup() {
  JsNode *params = session_params(session_id);
  JsObjectAddInt64(params, "Version", PROTOCOL_VERSION);
  return JrSendRequest(&rpc, "Setup", params, NULL);
}

// Stores the settings before sending them, so they stay in force on the host side even when the
// request fails. In that case *kernel_uses_mva is left as the caller set it, and the old register
// descriptions remain.
void TraceCpuBridge::configure(const TraceCpuType &cpu_type, u8 big_endian_, u8 big_endian_code_,
                               u8 reconstruct_gaps_, u32 aggressiveness, const TracePluginInfo *info,
                               u8 *kernel_uses_mva) {
  cpu_major = cpu_type.cpuMajorType;
  cpu_minor = cpu_type.cpuMinorType;
  cpu_coproc = cpu_type.cpuCoprocType;
  big_endian = big_endian_;
  big_endian_code = big_endian_code_;
  reconstruct_gaps = reconstruct_gaps_;
  reconstruction_aggressiveness = aggressiveness;
  plugin_info = *info;
  JsNode *params = session_params(session_id);
  JsObjectAddUInt64(params, "ClientID", client_id_);
  JsObjectAddInt64(params, "CPU Major", cpu_major);
  JsObjectAddInt64(params, "CPU Minor", cpu_minor);
  JsObjectAddInt64(params, "CPU CoProc", cpu_coproc);
  JsObjectAddBool(params, "BigEndian", big_endian);
  JsObjectAddBool(params, "BigEndian Code", big_endian_code);
  JsObjectAddBool(params, "64 bit addrs", plugin_info.has_64bit_addrs);
  JsObjectAddBool(params, "Quiet", plugin->in_random_decompression);
  JsObjectAddBool(params, "Reconstruct gaps", reconstruct_gaps);
  JsObjectAddInt64(params, "Reconstruction aggressiveness", aggressiveness);
  // Stays readable as "no reply" when the plugin answers without a result; readConfigureReply
  // tests for NULL before looking inside.
  JsNode *result = NULL;
  if (!JrSendRequest(&rpc, "Configure", params, &result)) {
    gen_warning("TRACE_CPU_RPC_CONFIGURE failed.");
  } else {
    readConfigureReply(result, kernel_uses_mva);
  }
  JsFree(result);
}

// The register list is the one mandatory part and is checked before anything is changed, so a
// refused reply cannot leave the bridge half updated.
void TraceCpuBridge::readConfigureReply(const JsNode *result, u8 *kernel_uses_mva) {
  JsNode *list = NULL;
  if (result == NULL || !JsObjectGet(result, "Registers", &list) || list == NULL || list->type != JS_ARRAY) {
    // A plugin without a register list is refused, not fatal: the bridge
    // keeps what it had, as after a failed "Configure".
    gen_error("trace CPU plugin did not provide register information.");
    return;
  }
  takeRegisters(list);
  // The results of these lookups are ignored: a reply lacking one of the entries is still
  // accepted.
  JsObjectGetInt32(result, "PC Register number", &pc_register);
  JsObjectGetInt32(result, "Instruction Alignment", &instruction_alignment);
  JsObjectGetBool(result, "64 bit regs", &has_64bit_regs);
  JsObjectGetBool(result, "Supports register reconstruction", &supports_register_reconstruction);
  JsObjectGetBool(result, "Supports gap reconstruction", &supports_gap_reconstruction);
  JsObjectGetBool(result, "Has Delay Slot", &has_delay_slot);
  JsObjectGetBool(result, "Has variable length instructions", &has_variable_length_instructions);
  JsObjectGetBool(result, "Kernel uses MVA for VAS", kernel_uses_mva);
}

// Replaces the descriptions only; the records they refer to are rebuilt by the next resetState.
// Numbers are merely checked here: 4095 passes silently, 4096 draws the warning, and both stay in
// the list.
void TraceCpuBridge::takeRegisters(const JsNode *list) {
  u32 count = 0;
  TraceRegisterInfo *taken = registerListFromJson(list, &count);
  // Freed only after the new list has been built. Pointers into the old array are invalid from
  // here on.
  delete[] registers;
  registers = taken;
  num_registers = count;
  for (u32 i = 0; i < count; i++)
    if (registers[i].number >= TRACE_MAX_REGISTER_RECORDS)
      gen_warning("Register %s is numbered %u; registers from %u on are ignored.", registers[i].name,
                  registers[i].number, (u32)TRACE_MAX_REGISTER_RECORDS);
}

// The host's side is cleared first, so a plugin that reads registers or shadow memory while
// handling "Reset" does not see those of the previous chunk.
void TraceCpuBridge::resetForChunk() {
  resetState();
  sendReset();
}

void TraceCpuBridge::resetState() {
  // Set directly and not through enterAddressSpace, which would send a "Reset" of its own whenever
  // the address space differed from 0.
  current_aid = 0;
  insn_cache.select(0);
  insn_cache.flush();
  // Builds the records anew, so TraceRegisterRecord pointers held from before the reset must not
  // be used afterwards.
  buildRegisterRecords();
  shadow.reset();
}

// Also used by enterAddressSpace when the address space changes. A failure only warns, and
// decoding goes on.
void TraceCpuBridge::sendReset() {
  if (!JrSendRequest(&rpc, "Reset", session_params(session_id), NULL)) gen_warning("TRACE_CPU_RPC_RESET failed.");
}

// Switches the instruction cache alone; current_aid and the plugin are not told, unlike in
// enterAddressSpace.
void TraceCpuBridge::selectInsnAddressSpace(u64 aid) { insn_cache.select(aid); }

// The cache is given the plugin's function and session so that it can ask for a description
// itself. The helpers below dereference the result untested, so it must not be NULL even for an
// instruction the plugin cannot describe.
const TraceInsnInfo *TraceCpuBridge::lookupInsnInfo(const TS_Packet *instruction) {
  return insn_cache.lookup(instruction, ops.getInstructionInfo, session_id);
}

bool TraceCpuBridge::insnAccessesMemory(const TS_Packet *instruction) {
  return (lookupInsnInfo(instruction)->flags & TRACE_INSN_ACCESSES_MEMORY) != 0;
}

u8 TraceCpuBridge::insnSize(const TS_Packet *instruction) { return lookupInsnInfo(instruction)->size; }

bool TraceCpuBridge::insnIsBranch(const TS_Packet *instruction) {
  return (lookupInsnInfo(instruction)->flags & TRACE_INSN_BRANCH) != 0;
}

// Both outputs are written only when the answer is true; on false the caller's variables keep
// their values.
bool TraceCpuBridge::insnKnownTarget(const TS_Packet *instruction, u64 *target, u8 *target_mode16) {
  const TraceInsnInfo *info = lookupInsnInfo(instruction);
  if (!(info->flags & TRACE_INSN_TARGET_KNOWN)) return false;
  *target = info->target;
  *target_mode16 = (info->flags & TRACE_INSN_TARGET_MODE16) != 0;
  return true;
}

// The order matters: "EndSession" runs code inside the library, so it must come before the close,
// and the client is forgotten last so that host services called during "EndSession" still find
// this bridge. Checkpoints are not freed here; their holder passes them to destroyCheckpoint.
TraceCpuBridge::~TraceCpuBridge() {
  JrSendRequest(&rpc, "EndSession", session_params(session_id), NULL);
  if (library != NULL) gen_dlclose(library);
  delete[] registers;
  delete[] register_records;
  forgetClient(client_id_);
}
