/*
 * Cuts raw trace bits into typed frames and turns them into records and text. The low bits give
 * the frame type, and one table of layouts then drives both the length calculation and the
 * unpacking, so the two agree on where each field lies. Unpacking reports text and data that no
 * instruction will take to the output object, advances the caller's frame number, and files
 * address or data bits under the part their TType selects. The same part table later drives the
 * one-line description of a frame.
 */
#include "pdtrace_frame.h"

#include "gen_format.h"
#include "genout.h"

// Each row's name is the member's spelling and becomes part of a cookie key, such as
// "tf_cache.<name>0". Renaming a member therefore changes the saved keys, and state saved under
// the old name no longer restores.
const PDtraceField traceFrameFields[TF_FIELD_COUNT] = {
#define PDTRACE_FIELD_ROW(name, type, kind) PDTRACE_FIELD(TraceFrame, name, kind),
    PDTRACE_TRACE_FRAME_FIELDS(PDTRACE_FIELD_ROW)
#undef PDTRACE_FIELD_ROW
};

// Each row ties the TTypes in its mask to the frame members that hold their bits. Load and store
// addresses share one row, so only that row names a load member to tell them apart; TF_FIELD_COUNT
// there means the part has none.
const TraceFramePart traceFrameParts[TF_PART_COUNT] = {
    {1u << TTYPE_TPC, TF_FIELD_has_tpc, TF_FIELD_tpc_ad, TF_FIELD_tpc_tend, TF_FIELD_tpc_tmode, TF_FIELD_COUNT,
     "PC: A"},
    {1u << TTYPE_TLA | 1u << TTYPE_TSA, TF_FIELD_has_tda, TF_FIELD_tda_ad, TF_FIELD_tda_tend, TF_FIELD_tda_tmode,
     TF_FIELD_tda_load, "DA: A"},
    {1u << TTYPE_TD, TF_FIELD_has_tdd, TF_FIELD_tdd_ad, TF_FIELD_tdd_tend, TF_FIELD_tdd_tmode, TF_FIELD_COUNT,
     "DD: D"},
    {1u << TTYPE_TMOAS, TF_FIELD_has_tpm, TF_FIELD_tpm_ad, TF_FIELD_tpm_tend, TF_FIELD_tpm_tmode, TF_FIELD_COUNT,
     "PM: D"},
};

