/*
 * Closes a hole in a trace by running the program's code from the last recorded instruction to the
 * address where recording resumes. reconstructGap runs that last instruction again through the
 * plugin to learn the registers and the next address, then searchGap builds and executes one
 * instruction after another. Where the plugin cannot tell whether an instruction executes,
 * search_both_ways tries each outcome with a recursive searchGap under its own checkpoint and
 * accepts a single success. Packets stay in work arrays until the search is over. The plugin must
 * supply executeInstruction and onNotExecuted, which are called without a NULL check.
 */
#include "trace_gap_reconstruction.h"

#include <vector>

#include "trace_events.h"
#include "xswitch.h"

namespace {

const u8 ACCESS_VALUE_UNKNOWN = 0x08;
const u8 AGGRESSIVE_KEEP_PACKETS = 0x1;
const u8 AGGRESSIVE_KEEP_KNOWLEDGE = 0x2;
const u32 EVENT_SOFTWARE_INTERRUPT = 6;
const u64 SOFTWARE_INTERRUPT_VECTOR = 8;
const u64 ADDRESS_32_BITS = 0xFFFFFFFFull;
// Undecided: continue the walk.
const i32 GAP_GO_ON = 3;

TraceCpuBridge *bridge_of(TracePlugin *p) { return static_cast<TraceCpuBridge *>(p->cpu_plugin); }

bool variable_length(TracePlugin *p) { return p->plugin_info.has_variable_length_instructions != 0; }

bool insn_mode16(TracePlugin *p, const TS_Packet *insn) {
  return insn->instruction.length_code == (variable_length(p) ? 2 : 1);
}

// MIPS16e: the top four bits of the first halfword that announce a second.
bool second_halfword_major16(u16 first) {
  static const bool extended[16] = {false, true, false, true, false, true, false, true,
                                    false, false, false, false, false, false, false, false};
  return extended[first >> 12];
}

// microMIPS-like major 24: bits 13-15 set and bits 11-12 not both clear.
bool second_halfword_major24(u16 first) { return (first & 0xE000) == 0xE000 && (first & 0x1800) != 0; }

// The length code is the mode flag, except on variable-length targets,
// where it is the size read: a code of 2 would cut a two-halfword opcode.
bool build_instruction(TracePlugin *p, u64 address, u8 mode16, TS_Packet *out) {
  u8 missed = 0;
  u32 opcode;
  u32 size = 4;
  if (mode16) {
    u16 first = p->opcode_cache.readOpcode16(address, &missed);
    u32 major = p->init_data.cpu_type.cpuMajorType;
    opcode = first;
    size = 2;
    if (!missed && ((major == 16 && second_halfword_major16(first)) || (major == 24 && second_halfword_major24(first)))) {
      // The first halfword becomes the high half: 0xF000 followed by 0x1234 gives 0xF0001234.
      opcode = (u32)first << 16 | p->opcode_cache.readOpcode16(address + 2, &missed);
      size = 4;
    }
  } else {
    opcode = p->opcode_cache.readOpcode32(address, &missed);
  }
  if (missed) return false;
  u32 length_code = variable_length(p) ? size : mode16 ? 2 : 4;
  *out = TS_Packet_instruction(address, opcode, length_code, 1, 0, 0, 1, variable_length(p));
  return true;
}

// Without the operation every instruction counts as executed.
u8 predict(TraceCpuBridge *b, u64 pn, const TS_Packet *insn) {
  if (b->ops.predictExecuted == NULL) return 1;
  u8 answer = b->ops.predictExecuted(b->session_id, pn, insn);
  return answer > GAP_EXEC_UNKNOWN ? (u8)GAP_EXEC_UNKNOWN : answer;
}

// Asks the instruction itself first and the plugin's register state second, so it must run before
// the instruction executes and changes those registers.
bool branch_target(TraceCpuBridge *b, u64 pn, const TS_Packet *insn, u8 mode16, u64 *target, u8 *target_mode16) {
  if (b->insnKnownTarget(insn, target, target_mode16)) return true;
  u64 other = 0;
  if (b->ops.computeBranchTargets == NULL || !b->ops.computeBranchTargets(b->session_id, pn, insn, mode16, target, &other))
    return false;
  *target_mode16 = other != 0;
  return true;
}

// An instruction without a description is taken to fill its mode's unit.
u32 step_size(TraceCpuBridge *b, const TS_Packet *insn, u8 mode16) {
  u8 size = b->insnSize(insn);
  return size != 0 ? size : (mode16 ? 2 : 4);
}

// A start for a walk. decision settles whether the first instruction there executes;
// GAP_EXEC_UNKNOWN leaves that to the plugin.
struct Way {
  u64 address;
  u8 mode16;
  u8 decision;
};

// One walk position: where the next instruction is and its packet number.
struct Walk {
  u64 address;
  u8 mode16;
  u64 pn;
  u32 used;  // packets written
};

// Tries both ways under a checkpoint each; exactly one success wins and
// keeps its state and packets. Sums with a 2 in them are ambiguous.
i32 search_both_ways(TracePlugin *p, const Way ways[2], u64 resume_address, u8 resume_executed, TS_Packet *out, u64 pn,
                     u32 *budget, Checkpoint **chain, u32 depth) {
  // Each level holds two work arrays and can double the number of walks, so the recursion is
  // bounded.
  if (depth >= GAP_MAX_DEPTH) {
    *budget = 0;
    return GAP_ABANDONED;
  }
  TraceCpuBridge *b = bridge_of(p);
  std::vector<TS_Packet> work[2];
  Checkpoint *checkpoint[2];
  i32 result[2];
  u32 made[2];
  for (int w = 0; w < 2; w++) {
    work[w].resize(GAP_WORK_PACKETS);
    checkpoint[w] = b->createCheckpoint();
    b->activateCheckpoint(checkpoint[w]);
    made[w] = *budget;
    result[w] = searchGap(p, ways[w].address, ways[w].mode16, resume_address, resume_executed, work[w].data(), pn,
                          ways[w].decision, &made[w], &checkpoint[w]->next, depth + 1);
    b->activateCheckpoint(NULL);
    // Way 1 must start from the same state as way 0, so way 0 is undone first. Way 1 stays
    // applied, which is already right if it wins.
    if (w == 0) b->undoCheckpoint(checkpoint[0]);
  }
  // A way that was abandoned might have succeeded, so even a success of the other is not proven to
  // be the only one.
  bool abandoned = result[0] == GAP_ABANDONED || result[1] == GAP_ABANDONED;
  i32 sum = result[0] + result[1];
  // GAP_NOT_FOUND adds nothing to the sum, so it equals GAP_FOUND when one way succeeded and the
  // other failed.
  if (!abandoned && sum == GAP_FOUND) {
    int win = result[0] == GAP_FOUND ? 0 : 1;
    if (win == 0) {
      // Way 1 is still applied, so it has to be undone before the recorded changes of way 0 are
      // put back.
      b->undoCheckpoint(checkpoint[1]);
      b->redoCheckpoint(checkpoint[0]);
    }
    for (u32 i = 0; i < made[win]; i++) out[i] = work[win][i];
    *budget = made[win];
    *chain = checkpoint[win];
    // The winner's checkpoint passes to the caller through chain, so an enclosing way can undo or
    // redo the nested changes with its own.
    TraceCpuBridge::destroyCheckpoint(checkpoint[1 - win]);
    return GAP_FOUND;
  }
  // Way 0 was undone in the loop; with way 1 undone too, the state is the one at entry.
  b->undoCheckpoint(checkpoint[1]);
  TraceCpuBridge::destroyCheckpoint(checkpoint[0]);
  TraceCpuBridge::destroyCheckpoint(checkpoint[1]);
  *budget = 0;
  if (abandoned) return GAP_ABANDONED;
  return sum == GAP_NOT_FOUND ? GAP_NOT_FOUND : GAP_AMBIGUOUS;
}

// Executes insn, the next packet of the walk, with the accesses the plugin
// reconstructs into the records after it; moves the walk past them.
i32 execute_step(TracePlugin *p, Walk *walk, TS_Packet *insn, u32 room) {
  TraceCpuBridge *b = bridge_of(p);
  u32 made = b->reconstructDataAccesses(walk->pn, insn, room, NULL);
  u64 target = 0;
  u8 target_mode16 = 0;
  bool branch = b->insnIsBranch(insn);
  if (branch && !branch_target(b, walk->pn, insn, walk->mode16, &target, &target_mode16))
    return xswitch_values[XSWITCH_ABORT_RECON_ON_FAILED_INDIRECT_BRANCH] ? GAP_ABANDONED : GAP_NOT_FOUND;
  // Must be set before the plugin executes: applyDataAccess stamps registers with it when the
  // plugin calls back.
  b->current_packet = walk->pn;
  if (!b->ops.executeInstruction(b->session_id, walk->pn, insn, made > 0 ? insn + 1 : NULL, made)) return GAP_NOT_FOUND;
  u64 next = walk->address + step_size(b, insn, walk->mode16);
  if (branch) {
    if (b->pc_record != NULL) b->setRegister(b->pc_record, target, walk->pn);
    next = target;
    walk->mode16 = target_mode16;
  }
  walk->address = next;
  // Data packets take numbers of their own: an instruction at 100 with one access moves the walk
  // to 102.
  walk->pn += 1 + made;
  walk->used += 1 + made;
  return GAP_GO_ON;
}

void skip_step(TracePlugin *p, Walk *walk, TS_Packet *insn) {
  TraceCpuBridge *b = bridge_of(p);
  b->ops.onNotExecuted(b->session_id, walk->pn, insn);
  u64 next = walk->address + step_size(b, insn, walk->mode16);
  if (b->ops.advancePc != NULL)
    b->ops.advancePc(b->session_id, walk->pn, insn);
  else if (b->pc_record != NULL)
    b->setRegister(b->pc_record, next, walk->pn);
  walk->address = next;
  walk->pn += 1;
  walk->used += 1;
}

}  // namespace

