// Queue processing: each unpacked frame waits in tf_cache until the data it
// needs has arrived, then the oldest one advances its TC's PC and writes the
// instruction packet. The order of the rules below is the behaviour.
#include <string.h>

#include "gen_alloc.h"
#include "mips_insn.h"
#include "trace_plugin_pdtrace.h"

TraceFrame TracePluginPDtrace::unpack(const RawTraceFrame &rf) {
  TraceFrame tf = unpackTraceFrame(config.frames, rf, &tf_id, this);
  // Without TC numbers in the trace every frame is the decoded TC's.
  if (!config.frames.trace_tc_numbers) tf.tc_index = config.frames.tc_number;
  return tf;
}

int TracePluginPDtrace::processTraceFrame(const RawTraceFrame *rf, bool drain) {
  if (!drain) {
    if (!roomForFrame()) return PDTRACE_STATUS_NO_ROOM;
    TraceFrame tf = unpack(*rf);
    if (tf.tf_type == 5 || (tf.tf_type == 6 && tf.tcb_code == 0xF && tf.tcb_info == 1)) {
      addEventPacket(PDTRACE_EVENT_FIFO_OVERFLOW);
      flushAllData();
      return PDTRACE_STATUS_GO_ON;
    }
    pending_values.arrive(&tf);
    tf_cache.push_front(tf);
    ++waiting_match.new_entries;
  }
  return processCache(drain);
}

// Whether any matching rule can give the frame something: NI, I, IL and IS
// frames take only the parts they still lack.
bool TracePluginPDtrace::wantsData(const TraceFrame &tf) const {
  if (mode == 1 && tf.inscomp != INSCOMP_NI && tf.tf_type != 6 && !tf.tpc_tend) return true;
  switch (tf.inscomp) {
    case INSCOMP_NI: return tf.has_tpm && !tf.tpm_tend;
    case INSCOMP_I: return false;
    case INSCOMP_IL:
    case INSCOMP_IS: return needsDataAddress(tf) || needsDataValue(tf);
    default: return true;
  }
}

// From the oldest entry to the newest until a rule says stop. A frame that
// waits again with no rule that can stop (NI, I, IL, IS) is matched only
// against the entries that arrived since it last was.
void TracePluginPDtrace::matchAgainstCache(TraceFrame *tf) {
  bool never_stops = tf->inscomp <= INSCOMP_IS;
  size_t scan = wantsData(*tf) ? tf_cache.size() : 0;
  if (pending_values.takeOrdersChanged()) waiting_match.valid = false;
  if (never_stops && waiting_match.valid && waiting_match.id == tf->id && waiting_match.new_entries < scan)
    scan = waiting_match.new_entries;
  // Out of sync, what comes with a later sync's IPC frame (of the frame's
  // TC) or after it is that sync's: its TMOAS word and PC, and the values
  // its SYNC word counts as pending (a load before the sync taking one left
  // the count too high).
  const PDtraceTCState *tc = tcOf(*tf);
  bool before_sync = tc != NULL && !tc->is_in_sync && tf->inscomp != INSCOMP_IPC;
  bool reached_sync = false;
  for (size_t i = scan; i-- > 0 && !reached_sync;) {
    TraceFrame &src = tf_cache[i];
    reached_sync = before_sync && src.inscomp == INSCOMP_IPC && src.tc_index == tf->tc_index;
    if (src.ttype_used || reached_sync) continue;
    bool value = src.has_tdd && src.tdd_tend;
    bool stop = matchTraceData(tf, &src);
    if (value && !src.has_tdd) decrementDataOrder(i + 1);
    if (stop) break;
  }
  waiting_match.valid = never_stops && !reached_sync;
  waiting_match.id = tf->id;
  waiting_match.new_entries = 0;
}

int TracePluginPDtrace::processCache(bool drain) { return walkCache(drain); }