namespace {

// The values a frame layout holds, apart from its fixed start bits.
enum frame_part {
  // These values index the parts arrays, which PART_COUNT sizes. A part that a layout lacks is not
  // written by walk_layout, so callers must zero the array first.
  PART_START, PART_INSCOMP, PART_TTYPE, PART_TEND, PART_TMODE, PART_AD, PART_DATA_ORDER, PART_PERF, PART_FCR,
  PART_IM, PART_LSM, PART_TC, PART_TCB_CODE, PART_TCB_INFO, PART_COUNT
};

// How wide a part is: a fixed count, or a count the configuration gives.
enum part_width { WIDTH_FIXED, WIDTH_BUS, WIDTH_DATA_ORDER, WIDTH_TC, WIDTH_TLSIF, WIDTH_PERF };

// fixed is the bit count for WIDTH_FIXED, and for the TLSIF and performance parts when their
// option is on. Bus, data order and TC widths ignore it.
struct layout_row {
  u8 tf_type;
  u8 part;
  u8 width;
  u8 fixed;
};

// The five formats, each field LSB first from bit 0, in order.
const layout_row frame_layouts[] = {
    {2, PART_START, WIDTH_FIXED, 1}, {2, PART_INSCOMP, WIDTH_FIXED, 3}, {2, PART_FCR, WIDTH_TLSIF, 1},
    {2, PART_IM, WIDTH_TLSIF, 1}, {2, PART_TC, WIDTH_TC, 0},

    {3, PART_START, WIDTH_FIXED, 2}, {3, PART_INSCOMP, WIDTH_FIXED, 3}, {3, PART_TTYPE, WIDTH_FIXED, 3},
    {3, PART_TEND, WIDTH_FIXED, 1}, {3, PART_TMODE, WIDTH_FIXED, 1}, {3, PART_AD, WIDTH_BUS, 0},
    {3, PART_PERF, WIDTH_PERF, 1}, {3, PART_FCR, WIDTH_TLSIF, 1}, {3, PART_IM, WIDTH_TLSIF, 1},
    {3, PART_TC, WIDTH_TC, 0},

    {4, PART_START, WIDTH_FIXED, 2}, {4, PART_INSCOMP, WIDTH_FIXED, 3}, {4, PART_TTYPE, WIDTH_FIXED, 3},
    {4, PART_TEND, WIDTH_FIXED, 1}, {4, PART_TMODE, WIDTH_FIXED, 1}, {4, PART_DATA_ORDER, WIDTH_DATA_ORDER, 0},
    {4, PART_AD, WIDTH_BUS, 0}, {4, PART_FCR, WIDTH_TLSIF, 1}, {4, PART_IM, WIDTH_TLSIF, 1},
    {4, PART_LSM, WIDTH_TLSIF, 1}, {4, PART_TC, WIDTH_TC, 0},

    {5, PART_START, WIDTH_FIXED, 3},

    {6, PART_START, WIDTH_FIXED, 3}, {6, PART_TCB_CODE, WIDTH_FIXED, 4}, {6, PART_TCB_INFO, WIDTH_FIXED, 8},
};

const char *const inscomp_names[] = {"NI", "I", "IL", "IS", "IPC", "IB", "ILB", "ISB"};
const char *const ttype_names[] = {"NT", "TPC", "TLA", "TSA", "TD", "TMOAS", "TU1", "TU2"};

u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }

// width bits from bit pos; bits beyond 64 read as 0.
u64 field_at(u64 bits, u32 pos, u32 width) {
  // Shifting a 64-bit value by 64 or more is undefined in C++, so such positions are answered
  // before the shift.
  if (pos >= 64 || width == 0) return 0;
  u64 value = bits >> pos;
  // A full-width mask cannot be built with 1ull << 64, so that case returns the shifted value as
  // it is.
  return width >= 64 ? value : value & ((1ull << width) - 1);
}

// An option that is off gives width 0: the part then reads as 0 and the fields after it move down.
// The configured counts are capped, so a large setting cannot push the later fields arbitrarily
// far.
u32 width_of(const layout_row &row, const PDtraceFrameConfig &config) {
  switch (row.width) {
    case WIDTH_BUS:
      return config.ad_bus_32bit ? 32 : 16;
    case WIDTH_DATA_ORDER:
      return min_u32(config.data_order_bits, PDTRACE_MAX_DATA_ORDER_BITS);
    case WIDTH_TC:
      return config.trace_tc_numbers ? min_u32(config.tc_bits, PDTRACE_MAX_TC_BITS) : 0;
    case WIDTH_TLSIF:
      return config.tlsif ? row.fixed : 0;
    case WIDTH_PERF:
      return config.perf_counter_trace ? row.fixed : 0;
    default:
      return row.fixed;
  }
}

// Reads the parts of a frame of the given type into parts[]; returns the
// position after its last field, where a CM extension would begin.
u32 walk_layout(u32 tf_type, const PDtraceFrameConfig &config, u64 bits, u64 parts[PART_COUNT]) {
  // Rows are taken in table order, since each field starts where the one before ended. A type 3
  // frame on a 16-bit bus with no options ends at 2 + 3 + 3 + 1 + 1 + 16 = 26; tlsif adds the Fcr
  // and Im bits and makes it 28.
  u32 pos = 0;
  for (const layout_row &row : frame_layouts) {
    if (row.tf_type != tf_type) continue;
    u32 width = width_of(row, config);
    parts[row.part] = field_at(bits, pos, width);
    pos += width;
  }
  return pos;
}

