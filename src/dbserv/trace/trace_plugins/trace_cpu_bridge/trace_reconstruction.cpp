// Replaying traced instructions in the plugin while gaps are reconstructed,
// and the event and address-space hooks.
#include "genout.h"
#include "trace_cpu_bridge.h"

namespace {

// One more than the 64 named in the warning, so that the 65th packet is what triggers it.
const u32 GATHER_LIMIT = 65;
const u32 RECONSTRUCT_MAX = 64;

bool forgets_all_state(u32 event) {
  static const u32 events[] = {1, 2, 4, 30, 31, 32};
  for (u32 e : events)
    if (e == event) return true;
  return false;
}

const u32 EVENT_REGISTERS_INVALIDATED = 53;

}  // namespace

// dotsyscall_addr counts only in address space 0. dotsyscall_end counts in any space, but only
// until dotsyscall_addr has been met. The other two addresses count whenever they are reached.
void TraceCpuBridge::treatSystemCall(u64 pn, const TS_Packet *insn) {
  u64 address = insn->instruction.address;
  bool syscall = (current_aid == 0 && address == dotsyscall_addr) || (!dotsyscall_seen && address == dotsyscall_end) ||
                 address == rom_syscall_addr || address == asp_sockemucall_addr;
  if (!syscall) return;
  if (address == dotsyscall_addr) dotsyscall_seen = 1;
  if (ops.onSystemCall != NULL) ops.onSystemCall(session_id, pn, insn);
}

// insn[0] is the instruction and the results go to insn[1] up to insn[room], so the caller must
// provide room + 1 slots. Returns how many data packets were kept.
u32 TraceCpuBridge::reconstructDataAccesses(u64 pn, TS_Packet *insn, u32 room, const TS_Packet *traced) {
  if (room == 0) return 0;
  // The instruction record is input only: a caller may hand its own output
  // slot, so whatever the plugin writes there is undone.
  const TS_Packet instruction = *insn;
  u32 made = ops.reconstructDataAccesses(session_id, pn, insn, room, traced);
  *insn = instruction;
  // The plugin's count is not relied on beyond the room it was given.
  if (made > room) made = room;
  u32 kept = 0;
  // Moves the valid records together in place; kept never passes i, so no unread record is
  // overwritten. If the second of three is no data packet, the third moves to slot 2, the result
  // is 2 and one is reported as left out.
  for (u32 i = 1; i <= made; i++) {
    const TS_Packet &r = insn[i];
    if (r.type == TSP_DATA && r.data.size <= TSP_DATA_SIZE_MAX)
      insn[++kept] = TS_Packet_data(r.data.access, r.data.address, r.data.size, r.data.value, 0);
  }
  if (kept < made)
    gen_warning("The trace CPU plugin reconstructed %u records that are no data packets of at most %u bytes; they "
                "are left out.",
                made - kept, (u32)TSP_DATA_SIZE_MAX);
  return kept;
}

// Replays the pending instruction together with the data packets behind it in the buffer. It has
// to run before a packet that does not belong to that instruction is stored. Clearing
// prev_instr_packet keeps the instruction from being replayed twice.
void TraceCpuBridge::reconstruct_prev_inst(TracePlugin *p) {
  TS_Packet *insn = p->prev_instr_packet;
  if (insn == NULL) return;
  TS_Packet_Buf *buf = p->cur_buf();
  u64 pn = buf->numberOf(insn).value();
  u64 address = insn->instruction.address;
  treatSystemCall(pn, insn);
  // A skipped instruction only moves the program counter on: without a plugin hook, one of 4 bytes
  // at 0x1000 leaves 0x1004.
  if (insn->instruction.exec_flags == 0) {
    ops.onNotExecuted(session_id, pn, insn);
    if (ops.advancePc != NULL)
      ops.advancePc(session_id, pn, insn);
    else if (pc_record != NULL)
      setRegister(pc_record, address + insnSize(insn), pn);
    p->prev_instr_packet = NULL;
    return;
  }
  TS_Packet gathered[GATHER_LIMIT];
  u32 count = 0;
  u64 end = buf->first.value() + (u64)buf->count();
  u64 stop_at = end;
  for (u64 n = pn + 1; n < end; n++) {
    const TS_Packet *packet = buf->packetAt(PacketNumber(n));
    if (packet->type != TSP_DATA) continue;
    // A data packet with flags ends the gathering. It and those after it are not given to the
    // instruction but applied one by one after it has run.
    if (packet->data.data_flags != 0) {
      stop_at = n;
      break;
    }
    gathered[count++] = *packet;
    if (count == GATHER_LIMIT) {
      if (!p->in_random_decompression) gen_warning("More than 64 loads/stores traced with a single instruction!");
      break;
    }
  }
  // The instruction's address at the packet before it: pn 0 wraps to the
  // invalid number on purpose.
  if (pc_record != NULL) setRegister(pc_record, address, pn - 1);
  TS_Packet rebuilt[RECONSTRUCT_MAX + 1];
  const TS_Packet *data = count > 0 ? gathered : NULL;
  // Accesses are rebuilt only when no data packet at all follows, not even a flagged one.
  if (count == 0 && stop_at == end && insnAccessesMemory(insn)) {
    rebuilt[0] = *insn;
    u32 made = reconstructDataAccesses(pn, rebuilt, RECONSTRUCT_MAX, NULL);
    for (u32 i = 1; i <= made; i++) {
      // Marks the packet as reconstructed rather than traced.
      rebuilt[i].flags = 1;
      buf->put(rebuilt[i]);
    }
    if (p->prev_instr_packet == NULL) gen_warning("prev_instr_packet became NULL in reconstruct_prev_inst");
    count = made;
    data = made > 0 ? rebuilt + 1 : NULL;
  }
  current_packet = pn;
  // If the plugin cannot execute the instruction, its effect on the registers is unknown, so none
  // of the old values may be kept.
  if (!ops.executeInstruction(session_id, pn, insn, data, count)) clearRegisters();
  for (u64 n = stop_at; n < end; n++) {
    const TS_Packet *packet = buf->packetAt(PacketNumber(n));
    if (packet->type == TSP_DATA) applyDataAccess(0, packet, 0, 0, 0);
  }
  p->prev_instr_packet = NULL;
}

void TraceCpuBridge::onEventPacket(PacketNumber pn, const TS_Packet *event) {
  // A plugin that returns nonzero has dealt with the event, and the default handling is left out.
  if (ops.onEvent != NULL && ops.onEvent(session_id, pn.value(), event)) return;
  if (forgets_all_state(event->event.event))
    forgetAllState();
  else if (event->event.event == EVENT_REGISTERS_INVALIDATED)
    clearRegisters();
}

void TraceCpuBridge::onPidPacket(const TS_Packet *pid) {
  if (pid->pid.aid == current_aid) return;
  if (active_checkpoint != NULL) {
    // Only the first change under a checkpoint saves the old id. Going from 1 to 2 to 3 leaves
    // old_aid 1 and new_aid 3, which is what undoing and redoing need.
    if (!active_checkpoint->aid_changed) active_checkpoint->old_aid = current_aid;
    active_checkpoint->aid_changed = 1;
    active_checkpoint->new_aid = pid->pid.aid;
  }
  current_aid = pid->pid.aid;
  sendReset();
}
