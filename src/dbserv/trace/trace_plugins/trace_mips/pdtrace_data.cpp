// Load and store data: the data packet of a completed load or store, the
// stack-pointer check, and data that no instruction takes printed as text.
#include "mips_insn.h"
#include "trace_plugin_pdtrace.h"

namespace {

const u8 ACCESS_LOAD = 0x01, ACCESS_STORE = 0x02, ACCESS_NO_VALUE = 0x08, ACCESS_NO_ADDRESS = 0x10;
// LW with base register 29, the stack pointer.
const u32 LW_SP_MASK = 0xFFE00000, LW_SP = 0x8FA00000;

}  // namespace

void TracePluginPDtrace::addLoadStorePacket(TraceFrame *tf, u32 opcode) {
  PDtraceTCState *tc = tcOf(*tf);
  bool load = pdtraceIsLoad(tf->inscomp);
  u32 capture_address = load ? PDTRACE_CAPTURE_LOAD_ADDRESS : PDTRACE_CAPTURE_STORE_ADDRESS;
  u32 capture_value = load ? PDTRACE_CAPTURE_LOAD_VALUE : PDTRACE_CAPTURE_STORE_VALUE;
  u8 &tracking = load ? tc->tracking_da_load : tc->tracking_da_store;
  u32 &last = load ? tc->last_da_load : tc->last_da_store;
  u32 cd_mode = config.frames.cd_mode;
  u32 address = 0, value = 0;
  u8 access = ACCESS_NO_ADDRESS | ACCESS_NO_VALUE | (load ? ACCESS_LOAD : ACCESS_STORE);
  if (((cd_mode & capture_address) || mode == 1) && tf->has_tda) {
    if (tf->tda_tmode) {
      address = (u32)tf->tda_ad;
      tracking = 1;
    } else {
      address = last + (u32)tf->tda_ad;
    }
    last = address;
    if (tracking) access &= (u8)~ACCESS_NO_ADDRESS;
  } else if (cd_mode & capture_address) {
    addEventPacket(PDTRACE_EVENT_MISSING_DATA);
    tc->tracking_sp = 0;
    tracking = 0;
  }
  if ((cd_mode & capture_value) && tf->has_tdd) {
    value = (u32)tf->tdd_ad;
    access &= (u8)~ACCESS_NO_VALUE;
  } else if (cd_mode & capture_value) {
    addEventPacket(PDTRACE_EVENT_MISSING_DATA);
    // The load went on without its value: the values queued behind it no
    // longer count it among the older loads still outstanding.
    if (load) decrementDataOrder(0);
  }
  if ((cd_mode & (PDTRACE_CAPTURE_ADDRESSES | PDTRACE_CAPTURE_VALUES)) != 0 || mode == 1)
    addDataPacket(access, address, mipsAccessSize(opcode), value, 0);
  if (!filtered_data || mode == 0) checkStackPointer(tf, opcode);
  if (load && !mipsIsLoad(opcode)) {
    report(PDTRACE_EVENT_TRACE_MISMATCH, "Trace indicated load on non-load instruction");
  } else if (!load && !mipsIsStore(opcode)) {
    report(PDTRACE_EVENT_TRACE_MISMATCH, "Trace indicated store on non-store instruction");
  }
}

// Stack-pointer based word loads tell the stack pointer; only base register
// 29 is the stack pointer (gp-based loads of globals would not match).
void TracePluginPDtrace::checkStackPointer(TraceFrame *tf, u32 opcode) {
  PDtraceTCState *tc = tcOf(*tf);
  if (!tc->tracking_da_load || (opcode & LW_SP_MASK) != LW_SP) {
    tc->tracking_sp = 0;
    return;
  }
  u32 sp = tc->last_da_load - (u32)(i32)(i16)(u16)opcode;
  if (tc->tracking_sp && tc->last_sp != sp)
    report(PDTRACE_EVENT_TRACE_PROBLEM, "Register TC%d SP does not match: new = 0x%x, old = 0x%x", (int)tf->tc_index,
           sp, tc->last_sp);
  tc->tracking_sp = 1;
  tc->last_sp = sp;
}

// On a bus narrower than an address or value, its pieces come most
// significant first and only the last ends it: they are joined and printed
// once, as the matched ones are merged.
void TracePluginPDtrace::dataAddress(u32 ad, bool tmode, u32 ttype, i32 data_order, bool tend) {
  if (ttype < TTYPE_TLA || ttype > TTYPE_TD) return;
  HeldPieces &pieces = unmatched[ttype - TTYPE_TLA];
  u64 value = pieces.held ? pieces.value << (config.frames.ad_bus_32bit ? 32 : 16) | ad : ad;
  pieces.held = !tend;
  pieces.value = tend ? 0 : value;
  if (tend) reportDataAddress(&decodedTC(), (u32)value, tmode, ttype, data_order);
}

void TracePluginPDtrace::reportDataAddress(PDtraceTCState *tc, u32 ad, bool tmode, u32 ttype, i32 data_order) {
  if (ttype == TTYPE_TD) {
    addString("Data order: %d value: 0x%08x", (int)data_order, ad);
    return;
  }
  if (ttype != TTYPE_TLA && ttype != TTYPE_TSA) return;
  bool load = ttype == TTYPE_TLA;
  u8 &tracking = load ? tc->tracking_da_load : tc->tracking_da_store;
  u32 &last = load ? tc->last_da_load : tc->last_da_store;
  u32 printed = ad;
  if (tmode) {
    tracking = 1;
    last = ad;
  } else {
    printed = ad + last;
  }
  if (!tracking && !tmode)
    addString(load ? "Relative load address, starting point unknown: 0x%08x"
                   : "Relative store address, starting point unknown: 0x%08x",
              printed);
  else
    addString(load ? "Load address: 0x%08x" : "Store address: 0x%08x", printed);
}