// A branch frame's branch: the opcode two instructions back. Sets *released
// when the frame is given up because that opcode is missing.
int TracePluginPDtrace::lookUpBranch(const TraceFrame &tf, PDtraceTCState *tc, bool *released) {
  *released = false;
  if (mode != 0 || !pdtraceIsBranch(tf.inscomp) || tc == NULL || !tc->is_in_sync) return PDTRACE_STATUS_GO_ON;
  u32 test_pc = tc->curr_pc - 8;
  optional("Test branch target, test pc: 0x%08x", test_pc);
  u32 opcode = 0;
  bool missing = false;
  int status = fetchOpcode(test_pc, &opcode, &missing);
  if (status != PDTRACE_STATUS_GO_ON) return status;
  if (missing) {
    report(PDTRACE_EVENT_NO_BRANCH_TARGET, "Unable to acquire opcode to determine branch target PC");
    tc->is_in_sync = 0;
    *released = true;
    return PDTRACE_STATUS_GO_ON;
  }
  u64 target = branchTarget(test_pc, opcode);
  if (target == BRANCH_TARGET_NONE) {
    optional("Attempted to branch without a valid branch instruction.");
    tc->is_in_sync = 0;
  } else {
    tc->last_branch_inst_addr = test_pc;
    tc->branch_likely = isBranchLikely(opcode);
    tc->branch_target_addr = target;
    optional("Lookup BRANCH TC%d Dest: %08x, Likely: %d, last_branch_inst: %08x", (int)tf.tc_index, (u32)target,
             tc->branch_likely, tc->last_branch_inst_addr);
  }
  return PDTRACE_STATUS_GO_ON;
}

int TracePluginPDtrace::walkCache(bool drain) {
  int status = PDTRACE_STATUS_GO_ON;
  while (!tf_cache.empty() && status == PDTRACE_STATUS_GO_ON) {
    // Every handled frame may write its packets: the rest waits for the
    // next chunk when the buffer is nearly full.
    if (!roomForFrame()) return PDTRACE_STATUS_FULL;
    TraceFrame tf = tf_cache.back();
    tf_cache.pop_back();
    PDtraceTCState *tc = tcOf(tf);
    // A frame stopped midway resumes past the steps it passed: the entries
    // they looked at may be gone, and it has taken its cycles.
    u8 stage = retry_stage;
    retry_stage = RETRY_FROM_TOP;
    optional("Now checking TF %d", (int)tf.id);
    if (stage == RETRY_FROM_TOP) {
      bool released = false;
      status = lookUpBranch(tf, tc, &released);
      if (status != PDTRACE_STATUS_GO_ON) {
        tf_cache.push_back(tf);
        return status;
      }
      if (released) {
        // At the end of the trace nothing else would handle the rest.
        if (!drain) return PDTRACE_STATUS_GO_ON;
        continue;
      }
      // A frame waiting for data of frames that can never come would hold
      // the queue for ever: past the size limit, or at the end of the
      // trace, it goes on without them.
      if (!checkIPCLookahead(tf, drain) ||
          (!checkPendingLoads(&tf, drain) && !drain && tf_cache.size() <= PDTRACE_CACHE_LIMIT)) {
        tf_cache.push_back(tf);
        return PDTRACE_STATUS_GO_ON;
      }
      matchAgainstCache(&tf);
      if (!tf.lock_stalls) {
        tf.stall_cycles += cycle_count;
        cycle_count = 0;
      }
    }
    size_t left = tf_cache.size();
    bool too_big = left > PDTRACE_CACHE_LIMIT;
    if (stage != RETRY_AT_MODE) {
      if (!dropNoInstructionFrames(tc)) {
        // Its cycles are taken; the dropped entries' cycles wait in cycle_count.
        tf.lock_stalls = 1;
        retry_stage = RETRY_AT_DROP;
        tf_cache.push_back(tf);
        return PDTRACE_STATUS_FULL;
      }
      left = tf_cache.size();
      too_big = left > PDTRACE_CACHE_LIMIT;
      const TraceFrame *newest = left > 0 ? &tf_cache.front() : &tf;
      // At the end of the trace no more data can come: the frame goes on with
      // what it has, as past the size limit.
      if (!isTraceFrameComplete(&tf, newest) && !too_big && !drain) {
        tf.lock_stalls = 1;
        tf_cache.push_back(tf);
        return PDTRACE_STATUS_GO_ON;
      }
    }
    status = trackMode(&tf, tc);
    if (status != PDTRACE_STATUS_GO_ON) {
      retry_stage = RETRY_AT_MODE;
      tf_cache.push_back(tf);
      return status;
    }
    if (tf.has_pcv_data && perf_counter_trace_enable) {
      writeCounterValue(tf);
      tf.has_pcv_data = 0;
    }
    if (too_big) optional("TF QUEUE TOO BIG");
    bool handled = false;
    status = handleInsComp(&tf, tc, left, &handled);
    // A stopped frame is tried again from its state, past the limit too: the
    // trace server supplies the opcode and the retry handles it.
    if (status != PDTRACE_STATUS_GO_ON) {
      retry_stage = RETRY_AT_MODE;
      tf_cache.push_back(tf);
    } else if (!handled) {
      loseFrame(&tf, tc);
    }
  }
  return status;
}