// Types 2, 3 and 4 may carry the extension; 5 and 6 do not, whatever the configuration says.
bool has_cm_extension(const PDtraceFrameConfig &config, u32 tf_type) { return config.cm_present && tf_type <= 4; }

bool bit_at(u64 bits, u32 pos) { return field_at(bits, pos, 1) != 0; }

struct frame_text {
  char text[256];
};

// Uses the frame number before unpackTraceFrame advances it, so the text and the frame's id agree.
void write_frame_text(const PDtraceFrameConfig &config, u32 tf_type, u32 tf_id, const u64 *parts, u32 tc,
                      PDtraceFrameOutput *output) {
  frame_text t;
  int type = (int)tf_type, id = (int)tf_id;
  unsigned inscomp = (unsigned)parts[PART_INSCOMP], ttype = (unsigned)parts[PART_TTYPE];
  const char *inscomp_name = pdtraceInsCompName(inscomp);
  unsigned ad = (unsigned)parts[PART_AD];
  int im = (int)parts[PART_IM], fcr = (int)parts[PART_FCR];
  switch (tf_type) {
    case 2:
      gen_snprintf(t.text, sizeof t.text, "TF%d %d, TC%d: Inscomp: %01x(%s) Im: %d Fcr: %d", type, id, (int)tc,
                   inscomp, inscomp_name, im, fcr);
      break;
    case 3:
      gen_snprintf(t.text, sizeof t.text,
                   config.ad_bus_32bit
                       ? "TF%d %d, TC%d: Inscomp: %01x(%s), TType: %01x(%s), TEnd: %01x, TMode %01x, AD: %08x Im: %d "
                         "Fcr: %d"
                       : "TF%d %d, TC%d: Inscomp: %01x(%s), TType: %01x(%s), TEnd: %01x, TMode %01x, AD: %04x Im: %d "
                         "Fcr: %d",
                   type, id, (int)tc, inscomp, inscomp_name, ttype, pdtraceTTypeName(ttype),
                   (unsigned)parts[PART_TEND], (unsigned)parts[PART_TMODE], ad, im, fcr);
      break;
    // TType and TEnd are literal text here because pdtraceFrameType picks type 4 only when those
    // bits are 4 and 1.
    case 4:
      if (config.ad_bus_32bit)
        gen_snprintf(t.text, sizeof t.text,
                     "TF%d %d, TC%d: Inscomp: %01x(%s), TType: 4(TD), TEnd: 1, TMode %01x, AD: %08x, DataOrder: %d "
                     "Im: %d Fcr: %d LSm: %d",
                     type, id, (int)tc, inscomp, inscomp_name, (unsigned)parts[PART_TMODE], ad,
                     (int)parts[PART_DATA_ORDER], im, fcr, (int)parts[PART_LSM]);
      else
        gen_snprintf(t.text, sizeof t.text,
                     "TF%d %d, TC%d: Inscomp: %01x(%s), TType: 4(TD), TEnd: 1, TMode %01x, AD: %04x Im: %d Fcr: %d "
                     "LSm: %d",
                     type, id, (int)tc, inscomp, inscomp_name, (unsigned)parts[PART_TMODE], ad, im, fcr,
                     (int)parts[PART_LSM]);
      break;
    case 5:
      gen_snprintf(t.text, sizeof t.text, "TF5");
      break;
    default:
      gen_snprintf(t.text, sizeof t.text, "TF%d %d, TCBcode: 0x%01x, TCBinfo: 0x%02x", type, id,
                   (unsigned)parts[PART_TCB_CODE], (unsigned)parts[PART_TCB_INFO]);
      break;
  }
  output->debugText(t.text);
}

