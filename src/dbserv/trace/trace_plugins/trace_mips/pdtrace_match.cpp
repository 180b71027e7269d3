// Data matching: the trace data an instruction frame needs (data address
// and value, target PC, TMOAS word) arrives in newer frames, possibly in
// pieces; these rules collect it into the oldest frame and decide whether
// that frame can be handled now.
#include "mips_insn.h"
#include "trace_plugin_pdtrace.h"

namespace {

bool isCompleteSync(const TraceFrame &tf) { return tf.has_tpm && tf.tpm_tend && (tf.tpm_ad & PDTRACE_TMOAS_SYNC) != 0; }

// Whether a branch frame's used mark says its own target or TMOAS went to
// another frame, so that it waits for newer frames and may take a later
// TMOAS word. A user-trace word or counter value riding on it marks it used
// too, and says neither: the frame has what its branch needs.
bool ownDataTaken(const TraceFrame &tf) { return tf.ttype_used && !pdtraceCarriesRider(tf); }

}  // namespace

void TracePluginPDtrace::mergePart(TraceFrame *dst, TraceFrame *src, int part) {
  const TraceFramePart &p = traceFrameParts[part];
  u32 bits = config.frames.ad_bus_32bit ? 32 : 16;
  // A dst without the part receives src's value: a part set aside may leave
  // its value behind (the IPC frame's rule clears the flags only), and on a
  // bus narrower than the value that became a false first piece.
  u64 earlier = traceFrameFieldGet(*dst, p.has) ? traceFrameFieldGet(*dst, p.ad) << bits : 0;
  traceFrameFieldSet(dst, p.has, 1);
  traceFrameFieldSet(dst, p.ad, earlier | traceFrameFieldGet(*src, p.ad));
  int fields[] = {p.tend, p.tmode, p.load};
  for (int field : fields) {
    if (field == TF_FIELD_COUNT) continue;
    traceFrameFieldSet(dst, field, traceFrameFieldGet(*src, field));
    traceFrameFieldSet(src, field, 0);
  }
  traceFrameFieldSet(src, p.has, 0);
  traceFrameFieldSet(src, p.ad, 0);
  // A data address or value riding on a branch frame is another access's:
  // taking it leaves the branch frame's own state, whose used mark says its
  // PC or TMOAS went elsewhere (it would then take the next sync's).
  bool riding = (part == TF_PART_DA || part == TF_PART_DD) && pdtraceIsBranch(src->inscomp);
  if (!riding) src->ttype_used = 1;
}

bool TracePluginPDtrace::needsDataAddress(const TraceFrame &tf) const {
  u32 cd_mode = config.frames.cd_mode;
  bool wanted = (pdtraceIsLoad(tf.inscomp) && ((cd_mode & PDTRACE_CAPTURE_LOAD_ADDRESS) || mode == 1)) ||
                (pdtraceIsStore(tf.inscomp) && ((cd_mode & PDTRACE_CAPTURE_STORE_ADDRESS) || mode == 1));
  return wanted && (!tf.has_tda || !tf.tda_tend);
}

bool TracePluginPDtrace::needsDataValue(const TraceFrame &tf) const {
  u32 cd_mode = config.frames.cd_mode;
  bool wanted = (pdtraceIsLoad(tf.inscomp) && (cd_mode & PDTRACE_CAPTURE_LOAD_VALUE)) ||
                (pdtraceIsStore(tf.inscomp) && (cd_mode & PDTRACE_CAPTURE_STORE_VALUE));
  return wanted && (!tf.has_tdd || !tf.tdd_tend);
}