// Frames that complete no instruction and carry nothing still wanted leave
// the queue; their cycles go to the next instruction. False when the buffer
// ran short first: the rest is dropped in the next chunk.
bool TracePluginPDtrace::dropNoInstructionFrames(PDtraceTCState *tc) {
  while (!tf_cache.empty()) {
    TraceFrame &e = tf_cache.back();
    // A value's first piece stays until its last piece tells whose it is.
    bool first_piece = PDtracePendingValues::firstPieceWaits(e);
    if ((e.inscomp != INSCOMP_NI || e.ttype == TTYPE_TMOAS || first_piece) && e.tf_type != 6) {
      if (!e.lock_stalls) {
        e.stall_cycles += cycle_count;
        cycle_count = 0;
      }
      return true;
    }
    if (freeRecords() < PDTRACE_ROOM_TO_DROP) return false;
    if (config.frames.cycle_accurate) {
      if (e.inscomp == INSCOMP_NI && e.tf_type != 6) cycle_count += 1;
      cycle_count += e.stall_cycles;
    }
    if (e.cm_bits != 0 && cm_trace_enable) addString("CM message: 0x%x, ID: %d", e.cm_bits, (int)e.id);
    if (e.has_pcv_data && perf_counter_trace_enable) writeCounterValue(e);
    if (e.ttype != TTYPE_NT && !e.ttype_used && !pending_values.setAsideAtFront(&e)) {
      if (tc != NULL && tc->is_in_sync)
        report(PDTRACE_EVENT_TRACE_MISMATCH, "Discarded TF(InsComp: NI # %d) with unused data.", (int)e.id);
      else
        optional("Discarded NI with unused data.");
    }
    tf_cache.pop_back();
  }
  return true;
}

void TracePluginPDtrace::writeCounterValue(const TraceFrame &frame) {
  if (config.frames.trace_tc_numbers)
    addString("Performance Counter Value: 0x%llx, TC: %d", (unsigned long long)frame.pcv_bits, (int)frame.tc_index);
  else
    addString("Performance Counter Value: 0x%llx", (unsigned long long)frame.pcv_bits);
}

// Interrupt, exception and debug mode as the TMOAS words tell them.
int TracePluginPDtrace::trackMode(TraceFrame *tf, PDtraceTCState *tc) {
  if (!tf->has_tpm || tc == NULL) return PDTRACE_STATUS_GO_ON;
  u64 ad = tf->tpm_ad;
  if ((ad & 0x300) == 0 || (ad & 0x400) != 0) {
    if (tc->interrupt_mode) optional("Exited interrupt mode: 0x%08x", (u32)ad);
    tc->interrupt_mode = 0;
    tc->debug_mode = 0;
    return PDTRACE_STATUS_GO_ON;
  }
  if (!tc->interrupt_mode && tf->tc_index == config.frames.tc_number && !pdtraceSaysDebugMode(ad)) {
    if (!tc->is_in_sync) {
      addEventPacket(PDTRACE_EVENT_INTERRUPT);
    } else {
      u32 source_pc = tc->curr_pc - 4;
      optional("Test interrupt source pc: 0x%08x", source_pc);
      u32 opcode = 0;
      bool missing = false;
      int status = fetchOpcode(source_pc, &opcode, &missing);
      if (status != PDTRACE_STATUS_GO_ON) return status;
      if (missing) {
        optional("Unable to determine if the interrupt wasgenerated by the software.");
        addEventPacket(PDTRACE_EVENT_INTERRUPT);
      } else if ((opcode & 0xFFE0FFFF) != 0x40806000) {  // not an MTC0 to Status
        addEventPacket(PDTRACE_EVENT_INTERRUPT);
      }
    }
    tc->interrupt_mode = 1;
  }
  if (pdtraceSaysDebugMode(ad)) {
    tc->debug_mode = 1;
  } else {
    tc->interrupt_mode = 1;
    tc->debug_mode = 0;
  }
  return PDTRACE_STATUS_GO_ON;
}

bool TracePluginPDtrace::enterDebugMode(TraceFrame *tf, PDtraceTCState *tc) {
  if (!tf->has_tpm || !pdtraceSaysDebugMode(tf->tpm_ad)) return false;
  if (tf->tc_index == config.frames.tc_number) addEventPacket(PDTRACE_EVENT_DEBUG_MODE);
  tc->is_in_sync = 0;
  return true;
}