void write_user_trace(const PDtraceFrameConfig &config, u32 ttype, u32 ad, u32 tc_index,
                      PDtraceFrameOutput *output) {
  frame_text t;
  int which = ttype == TTYPE_TU1 ? 1 : 2;
  if (config.trace_tc_numbers)
    gen_snprintf(t.text, sizeof t.text, "User Trace %d: 0x%08x, TC: %d", which, ad, (int)tc_index);
  else
    gen_snprintf(t.text, sizeof t.text, "User Trace %d: 0x%08x", which, ad);
  output->string(t.text);
}

// Data that no instruction will take: without PC trace every address or
// value of this decoder's TC; with continuous PC trace the kinds whose
// capture is off.
bool data_is_unmatched(const PDtraceFrameConfig &config, u32 ttype, u32 tc) {
  // Without TC numbers in the trace, data cannot be told apart by TC, so all of it counts as this
  // decoder's.
  if (!config.has_pcs)
    return (ttype == TTYPE_TLA || ttype == TTYPE_TSA || ttype == TTYPE_TD) &&
           (!config.trace_tc_numbers || tc == config.tc_number);
  // In mode 1 addLoadStorePacket takes addresses whatever the capture bits say, so the data has to
  // stay with its frame.
  if (config.mode == 1) return false;
  // An address says whether it belongs to a load or a store, so its own capture bit decides. A
  // value does not, so it is unmatched only when no value capture is on.
  return (ttype == TTYPE_TLA && (config.cd_mode & PDTRACE_CAPTURE_LOAD_ADDRESS) == 0) ||
         (ttype == TTYPE_TSA && (config.cd_mode & PDTRACE_CAPTURE_STORE_ADDRESS) == 0) ||
         (ttype == TTYPE_TD && (config.cd_mode & PDTRACE_CAPTURE_VALUES) == 0);
}

// A TType outside the masks, such as NT or user trace, matches no row and leaves the frame
// untouched. For data addresses the load member becomes 1 for TLA and 0 for TSA.
void store_ad_part(TraceFrame *frame, u32 ttype, u64 ad, u64 tend, u64 tmode) {
  for (const TraceFramePart &part : traceFrameParts) {
    if ((part.ttype_mask & (1u << ttype)) == 0) continue;
    traceFrameFieldSet(frame, part.has, 1);
    traceFrameFieldSet(frame, part.ad, ad);
    traceFrameFieldSet(frame, part.tend, tend);
    traceFrameFieldSet(frame, part.tmode, tmode);
    if (part.load != TF_FIELD_COUNT) traceFrameFieldSet(frame, part.load, ttype == TTYPE_TLA);
  }
}

}  // namespace

// Clamps to the nearer end of the range: with max 8, -1 gives 0 and 12 gives 8. With warn false
// the clamping is silent, but the result is the same.
u32 pdtraceCheckedWidth(const char *label, i64 value, u32 max, bool warn) {
  if (value >= 0 && value <= (i64)max) return (u32)value;
  u32 used = value < 0 ? 0 : max;
  if (warn) gen_warning("\"%s\" of %lld is outside 0 to %u; %u is used", label, (long long)value, max, used);
  return used;
}

// The bound matters because unpackTraceFrame gives types 5 and 6 an inscomp of 0xFFFFFFFF, which
// must not index the table.
const char *pdtraceInsCompName(u32 inscomp) { return inscomp < 8 ? inscomp_names[inscomp] : "-"; }
const char *pdtraceTTypeName(u32 ttype) { return ttype < 8 ? ttype_names[ttype] : "-"; }

// Index 255, given to type 6 frames when TC numbers are traced, fails this test; check it before
// using the index on the TC records.
bool traceFrameHasTcRecord(const TraceFrame &frame) { return frame.tc_index < PDTRACE_TC_RECORDS; }

// The low bits decide: xx1 is type 2, x00 is 3 or 4, 010 is 6 and 110 is 5. Type 4 has the same
// start bits as type 3 and is known by TType 4 with TEnd 1, bits 5 to 8. So 0x180 is type 4, while
// 0x080, a value piece that is not the last, is type 3.
u32 pdtraceFrameType(u32 low_bits) {
  if (low_bits & 1) return 2;
  if ((low_bits & 3) == 0) return (low_bits & 0x1E3) == 0x180 ? 4 : 3;
  return (low_bits & 7) == 2 ? 6 : 5;
}