bool TracePluginPDtrace::matchTraceData(TraceFrame *tf, TraceFrame *src) {
  PDtraceTCState *tc = tcOf(*tf);
  bool stop = false;
  switch (tf->inscomp) {
    case INSCOMP_NI:
      if (tf->has_tpm && !tf->tpm_tend && src->has_tpm) mergePart(tf, src, TF_PART_PM);
      break;
    case INSCOMP_IL:
    case INSCOMP_IS:
      takeAccessData(tf, src);
      break;
    case INSCOMP_IPC:
      matchIPC(tf, src, tc);
      break;
    case INSCOMP_ILB:
    case INSCOMP_ISB:
      takeAccessData(tf, src);
      if (src->data_order != 0)
        optional("Skipped TF # %d because data order was not zero: %d", (int)src->id, (int)src->data_order);
      stop = matchBranch(tf, src, tc);
      break;
    case INSCOMP_IB:
      stop = matchBranch(tf, src, tc);
      break;
    default:
      break;
  }
  if (pdtraceIsInstruction(tf->inscomp) && tf->tf_type != 6 && mode == 1 && !tf->tpc_tend && src->has_tpc)
    mergePart(tf, src, TF_PART_PC);
  return stop;
}

// A load or store takes its data address and value (a needed part is
// missing or incomplete, so the ILB and ISB rules' own tests are implied).
void TracePluginPDtrace::takeAccessData(TraceFrame *tf, TraceFrame *src) {
  if (needsDataAddress(*tf) && src->has_tda && src->tda_load == pdtraceIsLoad(tf->inscomp)) {
    mergePart(tf, src, TF_PART_DA);
    optional("TF %d got DA from src: %d", (int)tf->id, (int)src->id);
  }
  if (needsDataValue(*tf) && src->has_tdd && src->data_order == 0) {
    mergePart(tf, src, TF_PART_DD);
    optional("TF %d got DD from src: %d", (int)tf->id, (int)src->id);
    tf->LSm |= src->LSm;
    src->LSm = 0;
  }
}

void TracePluginPDtrace::matchIPC(TraceFrame *tf, TraceFrame *src, PDtraceTCState *tc) {
  bool in_sync = tc != NULL && tc->is_in_sync;
  if ((!tf->has_tpm || !tf->has_tpc) && !src->has_tpc && !src->has_tpm && !in_sync)
    pending_values.setAsideBeforeSyncPc(src);
  if (tf->has_tpm && tf->tpm_tend && !(tf->tpm_ad & PDTRACE_TMOAS_SYNC)) {
    optional("Cleared unused data (not a SYNC)");
    tf->has_tpm = tf->tpm_tend = 0;
    tf->ttype_used = 1;
  }
  // On a 16-bit bus a SYNC word with a pending-load count comes in two
  // pieces: the first joins the frame too, or it would be left to take the
  // next sync's word.
  bool first_piece = src->has_tpm && !src->tpm_tend && !(tf->has_tpm && tf->tpm_tend);
  if ((isCompleteSync(*src) || first_piece) && !tf->has_tpc) {
    mergePart(tf, src, TF_PART_PM);
    optional("TF %d got TMOAS from src: %d", (int)tf->id, (int)src->id);
  }
  if (tf->has_tpm && tf->tpm_tend && !tf->tpc_tend && src->has_tpc) {
    mergePart(tf, src, TF_PART_PC);
    optional("TF %d got TPC from src: %d", (int)tf->id, (int)src->id);
  }
  if (!tf->has_tpm && src->has_tpc) {
    src->has_tpc = src->tpc_tend = 0;
    src->ttype_used = 1;
  }
}