int TracePluginPDtrace::handleInsComp(TraceFrame *tf, PDtraceTCState *tc, size_t left, bool *handled) {
  if (tc == NULL) {  // a TF6 of a traced TC: nothing to follow
    *handled = true;
    if (config.frames.cycle_accurate) cycle_count += tf->stall_cycles;
    return PDTRACE_STATUS_GO_ON;
  }
  PDtraceTCState start = *tc;
  int status = PDTRACE_STATUS_GO_ON;
  bool handle = false;
  switch (tf->inscomp) {
    case INSCOMP_NI:
      if (enterDebugMode(tf, tc))
        *handled = true;
      else
        *handled = tc->is_in_sync;
      if (tf->tf_type != 6) cycle_count += tf->stall_cycles;
      break;
    case INSCOMP_I:
    case INSCOMP_IL:
    case INSCOMP_IS:
      if (mode == 1) {
        if (tf->has_tpc) {
          tc->curr_pc = (u32)tf->tpc_ad;
          handle = true;
        } else {
          report(PDTRACE_EVENT_TRACE_PROBLEM, "Failed to add packet %d, no TPC", (int)tf->id);
        }
      } else if (tc->is_in_sync) {
        if (tc->branch_likely && tc->branch_target_addr != BRANCH_TARGET_NONE &&
            countInstructionFrames(tf->tc_index) >= 1) {
          bool taken = pdtraceIsBranch(nextInsComp(tf->tc_index));
          // A branch-likely not taken annuls its delay slot.
          if (tc->curr_pc - 4 == tc->last_branch_inst_addr && !taken) {
            tc->curr_pc += 4;
            tc->in_delay_slot = 0;
          }
        }
        handle = true;
      }
      break;
    case INSCOMP_IPC:
      if (enterDebugMode(tf, tc)) {
        *handled = true;
      } else if (tf->has_tpc && tf->tpc_tend && tf->has_tpm && tf->tpm_tend) {
        if (tf->tpc_tmode) {
          tc->curr_pc = (u32)tf->tpc_ad;
          tc->is_in_sync = 1;
        } else {
          tc->curr_pc += (u32)pdtraceRelativePcStep(tf->tpc_ad);
        }
        handle = tc->is_in_sync;
      } else if (tf->has_tpc && tf->tpc_tend) {
        optional("IPC with no TMOAS");
        tf->inscomp = INSCOMP_I;
      }
      break;
    case INSCOMP_IB:
    case INSCOMP_ILB:
    case INSCOMP_ISB:
      status = handleBranchFrame(tf, tc, left, handled);
      break;
    default:  // TF6
      *handled = true;
      if (config.frames.cycle_accurate) cycle_count += tf->stall_cycles;
      break;
  }
  if (handle) {
    status = handleInstruction(tf);
    if (status == PDTRACE_STATUS_GO_ON) {
      *handled = true;
      tf->stall_cycles = 0;
    }
  }
  // The frame is tried again later from the same state.
  if (status != PDTRACE_STATUS_GO_ON) *tc = start;
  return status;
}