// Only the end position of the walk is used here; the parts are discarded. available is the number
// of bits that have arrived, and it matters only for the extension, whose own bits tell its
// length.
i32 traceFrameLength(const PDtraceFrameConfig &config, u64 bits, i32 available) {
  u32 tf_type = pdtraceFrameType((u32)bits);
  u64 parts[PART_COUNT] = {};
  i32 length = (i32)walk_layout(tf_type, config, bits, parts);
  if (!has_cm_extension(config, tf_type)) return length;
  // The first extension bit has not arrived, and reading it as 0 would give a wrong length, so the
  // caller is told the length is not known yet.
  if (length >= available) return PDTRACE_LENGTH_UNKNOWN;
  // The extension is 0, 10 or 11 followed by two more bits. For a type 2 frame of 4 bits, the
  // total is 5 when bit 4 is clear, 6 when bit 4 is set and bit 5 clear, and 8 when both are set.
  if (!bit_at(bits, (u32)length)) return length + 1;
  if (length + 1 >= available) return PDTRACE_LENGTH_UNKNOWN;
  return bit_at(bits, (u32)length + 1) ? length + 4 : length + 2;
}

// The low 16 bits are a signed count of halfwords, less 4 bytes: 0x0004 gives 8 - 4 = 4, and
// 0xFFFE gives -4 - 4 = -8. Higher bits are ignored, also on a 32-bit bus.
i64 pdtraceRelativePcStep(u64 tpc_ad) { return (i64)(i16)(u16)tpc_ad * 2 - 4; }

// The mask spans all 15 bits of a type 6 frame, and the pattern is start bits 2, TCBcode 15 and
// TCBinfo 1, or 0xFA together. Any other info value is not an overflow.
bool pdtraceIsFifoOverflow(u64 bits) { return (bits & 0x7FFF) == (0x2 | 15u << 3 | 1u << 7); }