// Walks from address until resume_address comes up or the budget is used. On entry *budget is the
// room in out, on return the number of packets to take from there, which a failed walk can leave
// above 0.
i32 searchGap(TracePlugin *p, u64 address, u8 mode16, u64 resume_address, u8 resume_executed, TS_Packet *out,
              u64 first_pn, u8 decision, u32 *budget, Checkpoint **chain, u32 depth) {
  TraceCpuBridge *b = bridge_of(p);
  u32 limit = *budget < (u32)GAP_WORK_PACKETS ? *budget : (u32)GAP_WORK_PACKETS;
  Walk walk = {address, mode16, first_pn, 0};
  *budget = 0;
  while (walk.used < limit) {
    TS_Packet *insn = &out[walk.used];
    if (!build_instruction(p, walk.address, walk.mode16, insn)) return GAP_ABANDONED;
    // A decision passed in holds for the first instruction alone, then prediction takes over.
    u8 executed = decision == GAP_EXEC_UNKNOWN ? predict(b, walk.pn, insn) : decision;
    decision = GAP_EXEC_UNKNOWN;
    // Tested before the instruction is counted, because the one at the resume address is not part
    // of the gap. Where unexecuted instructions are traced, the outcome must match too: with
    // resume_executed 1, a visit predicted as not executed is walked past.
    if (walk.address == resume_address && (!p->plugin_info.has_unexecuted || executed == GAP_EXEC_UNKNOWN ||
                                           executed == resume_executed)) {
      *budget = walk.used;
      return GAP_FOUND;
    }
    if (executed == GAP_EXEC_UNKNOWN) {
      // Both ways start at this same instruction with its outcome fixed, and write over the packet
      // just built.
      const Way ways[2] = {{walk.address, walk.mode16, 0}, {walk.address, walk.mode16, 1}};
      u32 rest = limit - walk.used;
      i32 result = search_both_ways(p, ways, resume_address, resume_executed, insn, walk.pn, &rest, chain, depth);
      *budget = walk.used + rest;
      return result;
    }
    b->treatSystemCall(walk.pn, insn);
    insn->instruction.exec_flags = p->plugin_info.has_unexecuted ? executed : 1;
    if (executed) {
      i32 result = execute_step(p, &walk, insn, limit - walk.used - 1);
      *budget = walk.used;
      if (result != GAP_GO_ON) return result;
    } else {
      skip_step(p, &walk, insn);
      *budget = walk.used;
    }
    if (walk.address > ADDRESS_32_BITS && !p->plugin_info.has_64bit_addrs) {
      *budget = 0;
      return GAP_ABANDONED;
    }
  }
  return GAP_NOT_FOUND;
}