// The first instruction after a taken branch or jump.
int TracePluginPDtrace::handleBranchFrame(TraceFrame *tf, PDtraceTCState *tc, size_t left, bool *handled) {
  bool handle = false;
  bool pc_complete = tf->has_tpc && tf->tpc_tend;
  if (mode == 1) {
    if (!pc_complete) return PDTRACE_STATUS_GO_ON;
    if (tf->tpc_tmode)
      tc->curr_pc = (u32)tf->tpc_ad;
    else
      tc->curr_pc += (u32)pdtraceRelativePcStep(tf->tpc_ad);
    handle = true;
  } else if (!tc->is_in_sync && (!tf->has_tpm || !tf->has_tpc)) {
    *handled = true;
  } else if (enterDebugMode(tf, tc)) {
    *handled = true;
  } else if (pc_complete) {
    if (!tf->tpc_tmode) {
      tc->curr_pc += (u32)pdtraceRelativePcStep(tf->tpc_ad);
    } else {
      tc->curr_pc = (u32)tf->tpc_ad;
      if ((u64)(u32)(tc->curr_pc - 4) == init_data.dotsyscall_addr && !tc->is_in_sync) {
        // A stop for the target's opcode after the call was written would
        // write the call again when the frame is retried.
        u8 missed = 0;
        opcode_cache.readOpcode32(tc->curr_pc, &missed);
        if (missed && read_target_opcodes) {
          opcode_miss_addr = tc->curr_pc;
          return PDTRACE_STATUS_OPCODE_MISSING;
        }
        int status = writeSyscallInstruction(tf, tc);
        if (status != PDTRACE_STATUS_GO_ON) return status;
      }
      if (tf->has_tpm && tf->tpm_tend) tc->is_in_sync = 1;
    }
    handle = tc->is_in_sync;
  } else if (tc->is_in_sync && !tf->has_tpc && tc->branch_target_addr != BRANCH_TARGET_REGISTER &&
             tc->branch_target_addr != BRANCH_TARGET_ERET) {
    optional("IB last_branch_inst=%08x curr_pc=%08x", tc->last_branch_inst_addr, tc->curr_pc);
    if (tc->curr_pc - 8 == tc->last_branch_inst_addr) {
      tc->curr_pc = (u32)tc->branch_target_addr;
      handle = true;
    } else if (left > 5) {
      report(PDTRACE_EVENT_NO_BRANCH_TARGET, "Unable to determine branch target PC");
      tc->is_in_sync = 0;
      *handled = true;
    }
  }
  if (!handle) return PDTRACE_STATUS_GO_ON;
  int status = handleInstruction(tf);
  if (status == PDTRACE_STATUS_GO_ON) {
    *handled = true;
    tf->stall_cycles = 0;
  }
  return status;
}

// The system call just before a PC that a re-synchronisation names.
int TracePluginPDtrace::writeSyscallInstruction(TraceFrame *tf, PDtraceTCState *tc) {
  u32 pc = tc->curr_pc - 4;
  u32 opcode = 0;
  int status = fetchOpcode(pc, &opcode, NULL);
  if (status != PDTRACE_STATUS_GO_ON || tf->tc_index != config.frames.tc_number) return status;
  if (config.frames.cycle_accurate && tf->stall_cycles != 0) addString("Idle Cycles: %d", (int)tf->stall_cycles);
  writeTwdMarker(*tf);
  addInstructionPacket(pc, opcode, 0, 1, (u16)(tf->stall_cycles + 1), 0, 0);
  tf->stall_cycles = 0;
  return PDTRACE_STATUS_GO_ON;
}

void TracePluginPDtrace::loseFrame(TraceFrame *tf, PDtraceTCState *tc) {
  bool any_in_sync = false;
  for (const PDtraceTCState &record : this->tc) any_in_sync |= record.is_in_sync != 0;
  if (tc != NULL && tc->is_in_sync && tf->tc_index == config.frames.tc_number)
    addEventPacket(PDTRACE_EVENT_LOST_FRAME);
  optional("LOST Inscomp: %01x, %d", tf->inscomp, (int)tf->stall_cycles);
  // Its cycles count once, however many TCs are in sync.
  if (config.frames.cycle_accurate && any_in_sync) cycle_count += tf->stall_cycles;
  if (tc != NULL) tc->is_in_sync = 0;
}

void TracePluginPDtrace::writeTwdMarker(const TraceFrame &tf) {
  if (tf.tw_index <= last_tw_added) return;
  char text[32];
  int n = gen_snprintf(text, sizeof text, "TWD%llu", (unsigned long long)(tf.tw_index - last_tw_added));
  addDebugTextPlain(text, (u32)n);
  last_tw_added = tf.tw_index;
}

void TracePluginPDtrace::chargeCycles(u64 cycles) {
  if (added_inst)
    cur_buf()->addCyclesToLastInstruction((u16)cycles);
  else
    start_offset += cycles;
}