// raw.val must start at bit 0 of the frame. Both returns advance *tf_id once, so each unpacked
// frame gets its own number.
TraceFrame unpackTraceFrame(const PDtraceFrameConfig &config, const RawTraceFrame &raw, u32 *tf_id,
                            PDtraceFrameOutput *output) {
  u32 tf_type = pdtraceFrameType((u32)raw.val);
  u64 parts[PART_COUNT] = {};
  u32 cm_at = walk_layout(tf_type, config, raw.val, parts);
  bool has_inscomp = tf_type <= 4, has_ttype = tf_type == 3 || tf_type == 4;
  u32 tc = (u32)parts[PART_TC];
  // A type 6 frame carries no TC field; 255 keeps its zero part from being taken for TC 0.
  if (tf_type == 6 && config.trace_tc_numbers) tc = 255;
  write_frame_text(config, tf_type, *tf_id, parts, tc, output);

  TraceFrame frame;
  frame.inscomp = has_inscomp ? (u32)parts[PART_INSCOMP] : 0xFFFFFFFF;
  u32 ttype = has_ttype ? (u32)parts[PART_TTYPE] : 0;
  frame.ttype = ttype;
  frame.tcb_code = (u8)parts[PART_TCB_CODE];
  frame.tcb_info = (u8)parts[PART_TCB_INFO];
  frame.id = *tf_id;
  frame.tw_index = raw.original_trace_word;
  frame.tf_type = tf_type;
  u64 idle = 0;
  if (tf_type == 6) {
    frame.ttype_used = 1;
    // The mask ignores bit 2, so codes 1 and 5 both count idle cycles. An info of 0 stands for
    // 256, which eight bits cannot hold: info 5 adds 5 cycles to the word's stall cycles, info 0
    // adds 256.
    if (config.cycle_accurate && (frame.tcb_code & 11) == 1) idle = frame.tcb_info ? frame.tcb_info : 256;
  }
  frame.stall_cycles = raw.tw_stall_cycles + idle;
  frame.data_order = (u32)parts[PART_DATA_ORDER];
  frame.Im = (u8)parts[PART_IM];
  frame.Fcr = (u8)parts[PART_FCR];
  frame.LSm = (u8)parts[PART_LSM];

  // Follows the same 2 or 4 bit rule as traceFrameLength and keeps the marker bits in the value.
  // When the first bit is 0, cm_bits is left as the frame was constructed.
  if (has_cm_extension(config, tf_type) && bit_at(raw.val, cm_at))
    frame.cm_bits = (u8)field_at(raw.val, cm_at, bit_at(raw.val, cm_at + 1) ? 4 : 2);

  if (config.trace_tc_numbers) {
    // A number without a record is reported and not stored, so tc_index keeps its initial value.
    // The 255 of a type 6 frame passes, as the check covers only types up to 4.
    if (tf_type <= 4 && tc >= PDTRACE_TC_RECORDS)
      output->optionalDebugText("Received packet with invalid TC number");
    else
      frame.tc_index = tc;
  }

  u64 ad = parts[PART_AD];
  // User trace is complete in itself: it is printed now, and ttype_used marks its data as
  // consumed.
  if (ttype == TTYPE_TU1 || ttype == TTYPE_TU2) {
    write_user_trace(config, ttype, (u32)ad, frame.tc_index, output);
    frame.ttype_used = 1;
  }
  // With the performance bit set, the bus bits are counter data. Returning here keeps them out of
  // the address parts, which would otherwise take them for a PC or data address, and so the frame
  // number has to be advanced here as well.
  if (parts[PART_PERF]) {
    frame.has_pcv_data = 1;
    frame.pcv_bits = ad;
    frame.ttype_used = 1;
    ++*tf_id;
    return frame;
  }
  // The output joins the pieces of a split value, so it gets every piece along with its TEnd. The
  // bits are still stored in the frame below; ttype_used marks them as already reported.
  if (data_is_unmatched(config, ttype, tc)) {
    output->dataAddress((u32)ad, parts[PART_TMODE] != 0, ttype, (i32)frame.data_order, parts[PART_TEND] != 0);
    frame.ttype_used = 1;
  }
  store_ad_part(&frame, ttype, ad, parts[PART_TEND], parts[PART_TMODE]);
  ++*tf_id;
  return frame;
}

char *describeTraceFrame(const TraceFrame &frame) {
  char text[256];
  unsigned used = (unsigned)gen_snprintf(text, sizeof text, "%d InsComp: %d(%s)", (int)frame.id,
                                         (int)frame.inscomp, pdtraceInsCompName(frame.inscomp));
  for (const TraceFramePart &part : traceFrameParts) {
    // Parts that do not fit are left out. Without the size test, sizeof text - used would wrap to
    // a huge unsigned number once used passed the end.
    if (!traceFrameFieldGet(frame, part.has) || used >= sizeof text) continue;
    int end = (int)traceFrameFieldGet(frame, part.tend), mode = (int)traceFrameFieldGet(frame, part.tmode);
    // Prints the low 32 bits only, even where the member holds more.
    unsigned value = (unsigned)traceFrameFieldGet(frame, part.ad);
    if (part.load != TF_FIELD_COUNT)
      used += (unsigned)gen_snprintf(text + used, sizeof text - used, ", %s=%08x Load=%d End=%d Mode=%d", part.label,
                                     value, (int)traceFrameFieldGet(frame, part.load), end, mode);
    else
      used += (unsigned)gen_snprintf(text + used, sizeof text - used, ", %s=%08x End=%d Mode=%d", part.label, value,
                                     end, mode);
  }
  return gen_strprintf("%s", text);
}
