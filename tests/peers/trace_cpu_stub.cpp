// A stand-in trace CPU plugin: a shared library that exports only its entry
// point, reads requests with an independent JSON reader and appends one
// line per call to the file named by QZT_STUB_CPU_LOG.
//
// Environment, read when the call comes:
//   QZT_STUB_CPU_FAIL       a failure variant: no_session, no_dispatch,
//                           no_operations, setup_error, configure_error,
//                           no_registers, reset_error, sparse_reply (a
//                           "Configure" reply with "Registers" alone),
//                           warn (prints a warning through the host at
//                           "Setup"), no_reply (dispatch answers NULL),
//                           registers_not_array (a "Configure" reply whose
//                           "Registers" is a string)
//   QZT_STUB_CPU_REGISTERS  the register list, "name:num,name:num,...";
//                           "r0:0,...,r31:31,pc:32" when unset
//   QZT_STUB_CPU_PC         the "PC Register number"; 32 when unset
//   QZT_STUB_CPU_RECON      how many data packets reconstructDataAccesses
//                           writes for a load or store: stores of 4 bytes
//                           at 0x1000, 0x1004... with values 1, 2... (its
//                           result may exceed the records it was given: the
//                           host must bound it); "bad": an instruction
//                           packet, event 200 and a 200-byte data packet
//                           before one good store (the host must leave the
//                           three out)
//   QZT_STUB_CPU_REWRITE    reconstructDataAccesses also rewrites the
//                           instruction record it is handed (record 0) of a
//                           load or store: "event" event 200, "pid" tid
//                           0xBAD in address space 0xDEAD, "type" a record
//                           of type 77, "length" length code 99 (the host
//                           must keep its own instruction)
//   QZT_STUB_CPU_EXEC       "fail": executeInstruction answers false;
//                           "r<n>": it applies each data packet to
//                           register n through the host
//
// A few MIPS instructions have meaning, enough for small programs whose
// gaps the host reconstructs (no delay slots): ADDIU writes its register
// through the host, or makes it unknown when its source is; BEQ and BNE
// are branches with known targets whose execution (taken or not) is
// predicted from the host's registers, unknown when one is; J is a branch
// with a known target, and so is JALX, whose target is in 16-bit mode; JR is
// a branch whose target is its register.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "trace_cpu_plugin_abi.h"