bool TracePluginPDtrace::matchBranch(TraceFrame *tf, TraceFrame *src, PDtraceTCState *tc) {
  if (src->tf_type == 2 && !needsDataAddress(*tf) && !needsDataValue(*tf)) return true;
  bool no_target = tc == NULL || tc->branch_target_addr == BRANCH_TARGET_NONE ||
                   tc->branch_target_addr == BRANCH_TARGET_REGISTER || tc->branch_target_addr == BRANCH_TARGET_ERET;
  bool in_sync = tc != NULL && tc->is_in_sync;
  if (!(no_target || !in_sync || tf->has_tpm || (ownDataTaken(*tf) && !tf->has_tpm && src->has_tpm))) return false;
  if (isCompleteSync(*tf)) {
    tf->ttype_used = 1;
    tf->has_tpm = tf->tpm_tend = 0;
    return false;
  }
  if (src->has_tpm && !tf->has_tda && !tf->has_tdd) {
    // A branch frame never takes a sync's TMOAS word, whatever else it
    // carries: neither a whole SYNC word nor the first piece of one (only a
    // SYNC word with a pending count is wider than a piece). The rest of a
    // word the frame began itself is its own.
    bool continues_own = tf->has_tpm && !tf->tpm_tend;
    if (isCompleteSync(*src) || (!src->tpm_tend && !continues_own)) return false;
    if (tf->tpc_tend || tf->tpm_tend) {
      tf->has_tpc = tf->tpc_tend = 1;
      return false;
    }
    mergePart(tf, src, TF_PART_PM);
    optional("TF %d got TMOAS from src: %d", (int)tf->id, (int)src->id);
  }
  if (!src->has_tpc) return false;
  // The rest of a target the frame began itself is its own, in sync or not:
  // out of sync nothing tells a register jump, and the frame waits for the
  // last piece of its target.
  bool continues_target = tf->has_tpc && !tf->tpc_tend;
  if (continues_target || (!tf->tpc_tend && tc != NULL && tc->last_branch_inst_addr == tc->curr_pc - 8 &&
                           tc->branch_target_addr == BRANCH_TARGET_REGISTER)) {
    mergePart(tf, src, TF_PART_PC);
    optional("TF %d got new TPC from src: %d", (int)tf->id, (int)src->id);
  } else if (tf->has_tpm && !tf->tpc_tend) {
    mergePart(tf, src, TF_PART_PC);
    optional("TF %d got TPC from src: %d", (int)tf->id, (int)src->id);
  }
  return false;
}

bool TracePluginPDtrace::isTraceFrameComplete(TraceFrame *tf, const TraceFrame *newest) {
  PDtraceTCState *tc = tcOf(*tf);
  bool in_sync = tc != NULL && tc->is_in_sync;
  bool complete = true;
  switch (tf->inscomp) {
    case INSCOMP_I:
    case INSCOMP_IL:
    case INSCOMP_IS:
      if ((in_sync || mode == 1) && (needsDataAddress(*tf) || needsDataValue(*tf))) {
        complete = false;
      } else if (mode == 0 && in_sync) {
        // A branch-likely waits for the next instruction frame, which
        // tells whether it was taken.
        if (tc->branch_target_addr != BRANCH_TARGET_NONE && tc->branch_likely &&
            countInstructionFrames(tf->tc_index) < 1)
          complete = false;
        if (newest->tc_index == tf->tc_index && newest->inscomp == INSCOMP_NI && newest->ttype == TTYPE_TMOAS &&
            newest == newestFrameOfTC(tf->tc_index) && newest->has_tpm && pdtraceSaysDebugMode(newest->tpm_ad))
          complete = true;
      }
      break;
    case INSCOMP_IPC:
      if (!tf->tpc_tend || !tf->tpm_tend) complete = false;
      if (newest->tf_type == 2) complete = true;
      if (tf->tpc_tend && !tf->tpm_tend) {
        optional("IPC with no TMOAS");
        tf->inscomp = INSCOMP_I;
        complete = false;
      }
      break;
    case INSCOMP_IB:
    case INSCOMP_ILB:
    case INSCOMP_ISB:
      return isBranchFrameComplete(tf, newest, tc);
    default:
      break;
  }
  if (mode == 1) {
    bool pc_complete = tf->has_tpc && tf->tpc_tend;
    if (pdtraceIsInstruction(tf->inscomp) && !pc_complete) complete = false;
    if (pc_complete && newest != tf && newest->has_tpc) complete = true;
  }
  optional(complete ? "Packet TF%d # %d complete" : "Packet TF%d # %d incomplete", (int)tf->tf_type, (int)tf->id);
  return complete;
}