int TracePluginPDtrace::handleInstruction(TraceFrame *tf) {
  PDtraceTCState *tc = tcOf(*tf);
  u32 opcode = 0;
  int status = fetchOpcode(tc->curr_pc, &opcode, NULL);
  if (status != PDTRACE_STATUS_GO_ON) return status;
  if (debug_trace) {
    char *description = describeTraceFrame(*tf);
    optional("HANDLE TC%d PC: %08x, %s, off: %d, stalls: %d", (int)tf->tc_index, tc->curr_pc, description,
             (int)start_offset, (int)tf->stall_cycles);
    gen_free_hook(description);
  }
  if (mode == 0) {
    u64 target = branchTarget(tc->curr_pc, opcode);
    if (tc->in_delay_slot) {
      tc->in_delay_slot = 0;
    } else {
      tc->branch_likely = 0;
      tc->branch_target_addr = target;
    }
    if (target != BRANCH_TARGET_NONE) {
      tc->branch_target_addr = target;
      tc->branch_likely = isBranchLikely(opcode);
      tc->in_delay_slot = 1;
      optional("BRANCH TC%d Dest: %08x, Likely: %d", (int)tf->tc_index, (u32)target, tc->branch_likely);
      tc->last_branch_inst_addr = tc->curr_pc;
    }
  }
  if (tf->tc_index == config.frames.tc_number) {
    if (config.frames.cycle_accurate && tf->stall_cycles != 0) {
      addString("Idle Cycles: %d", (int)tf->stall_cycles);
      chargeCycles(tf->stall_cycles);
    }
    writeTwdMarker(*tf);
    addInstructionPacket(tc->curr_pc, opcode, 0, 1, 1, start_offset * 256, 0);
    added_inst = 1;
    start_offset = 0;
    if (pdtraceIsLoadOrStore(tf->inscomp))
      addLoadStorePacket(tf, opcode);
    else
      tc->tracking_sp = 0;
    if (tf->cm_bits != 0 && cm_trace_enable) addString("CM message: 0x%x, ID: %d", tf->cm_bits, (int)tf->id);
    if (config.frames.tlsif && (tf->Im || tf->Fcr || tf->LSm))
      addString("%s%s%s", tf->Im ? "Im " : "", tf->Fcr ? "Fcr " : "", tf->LSm ? "LSm" : "");
  } else {
    if (config.frames.cycle_accurate && tf->stall_cycles != 0) {
      addString("Other TC Idle Cycles: %d", (int)tf->stall_cycles);
      chargeCycles(tf->stall_cycles);
    }
    if (added_inst) {
      cur_buf()->addCyclesToLastInstruction(1);
      start_offset = 0;
    } else {
      start_offset += 1;
    }
  }
  tc->curr_pc += 4;
  return PDTRACE_STATUS_GO_ON;
}

int TracePluginPDtrace::fetchOpcode(u32 pc, u32 *opcode, bool *missing) {
  u8 missed = 0;
  *opcode = opcode_cache.readOpcode32(pc, &missed);
  if (missing != NULL) *missing = missed != 0;
  if (!missed) return PDTRACE_STATUS_GO_ON;
  if (read_target_opcodes) {
    opcode_miss_addr = pc;
    return PDTRACE_STATUS_OPCODE_MISSING;
  }
  if (abort_on_opcode_failure) return PDTRACE_STATUS_LOOKUP_FAILED;
  optional(
      "Unable to retrieve opcodes; without opcodes trace reconstruction may have errors and/or gaps. PC = 0x%08x",
      pc);
  addEventPacket(PDTRACE_EVENT_NO_OPCODE);
  return PDTRACE_STATUS_GO_ON;
}

void TracePluginPDtrace::flushAllData() {
  optional("Flush all data");
  tf_cache.clear();
  // The values the pending count waited for went with the rest; the next
  // sync counts what is still pending.
  pending_values.clear();
  waiting_match.valid = false;
  retry_stage = RETRY_FROM_TOP;
  for (HeldPieces &pieces : unmatched) pieces = HeldPieces();
  for (PDtraceTCState &record : tc) record.is_in_sync = 0;
}

u32 TracePluginPDtrace::countInstructionFrames(u32 tc_index) const {
  u32 count = 0;
  for (size_t i = 0; i < tf_cache.size(); ++i) {
    const TraceFrame &e = tf_cache[i];
    if (e.tc_index == tc_index && pdtraceIsInstruction(e.inscomp)) ++count;
  }
  return count;
}

u32 TracePluginPDtrace::nextInsComp(u32 tc_index) {
  for (size_t i = tf_cache.size(); i-- > 0;) {
    const TraceFrame &e = tf_cache[i];
    if (e.tc_index == tc_index && pdtraceIsInstruction(e.inscomp)) return e.inscomp;
  }
  optional("This case should never be hit");
  return INSCOMP_NI;
}

const TraceFrame *TracePluginPDtrace::newestFrameOfTC(u32 tc_index) const {
  for (size_t i = 0; i < tf_cache.size(); ++i)
    if (tf_cache[i].tc_index == tc_index) return &tf_cache[i];
  return NULL;
}