namespace {

const u32 SESSION = 7;
const u32 ERET = 0x42000018;
const u32 J = 2, BEQ = 4, BNE = 5, ADDIU = 9, JALX = 29, SPECIAL_JR = 8;

TraceCpuHostServices host;
u64 client;
bool big_endian_code;
std::string reply;

std::string env(const char *name) {
  const char *value = getenv(name);
  return value != NULL ? value : "";
}

bool failing(const char *variant) { return env("QZT_STUB_CPU_FAIL") == variant; }

void log_line(const std::string &line) {
  std::string path = env("QZT_STUB_CPU_LOG");
  if (path.empty()) return;
  FILE *f = fopen(path.c_str(), "a");
  if (f == NULL) return;
  fprintf(f, "%s\n", line.c_str());
  fclose(f);
}

void host_print(int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  host.output(level, format, args);
  va_end(args);
}

nlohmann::json register_list() {
  std::string listed = env("QZT_STUB_CPU_REGISTERS");
  if (listed.empty()) {
    for (int i = 0; i < 32; i++) listed += "r" + std::to_string(i) + ":" + std::to_string(i) + ",";
    listed += "pc:32";
  }
  nlohmann::json list = nlohmann::json::array();
  std::stringstream items(listed);
  std::string item;
  while (std::getline(items, item, ',')) {
    size_t colon = item.find(':');
    list.push_back({{"Name", item.substr(0, colon)}, {"Num", std::stoull(item.substr(colon + 1))}});
  }
  return list;
}

nlohmann::json configure_result(const nlohmann::json &params) {
  client = params.at("ClientID").get<u64>();
  big_endian_code = params.at("BigEndian Code").get<bool>();
  nlohmann::json result = {{"Registers", register_list()}};
  if (failing("sparse_reply")) return result;
  std::string pc = env("QZT_STUB_CPU_PC");
  result["PC Register number"] = pc.empty() ? 32 : std::stoll(pc);
  result["Instruction Alignment"] = 4;
  result["64 bit regs"] = false;
  result["Supports register reconstruction"] = true;
  result["Supports gap reconstruction"] = true;
  result["Has Delay Slot"] = true;
  result["Has variable length instructions"] = true;
  result["Kernel uses MVA for VAS"] = true;
  return result;
}

bool fails_method(const std::string &method) {
  return (method == "Setup" && failing("setup_error")) || (method == "Configure" && failing("configure_error")) ||
         (method == "Reset" && failing("reset_error"));
}

const char *dispatch(const char *request) {
  log_line(std::string("dispatch ") + request);
  if (failing("no_reply")) return NULL;
  nlohmann::json in = nlohmann::json::parse(request);
  std::string method = in.at("method").get<std::string>();
  const nlohmann::json &params = in.at("params");
  nlohmann::json out = {{"jsonrpc", "2.0"}, {"id", in.at("id")}};
  if (fails_method(method)) {
    out["error"] = {{"code", -32000}, {"message", method + " refused"}};
  } else if (method == "Configure") {
    out["result"] = configure_result(params);
    if (failing("no_registers")) out["result"].erase("Registers");
    if (failing("registers_not_array")) out["result"]["Registers"] = "r0:0";
  } else {
    if (method == "Setup" && failing("warn")) host_print(4, "stub plugin session %u", SESSION);
    out["result"] = nlohmann::json::object();
  }
  reply = out.dump();
  return reply.c_str();
}

// MIPS loads and stores by major opcode: LB..LWR, SB..SWR, LL, LWC1, LDC1,
// SC, SWC1, SDC1.
bool mips_load_store(u32 opcode) {
  u32 major = opcode >> 26;
  return (major >= 0x20 && major <= 0x26) || (major >= 0x28 && major <= 0x2B) || major == 0x2E || major == 0x30 ||
         major == 0x31 || major == 0x35 || major == 0x38 || major == 0x39 || major == 0x3D;
}

u32 major(u32 opcode) { return opcode >> 26; }
u32 rs(u32 opcode) { return (opcode >> 21) & 31; }
u32 rt(u32 opcode) { return (opcode >> 16) & 31; }
u64 branch_offset(u32 opcode) { return (u64)(i64)(int16_t)(opcode & 0xFFFF) * 4; }
bool is_jr(u32 opcode) { return major(opcode) == 0 && (opcode & 0x3F) == SPECIAL_JR; }

// Register 0 always reads as zero.
bool read_register(u64 pn, u32 reg, u64 *value) {
  if (reg == 0) {
    *value = 0;
    return true;
  }
  return host.hostGetRegister(client, pn, reg, value) == 0xFF;
}

// Branch flags and the target when the instruction alone gives it.
void describe_branch(u64 address, u32 opcode, TraceInsnInfo *out) {
  if (major(opcode) == BEQ || major(opcode) == BNE) {
    out->flags |= TRACE_INSN_BRANCH | TRACE_INSN_TARGET_KNOWN;
    out->target = address + 4 + branch_offset(opcode);
  } else if (major(opcode) == J || major(opcode) == JALX) {
    out->flags |= TRACE_INSN_BRANCH | TRACE_INSN_TARGET_KNOWN | (major(opcode) == JALX ? TRACE_INSN_TARGET_MODE16 : 0);
    out->target = (address & 0xF0000000) | (opcode & 0x3FFFFFF) << 2;
  } else if (is_jr(opcode)) {
    out->flags |= TRACE_INSN_BRANCH;
  }
}

void get_instruction_info(u32, const TS_Packet *insn, TraceInsnInfo *out) {
  u64 address = insn->instruction.address;
  u8 bytes[4];
  if (!host.hostReadCode(client, address, 4, bytes)) {
    log_line("info " + std::to_string(address) + " missing");
    return;
  }
  u32 opcode = big_endian_code ? (u32)bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3]
                               : (u32)bytes[3] << 24 | bytes[2] << 16 | bytes[1] << 8 | bytes[0];
  out->size = 4;
  out->flags = (mips_load_store(opcode) ? TRACE_INSN_ACCESSES_MEMORY : 0) |
               (opcode == ERET ? TRACE_INSN_EXCEPTION_RETURN : 0);
  describe_branch(address, opcode, out);
  log_line("info " + std::to_string(address));
}

u8 predict_executed(u32, u64 pn, const TS_Packet *insn) {
  u32 opcode = insn->instruction.opcode;
  u8 answer = 1;
  u64 a, b;
  if (major(opcode) == BEQ || major(opcode) == BNE) {
    if (!read_register(pn, rs(opcode), &a) || !read_register(pn, rt(opcode), &b))
      answer = 2;
    else
      answer = (a == b) == (major(opcode) == BEQ);
  }
  log_line("predict " + std::to_string(pn) + " " + std::to_string(insn->instruction.address) + " " +
           std::to_string(answer));
  return answer;
}

bool compute_branch_targets(u32, u64 pn, const TS_Packet *insn, u8, u64 *target, u64 *other) {
  u32 opcode = insn->instruction.opcode;
  bool known = is_jr(opcode) && read_register(pn, rs(opcode), target);
  *other = 0;
  log_line("targets " + std::to_string(pn) + " " + std::to_string(insn->instruction.address) + " " +
           (known ? std::to_string(*target) : "unknown"));
  return known;
}