// The rules for IB, ILB and ISB frames; a newest frame without data makes
// the frame complete at once.
bool TracePluginPDtrace::isBranchFrameComplete(TraceFrame *tf, const TraceFrame *newest, PDtraceTCState *tc) {
  bool in_sync = tc != NULL && tc->is_in_sync;
  bool x = in_sync || (tf->has_tpm && tf->has_tpc);
  u64 target = tc != NULL ? tc->branch_target_addr : BRANCH_TARGET_NONE;
  bool complete = true;
  // A target or TMOAS word sent in pieces waits for its last one, as the
  // IPC frame does (on a 16-bit bus every PC comes in two).
  if ((tf->has_tpc && !tf->tpc_tend) || (tf->has_tpm && !tf->tpm_tend)) {
    complete = false;
  } else if ((x || mode == 1) && needsDataAddress(*tf) && !tf->tda_tend) {
    complete = false;
  } else if (x && needsDataValue(*tf) && !tf->tdd_tend) {
    complete = false;
  } else if (target != BRANCH_TARGET_REGISTER && target != BRANCH_TARGET_ERET && in_sync && !tf->has_tpm) {
    if (target == BRANCH_TARGET_NONE) {
      if (!tf->tpc_tend && newest->ttype_used && newest->tf_type != 2) complete = false;
    } else if (ownDataTaken(*tf) && newest->ttype_used && !tf->has_tdd && !tf->has_tda) {
      complete = false;
    }
  } else if (newest->ttype == TTYPE_NT) {
    return true;
  } else if (tf->has_tpm && isCompleteSync(*newest)) {
    complete = true;
  } else if (tf->has_tpm && !(tf->tpm_tend && tf->tpc_tend)) {
    complete = false;
  } else if (newest->has_tpm && tf->tpc_tend) {
    complete = true;
  } else if (!tf->tpc_tend && newest->ttype_used) {
    complete = false;
  }
  if (mode == 1) {
    bool pc_complete = tf->has_tpc && tf->tpc_tend;
    if (!pc_complete) complete = false;
    if (pc_complete && newest != tf && newest->has_tpc) complete = true;
  }
  optional(complete ? "Packet TF%d # %d complete" : "Packet TF%d # %d incomplete", (int)tf->tf_type, (int)tf->id);
  return complete;
}

bool TracePluginPDtrace::checkIPCLookahead(const TraceFrame &tf, bool drain) {
  if (tf.inscomp != INSCOMP_IPC) return true;
  size_t n = tf_cache.size();
  size_t need = 9;
  if (n < need) {
    if (!drain) return false;
    need = n;
  }
  u32 ipcs = 1, syncs = 0;
  for (size_t i = n; i-- > 0;) {
    const TraceFrame &e = tf_cache[i];
    if (!e.ttype_used && isCompleteSync(e)) ++syncs;
    if (e.inscomp == INSCOMP_IPC) {
      if (need < 30) need += 10;
      if (n < need) {
        if (!drain) return false;
        need = n;
      }
      ++ipcs;
    }
  }
  // Surplus SYNC words, and the PCs that came with them, are set aside.
  for (size_t i = n; i-- > 0 && syncs > ipcs;) {
    TraceFrame &e = tf_cache[i];
    if (e.ttype_used || !isCompleteSync(e)) continue;
    e.ttype_used = 1;
    --syncs;
    optional("Extra TMOAS: %d", (int)e.id);
    for (size_t j = i >= 2 ? i - 1 : 0; j-- > 0;) {
      if (tf_cache[j].ttype == TTYPE_TPC) {
        tf_cache[j].ttype_used = 1;
        break;
      }
    }
  }
  return true;
}

bool TracePluginPDtrace::checkPendingLoads(TraceFrame *tf, bool drain) {
  // The sync that brings the decoder into sync counts the loads pending at
  // it, those of any earlier sync with them. A frame that waited after these
  // checks has its stalls locked: it read its count then. Without load
  // values in the trace no pending value will come: the count is left at 0,
  // or it would hold stores back and take their values.
  if (!decodedTC().is_in_sync && tf->inscomp == INSCOMP_IPC && !tf->lock_stalls &&
      (config.frames.cd_mode & PDTRACE_CAPTURE_LOAD_VALUE))
    pending_values.readCount(*tf, config.frames.ad_bus_32bit ? 32 : 16);
  pending_values.setAside(tf);
  if (needsDataValue(*tf) && pending_values.pending() > 0) {
    if (!drain) return false;
    addString("Waiting on a pending load for synchronization");
    pending_values.traceEnds();
    return false;
  }
  return true;
}