namespace {

// The last instruction packet of the buffer and what follows it.
struct LastInstruction {
  TS_Packet *insn;  // NULL: none in the buffer
  u64 pn;
  std::vector<TS_Packet *> traced;  // its data packets with data_flags 0
  const TS_Packet *first_traced;    // NULL when a flagged data packet comes first
  bool others_follow;               // packets other than data packets follow it
  bool blocked;                     // an event after it that ends reconstruction
  bool to_vector;                   // a software interrupt sends the walk to vector 8
};

// Decides whether the code after the last instruction can be followed. Exceptions leave the normal
// path and block it, except the software interrupt on major type 24, whose destination is fixed;
// other events block it when their class is not 0.
void note_event(TracePlugin *p, u32 event, LastInstruction *last) {
  const TraceEventRow *row = traceEventRow(event);
  bool exception = row != NULL && row->is_exception;
  if (!exception && eventClass(event) != 0) last->blocked = true;
  if (!exception) return;
  if (event == EVENT_SOFTWARE_INTERRUPT && p->init_data.cpu_type.cpuMajorType == 24)
    last->to_vector = true;
  else
    last->blocked = true;
}

LastInstruction find_last_instruction(TracePlugin *p) {
  LastInstruction last = {NULL, 0, {}, NULL, false, false, false};
  TS_Packet_Buf *buf = p->cur_buf();
  u64 first = buf->first.value();
  u64 end = first + (u64)buf->count();
  u64 n = end;
  // Backwards, so that just the events behind the last instruction count. The second loop goes
  // forward to collect its data packets in trace order.
  while (n > first) {
    TS_Packet *packet = buf->packetAt(PacketNumber(--n));
    if (packet->type == TSP_INSTRUCTION) {
      last.insn = packet;
      last.pn = n;
      break;
    }
    if (packet->type == TSP_EVENT) note_event(p, packet->event.event, &last);
    if (packet->type != TSP_DATA) last.others_follow = true;
  }
  if (last.insn == NULL) return last;
  bool flagged_first = false;
  for (u64 k = last.pn + 1; k < end; k++) {
    TS_Packet *packet = buf->packetAt(PacketNumber(k));
    if (packet->type != TSP_DATA) continue;
    if (packet->data.data_flags != 0) {
      if (last.traced.empty()) flagged_first = true;
      continue;
    }
    if (last.traced.empty() && !flagged_first) last.first_traced = packet;
    last.traced.push_back(packet);
  }
  return last;
}

void write_overflow(TracePlugin *p) {
  if (p->task_tracker != NULL) p->task_tracker->onFifoOverflow();
  p->cur_buf()->put(TS_Packet_event(TRACE_EVENT_FIFO_OVERFLOW));
}

// The data the last instruction executes with: the traced packets, the
// reconstructed ones, or the traced ones completed by the reconstructed.
std::vector<TS_Packet> pair_data(TracePlugin *p, LastInstruction *last, TS_Packet *rebuilt, u32 made) {
  std::vector<TS_Packet> data;
  // Traced packets decide the list when there are any; reconstructed ones then serve only to fill
  // in missing values.
  if (made == 0 || !last->traced.empty()) {
    for (size_t i = 0; i < last->traced.size(); i++) {
      TS_Packet *traced = last->traced[i];
      // rebuilt[0] is the instruction, so traced packet 0 pairs with rebuilt[1].
      const TS_Packet *paired = i < made ? &rebuilt[i + 1] : NULL;
      if (paired != NULL && (traced->data.access & ACCESS_VALUE_UNKNOWN) &&
          !(paired->data.access & ACCESS_VALUE_UNKNOWN)) {
        // traced points into the buffer, so the recorded packet is completed along with the copy
        // used for execution.
        traced->data.value = paired->data.value;
        traced->data.access &= (u8)~ACCESS_VALUE_UNKNOWN;
        traced->flags = 1;
      }
      data.push_back(*traced);
    }
    return data;
  }
  // Reconstructed only: they join the buffer unless other packets already
  // follow the instruction, which they would land behind.
  if (last->others_follow) return data;
  for (u32 i = 1; i <= made; i++) {
    rebuilt[i].flags = 1;
    p->cur_buf()->put(rebuilt[i]);
    data.push_back(rebuilt[i]);
  }
  return data;
}

// Where the last instruction leads: the next walk start(s).
struct Continuation {
  bool reconstructable;
  u8 executed;
  Way taken, fall_through;
};

Continuation re_execute(TracePlugin *p, LastInstruction *last) {
  TraceCpuBridge *b = bridge_of(p);
  TS_Packet *insn = last->insn;
  u64 pn = last->pn;
  u8 mode16 = insn_mode16(p, insn);
  u64 after = insn->instruction.address + step_size(b, insn, mode16);
  Continuation c = {!last->blocked, 1, {after, mode16, GAP_EXEC_UNKNOWN}, {after, mode16, GAP_EXEC_UNKNOWN}};
  p->prev_instr_packet = NULL;
  b->treatSystemCall(pn, insn);
  if (insn->instruction.exec_flags == 0 && p->plugin_info.has_unexecuted) {
    b->ops.onNotExecuted(b->session_id, pn, insn);
    c.executed = 0;
    return c;
  }
  // Stamped one packet early, so that what the instruction writes at pn counts as newer.
  if (b->pc_record != NULL) b->setRegister(b->pc_record, insn->instruction.address, pn - 1);  // wraps at 0
  std::vector<TS_Packet> rebuilt(GAP_WORK_PACKETS);
  rebuilt[0] = *insn;
  u32 made = b->reconstructDataAccesses(pn, rebuilt.data(), GAP_WORK_PACKETS - 1, last->first_traced);
  std::vector<TS_Packet> data = pair_data(p, last, rebuilt.data(), made);
  if (b->insnIsBranch(insn)) {
    // Where unexecuted instructions are not traced, the packet does not tell whether the branch
    // was taken, so the plugin predicts it; an unknown answer leads to a search of both ways.
    if (!p->plugin_info.has_unexecuted) c.executed = predict(b, pn, insn);
    if (c.executed != 0 && !branch_target(b, pn, insn, mode16, &c.taken.address, &c.taken.mode16))
      c.reconstructable = false;
  }
  b->current_packet = pn;
  // After a failed execution the register records may no longer match the program, so they are
  // dropped; shadow memory is kept.
  if (!b->ops.executeInstruction(b->session_id, pn, insn, data.empty() ? NULL : data.data(), (u32)data.size()))
    b->clearRegisters();
  if (last->to_vector) c.taken = {SOFTWARE_INTERRUPT_VECTOR, 0, GAP_EXEC_UNKNOWN};
  // A branch predicted as not taken would otherwise continue at fall_through and miss the vector.
  if (last->to_vector && c.executed == 0) c.executed = 1;
  return c;
}

// Writes the packets a search produced, flagged as reconstructed.
void append_found(TracePlugin *p, const TS_Packet *found, u32 count) {
  TS_Packet_Buf *buf = p->cur_buf();
  // Reconstructed instructions add no time: they get a delta of 0, or repeat the last absolute
  // timestamp.
  u64 timestamp = p->plugin_info.has_timestamps && p->plugin_info.delta_timestamps ? 0 : p->last_timestamp;
  for (u32 i = 0; i < count; i++) {
    TS_Packet packet = found[i];
    packet.flags = 1;
    if (packet.type == TSP_INSTRUCTION) {
      packet.instruction.cycles = 0;
      packet.instruction.timestamp = timestamp;
      if (p->task_tracker != NULL) p->task_tracker->onInstruction(packet.instruction.address);
      buf->put(packet);
    } else if (packet.type == TSP_DATA) {
      packet.data.data_flags = 0;
      buf->put(packet);
      p->trackTidWrite(buf->newest());
    } else {
      buf->put(packet);
      if (packet.type == TSP_PID) p->switchAddressSpace(packet.pid.aid);
    }
  }
}

}  // namespace

