/*
 * Checks the layer of the PDtrace decoder that finds a frame's type and length in its first bits,
 * unpacks it into a TraceFrame record, and describes or saves that record. Most tests run a table
 * of cases. For unpacking, Bits packs a frame by hand, raw_of wraps it with its bit count, and
 * unpackTraceFrame turns it into a record while RecordingOutput collects the text and data calls.
 * The record is then compared field by field, through the traceFrameFields table, with one built
 * from the case. Tests share no state: the frame counter tf_id belongs to the caller and is passed
 * in by pointer.
 */
#include "pdtrace_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen_alloc.h"
#include "output_capture.h"

namespace {

// Packs fields LSB first, the way frames lie in the trace words.
struct Bits {
  u64 value = 0;
  // Bits filled so far, and so the position of the next field. It must be below 64 when put is
  // called, as a larger shift of a u64 is undefined.
  u32 used = 0;
  // Returns itself so that calls chain in frame order. A TF2 with InsComp 5 is put(1, 1).put(5,
  // 3): 1 | 5 << 1 gives 0xB in 4 bits.
  Bits &put(u64 field, u32 width) {
    // The mask keeps an oversized field out of its neighbours. Width 64 needs its own branch
    // because 1ull << 64 is undefined.
    value |= (field & (width >= 64 ? ~0ull : (1ull << width) - 1)) << used;
    used += width;
    return *this;
  }
};

// Records what the unpacker writes, one line per call.
struct RecordingOutput : PDtraceFrameOutput {
  // Lines of all four kinds share one list, so a comparison also checks the order of the calls and
  // that no other call was made. Data addresses are written in decimal: 0x2000 appears as 8192.
  // The last argument of dataAddress is not recorded.
  std::vector<std::string> lines;
  void debugText(const char *text) override { lines.push_back(std::string("debug ") + text); }
  void optionalDebugText(const char *text) override { lines.push_back(std::string("optional ") + text); }
  void string(const char *text) override { lines.push_back(std::string("string ") + text); }
  void dataAddress(u32 ad, bool tmode, u32 ttype, i32 data_order, bool) override {
    lines.push_back("data " + std::to_string(ad) + " " + std::to_string(tmode) + " " + std::to_string(ttype) + " " +
                    std::to_string(data_order));
  }
};

// A default configuration has a 16-bit AD bus, which some cases use as it is; the others start
// here and switch on what they need.
PDtraceFrameConfig bus32() {
  PDtraceFrameConfig c;
  c.ad_bus_32bit = true;
  return c;
}

// Bit 0 set means TF2 whatever follows. Otherwise the low two bits 00 lead to TF3 or TF4, and the
// low three bits 010 and 110 are TF6 and TF5. A TF4 is told from a TF3 by TType 4 in bits 5 to 7
// together with TEnd in bit 8: 0x180 has both, 0x80 lacks TEnd and 0x1A0 has TType 5, so these two
// stay TF3. 0x184 only changes InsComp.
TEST(FrameType, FirstBitsGiveTheType) {
  const struct { u32 bits, type; } cases[] = {
      {0x1, 2}, {0xF, 2}, {0x0, 3}, {0x180, 4}, {0x184, 4}, {0x1A0, 3}, {0x80, 3}, {0x2, 6}, {0x6, 5}};
  for (const auto &c : cases) EXPECT_EQ(pdtraceFrameType(c.bits), c.type) << std::hex << c.bits;
}

struct LengthCase {
  const char *name;
  PDtraceFrameConfig config;
  u64 bits;
  // How many low bits of the frame have arrived; a frame cut at the end of the data has fewer than
  // it needs.
  i32 available;
  i32 length;
};

// The arguments are positional and mostly bools, so their order must match the calls in the length
// table. tc_bits is set even when tc is false, which lets a case show that the width then adds
// nothing.
PDtraceFrameConfig with(bool bus, bool perf, bool tlsif, bool tc, u32 tc_bits, bool cm, u32 data_order_bits = 4) {
  PDtraceFrameConfig c;
  c.ad_bus_32bit = bus;
  c.perf_counter_trace = perf;
  c.tlsif = tlsif;
  c.trace_tc_numbers = tc;
  c.tc_bits = tc_bits;
  c.cm_present = cm;
  c.data_order_bits = data_order_bits;
  return c;
}

// The CM extension is the one part whose length depends on its own bits, which come right after
// the rest of the frame. For a TF2 these are bits 4 and 5: 0 ends it after one bit, 1,0 after two,
// and 1,1 makes it four. If a deciding bit has not arrived, the result must be
// PDTRACE_LENGTH_UNKNOWN and not a shorter length.
TEST(FrameLength, ByTypeAndConfiguration) {
  const PDtraceFrameConfig plain16 = with(false, false, false, false, 0, false);
  const PDtraceFrameConfig plain32 = with(true, false, false, false, 0, false);
  // A TF3 has 10 bits before the AD, so 26 or 42 in all; a TF4 adds the DataOrder, 42 + 4 = 46.
  // The widest frame adds up to exactly one u64: 42 + 7 for DataOrder + 8 for the TC + 3 for
  // function calls + 4 for CM = 64. A wider limit for the TC or DataOrder would no longer fit.
  const LengthCase cases[] = {
      {"TF2", plain16, 0x1, 56, 4},
      {"TF3 16-bit", plain16, 0x0, 56, 26},
      {"TF3 32-bit", plain32, 0x0, 56, 42},
      {"TF4 16-bit", plain16, 0x180, 56, 30},
      {"TF4 32-bit", plain32, 0x180, 56, 46},
      {"TF5", plain32, 0x6, 56, 3},
      {"TF6", plain32, 0x2, 56, 15},
      {"TF3 perf 16-bit", with(false, true, false, false, 0, false), 0x0, 56, 27},
      {"TF3 perf 32-bit", with(true, true, false, false, 0, false), 0x0, 56, 43},
      {"TF2 function calls", with(true, false, true, false, 0, false), 0x1, 56, 6},
      {"TF4 function calls", with(true, false, true, false, 0, false), 0x180, 56, 49},
      {"TF3 TC numbers", with(true, false, false, true, 3, false), 0x0, 56, 45},
      {"TC bits unused without TC numbers", with(true, false, false, false, 3, false), 0x0, 56, 42},
      {"TF6 has no TC number", with(true, false, false, true, 3, false), 0x2, 56, 15},
      {"TF4 DataOrder as configured", with(true, false, false, false, 0, false, 2), 0x180, 56, 44},
      {"CM bit 0: one bit", with(false, false, false, false, 0, true), 0x1, 56, 5},
      {"CM 1,0: two bits", with(false, false, false, false, 0, true), 0x1 | 0x10, 56, 6},
      {"CM 1,1: four bits", with(false, false, false, false, 0, true), 0x1 | 0x30, 56, 8},
      {"CM not yet present", with(false, false, false, false, 0, true), 0x1, 4, PDTRACE_LENGTH_UNKNOWN},
      {"CM second bit not yet present", with(false, false, false, false, 0, true), 0x11, 5, PDTRACE_LENGTH_UNKNOWN},
      {"TF5 has no CM extension", with(false, false, false, false, 0, true), 0x6, 3, 3},
      {"widest frame", with(true, false, true, true, 8, true, 7), 0x180 | 3ull << 60, 64, 64},
  };
  for (const LengthCase &c : cases) EXPECT_EQ(traceFrameLength(c.config, c.bits, c.available), c.length) << c.name;
}

// Widths beyond what a frame can hold are limited wherever they are used,
// so a configuration that bypassed the check shifts nothing past 64 bits.
TEST(FrameLength, OversizedWidthsStayWithinSixtyFourBits) {
  PDtraceFrameConfig c = with(true, true, true, true, 1000, true, 0xFFFFFFFF);
  RecordingOutput out;
  u32 tf_id = 0;
  // The patterns reach the types with configurable parts: TF3, TF4 and TF2 with few bits set, then
  // TF3 and TF2 with all their other bits set.
  for (u64 bits : {0x0ull, 0x180ull, 0x1ull, ~0ull << 2, ~0ull}) {
    // The unknown marker is also the upper bound of the results, so it is allowed here.
    EXPECT_LE(traceFrameLength(c, bits, 64), PDTRACE_LENGTH_UNKNOWN);
    // The record is dropped: the call only has to get through with these widths.
    unpackTraceFrame(c, RawTraceFrame{bits, 64, 64, 0, 0}, &tf_id, &out);
  }
}

// Values inside the range pass silently, and those outside are moved to the nearer limit, 32 to 8
// and -1 to 0. The last argument decides whether this is reported; the limit applies either way.
TEST(FrameConfig, CheckedWidthWarnsAndLimits) {
  OutputCapture capture;
  EXPECT_EQ(pdtraceCheckedWidth("TCbits", 4, PDTRACE_MAX_TC_BITS, true), 4u);
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_EQ(pdtraceCheckedWidth("TCbits", 32, PDTRACE_MAX_TC_BITS, true), PDTRACE_MAX_TC_BITS);
  EXPECT_EQ(pdtraceCheckedWidth("Data Order Bit Width", -1, PDTRACE_MAX_DATA_ORDER_BITS, true), 0u);
  EXPECT_EQ(pdtraceCheckedWidth("TCbits", 32, PDTRACE_MAX_TC_BITS, false), PDTRACE_MAX_TC_BITS);
  // Three calls were limited but only two asked for a warning. The assertion ends the test on a
  // wrong count, since the lines below index the list.
  ASSERT_EQ(capture.messages().size(), 2u);
  EXPECT_EQ(capture.messages()[0].code, GEN_LEVEL_WARNING);
  EXPECT_EQ(capture.messages()[0].text, "\"TCbits\" of 32 is outside 0 to 8; 8 is used");
  EXPECT_EQ(capture.messages()[1].text, "\"Data Order Bit Width\" of -1 is outside 0 to 7; 0 is used");
}

struct UnpackCase {
  const char *name;
  PDtraceFrameConfig config;
  RawTraceFrame raw;
  std::vector<std::pair<int, u64>> fields;  // fields that differ from a zeroed record
  // The exact calls expected on the output, in order; an unexpected one fails the case just as a
  // lacking one does.
  std::vector<std::string> lines;
};

// Relies on a new TraceFrame being all zero, so a case has to name only what the unpacker sets.
TraceFrame expected_frame(const UnpackCase &c) {
  TraceFrame f;
  for (const auto &field : c.fields) traceFrameFieldSet(&f, field.first, field.second);
  return f;
}

// Walks the whole table and not just the fields a case lists, so a field set by mistake is caught
// too. A field added to the table is covered without a change here.
void expect_same_frame(const TraceFrame &got, const TraceFrame &want, const char *name) {
  for (int i = 0; i < TF_FIELD_COUNT; ++i)
    EXPECT_EQ(traceFrameFieldGet(got, i), traceFrameFieldGet(want, i)) << name << ": " << traceFrameFields[i].name;
}

// Gives the packed bit count both as the frame's length and as the bits available, so the frame is
// complete. word and stalls come back as tw_index and as the starting value of stall_cycles.
RawTraceFrame raw_of(const Bits &b, u64 word = 0, u64 stalls = 0) {
  return RawTraceFrame{b.value, (i32)b.used, (i32)b.used, word, stalls};
}

// TF3 fields from InsComp on: InsComp, TType, TEnd, TMode, AD of `bus` bits.
Bits tf3(u32 inscomp, u32 ttype, u32 tend, u32 tmode, u64 ad, u32 bus = 32) {
  Bits b;
  return b.put(0, 2).put(inscomp, 3).put(ttype, 3).put(tend, 1).put(tmode, 1).put(ad, bus);
}

// Each case unpacks one frame alone, starting from frame number 5, which is why id is 5
// throughout. The configurations below each switch on one feature, apart from perf_tlsif, which
// needs two for its frame.
TEST(FrameUnpack, ScenarioTable) {
  PDtraceFrameConfig tc4 = bus32();
  tc4.trace_tc_numbers = true;
  // The TC number takes 4 bits after the AD of a TF3, or after InsComp in a TF2. A TF6 carries
  // none, so with TC numbers on its tc_index becomes 255, which selects no TC record.
  tc4.tc_bits = 4;
  PDtraceFrameConfig cycles = bus32();
  // Makes TF6 codes 1 and 5 add their TCBinfo to the stall cycles, where 0 stands for 256: a frame
  // with 3 stalls already counted and info 0 ends at 259. Code 3 adds nothing.
  cycles.cycle_accurate = true;
  PDtraceFrameConfig perf_tlsif = bus32();
  perf_tlsif.perf_counter_trace = true;
  // Three bits then follow the AD: the counter flag, Fcr and Im. With the flag set, the AD of a
  // TPC frame is a counter value, so 77 goes to pcv_bits and has_tpc stays 0.
  perf_tlsif.tlsif = true;
  PDtraceFrameConfig no_pcs = bus32();
  no_pcs.has_pcs = false;
  // Without PCs there are no instructions to match a data address with, so it is reported at once
  // and ttype_used is set.
  PDtraceFrameConfig cm = bus32();
  cm.cm_present = true;
  PDtraceFrameConfig load_capture = bus32();
  // With load capture on, a load address is only stored in the record. It is not reported and
  // ttype_used stays 0, unlike the store address in the case with capture off.
  load_capture.cd_mode = 2;
  const UnpackCase cases[] = {
      {"TF2 IB", bus32(), raw_of(Bits().put(1, 1).put(INSCOMP_IB, 3), 7, 2),
       {{TF_FIELD_inscomp, INSCOMP_IB}, {TF_FIELD_id, 5}, {TF_FIELD_tw_index, 7}, {TF_FIELD_tf_type, 2},
        {TF_FIELD_stall_cycles, 2}},
       {"debug TF2 5, TC0: Inscomp: 5(IB) Im: 0 Fcr: 0"}},
      {"TF3 absolute PC", bus32(), raw_of(tf3(INSCOMP_IB, TTYPE_TPC, 1, 1, 0x80001000)),
       {{TF_FIELD_inscomp, INSCOMP_IB}, {TF_FIELD_ttype, TTYPE_TPC}, {TF_FIELD_id, 5}, {TF_FIELD_tf_type, 3},
        {TF_FIELD_has_tpc, 1}, {TF_FIELD_tpc_ad, 0x80001000}, {TF_FIELD_tpc_tend, 1}, {TF_FIELD_tpc_tmode, 1}},
       {"debug TF3 5, TC0: Inscomp: 5(IB), TType: 1(TPC), TEnd: 1, TMode 1, AD: 80001000 Im: 0 Fcr: 0"}},
      {"TF3 16-bit TMOAS", PDtraceFrameConfig(), raw_of(tf3(INSCOMP_IPC, TTYPE_TMOAS, 1, 0, 0x8000, 16)),
       {{TF_FIELD_inscomp, INSCOMP_IPC}, {TF_FIELD_ttype, TTYPE_TMOAS}, {TF_FIELD_id, 5}, {TF_FIELD_tf_type, 3},
        {TF_FIELD_has_tpm, 1}, {TF_FIELD_tpm_ad, 0x8000}, {TF_FIELD_tpm_tend, 1}},
       {"debug TF3 5, TC0: Inscomp: 4(IPC), TType: 5(TMOAS), TEnd: 1, TMode 0, AD: 8000 Im: 0 Fcr: 0"}},
      {"TF3 load address captured", load_capture, raw_of(tf3(INSCOMP_IL, TTYPE_TLA, 1, 1, 0x1000)),
       {{TF_FIELD_inscomp, INSCOMP_IL}, {TF_FIELD_ttype, TTYPE_TLA}, {TF_FIELD_id, 5}, {TF_FIELD_tf_type, 3},
        {TF_FIELD_has_tda, 1}, {TF_FIELD_tda_ad, 0x1000}, {TF_FIELD_tda_load, 1}, {TF_FIELD_tda_tend, 1},
        {TF_FIELD_tda_tmode, 1}},
       {"debug TF3 5, TC0: Inscomp: 2(IL), TType: 2(TLA), TEnd: 1, TMode 1, AD: 00001000 Im: 0 Fcr: 0"}},
      {"TF3 store address, capture off: reported, not matched", bus32(),
       raw_of(tf3(INSCOMP_NI, TTYPE_TSA, 1, 1, 0x2000)),
       {{TF_FIELD_ttype, TTYPE_TSA}, {TF_FIELD_id, 5}, {TF_FIELD_tf_type, 3}, {TF_FIELD_ttype_used, 1},
        {TF_FIELD_has_tda, 1}, {TF_FIELD_tda_ad, 0x2000}, {TF_FIELD_tda_tend, 1}, {TF_FIELD_tda_tmode, 1}},
       {"debug TF3 5, TC0: Inscomp: 0(NI), TType: 3(TSA), TEnd: 1, TMode 1, AD: 00002000 Im: 0 Fcr: 0",
        "data 8192 1 3 0"}},
      {"TF3 without PC trace: every data address reported", no_pcs, raw_of(tf3(INSCOMP_NI, TTYPE_TLA, 1, 0, 0x10)),
       {{TF_FIELD_ttype, TTYPE_TLA}, {TF_FIELD_id, 5}, {TF_FIELD_tf_type, 3}, {TF_FIELD_ttype_used, 1},
        {TF_FIELD_has_tda, 1}, {TF_FIELD_tda_ad, 0x10}, {TF_FIELD_tda_load, 1}, {TF_FIELD_tda_tend, 1}},
       {"debug TF3 5, TC0: Inscomp: 0(NI), TType: 2(TLA), TEnd: 1, TMode 0, AD: 00000010 Im: 0 Fcr: 0",
        "data 16 0 2 0"}},
      {"TF3 user trace 1 with TC", tc4, raw_of(tf3(INSCOMP_I, TTYPE_TU1, 1, 0, 0x1234).put(3, 4)),
       {{TF_FIELD_inscomp, INSCOMP_I}, {TF_FIELD_ttype, TTYPE_TU1}, {TF_FIELD_id, 5}, {TF_FIELD_tf_type, 3},
        {TF_FIELD_tc_index, 3}, {TF_FIELD_ttype_used, 1}},
       {"debug TF3 5, TC3: Inscomp: 1(I), TType: 6(TU1), TEnd: 1, TMode 0, AD: 00001234 Im: 0 Fcr: 0",
        "string User Trace 1: 0x00001234, TC: 3"}},
      {"TF3 user trace 2, 16-bit", PDtraceFrameConfig(), raw_of(tf3(INSCOMP_NI, TTYPE_TU2, 1, 0, 0xBEEF, 16)),
       {{TF_FIELD_ttype, TTYPE_TU2}, {TF_FIELD_id, 5}, {TF_FIELD_tf_type, 3}, {TF_FIELD_ttype_used, 1}},
       {"debug TF3 5, TC0: Inscomp: 0(NI), TType: 7(TU2), TEnd: 1, TMode 0, AD: beef Im: 0 Fcr: 0",
        "string User Trace 2: 0x0000beef"}},
      {"TC 10 rejected", tc4, raw_of(Bits().put(1, 1).put(INSCOMP_I, 3).put(10, 4)),
       {{TF_FIELD_inscomp, INSCOMP_I}, {TF_FIELD_id, 5}, {TF_FIELD_tf_type, 2}},
       {"debug TF2 5, TC10: Inscomp: 1(I) Im: 0 Fcr: 0", "optional Received packet with invalid TC number"}},
      {"TF4 value with DataOrder", bus32(),
       raw_of(Bits().put(0, 2).put(INSCOMP_IS, 3).put(4, 3).put(1, 1).put(1, 1).put(2, 4).put(0xCAFEF00D, 32)),
       {{TF_FIELD_inscomp, INSCOMP_IS}, {TF_FIELD_ttype, TTYPE_TD}, {TF_FIELD_id, 5}, {TF_FIELD_tf_type, 4},
        {TF_FIELD_data_order, 2}, {TF_FIELD_ttype_used, 1}, {TF_FIELD_has_tdd, 1}, {TF_FIELD_tdd_ad, 0xCAFEF00D},
        {TF_FIELD_tdd_tend, 1}, {TF_FIELD_tdd_tmode, 1}},
       {"debug TF4 5, TC0: Inscomp: 3(IS), TType: 4(TD), TEnd: 1, TMode 1, AD: cafef00d, DataOrder: 2 Im: 0 Fcr: 0 "
        "LSm: 0",
        "data 3405705229 1 4 2"}},
      {"TF5", bus32(), raw_of(Bits().put(6, 3)),
       {{TF_FIELD_inscomp, 0xFFFFFFFF}, {TF_FIELD_id, 5}, {TF_FIELD_tf_type, 5}}, {"debug TF5"}},
      {"TF6 with TC numbers: no TC record", tc4, raw_of(Bits().put(2, 3).put(3, 4).put(0x41, 8)),
       {{TF_FIELD_inscomp, 0xFFFFFFFF}, {TF_FIELD_id, 5}, {TF_FIELD_tf_type, 6}, {TF_FIELD_tcb_code, 3},
        {TF_FIELD_tcb_info, 0x41}, {TF_FIELD_ttype_used, 1}, {TF_FIELD_tc_index, 255}},
       {"debug TF6 5, TCBcode: 0x3, TCBinfo: 0x41"}},
      {"TF6 idle 0 in cycle-accurate trace is 256 cycles", cycles, raw_of(Bits().put(2, 3).put(1, 4).put(0, 8), 0, 3),
       {{TF_FIELD_inscomp, 0xFFFFFFFF}, {TF_FIELD_id, 5}, {TF_FIELD_tf_type, 6}, {TF_FIELD_tcb_code, 1},
        {TF_FIELD_ttype_used, 1}, {TF_FIELD_stall_cycles, 259}},
       {"debug TF6 5, TCBcode: 0x1, TCBinfo: 0x00"}},
      {"TF6 code 5 idle cycles", cycles, raw_of(Bits().put(2, 3).put(5, 4).put(9, 8)),
       {{TF_FIELD_inscomp, 0xFFFFFFFF}, {TF_FIELD_id, 5}, {TF_FIELD_tf_type, 6}, {TF_FIELD_tcb_code, 5},
        {TF_FIELD_tcb_info, 9}, {TF_FIELD_ttype_used, 1}, {TF_FIELD_stall_cycles, 9}},
       {"debug TF6 5, TCBcode: 0x5, TCBinfo: 0x09"}},
      {"TF6 code 3 has no idle cycles", cycles, raw_of(Bits().put(2, 3).put(3, 4).put(9, 8)),
       {{TF_FIELD_inscomp, 0xFFFFFFFF}, {TF_FIELD_id, 5}, {TF_FIELD_tf_type, 6}, {TF_FIELD_tcb_code, 3},
        {TF_FIELD_tcb_info, 9}, {TF_FIELD_ttype_used, 1}},
       {"debug TF6 5, TCBcode: 0x3, TCBinfo: 0x09"}},
      {"performance counter value: Fcr and Im follow the flag", perf_tlsif,
       raw_of(tf3(INSCOMP_NI, TTYPE_TPC, 1, 1, 77).put(1, 1).put(1, 1).put(0, 1)),
       {{TF_FIELD_ttype, TTYPE_TPC}, {TF_FIELD_id, 5}, {TF_FIELD_tf_type, 3}, {TF_FIELD_has_pcv_data, 1},
        {TF_FIELD_pcv_bits, 77}, {TF_FIELD_ttype_used, 1}, {TF_FIELD_Fcr, 1}},
       {"debug TF3 5, TC0: Inscomp: 0(NI), TType: 1(TPC), TEnd: 1, TMode 1, AD: 0000004d Im: 0 Fcr: 1"}},
      {"CM extension of four bits", cm, raw_of(Bits().put(1, 1).put(INSCOMP_I, 3).put(0xB, 4)),
       {{TF_FIELD_inscomp, INSCOMP_I}, {TF_FIELD_id, 5}, {TF_FIELD_tf_type, 2}, {TF_FIELD_cm_bits, 0xB}},
       {"debug TF2 5, TC0: Inscomp: 1(I) Im: 0 Fcr: 0"}},
      {"CM extension of two bits", cm, raw_of(Bits().put(1, 1).put(INSCOMP_I, 3).put(1, 2)),
       {{TF_FIELD_inscomp, INSCOMP_I}, {TF_FIELD_id, 5}, {TF_FIELD_tf_type, 2}, {TF_FIELD_cm_bits, 1}},
       {"debug TF2 5, TC0: Inscomp: 1(I) Im: 0 Fcr: 0"}},
  };
  for (const UnpackCase &c : cases) {
    RecordingOutput out;
    u32 tf_id = 5;
    TraceFrame got = unpackTraceFrame(c.config, c.raw, &tf_id, &out);
    // Checked along with the output, because a value can be right in the record and still be
    // reported wrongly, or not at all.
    expect_same_frame(got, expected_frame(c), c.name);
    EXPECT_EQ(out.lines, c.lines) << c.name;
    // The counter moves on by one for each frame, also for a TF5 and for a frame whose TC number
    // is rejected.
    EXPECT_EQ(tf_id, 6u) << c.name;
  }
}

// Tests both sides of the limit, 9 and 10, and 255, the value a TF6 gets when TC numbers are
// traced.
TEST(FrameUnpack, OnlyTracedTcsBelowTenSelectARecord) {
  TraceFrame f;
  for (u32 tc : {0u, 9u}) {
    f.tc_index = tc;
    EXPECT_TRUE(traceFrameHasTcRecord(f)) << tc;
  }
  for (u32 tc : {10u, 255u, 0xFFFFFFFFu}) {
    f.tc_index = tc;
    EXPECT_FALSE(traceFrameHasTcRecord(f)) << tc;
  }
}

// An overflow is a TF6 with TCBcode 15 and TCBinfo 1, told from the low 15 bits of the raw value.
// The second case sets bits above them, which must not matter; the last three change the info, the
// code and the type in turn.
TEST(FrameUnpack, FifoOverflowIsRecognisedWithoutUnpacking) {
  EXPECT_TRUE(pdtraceIsFifoOverflow(Bits().put(2, 3).put(15, 4).put(1, 8).value));
  EXPECT_TRUE(pdtraceIsFifoOverflow(Bits().put(2, 3).put(15, 4).put(1, 8).put(0x3F, 20).value));
  EXPECT_FALSE(pdtraceIsFifoOverflow(Bits().put(2, 3).put(15, 4).put(2, 8).value));
  EXPECT_FALSE(pdtraceIsFifoOverflow(Bits().put(2, 3).put(14, 4).put(1, 8).value));
  EXPECT_FALSE(pdtraceIsFifoOverflow(Bits().put(6, 3).put(15, 4).put(1, 8).value));
}

// Bit 15 of the AD is the sign; bit 14 is a magnitude bit.
TEST(FrameUnpack, RelativePcIsASignedHalfwordCount) {
  // The step is twice the signed low 16 bits, minus 4. 0x0002 gives 2 * 2 - 4 = 0, 0xFFFF is -1
  // and gives -2 - 4 = -6, and 0x12340004 gives 4 because the bits above 15 are ignored.
  const struct { u64 ad; i64 step; } cases[] = {
      {0x0000, -4}, {0x0002, 0}, {0x0001, -2}, {0x4000, 0x8000 - 4}, {0x7FFF, 0xFFFE - 4}, {0x8000, -0x10000 - 4},
      {0xFFFF, -6}, {0x12340004, 4}};
  for (const auto &c : cases) EXPECT_EQ(pdtraceRelativePcStep(c.ad), c.step) << std::hex << c.ad;
}

TEST(FrameDescription, ShowsEveryPresentPartInOrder) {
  TraceFrame f;
  f.id = 12;
  f.inscomp = INSCOMP_ILB;
  // The text is allocated for the caller, who must release it with gen_free_hook; here that
  // happens before the pointer is used again.
  char *text = describeTraceFrame(f);
  EXPECT_STREQ(text, "12 InsComp: 6(ILB)");
  gen_free_hook(text);
  f.has_tpc = 1;
  // Wider than 32 bits on purpose: the description prints the low 32 bits, 80001000.
  f.tpc_ad = 0x180001000ull;
  f.tpc_tend = 1;
  f.has_tda = 1;
  f.tda_ad = 0x10;
  f.tda_load = 1;
  f.tda_tmode = 1;
  f.has_tdd = 1;
  f.tdd_ad = 0xFF;
  f.has_tpm = 1;
  f.tpm_ad = 0x8000;
  f.tpm_tend = 1;
  text = describeTraceFrame(f);
  EXPECT_STREQ(text,
               "12 InsComp: 6(ILB), PC: A=80001000 End=1 Mode=0, DA: A=00000010 Load=1 End=0 Mode=1, DD: D=000000ff "
               "End=0 Mode=0, PM: D=00008000 End=1 Mode=0");
  gen_free_hook(text);
  TraceFrame overflow;
  // The InsComp of TF5 and TF6 frames, which have none; it is printed as -1 with a dash for the
  // name.
  overflow.inscomp = 0xFFFFFFFF;
  text = describeTraceFrame(overflow);
  EXPECT_STREQ(text, "0 InsComp: -1(-)");
  gen_free_hook(text);
}

// The names are the keys of the saved decoder state; a field that reads back
// something else than was stored would lose state between chunks.
TEST(FrameFieldTable, NamesInOrderAndEveryFieldHoldsItsWidth) {
  // In the order of the TF_FIELD_ indexes, since entry i is compared with traceFrameFields[i]. A
  // new, renamed or moved field needs the same change here.
  const char *names[] = {"inscomp", "ttype", "id", "tc_index", "tw_index", "has_tpc", "tpc_ad", "tpc_tend",
                         "tpc_tmode", "has_tda", "tda_ad", "tda_load", "tda_tend", "tda_tmode", "has_tdd", "tdd_ad",
                         "tdd_tend", "tdd_tmode", "data_order", "has_tpm", "tpm_ad", "tpm_tend", "tpm_tmode",
                         "tcb_code", "tcb_info", "ttype_used", "tf_type", "cm_bits", "has_pcv_data", "pcv_bits",
                         "stall_cycles", "lock_stalls", "Im", "Fcr", "LSm"};
  // Must stop the test on a mismatch, as the loop would otherwise read past the end of names.
  ASSERT_EQ(sizeof names / sizeof names[0], (size_t)TF_FIELD_COUNT);
  for (int i = 0; i < TF_FIELD_COUNT; ++i) {
    EXPECT_STREQ(traceFrameFields[i].name, names[i]);
    TraceFrame f;
    // The size is in bytes, so a 1-byte field holds 0xFF. Size 8 is handled apart because a shift
    // by 64 is undefined.
    u64 all_ones = traceFrameFields[i].size == 8 ? ~0ull : (1ull << (8 * traceFrameFields[i].size)) - 1;
    traceFrameFieldSet(&f, i, ~0ull);
    EXPECT_EQ(traceFrameFieldGet(f, i), all_ones) << names[i];
    // The record started at zero and only field i was written, so a nonzero value elsewhere means
    // that two table entries share bytes.
    for (int j = 0; j < TF_FIELD_COUNT; ++j) {
      if (j == i) continue;
      EXPECT_EQ(traceFrameFieldGet(f, j), 0u) << names[i] << " overlaps " << names[j];
    }
  }
}

}  // namespace