void rewrite_instruction(TS_Packet *insn) {
  std::string how = env("QZT_STUB_CPU_REWRITE");
  if (how == "length") {
    insn->instruction.length_code = 99;
    return;
  }
  if (how.empty()) return;
  memset(insn, 0, sizeof *insn);
  if (how == "event") {
    insn->type = TSP_EVENT;
    insn->event.event = 200;
  } else if (how == "pid") {
    insn->type = TSP_PID;
    insn->pid.tid = 0xBAD;
    insn->pid.aid = 0xDEAD;
  } else {
    insn->type = 77;
  }
}

u8 reconstruct_data_accesses(u32, u64 pn, TS_Packet *packets, u32 max, const TS_Packet *) {
  std::string wanted = env("QZT_STUB_CPU_RECON");
  bool bad = wanted == "bad";
  bool accesses = mips_load_store(packets[0].instruction.opcode);
  u32 count = wanted.empty() || !accesses ? 0 : bad ? 4 : (u32)std::stoul(wanted);
  if (accesses) rewrite_instruction(&packets[0]);
  log_line("reconstruct " + std::to_string(pn) + " " + std::to_string(count));
  for (u32 i = 0; i < count && i < max; i++) {
    TS_Packet &p = packets[i + 1];
    memset(&p, 0, sizeof p);
    p.type = TSP_DATA;
    p.data.address = 0x1000 + 4 * i;
    p.data.value = i + 1;
    p.data.size = 4;
    p.data.access = 0x02;
    p.data.data_flags = 0xEE;  // the host must clear it
    if (!bad || i == 3) continue;
    if (i == 0) p.type = TSP_INSTRUCTION;
    if (i == 1) {
      p.type = TSP_EVENT;
      p.event.event = 200;
    }
    if (i == 2) p.data.size = 200;
  }
  return (u8)count;
}

bool execute_instruction(u32, u64 pn, const TS_Packet *insn, const TS_Packet *data, u32 count) {
  std::string line = "execute " + std::to_string(pn) + " " + std::to_string(insn->instruction.address) + " " +
                     std::to_string(count);
  for (u32 i = 0; data != NULL && i < count; i++)
    line += " " + std::to_string(data[i].data.address) + "=" + std::to_string(data[i].data.value) + "/" +
            std::to_string(data[i].flags);
  log_line(line);
  std::string action = env("QZT_STUB_CPU_EXEC");
  if (action == "fail") return false;
  u32 opcode = insn->instruction.opcode;
  u64 source;
  if (major(opcode) == ADDIU && rt(opcode) != 0) {
    if (read_register(pn, rs(opcode), &source))
      host.hostSetRegister(client, pn, rt(opcode), source + (u64)(i64)(int16_t)(opcode & 0xFFFF));
    else
      host.hostInvalidateRegister(client, pn, rt(opcode));
  }
  for (u32 i = 0; !action.empty() && action[0] == 'r' && i < count; i++)
    host.hostApplyDataAccess(client, (u32)std::stoul(action.substr(1)), &data[i], 0, 1, 0);
  return true;
}

void on_not_executed(u32, u64 pn, const TS_Packet *insn) {
  log_line("not_executed " + std::to_string(pn) + " " + std::to_string(insn->instruction.address));
}

void on_system_call(u32, u64 pn, const TS_Packet *insn) {
  log_line("system_call " + std::to_string(pn) + " " + std::to_string(insn->instruction.address));
}

__attribute__((destructor)) void unloaded() { log_line("unloaded"); }

}  // namespace

#ifndef TRACE_CPU_STUB_ENTRY
#define TRACE_CPU_STUB_ENTRY initTraceCpuPlugin
#endif

extern "C" __attribute__((visibility("default"))) u32 TRACE_CPU_STUB_ENTRY(const char *file_name, u32 major, u32 minor,
                                                                         u32 coproc, const TraceCpuHostServices *h,
                                                                         TraceCpuPluginOps *ops) {
  log_line("init " + std::string(strrchr(file_name, '/') + 1) + " " + std::to_string(major) + " " +
           std::to_string(minor) + " " + std::to_string(coproc));
  host = *h;
  if (failing("no_session")) return 0;
  if (!failing("no_dispatch")) ops->dispatch = dispatch;
  if (failing("no_operations")) return SESSION;
  ops->getInstructionInfo = get_instruction_info;
  ops->reconstructDataAccesses = reconstruct_data_accesses;
  ops->executeInstruction = execute_instruction;
  ops->onNotExecuted = on_not_executed;
  ops->onSystemCall = on_system_call;
  ops->predictExecuted = predict_executed;
  ops->computeBranchTargets = compute_branch_targets;
  return SESSION;
}