bool reconstructGap(TracePlugin *p, u64 resume_address, u8 resume_executed) {
  TraceCpuBridge *b = bridge_of(p);
  LastInstruction last = find_last_instruction(p);
  if (b == NULL || last.insn == NULL) {
    // In the first chunk there may be no earlier instruction to continue from, so the event is
    // written for later chunks only.
    if (p->decode_args != NULL && !p->decode_args->first_chunk) write_overflow(p);
    return false;
  }
  Continuation c = re_execute(p, &last);
  if (!c.reconstructable) {
    write_overflow(p);
    if (!(p->reconstruction_aggressiveness & AGGRESSIVE_KEEP_KNOWLEDGE)) b->forgetAllState();
    return false;
  }
  const Way &next = c.executed ? c.taken : c.fall_through;
  if (c.executed != GAP_EXEC_UNKNOWN) {
    if (b->pc_record != NULL) b->setRegister(b->pc_record, next.address, last.pn);
    if (next.address == resume_address) return true;
  }
  // Both settings are cleared for the search alone; a return added before they are restored would
  // leave them off.
  u8 read_target_opcodes = p->read_target_opcodes, abort_on_opcode_failure = p->abort_on_opcode_failure;
  p->read_target_opcodes = 0;
  p->abort_on_opcode_failure = 0;
  // The budget fits the work arrays, whatever max_gap asks.
  u32 budget = p->max_gap < (u32)GAP_WORK_PACKETS ? p->max_gap : (u32)GAP_WORK_PACKETS;
  std::vector<TS_Packet> found(GAP_WORK_PACKETS);
  Checkpoint *chain = NULL;
  // Computed after re_execute, which may have put reconstructed data packets into the buffer: with
  // first 1000 and 20 packets held, the walk starts at 1020.
  u64 first_pn = p->cur_buf()->first.value() + (u64)p->cur_buf()->count();
  i32 result;
  if (c.executed == GAP_EXEC_UNKNOWN) {
    const Way ways[2] = {c.taken, c.fall_through};
    result = search_both_ways(p, ways, resume_address, resume_executed, found.data(), first_pn, &budget, &chain, 0);
  } else {
    result = searchGap(p, next.address, next.mode16, resume_address, resume_executed, found.data(), first_pn,
                       GAP_EXEC_UNKNOWN, &budget, &chain, 0);
  }
  // Drops the undo records of the winning ways; the state they led to stays in force.
  TraceCpuBridge::destroyCheckpoint(chain);
  p->read_target_opcodes = read_target_opcodes;
  p->abort_on_opcode_failure = abort_on_opcode_failure;
  bool reconstructed = result == GAP_FOUND;
  if (reconstructed || (p->reconstruction_aggressiveness & AGGRESSIVE_KEEP_PACKETS)) append_found(p, found.data(), budget);
  if (reconstructed) return true;
  write_overflow(p);
  // A failed search can leave the effects of instructions the program never ran, so registers and
  // shadow memory are dropped unless the setting keeps them.
  if (!(p->reconstruction_aggressiveness & AGGRESSIVE_KEEP_KNOWLEDGE)) b->forgetAllState();
  return false;
}
