// What the qemu round trip cannot show: hand-built frame sequences for
// exceptions, debug mode, several TCs, data capture, cycle-accurate trace
// and FIFO overflows, each row with the packets it must give; the
// configuration the decoder reads; and its chunk cookie.
#include "trace_plugin_pdtrace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen_alloc.h"
#include "json_parse.h"
#include "json_write.h"
#include "mips_insn.h"
#include "output_capture.h"
#include "ut_charbuffer.h"
#include "ut_string.h"

namespace {

const u32 BASE = 0x00400000;
const u32 NOP = 0x00000000;
// The sync word as sent in a TMOAS frame. Tests that announce a pending load add the count above
// it: SYNC | 1 << 16 is a sync with one load outstanding.
const u32 SYNC = 0x8000;

// Drops the decoder's responses and problem reports. Tests that use it read the packets straight
// from the decoder's buffer instead; ResultSink further down is for tests that need the stop
// reason.
struct NoSink : TraceFrameSink {
  void sendDecodeResponse(const DecodeResponse &) override {}
  void notifyUserOfTraceProblem(const char *, const char *) override {}
};

// A complete frame: bits and bits_filled get the same length, and the trace word index and stall
// cycles are zero. Tests that need a partial frame or stall cycles fill in a RawTraceFrame
// themselves.
RawTraceFrame raw(u64 bits, i32 length) { return RawTraceFrame{bits, length, length, 0, 0}; }
// Bit 0 set marks the frame, and the 3 bits above it hold inscomp, which makes 4 bits in all.
RawTraceFrame tf2(u32 inscomp) { return raw(1 | (u64)inscomp << 1, 4); }
// TF3 on the 32-bit bus: TEnd 1, TMode 1 unless told.
RawTraceFrame tf3(u32 inscomp, u32 ttype, u32 ad, u32 tmode = 1) {
  // The two low bits stay zero. Then come inscomp at bit 2, ttype at 5, TEnd at 8, TMode at 9 and
  // the 32-bit AD word at 10, so the length is 10 + 32 = 42. A wrong length would shift each field
  // that with_tc, with_fcr_im or with_cm appends.
  return raw((u64)inscomp << 2 | (u64)ttype << 5 | 1ull << 8 | (u64)tmode << 9 | (u64)ad << 10, 42);
}
RawTraceFrame tf4(u32 inscomp, u32 data_order, u32 value) {
  // Same head as tf3 with ttype fixed at 4, then 4 bits of data order and 32 bits of value: 10 + 4
  // + 32 = 46. The 4 bits must agree with the "Data Order Bit Width" that Decoder configures, or
  // the decoder would take the value from the wrong bits.
  return raw((u64)inscomp << 2 | 4ull << 5 | 1ull << 8 | 1ull << 9 | (u64)data_order << 10 | (u64)value << 14, 46);
}
// TF3 on the 16-bit bus: one piece of an AD word, TEnd 1 on the last.
RawTraceFrame tf3_16(u32 inscomp, u32 ttype, u32 ad, u32 tend, u32 tmode = 1) {
  // The mask keeps the low 16 bits, so a caller may pass a whole address for the lower piece, as
  // sync_16_at does. The length is 10 + 16 = 26.
  return raw((u64)inscomp << 2 | (u64)ttype << 5 | (u64)tend << 8 | (u64)tmode << 9 | (u64)(ad & 0xFFFF) << 10, 26);
}
// The low three bits are 010, then 4 bits of code and 8 bits of info, 15 bits together. For
// example tf6(15, 1) is 2 + 120 + 128 = 250.
RawTraceFrame tf6(u32 code, u32 info) { return raw(2 | (u64)code << 3 | (u64)info << 7, 15); }
// The three bits 110 are the whole frame. It differs from the head of a TF6 only in bit 2.
RawTraceFrame tf5() { return raw(6, 3); }
// With TC numbers of 2 bits after the fixed fields.
RawTraceFrame with_tc(RawTraceFrame f, u32 tc) {
  // The number goes in at the old end of the frame, so this must run before bits grows. A TF2 goes
  // from 4 to 6 bits, a TF3 from 42 to 44. The width of 2 has to match the "TCbits" item that the
  // scenario test adds.
  f.val |= (u64)tc << f.bits;
  f.bits += 2;
  f.bits_filled = f.bits;
  return f;
}
// With function-call bits (Fcr, Im) traced, both zero.
RawTraceFrame with_fcr_im(RawTraceFrame f) { return raw(f.val, f.bits + 2); }
// With "CM Present": a CM extension of width bits (1: none, 2: short, 4: long).
RawTraceFrame with_cm(RawTraceFrame f, u32 extension = 0, u32 width = 1) {
  // Extension and width must fit each other: with_cm(f, 1, 2) appends the bits 01, a short
  // extension with message 1, while the default appends a single zero bit. As in with_tc, the
  // shift uses the length before it grows.
  f.val |= (u64)extension << f.bits;
  f.bits += (i32)width;
  f.bits_filled = f.bits;
  return f;
}
// A sync at pc: the IPC with its SYNC word, then the PC.
std::vector<RawTraceFrame> sync_at(u32 pc, u32 tmoas = SYNC) { return {tf3(INSCOMP_IPC, TTYPE_TMOAS, tmoas), tf3(INSCOMP_NI, TTYPE_TPC, pc)}; }

// Instruction, data, event and string packets; debug texts left out.
std::vector<std::string> packet_summary(const TS_Packet_Buf *buf) {
  std::vector<std::string> out;
  // The buffer is read as an array of TS_Packet, and count() gives the number of packets, not of
  // bytes.
  const TS_Packet *p = (const TS_Packet *)buf->base;
  char line[128];
  for (i32 i = 0; i < buf->count(); ++i) {
    switch (p[i].type) {
      case TSP_INSTRUCTION:
        // Address, cycles and timestamp, for example "I 00400000 c2 t768". The expected strings
        // depend on this exact layout, and run_of builds the same text, so a change here must be
        // made there too.
        snprintf(line, sizeof line, "I %08x c%u t%llu", (unsigned)p[i].instruction.address, p[i].instruction.cycles,
                 (unsigned long long)p[i].instruction.timestamp);
        break;
      case TSP_DATA:
        // Access code in hex, address, size and value. Address and value are cut to 32 bits by the
        // casts, so a difference in higher bits would not show in the summary.
        snprintf(line, sizeof line, "D %02x %08x s%u v%08x", p[i].data.access, (unsigned)p[i].data.address,
                 p[i].data.size, (unsigned)p[i].data.value);
        break;
      case TSP_EVENT:
        snprintf(line, sizeof line, "E%u", p[i].event.event);
        break;
      case TSP_TEXT_START:
        snprintf(line, sizeof line, "S %.16s", p[i].text.text);
        // A long text is split over one TSP_TEXT_START and the TSP_TEXT_MORE packets right behind
        // it. The loop advances i itself so that the pieces become one line and are not visited
        // again. The precision of 16 stops the read at the end of a piece even if it has no
        // terminator; text past the 127 characters of line is cut.
        for (; i + 1 < buf->count() && p[i + 1].type == TSP_TEXT_MORE; ++i)
          snprintf(line + strlen(line), sizeof line - strlen(line), "%.16s", p[i + 1].text.text);
        break;
      default:
        // The continue belongs to the for loop, not to the switch: it skips the push_back below,
        // which would otherwise store the previous line a second time.
        continue;
    }
    out.push_back(line);
  }
  return out;
}

// A decoder ready for the frames built above: big-endian code, one address space, 32-bit AD bus, 4
// data order bits and PC trace on for core 0. Tests add or change items first, then call run() or
// the same steps by hand. The member order matters: d gets pointers to sink and init, and being
// declared last it is destroyed first.
struct Decoder {
  NoSink sink;
  TraceInitData init{};
  std::unique_ptr<TracePluginPDtrace> d;
  Decoder() {
    init.arch = 37;
    init.bigendian_code = 1;
    d.reset(new TracePluginPDtrace(&sink, &init));
    TraceAppInfo &app = d->app_info;
    // The one address space is filled in before appInfoUpdated() is called, so the decoder is told
    // of it only once it is complete.
    app.as_info = new AddressSpace[1];
    app.num_address_spaces = 1;
    app.as_info[0]._aid_tcs_id = TCS_ID::fromId64(0, TCS_ENTITY_ADDRESS_SPACE, 0, 0);
    d->appInfoUpdated();
    // These items already exist when a test starts, which is why tests change them with the set
    // calls and use the add calls for items that are not here.
    d->config_items.addBool("Has 32 bit AD bus", 1, 0);
    d->config_items.addNum("TW src width", 2, 0);
    d->config_items.addNum("Data Order Bit Width", 4, 0);
    d->config_items.addBoolForCore("Trace PC", 1, 0, 0);
  }
  void program(const std::vector<u32> &opcodes, u32 at = BASE) {
    // Fills the opcode cache with one word for each 4 bytes. Addresses that are not given stay
    // unknown to the decoder, which some tests want: it then reports the missing opcode or stops
    // for it, depending on read_target_opcodes.
    for (size_t i = 0; i < opcodes.size(); ++i) d->opcode_cache.pokeU32(at + 4 * i, opcodes[i]);
  }
  // The frames through the queue processing, then the last-chunk drain.
  std::vector<std::string> run(const std::vector<RawTraceFrame> &frames) {
    // The configuration is taken from the items here, so they must be set before. The steps up to
    // resetForDecode() have to come before the first frame: they read the configuration, take an
    // output buffer from the ring and clear the decoding state.
    d->configure();
    d->readChunkConfig(false);
    d->ring.takeForDecode(0);
    d->resetForDecode();
    for (const RawTraceFrame &f : frames) EXPECT_EQ(d->processTraceFrame(&f, false), PDTRACE_STATUS_GO_ON);
    // A null frame with the last flag adds nothing but makes the decoder hand on the frames it
    // still holds. Without it the instructions at the end of a sequence could stay in the cache
    // and be absent from the summary.
    EXPECT_EQ(d->processTraceFrame(NULL, true), PDTRACE_STATUS_GO_ON);
    return summary();
  }
  std::vector<std::string> summary() { return packet_summary(d->cur_buf()); }
};

std::string joined(const std::vector<std::string> &lines) {
  std::string s;
  for (const std::string &l : lines) s += (s.empty() ? "" : " | ") + l;
  return s;
}

std::vector<RawTraceFrame> concat(std::vector<std::vector<RawTraceFrame>> parts) {
  std::vector<RawTraceFrame> all;
  for (auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<RawTraceFrame> repeat(RawTraceFrame f, int n) { return std::vector<RawTraceFrame>(n, f); }

// One row of the scenario test. Items are applied to a fresh Decoder in the order given, then
// opcodes are poked from BASE on, then the frames are decoded. Opcodes must reach as far as the
// instructions run, unless the row is about a missing opcode.
struct Scenario {
  const char *name;
  std::vector<std::pair<const char *, const char *>> items;  // Bool "On" or a choice text
  std::vector<u32> opcodes;                                 // at BASE
  std::vector<RawTraceFrame> frames;
  std::string expected;  // the summary, " | " between packets
};

// n instructions from pc on, one cycle each.
std::string run_of(u32 pc, int n) {
  // The text has no separator at either end, so a caller joins it to other packets with its own "
  // | ". run_of(BASE, 2) gives "I 00400000 c1 t0 | I 00400004 c1 t0".
  std::string s;
  char line[40];
  for (int i = 0; i < n; ++i) {
    snprintf(line, sizeof line, "%sI %08x c1 t0", i ? " | " : "", pc + 4 * i);
    s += line;
  }
  return s;
}

// A load that is not based on sp. The decoder derives no stack pointer from it, so its address may
// lie anywhere without a mismatch being reported.
const u32 LW_T0_GP = 0x8F880010;   // lw t0,16(gp)
// The decoder subtracts the offset from the traced address to learn sp: address 0x7FFF0008 means
// sp = 0x7FFF0000. A second such load at 0x7FFF0108 means 0x7FFF0100, which is the disagreement
// one scenario expects as event 63.
const u32 LW_T1_SP8 = 0x8FA90008;  // lw t1,8(sp)
// The offset field 0xFFFC is signed. Address 0x7FFEFFFC less -4 is 0x7FFF0000, the same sp that
// LW_T1_SP8 gives at 0x7FFF0008, so the two loads agree. Read as unsigned, the offset would give a
// false mismatch.
const u32 LW_T1_SPM4 = 0x8FA9FFFC; // lw t1,-4(sp)
const u32 SW_T0_SP = 0xAFA80000;   // sw t0,0(sp)
// The offset counts words from the delay slot: BASE + 4 + 2 * 4 = BASE + 12. When the branch is
// not taken the slot is annulled, and the run goes from BASE to BASE + 8.
const u32 BEQL_8 = 0x51000002;     // beql t0,zero,+8 (target BASE+12 from BASE)
const u32 MTC0_STATUS = 0x40886000; // mtc0 t0,$12
const u32 JR_RA = 0x03E00008;

std::vector<u32> relative_target_program() {
  // The jump at BASE goes to 0x408004, which is word 0x2001. With 0x2004 words the program reaches
  // to 0x40800C, so the target and the instruction behind it have opcodes.
  std::vector<u32> code(0x2004, NOP);
  code[0] = JR_RA;
  return code;
}

// jr ra at BASE + 0x24, late enough that the sync is handled before the
// jump's frames arrive; room up to a target at 0x412340.
std::vector<u32> register_jump_program() {
  // 0x48D4 words reach to 0x41234C. The target 0x412340 is word 0x48D0, so four words from the
  // target on are known.
  std::vector<u32> code(0x48D4, NOP);
  code[9] = JR_RA;
  return code;
}

// A sync at pc on the 16-bit bus: the PC in two pieces.
std::vector<RawTraceFrame> sync_16_at(u32 pc) {
  // The upper half goes first with TEnd 0, then the lower half with TEnd 1. For BASE the pieces
  // are 0x0040 and 0x0000. The SYNC word fits in 16 bits and needs only one frame.
  return {tf3_16(INSCOMP_IPC, TTYPE_TMOAS, SYNC, 1), tf3_16(INSCOMP_NI, TTYPE_TPC, pc >> 16, 0),
          tf3_16(INSCOMP_NI, TTYPE_TPC, pc, 1)};
}

std::vector<u32> lw_at_4() {
  // The longest user runs 503 instructions: the sync, the load and 501 more. 520 words cover that,
  // so no missing opcode disturbs the expected packets.
  std::vector<u32> code(520, NOP);
  code[1] = LW_T0_GP;
  return code;
}

std::vector<Scenario> scenarios() {
  // Numbers behind some rows: the relative PC 0x4000 is 0x4000 halfwords, or 0x8000 bytes, and
  // from the slot at BASE + 4 it leads to 0x408004. Three idle cycles before the first instruction
  // appear as timestamp 768, which is 3 * 256. In the row with another TC, the first instruction
  // shows c2 because the instruction frame of TC 1 adds its cycle to it. The waiting load has 501
  // frames behind it, just enough to pass the limit, while the row with 100 frames relies on the
  // drain at the end.
  return {
      {"plain run after a sync", {}, {NOP, NOP, NOP, NOP},
       concat({sync_at(BASE), repeat(tf2(INSCOMP_I), 3)}),
       "I 00400000 c1 t0 | I 00400004 c1 t0 | I 00400008 c1 t0 | I 0040000c c1 t0"},
      {"a FIFO overflow (TF5) flushes; nothing until the next sync", {}, std::vector<u32>(16, NOP),
       concat({sync_at(BASE), repeat(tf2(INSCOMP_I), 9), {tf5()}, repeat(tf2(INSCOMP_I), 3), sync_at(BASE + 16),
               {tf2(INSCOMP_I)}}),
       run_of(BASE, 10) + " | E2 | " + run_of(BASE + 16, 2)},
      {"a FIFO overflow (TF6 code 15, info 1) flushes alike", {}, std::vector<u32>(16, NOP),
       concat({sync_at(BASE), repeat(tf2(INSCOMP_I), 9), {tf6(15, 1)}, repeat(tf2(INSCOMP_I), 3), sync_at(BASE + 16),
               {tf2(INSCOMP_I)}}),
       run_of(BASE, 10) + " | E2 | " + run_of(BASE + 16, 2)},
      {"other TF6 frames are dropped without effect", {}, std::vector<u32>(16, NOP),
       concat({sync_at(BASE), {tf6(3, 7), tf2(INSCOMP_I), tf6(1, 0), tf2(INSCOMP_I)}}), run_of(BASE, 3)},
      {"a branch-likely not taken annuls its delay slot", {}, {BEQL_8, NOP, NOP, NOP, NOP},
       concat({sync_at(BASE), {tf2(INSCOMP_I), tf2(INSCOMP_I)}}),
       "I 00400000 c1 t0 | I 00400008 c1 t0 | I 0040000c c1 t0"},
      {"a branch-likely taken runs its slot and goes to the target", {}, {BEQL_8, NOP, NOP, NOP, NOP},
       concat({sync_at(BASE), {tf2(INSCOMP_I), tf2(INSCOMP_IB), tf2(INSCOMP_I)}}),
       "I 00400000 c1 t0 | I 00400004 c1 t0 | I 0040000c c1 t0 | I 00400010 c1 t0"},
      {"debug mode on an NI frame: event 3, out of sync", {}, {NOP, NOP, NOP},
       concat({sync_at(BASE), {tf2(INSCOMP_I), tf3(INSCOMP_NI, TTYPE_TMOAS, 0x300), tf2(INSCOMP_I)}}),
       "I 00400000 c1 t0 | I 00400004 c1 t0 | E3"},
      {"an interrupt TMOAS after an MTC0 to Status writes no event 25", {}, {MTC0_STATUS, NOP, NOP},
       concat({sync_at(BASE), {tf3(INSCOMP_I, TTYPE_TMOAS, 0x100), tf2(INSCOMP_I)}}),
       "I 00400000 c1 t0 | I 00400004 c1 t0 | I 00400008 c1 t0"},
      {"an interrupt TMOAS after any other instruction writes event 25", {}, {NOP, NOP, NOP},
       concat({sync_at(BASE), {tf3(INSCOMP_I, TTYPE_TMOAS, 0x100), tf2(INSCOMP_I)}}),
       "I 00400000 c1 t0 | E25 | I 00400004 c1 t0 | I 00400008 c1 t0"},
      {"load addresses: absolute, then relative to the last", {{"Data Address Capture (Core 0)", "Loads"}},
       {NOP, LW_T0_GP, LW_T0_GP},
       concat({sync_at(BASE), {tf3(INSCOMP_IL, TTYPE_TLA, 0x1000), tf3(INSCOMP_IL, TTYPE_TLA, 0x10, 0)}}),
       "I 00400000 c1 t0 | I 00400004 c1 t0 | D 09 00001000 s4 v00000000 | I 00400008 c1 t0 | "
       "D 09 00001010 s4 v00000000"},
      {"a load whose value never comes waits until more than 500 frames queue, then event 43",
       {{"Data Value Capture (Core 0)", "Loads"}}, lw_at_4(),
       concat({sync_at(BASE), {tf2(INSCOMP_IL)}, repeat(tf2(INSCOMP_I), 501)}),
       run_of(BASE, 2) + " | E43 | D 19 00000000 s4 v00000000 | " + run_of(BASE + 8, 501)},
      {"a load value in a later data frame", {{"Data Value Capture (Core 0)", "Loads"}}, {NOP, LW_T0_GP, NOP},
       concat({sync_at(BASE), {tf2(INSCOMP_IL), tf4(INSCOMP_I, 0, 0xCAFE)}}),
       "I 00400000 c1 t0 | I 00400004 c1 t0 | D 11 00000000 s4 v0000cafe | I 00400008 c1 t0"},
      {"a load on a non-load opcode is reported", {}, {NOP, NOP}, concat({sync_at(BASE), {tf2(INSCOMP_IL)}}),
       "I 00400000 c1 t0 | I 00400004 c1 t0 | E45 | S Trace indicated load on non-load instruction"},
      {"a gp-based load does not count as a stack-pointer load", {{"Data Address Capture (Core 0)", "Loads"}},
       {NOP, LW_T0_GP, LW_T1_SP8, LW_T1_SPM4},
       concat({sync_at(BASE), {tf3(INSCOMP_IL, TTYPE_TLA, 0x10008000), tf3(INSCOMP_IL, TTYPE_TLA, 0x7FFF0008),
                               tf3(INSCOMP_IL, TTYPE_TLA, 0x7FFEFFFC)}}),
       "I 00400000 c1 t0 | I 00400004 c1 t0 | D 09 10008000 s4 v00000000 | I 00400008 c1 t0 | "
       "D 09 7fff0008 s4 v00000000 | I 0040000c c1 t0 | D 09 7ffefffc s4 v00000000"},
      {"two stack-pointer loads that disagree are reported", {{"Data Address Capture (Core 0)", "Loads"}},
       {NOP, LW_T1_SP8, LW_T1_SP8},
       concat({sync_at(BASE), {tf3(INSCOMP_IL, TTYPE_TLA, 0x7FFF0008), tf3(INSCOMP_IL, TTYPE_TLA, 0x7FFF0108)}}),
       "I 00400000 c1 t0 | I 00400004 c1 t0 | D 09 7fff0008 s4 v00000000 | I 00400008 c1 t0 | "
       "D 09 7fff0108 s4 v00000000 | E63 | S Register TC0 SP does not match: new = 0x7fff0100, old = 0x7fff0000"},
      {"a store with address and value", {{"Data Address Capture (Core 0)", "Stores"}, {"Data Value Capture (Core 0)", "Stores"}},
       {NOP, SW_T0_SP, NOP},
       concat({sync_at(BASE), {tf3(INSCOMP_IS, TTYPE_TSA, 0x2000), tf4(INSCOMP_I, 0, 0x55)}}),
       "I 00400000 c1 t0 | I 00400004 c1 t0 | D 02 00002000 s4 v00000055 | I 00400008 c1 t0"},
      {"an unmatched load address is printed when address capture is off", {}, {NOP, NOP},
       concat({sync_at(BASE), {tf3(INSCOMP_I, TTYPE_TLA, 0x1234)}}),
       "S Load address: 0x00001234 | I 00400000 c1 t0 | I 00400004 c1 t0"},
      {"user trace becomes a string", {}, {NOP, NOP}, concat({sync_at(BASE), {tf3(INSCOMP_I, TTYPE_TU1, 0x1234)}}),
       "S User Trace 1: 0x00001234 | I 00400000 c1 t0 | I 00400004 c1 t0"},
      {"a frame of another TC adds one cycle and writes no instruction",
       {{"Trace TC numbers (Core 0)", "On"}}, std::vector<u32>(0x44, NOP),
       {with_tc(tf3(INSCOMP_IPC, TTYPE_TMOAS, SYNC), 0), with_tc(tf3(INSCOMP_NI, TTYPE_TPC, BASE), 0),
        with_tc(tf3(INSCOMP_IPC, TTYPE_TMOAS, SYNC), 1), with_tc(tf3(INSCOMP_NI, TTYPE_TPC, BASE + 0x100), 1),
        with_tc(tf2(INSCOMP_I), 0)},
       "I 00400000 c2 t0 | I 00400004 c1 t0"},
      {"cycle-accurate: stalls before the first instruction become its timestamp",
       {{"Cycle Accurate Trace (Core 0)", "On"}}, {NOP, NOP},
       {RawTraceFrame{tf3(INSCOMP_IPC, TTYPE_TMOAS, SYNC).val, 42, 42, 0, 3}, tf3(INSCOMP_NI, TTYPE_TPC, BASE),
        tf2(INSCOMP_I)},
       "S Idle Cycles: 3 | I 00400000 c2 t768 | S Idle Cycles: 1 | I 00400004 c1 t0"},
      // A relative PC is a signed count of halfwords, less 4: with bits 14 and
      // 15 of the AD differing, doubling first would jump backwards instead.
      {"a register jump to a relative PC", {}, relative_target_program(),
       concat({sync_at(BASE), {tf2(INSCOMP_I), tf3(INSCOMP_IB, TTYPE_TPC, 0x4000, 0), tf2(INSCOMP_I)}}),
       "I 00400000 c1 t0 | I 00400004 c1 t0 | I 00408004 c1 t0 | I 00408008 c1 t0"},
      {"discrete mode: instructions with their PCs, a load with its address",
       {{"Trace PC (Core 0)", "Off"}, {"Trace Cache Misses and Function Calls (Core 0)", "On"}},
       {NOP, NOP, NOP, NOP, LW_T0_GP},
       {with_fcr_im(tf3(INSCOMP_I, TTYPE_TPC, BASE)), with_fcr_im(tf3(INSCOMP_I, TTYPE_TPC, BASE + 8)),
        with_fcr_im(tf3(INSCOMP_IL, TTYPE_TPC, BASE + 16)), with_fcr_im(tf3(INSCOMP_NI, TTYPE_TLA, 0x3000))},
       "I 00400000 c1 t0 | I 00400008 c1 t0 | I 00400010 c1 t0 | D 09 00003000 s4 v00000000"},
      {"16-bit bus: a register-jump target in two pieces, the first on the IB frame",
       {{"Has 32 bit AD bus", "Off"}}, register_jump_program(),
       concat({sync_16_at(BASE), repeat(tf2(INSCOMP_I), 10),
               {tf3_16(INSCOMP_IB, TTYPE_TPC, 0x0041, 0), tf3_16(INSCOMP_NI, TTYPE_TPC, 0x2340, 1), tf2(INSCOMP_I)}}),
       run_of(BASE, 11) + " | I 00412340 c1 t0 | I 00412344 c1 t0"},
      {"32-bit bus: the same register jump", {}, register_jump_program(),
       concat({sync_at(BASE), repeat(tf2(INSCOMP_I), 10), {tf3(INSCOMP_IB, TTYPE_TPC, 0x00412340), tf2(INSCOMP_I)}}),
       run_of(BASE, 11) + " | I 00412340 c1 t0 | I 00412344 c1 t0"},
      {"the end of the trace hands on a load still waiting for its value, then the rest",
       {{"Data Value Capture (Core 0)", "Loads"}}, lw_at_4(),
       concat({sync_at(BASE), {tf2(INSCOMP_IL)}, repeat(tf2(INSCOMP_I), 100)}),
       run_of(BASE, 2) + " | E43 | D 19 00000000 s4 v00000000 | " + run_of(BASE + 8, 100)},
      {"a TF6 between a taken branch-likely's slot and its IB is no instruction", {}, {BEQL_8, NOP, NOP, NOP, NOP},
       concat({sync_at(BASE), {tf2(INSCOMP_I), tf3(INSCOMP_NI, TTYPE_TMOAS, 0), tf6(3, 7), tf2(INSCOMP_IB),
                               tf2(INSCOMP_I)}}),
       "I 00400000 c1 t0 | I 00400004 c1 t0 | I 0040000c c1 t0 | I 00400010 c1 t0"},
      {"the end of the trace goes on past a branch whose opcode is missing", {}, {NOP},
       concat({sync_at(BASE), {tf2(INSCOMP_I), tf2(INSCOMP_I), tf2(INSCOMP_IB)}, sync_at(0x500000),
               {tf2(INSCOMP_I), tf2(INSCOMP_I)}}),
       "I 00400000 c1 t0 | E47 | I 00400004 c1 t0 | E47 | I 00400008 c1 t0 | E47 | E19 | "
       "S Unable to acquire opcode to determine branch target PC | E47 | I 00500000 c1 t0 | E47 | "
       "I 00500004 c1 t0 | E47 | I 00500008 c1 t0"},
      {"a CM extension on an NI frame dropped behind an instruction is a CM message",
       {{"CM Present", "On"}, {"CM Trace Enable", "On"}}, {NOP, NOP},
       {with_cm(tf3(INSCOMP_IPC, TTYPE_TMOAS, SYNC)), with_cm(tf3(INSCOMP_NI, TTYPE_TPC, BASE)),
        with_cm(tf2(INSCOMP_NI), 1, 2), with_cm(tf2(INSCOMP_I))},
       "S CM message: 0x1, ID: 2 | I 00400000 c1 t0 | I 00400004 c1 t0"},
      {"a register jump whose target never comes is lost with event 31", {}, {JR_RA, NOP, NOP},
       concat({sync_at(BASE), {tf2(INSCOMP_I), tf2(INSCOMP_IB)}}), "I 00400000 c1 t0 | I 00400004 c1 t0 | E31"},
  };
}

TEST(PDtraceScenarios, FrameSequencesGiveTheirPackets) {
  for (const Scenario &s : scenarios()) {
    // A new decoder for each row, so neither configuration nor carried state leaks from one
    // scenario into the next.
    Decoder dec;
    for (const auto &item : s.items) {
      // "Off" changes an item that Decoder has already added, so it uses setBool. "On" is used for
      // items that do not exist yet and adds them. A row that turns off an item unknown to Decoder
      // would need it added first.
      if (std::string(item.second) == "Off") {
        dec.d->config_items.setBool(item.first, 0, 0);
      } else if (std::string(item.second) == "On") {
        std::string name = item.first;
        dec.d->config_items.addBool(item.first, 1, 0);
        // Frames made by with_tc carry 2 bits of TC number, and the decoder learns that width from
        // this item.
        if (name == "Trace TC numbers (Core 0)") dec.d->config_items.addNum("TCbits", 2, 0);
      } else {
        static const char *const choices[] = {"Off", "Loads", "Stores"};
        // Address and value capture share the choice texts but not the codes: "Loads" is 2 for
        // addresses and 8 for values, "Stores" 4 and 16. The word "Value" in the item's name
        // selects the table. The codes do not overlap, so both captures can be combined in one
        // mode number.
        bool value = std::string(item.first).find("Value") != std::string::npos;
        static const u32 address_codes[] = {0, 2, 4}, value_codes[] = {0, 8, 16};
        dec.d->config_items.addChoice(item.first, 3, choices, item.second, value ? value_codes : address_codes);
      }
    }
    dec.program(s.opcodes);
    // Takes up the messages the decoder prints while it runs; this test compares packets only.
    OutputCapture quiet;
    EXPECT_EQ(joined(dec.run(s.frames)), s.expected)
        << s.name;
  }
}

}  // namespace

namespace {

TEST(PDtraceDecoderObject, MadeForArchitectures37And40Only) {
  NoSink sink;
  // The neighbours on both sides of 37 and 40 are tried as well, and for those the factory must
  // return null.
  for (u32 arch : {36u, 37u, 38u, 39u, 40u, 41u}) {
    TraceInitData init = {};
    init.arch = arch;
    TracePlugin *d = TracePlugin_Create(&sink, &init);
    EXPECT_EQ(d != NULL, arch == 37 || arch == 40) << arch;
    if (d == NULL) continue;
    EXPECT_STREQ(d->getArchName(), "MIPS");
    char *info = (char *)d->getInfoString();
    EXPECT_STREQ(info, "MIPS PDtrace Trace Target\n");
    // The info string belongs to the caller and is released with gen_free_hook, not with delete.
    gen_free_hook(info);
    // One 64-bit trace word, the unit in which raw input is cut.
    EXPECT_EQ(d->getRawPacketSize(), 8u);
    EXPECT_EQ(d->plugin_info.can_decode_in_parallel, 0);
    EXPECT_EQ(d->trigger_caps.supports_address_bitmasks, 1);
    delete d;
  }
}

// The inputs are the first five fields, with the captures given as the text of their code; the
// rest is what configure() must make of them.
struct ConfigCase {
  const char *address_capture, *value_capture;
  bool filtered, trace_pc, tlsif;
  u32 cd_mode;
  bool has_data_addrs, has_data_values, filtered_data, has_pcs;
  u32 mode;
};

TEST(PDtraceDecoderObject, ConfigurationItemsSetModeAndCapabilities) {
  static const char *const choices[] = {"0", "2", "4", "8", "16"};
  static const u32 codes[] = {0, 2, 4, 8, 16};
  // cd_mode is the sum of both capture codes: 2 and 8 give 10. Filtered data counts only while
  // both captures are 0, and then addresses and values are both announced as possible; in the
  // first row it is set too but has no effect. With PC trace off, tracing misses and function
  // calls gives mode 1, which still has PCs and data addresses. With neither, there are no PCs.
  const ConfigCase cases[] = {
      {"2", "8", true, true, false, 10, true, true, false, true, 0},
      {"0", "0", true, true, false, 0, true, true, true, true, 0},
      {"4", "0", false, true, false, 4, true, false, false, true, 0},
      {"0", "16", false, true, false, 16, false, true, false, true, 0},
      {"0", "0", false, false, true, 0, true, false, false, true, 1},
      {"0", "0", false, false, false, 0, false, false, false, false, 0},
  };
  for (const ConfigCase &c : cases) {
    Decoder dec;
    TraceConfigItems &items = dec.d->config_items;
    // The choice texts are the codes themselves, so a row can name any of the five for either
    // item, whatever its usual meaning.
    items.addChoiceForCore("Data Address Capture", 5, choices, c.address_capture, codes, 0);
    items.addChoiceForCore("Data Value Capture", 5, choices, c.value_capture, codes, 0);
    items.addBoolForCore("Filtered Data Mode", c.filtered, 0, 0);
    items.setBoolForCore("Trace PC", c.trace_pc, 0, 0);
    items.addBoolForCore("Trace Cache Misses and Function Calls", c.tlsif, 0, 0);
    dec.d->configure();
    std::string what = std::string(c.address_capture) + "/" + c.value_capture;
    EXPECT_EQ(dec.d->config.frames.cd_mode, c.cd_mode) << what;
    EXPECT_EQ(dec.d->plugin_info.has_data_addrs, c.has_data_addrs) << what;
    EXPECT_EQ(dec.d->plugin_info.has_data_values, c.has_data_values) << what;
    EXPECT_EQ(dec.d->filtered_data, c.filtered_data) << what;
    EXPECT_EQ(dec.d->plugin_info.has_pcs, c.has_pcs) << what;
    EXPECT_EQ(dec.d->mode, c.mode) << what;
  }
}

// The per-core items are those of the core the initialised core's
// "PDtrace Core ID Number" names, from the first Configure on.
TEST(PDtraceDecoderObject, PerCoreItemsOfTheTracedCoreFromTheFirstConfigure) {
  NoSink sink;
  TraceInitData init = {};
  init.arch = 37;
  init.core_num = 1;
  TracePluginPDtrace d(&sink, &init);
  d.config_items.addNumForCore("PDtrace Core ID Number", 3, 0, 1);
  d.config_items.addBoolForCore("Trace PC", 1, 0, 0);
  d.config_items.addBoolForCore("Trace PC", 0, 0, 3);
  d.config_items.addBoolForCore("Trace Cache Misses and Function Calls", 1, 0, 3);
  d.configure();
  EXPECT_EQ(d.core_id, 3u);
  EXPECT_EQ(d.mode, 1u);
  EXPECT_EQ(d.plugin_info.has_data_addrs, 1);
}

TEST(PDtraceDecoderObject, WidthsAndTcNumberOutOfRangeAreHeldToTheirLimits) {
  Decoder dec;
  dec.d->config_items.addNumForCore("PDtrace TC ID Number", 12, 0, 0);
  // Decoder has already added the two widths, so they are changed with setNum, while the TC items
  // are new and are added.
  dec.d->config_items.setNum("TW src width", 6, 0);
  dec.d->config_items.addNum("TCbits", 40, 0);
  dec.d->config_items.setNum("Data Order Bit Width", 33, 0);
  OutputCapture out;
  dec.d->configure();
  EXPECT_EQ(dec.d->config.frames.tc_number, 9u);
  EXPECT_EQ(dec.d->config.source_bits, 8u);
  EXPECT_EQ(dec.d->config.frames.tc_bits, PDTRACE_MAX_TC_BITS);
  EXPECT_EQ(dec.d->config.frames.data_order_bits, PDTRACE_MAX_DATA_ORDER_BITS);
  EXPECT_NE(out.joined().find("\"PDtrace TC ID Number\" of 12 is outside 0 to 9; 9 is used"), std::string::npos);
  // The items change only with Configure: a chunk holds them quietly.
  size_t warned = out.messages().size();
  std::vector<u8> raw(8, 0);
  DecodeArgs args = {};
  args.raw_data = raw.data();
  args.raw_size = (u32)raw.size();
  args.first_chunk = 1;
  dec.d->runDecode(&args);
  EXPECT_EQ(dec.d->config.frames.tc_bits, PDTRACE_MAX_TC_BITS);
  EXPECT_EQ(out.messages().size(), warned);
}

TEST(PDtraceDecoderObject, HelpKeysForTargetPerCoreAndPortItems) {
  TraceConfigItems items;
  items.addBool("CM Trace Enable", 0, 0);
  items.addBool("Trace PC", 1, 0);
  items.addBoolForCore("Trace Enable", 1, 0, 1);
  items.addBool("Port 3 Tracing", 0, 0);
  // Called after the items exist, since it sets the key on each item in the list. The per-core
  // item gets a key without its core number, while the port item keeps the port number in its key.
  pdtraceSetHelpKeys(&items, 2);
  EXPECT_STREQ(items.findItem("CM Trace Enable")->help_key, "cfg.trace.pdtrace.cm_enable@connect_mips");
  EXPECT_STREQ(items.findItem("Trace PC")->help_key, "cfg.trace.pdtrace.enable_pc@connect_mips");
  EXPECT_STREQ(items.findItem("Trace Enable (Core 1)")->help_key, "cfg.trace.pdtrace.trace_enable@connect_mips");
  EXPECT_STREQ(items.findItem("Port 3 Tracing")->help_key, "cfg.trace.pdtrace.cm_port_trace3@connect_mips");
}

// ---- The chunk cookie ----

std::string cookie_text(TracePluginPDtrace *d) {
  d->ring.takeForDecode(0);
  DecodeResult result = {};
  d->endChunk(&result);
  UTCharBuffer text;
  JsWrite(&text, result.end_cookie);
  JsFree(result.end_cookie);
  return text.text();
}

// Parses the text and gives it to the decoder. restoreChunkState() is expected to return true even
// for a cookie with bad keys; those show only in the messages. The tree is freed here after use,
// and an unparsable text ends this helper early.
void restore(TracePluginPDtrace *d, const std::string &text) {
  UTString error;
  JsNode *cookie = JsParse(text.c_str(), error);
  ASSERT_NE(cookie, nullptr);
  EXPECT_TRUE(d->restoreChunkState(cookie));
  JsFree(cookie);
}

// A decoder whose every carried field holds a value of its own.
void fill_state(TracePluginPDtrace *d) {
  // Values above 32 bits and u32 values above 2^31 are used on purpose, since a field cut to 32
  // bits or written with the wrong sign would come back different.
  d->stream.trace_word_index = 0x100000005ull;
  d->tf_id = 0x80000001;
  d->stream.stall_cycle_count = 7;
  d->stream.skip_stall_proc = true;
  d->cycle_count = 11;
  d->start_offset = 13;
  d->added_inst = 1;
  d->last_tw_added = 0x100000004ull;
  d->pending_loads = 2;
  d->mode = 1;
  for (u32 i = 0; i < PDTRACE_TC_RECORDS; ++i) {
    PDtraceTCState &tc = d->tc[i];
    tc.curr_pc = 0x80001000 + i;
    tc.is_in_sync = i & 1;
    // TC 2 holds the special ERET target instead of an address, so that this value is carried
    // through the text as well.
    tc.branch_target_addr = i == 2 ? BRANCH_TARGET_ERET : 0x400000 + i;
    tc.last_branch_inst_addr = 0xFFFFFFF0 - i;
    tc.last_da_store = i;
    tc.debug_mode = 1;
  }
  for (u32 i = 0; i < 3; ++i) {
    // Each field gets a value made from its index and the frame's, so swapped fields or frames
    // show up: field 4 of frame 1 is 6, or true if it is a bool.
    TraceFrame tf;
    for (int f = 0; f < TF_FIELD_COUNT; ++f)
      traceFrameFieldSet(&tf, f, traceFrameFields[f].kind == FIELD_BOOL ? (i + f) & 1 : 1 + i + f);
    // Overrides the value set by the loop. The index must name a TC that has a record, otherwise
    // the restoring decoder refuses the frame.
    tf.tc_index = i;
    tf.tf_type = 2 + i;
    tf.tpc_ad = 0xFFFFFFFFull;
    // The newest frame is at the front, so frame 0 is the oldest of the cache and the first to be
    // written to the cookie.
    d->tf_cache.push_front(tf);
  }
  // A partly filled raw frame with the top bit of val set and a word index beyond 32 bits; the
  // next one has a negative length, so the sign must survive too.
  d->stream.queue().push_back(RawTraceFrame{0x8000000000000001ull, 65, 20, 0x1FFFFFFFFull, 3});
  d->stream.queue().push_back(RawTraceFrame{0, -1, 0, 4, 9});
}

TEST(PDtraceCookie, KeysAndKindsInOrder) {
  Decoder dec;
  fill_state(dec.d.get());
  UTString error;
  JsNode *cookie = JsParse(cookie_text(dec.d.get()).c_str(), error);
  ASSERT_NE(cookie, nullptr);
  // 3 leading keys, 10 decoder fields, 10 TCs with 14 fields each, the 2 sizes, 3 cached frames
  // with 35 fields each and 2 raw frames with 5 each: 270 members. A new carried field changes
  // this sum and the offsets below.
  EXPECT_EQ(cookie->value.object.count, 3u + 10 + 140 + 2 + 3 * 35 + 2 * 5);
  const char *const first[] = {"last_tid_write_address_value", "curr_tid", "curr_aid", "TraceWordIndex", "tfId",
                               "stall_cycle_count", "skip_stall_proc", "cycle_count", "start_offset", "added_inst",
                               "last_tw_added", "pending_loads", "mode", "tc0.curr_pc", "tc0.is_in_sync",
                               "tc0.branch_likely", "tc0.branch_target_addr", "tc0.last_branch_inst_addr",
                               "tc0.tracking_da_load", "tc0.last_da_load", "tc0.tracking_da_store",
                               "tc0.last_da_store", "tc0.tracking_sp", "tc0.last_sp", "tc0.in_delay_slot",
                               "tc0.interrupt_mode", "tc0.debug_mode", "tc1.curr_pc"};
  for (size_t i = 0; i < sizeof first / sizeof first[0]; ++i)
    EXPECT_STREQ(cookie->value.object.members[i]->key, first[i]) << i;
  JsMember **m = cookie->value.object.members;
  // The cache size follows the 153 fixed members. Its frames take 105 more after it, so the queue
  // size is found at 153 + 1 + 105 = 259.
  u32 cache_at = 3 + 10 + 140;
  EXPECT_STREQ(m[cache_at]->key, "tf_cache_size");
  for (int f = 0; f < TF_FIELD_COUNT; ++f)
    EXPECT_EQ(std::string(m[cache_at + 1 + f]->key), std::string("tf_cache.") + traceFrameFields[f].name + "0");
  EXPECT_STREQ(m[cache_at + 1 + 35]->key, "tf_cache.inscomp1");
  u32 queue_at = cache_at + 1 + 3 * 35;
  const char *const queue_keys[] = {"tf_queue_size", "tf_queue.val0", "tf_queue.bits0", "tf_queue.bits_filled0",
                                    "tf_queue.original_trace_word0", "tf_queue.tw_stall_cycles0", "tf_queue.val1"};
  for (size_t i = 0; i < sizeof queue_keys / sizeof queue_keys[0]; ++i)
    EXPECT_STREQ(m[queue_at + i]->key, queue_keys[i]);
  i64 value = 0;
  u8 flag = 0;
  EXPECT_TRUE(JsObjectGetInt64(cookie, "tc0.curr_pc", &value));
  // curr_pc of TC 0 is 0x80001000, that is 2147487744; less 2^32 it is -2147479552.
  EXPECT_EQ(value, -2147479552) << "a u32 above 2^31 is written as a negative Int32";
  EXPECT_TRUE(JsObjectGetInt64(cookie, "TraceWordIndex", &value));
  EXPECT_EQ(value, 0x100000005ll) << "the word index keeps all 64 bits";
  EXPECT_TRUE(JsObjectGetBool(cookie, "tc1.is_in_sync", &flag));
  EXPECT_EQ(flag, 1);
  EXPECT_TRUE(JsObjectGetInt64(cookie, "tf_cache.tf_type0", &value));
  EXPECT_EQ(value, 2) << "oldest first: the newest of the cache is written last";
  JsFree(cookie);
  // Writing the cookie has emptied both: the frames now live only in the cookie.
  EXPECT_TRUE(dec.d->tf_cache.empty());
  EXPECT_TRUE(dec.d->stream.queue().empty());
}

TEST(PDtraceCookie, EveryCarriedFieldSurvivesTheTextRoundTrip) {
  Decoder from, to;
  fill_state(from.d.get());
  from.d->resume_queue = true;
  // These copies must be made before cookie_text(), which empties the cache and the queue of the
  // source decoder.
  TraceFrameRing expected_cache = from.d->tf_cache;
  PDtraceRing<RawTraceFrame> expected_queue = from.d->stream.queue();
  PDtraceTCState expected_tc[PDTRACE_TC_RECORDS];
  memcpy(expected_tc, from.d->tc, sizeof expected_tc);
  std::string text = cookie_text(from.d.get());
  OutputCapture out;
  restore(to.d.get(), text);
  // A cookie written by this decoder must be read back without a single complaint.
  EXPECT_EQ(out.messages().size(), 0u) << out.joined();
  TracePluginPDtrace &d = *to.d;
  EXPECT_EQ(d.stream.trace_word_index, 0x100000005ull);
  EXPECT_EQ(d.tf_id, 0x80000001u);
  EXPECT_EQ(d.stream.stall_cycle_count, 7u);
  EXPECT_TRUE(d.stream.skip_stall_proc);
  EXPECT_EQ(d.cycle_count, 11u);
  EXPECT_EQ(d.start_offset, 13u);
  EXPECT_EQ(d.added_inst, 1);
  EXPECT_EQ(d.last_tw_added, 0x100000004ull);
  EXPECT_EQ(d.pending_loads, 2);
  EXPECT_EQ(d.mode, 1u);
  EXPECT_TRUE(d.resume_queue);
  // Compares the whole records at once, so a field added to the TC state and set in fill_state is
  // checked here without a line of its own.
  EXPECT_EQ(memcmp(d.tc, expected_tc, sizeof expected_tc), 0);
  // Sizes are asserted first, because the loops index both rings and must not run past the shorter
  // one.
  ASSERT_EQ(d.tf_cache.size(), expected_cache.size());
  for (size_t i = 0; i < d.tf_cache.size(); ++i)
    for (int f = 0; f < TF_FIELD_COUNT; ++f)
      EXPECT_EQ(traceFrameFieldGet(d.tf_cache[i], f), traceFrameFieldGet(expected_cache[i], f))
          << i << " " << traceFrameFields[f].name;
  ASSERT_EQ(d.stream.queue().size(), expected_queue.size());
  for (size_t j = 0; j < expected_queue.size(); ++j) {
    EXPECT_EQ(d.stream.queue()[j].val, expected_queue[j].val);
    EXPECT_EQ(d.stream.queue()[j].bits, expected_queue[j].bits);
    EXPECT_EQ(d.stream.queue()[j].bits_filled, expected_queue[j].bits_filled);
    EXPECT_EQ(d.stream.queue()[j].original_trace_word, expected_queue[j].original_trace_word);
    EXPECT_EQ(d.stream.queue()[j].tw_stall_cycles, expected_queue[j].tw_stall_cycles);
  }
}

// Edits of one cookie text and the messages they must give, in order.
struct CookieCase {
  const char *name;
  const char *find;     // text replaced in the cookie ("" for none)
  const char *replace;
  std::vector<std::string> messages;
};

std::string replaced(std::string text, const char *find, const char *replace) {
  // An empty find means the cookie is used as it is. Otherwise only the first occurrence is
  // replaced.
  if (*find == '\0') return text;
  size_t at = text.find(find);
  // A text that is not found fails the test. Without this, a renamed key would leave the cookie
  // intact, and a case that expects no messages would pass without testing anything. The check
  // below is still needed, since EXPECT does not stop and replace() would throw on npos.
  EXPECT_NE(at, std::string::npos) << find;
  if (at != std::string::npos) text.replace(at, strlen(find), replace);
  return text;
}

TEST(PDtraceCookie, MissingOrIllTypedKeysGiveTheMessagesAndNothingElse) {
  // One message for each of the 3 cached and 2 raw frames of fill_state, then the closing one.
  // Once reading has failed, each later frame is refused as well.
  const std::vector<std::string> all_refused = {"Error reading packet 0 into the cache",
                                                "Error reading packet 1 into the cache",
                                                "Error reading packet 2 into the cache",
                                                "Error reading incomplete TFs into the queue.",
                                                "Error reading incomplete TFs into the queue.",
                                                "Error reading saved data between chunks"};
  // The place of the first failure decides the messages. A bad mode, tfId or TC flag comes before
  // the frames, so all six appear. A missing key in cached frame 1 leaves frame 0 accepted and
  // refuses the rest. A bad raw frame 0 leaves the cache accepted and refuses the two raw frames.
  // A missing or negative cache size gives no message.
  const CookieCase cases[] = {
      {"intact", "", "", {}},
      {"no mode", "\"mode\" : 1, ", "", all_refused},
      {"tfId of the wrong kind", "\"tfId\" : -2147483647", "\"tfId\" : \"x\"", all_refused},
      {"a TC flag of the wrong kind", "\"tc9.debug_mode\" : true", "\"tc9.debug_mode\" : 1", all_refused},
      {"no cache size", "\"tf_cache_size\" : 3", "\"tf_cache_sizes\" : 3", {}},
      {"a cache entry key missing", "\"tf_cache.LSm1\" :", "\"tf_cache.LSmX\" :",
       {"Error reading packet 1 into the cache", "Error reading packet 2 into the cache",
        "Error reading incomplete TFs into the queue.", "Error reading incomplete TFs into the queue.",
        "Error reading saved data between chunks"}},
      {"a queue size far beyond the members", "\"tf_queue_size\" : 2", "\"tf_queue_size\" : 2147483647",
       {}},
      {"a negative cache size", "\"tf_cache_size\" : 3", "\"tf_cache_size\" : -3", {}},
      {"a frame of TC 9, the last with a record", "\"tf_cache.tc_index0\" : 0", "\"tf_cache.tc_index0\" : 9", {}},
      {"a frame of TC 10, the first without one", "\"tf_cache.tc_index0\" : 0", "\"tf_cache.tc_index0\" : 10",
       all_refused},
      {"a frame of TC 12", "\"tf_cache.tc_index0\" : 0", "\"tf_cache.tc_index0\" : 12", all_refused},
      {"a raw frame longer than 64 bits", "\"tf_queue.bits_filled0\" : 20", "\"tf_queue.bits_filled0\" : 200",
       {"Error reading incomplete TFs into the queue.", "Error reading incomplete TFs into the queue.",
        "Error reading saved data between chunks"}},
  };
  Decoder source;
  fill_state(source.d.get());
  const std::string text = cookie_text(source.d.get());
  for (const CookieCase &c : cases) {
    Decoder dec;
    OutputCapture out;
    restore(dec.d.get(), replaced(text, c.find, c.replace));
    std::vector<std::string> got;
    for (const auto &m : out.messages()) got.push_back(m.text);
    if (std::string(c.name) == "a queue size far beyond the members") {
      // Cut to what the members can hold: only the message of each entry
      // that is not there, a bounded number of them.
      EXPECT_LE(got.size(), 100u) << c.name;
      continue;
    }
    // Compares the full list, so the order and number of messages count as well as their texts.
    EXPECT_EQ(got, c.messages) << c.name;
  }
}

TEST(PDtraceCookie, AWordIndexOfAnOlderSignedCookieReadsAsItsLow32Bits) {
  Decoder dec;
  // -5 must be widened without its sign: 2^32 - 5 = 0xFFFFFFFB. Sign extension would set the upper
  // 32 bits and give a huge word index. The other keys are absent, which does not keep this one
  // from being read.
  restore(dec.d.get(), "{ \"TraceWordIndex\" : -5 }");
  EXPECT_EQ(dec.d->stream.trace_word_index, 0xFFFFFFFBull);
}

TEST(PDtraceCookie, ANullCookieResetsEverything) {
  Decoder dec;
  fill_state(dec.d.get());
  // A null cookie is no failure: the call returns true and the carried fields go back to zero or
  // empty.
  EXPECT_TRUE(dec.d->restoreChunkState(NULL));
  EXPECT_EQ(dec.d->stream.trace_word_index, 0u);
  EXPECT_EQ(dec.d->tc[3].curr_pc, 0u);
  EXPECT_TRUE(dec.d->tf_cache.empty());
  EXPECT_TRUE(dec.d->stream.queue().empty());
  EXPECT_EQ(dec.d->mode, 1u) << "the mode is configuration, not carried state";
}

}  // namespace

namespace {

// A SYNC word announcing a pending load whose value never comes must not
// hold the loads behind it for ever: past 500 queued frames they go on.
TEST(PDtraceQueue, APendingLoadThatNeverArrivesHoldsNoMoreThanTheQueueLimit) {
  Decoder dec;
  static const char *const choices[] = {"Off", "Loads"};
  static const u32 codes[] = {0, 8};
  dec.d->config_items.addChoiceForCore("Data Value Capture", 2, choices, "Loads", codes, 0);
  dec.d->configure();
  dec.d->readChunkConfig(false);
  dec.d->ring.takeForDecode(0);
  dec.d->resetForDecode();
  // The count above the sync word announces one pending load. No data frame follows, so the loads
  // behind it wait for a value that does not come.
  std::vector<RawTraceFrame> frames = {tf3(INSCOMP_IPC, TTYPE_TMOAS, SYNC | 1 << 16)};
  for (int i = 0; i < 600; ++i) frames.push_back(tf2(INSCOMP_IL));
  size_t most = 0;
  for (const RawTraceFrame &f : frames) {
    EXPECT_EQ(dec.d->processTraceFrame(&f, false), PDTRACE_STATUS_GO_ON);
    most = std::max(most, dec.d->tf_cache.size());
  }
  // A new frame is queued before the oldest is let go, so the cache may hold one more than the
  // limit.
  EXPECT_LE(most, PDTRACE_CACHE_LIMIT + 1);
  // Letting frames go past the limit does not use up the announced load: the count stays at 1.
  EXPECT_EQ(dec.d->pending_loads, 1);
}

// Past the limit, and not at it, the oldest waiting frame goes on, whether
// it waits for a pending load's value (loads after a sync that counts one
// that never comes) or for its own (a load in sync, then plain instructions).
TEST(PDtraceQueue, TheQueueLimitsEdge) {
  struct Row {
    const char *name;
    bool pending;  // else a load waiting for its own value
    size_t after;  // frames after the first waiting one
    size_t held;   // frames in the cache afterwards
  };
  const size_t LIMIT = PDTRACE_CACHE_LIMIT;
  const Row rows[] = {
      {"pending: up to the limit behind the oldest, it waits", true, LIMIT, LIMIT + 1},
      {"pending: one more, the oldest goes on", true, LIMIT + 1, LIMIT + 1},
      {"own value: up to the limit behind it, the load waits", false, LIMIT, LIMIT + 1},
      {"own value: one more, the load goes on and the rest with it", false, LIMIT + 1, 0},
  };
  static const char *const choices[] = {"Off", "Loads"};
  static const u32 codes[] = {0, 8};
  for (const Row &row : rows) {
    Decoder dec;
    dec.d->config_items.addChoiceForCore("Data Value Capture", 2, choices, "Loads", codes, 0);
    // The longest row runs 1 + 9 + 1 + LIMIT + 1 = LIMIT + 12 instructions, so the program covers
    // them all.
    dec.program(std::vector<u32>(LIMIT + 16, NOP));
    dec.d->configure();
    dec.d->readChunkConfig(false);
    dec.d->ring.takeForDecode(0);
    dec.d->resetForDecode();
    OutputCapture quiet;
    std::vector<RawTraceFrame> frames = row.pending ? std::vector<RawTraceFrame>{tf3(INSCOMP_IPC, TTYPE_TMOAS,
                                                                                     SYNC | 1 << 16)}
                                                    : concat({sync_at(BASE), repeat(tf2(INSCOMP_I), 9)});
    frames.push_back(tf2(INSCOMP_IL));
    frames = concat({frames, repeat(tf2(row.pending ? INSCOMP_IL : INSCOMP_I), (int)row.after)});
    // No drain with a null frame here: it would empty the cache and hide how many frames were
    // being held.
    for (const RawTraceFrame &f : frames) dec.d->processTraceFrame(&f, false);
    EXPECT_EQ(dec.d->tf_cache.size(), row.held) << row.name;
  }
}

// Without TC numbers in the trace every frame is the decoded TC's, so a
// configured TC other than 0 still gets its instructions.
// A frame that stops for an opcode the trace server must supply is tried
// again from the state it started in: a re-synchronising branch frame out of
// sync must not come back in sync and look up a branch before its target.
TEST(PDtraceQueue, AStopForAMissingOpcodeRetriesFromTheStateBeforeIt) {
  const u32 TARGET = 0x00500000;
  Decoder dec;
  dec.d->configure();
  dec.d->readChunkConfig(false);
  // With this set, a missing opcode stops decoding with PDTRACE_STATUS_OPCODE_MISSING and its
  // address in opcode_miss_addr.
  dec.d->read_target_opcodes = 1;
  dec.d->ring.takeForDecode(0);
  dec.d->resetForDecode();
  OutputCapture quiet;
  // The branch frame carries no PC, so it waits for the frame behind it. That is why the stop
  // comes with the second call and not with the first.
  RawTraceFrame ib = tf3(INSCOMP_IB, TTYPE_TMOAS, 0), pc = tf3(INSCOMP_NI, TTYPE_TPC, TARGET);
  EXPECT_EQ(dec.d->processTraceFrame(&ib, false), PDTRACE_STATUS_GO_ON);
  EXPECT_EQ(dec.d->processTraceFrame(&pc, false), PDTRACE_STATUS_OPCODE_MISSING);
  EXPECT_EQ(dec.d->opcode_miss_addr, TARGET);
  EXPECT_EQ(dec.d->decodedTC().is_in_sync, 0);
  // Supplies the opcodes as the server would. The null frame below then retries the held one, and
  // the instruction must appear exactly once.
  dec.program({NOP, NOP}, TARGET);
  EXPECT_EQ(dec.d->processTraceFrame(NULL, true), PDTRACE_STATUS_GO_ON) << std::hex << dec.d->opcode_miss_addr;
  EXPECT_EQ(joined(dec.summary()), "I 00500000 c1 t0");
}

// Past the queue limit the oldest frame goes on without its data; if it
// then stops for an opcode the trace server must supply, it is tried again
// when decoding goes on, as any stopped frame is, instead of being lost.
TEST(PDtraceQueue, AnOpcodeStopPastTheQueueLimitRetriesTheFrame) {
  std::vector<RawTraceFrame> frames = concat({sync_at(BASE), {tf2(INSCOMP_IL), tf2(INSCOMP_I)}});
  // 520 frames that are no instructions but still fill the queue, enough to push it past its limit
  // while the load waits for its value.
  for (u32 i = 0; i < 520; ++i) frames.push_back(tf3(INSCOMP_NI, TTYPE_TPC, BASE + 4 * i));
  // Decodes the same frames twice: once with the opcodes known from the start, once with each
  // supplied only after the decoder has stopped for it. Both ways must give the same instructions
  // and data.
  auto decode = [&frames](bool on_demand) {
    Decoder dec;
    static const char *const choices[] = {"Off", "Loads"};
    static const u32 codes[] = {0, 8};
    dec.d->config_items.addChoiceForCore("Data Value Capture", 2, choices, "Loads", codes, 0);
    dec.d->configure();
    dec.d->readChunkConfig(false);
    dec.d->read_target_opcodes = on_demand;
    if (!on_demand) dec.program({NOP, LW_T0_GP, NOP, NOP});
    dec.d->ring.takeForDecode(0);
    dec.d->resetForDecode();
    OutputCapture quiet;
    // A stopped frame stays queued; the next frame goes on with it, as the
    // next chunk would.
    auto supply = [&dec](int status) {
      if (status == PDTRACE_STATUS_OPCODE_MISSING)
        dec.program({dec.d->opcode_miss_addr == BASE + 4 ? LW_T0_GP : NOP}, dec.d->opcode_miss_addr);
      return status;
    };
    for (const RawTraceFrame &f : frames) supply(dec.d->processTraceFrame(&f, false));
    // Each try may stop for one more opcode, so the drain is repeated after each supply. The bound
    // of 8 keeps the test from looping for ever if a frame never gets through.
    for (int tries = 0; tries < 8 && supply(dec.d->processTraceFrame(NULL, true)) != PDTRACE_STATUS_GO_ON; ++tries) {
    }
    // The texts of dropped frames may come before or after the retried
    // instruction; the instructions and data may not change.
    std::vector<std::string> kept;
    // Keeps instructions, data and lost jumps and drops strings and other events, whose place may
    // differ between the two ways.
    for (const std::string &line : dec.summary())
      if (line[0] == 'I' || line[0] == 'D' || line == "E31") kept.push_back(line);
    return kept;
  };
  std::vector<std::string> all_known = decode(false);
  // Checks the reference itself, so that two equally empty results could not pass as equal.
  ASSERT_EQ(all_known.size(), 4u);
  EXPECT_EQ(all_known[1], "I 00400004 c1 t0");
  EXPECT_EQ(joined(decode(true)), joined(all_known));
}

TEST(PDtraceQueue, UntracedTcNumbersBelongToTheConfiguredTc) {
  Decoder dec;
  dec.d->config_items.addNumForCore("PDtrace TC ID Number", 3, 0, 0);
  dec.program({NOP, NOP});
  EXPECT_EQ(joined(dec.run(concat({sync_at(BASE), {tf2(INSCOMP_I)}}))), run_of(BASE, 2));
  // The record of TC 3 has moved on by the two instructions, which shows that the frames were
  // booked there and not on TC 0.
  EXPECT_EQ(dec.d->tc[3].curr_pc, BASE + 8);
}

}  // namespace

namespace {

// Keeps the stop reason of the last response. It stays 99 if no response arrives, so a test can
// notice that.
struct ResultSink : TraceFrameSink {
  void sendDecodeResponse(const DecodeResponse &r) override { stop_reason = r.stop_reason; }
  void notifyUserOfTraceProblem(const char *, const char *) override {}
  u32 stop_reason = 99;
};

// Raw words as they lie in the input: high half, then low half, each
// little-endian.
std::vector<u8> raw_words(const std::vector<u64> &words) {
  // The word 0x0123456789ABCDEF becomes the bytes 67 45 23 01 EF CD AB 89.
  std::vector<u8> raw;
  for (u64 w : words)
    for (u32 half : {(u32)(w >> 32), (u32)w})
      for (int b = 0; b < 4; ++b) raw.push_back((u8)(half >> (8 * b)));
  return raw;
}

// A word of source 0 (W = 4) holding one frame from bit 8, padded with NI.
u64 word_of(const RawTraceFrame &f) {
  u64 payload = f.val;
  // Each padding frame is a 4-bit TF2 with a zero inscomp. Zeros in place of them would be read as
  // the start of another kind of frame. Behind a TF3 of 42 bits there is room for three; the 2
  // bits left over are too few for a fourth and stay zero. The frame itself must fit in 56 bits.
  for (int at = f.bits; at + 4 <= 56; at += 4) payload |= 1ull << at;
  return payload << 8 | 1;
}

struct ChunkCase {
  const char *name;
  std::vector<u64> words;
  bool last;
  std::string expected;
  u32 stop_reason;
};

TEST(PDtraceChunk, MarkersOtherSourcesAndTheEndOfTheLastChunk) {
  const u64 ipc = word_of(tf3(INSCOMP_IPC, TTYPE_TMOAS, SYNC)), pc = word_of(tf3(INSCOMP_NI, TTYPE_TPC, BASE));
  // The marker's upper half is the address up to which instructions are filled in, not including
  // it: with BASE + 12, the last one is BASE + 8. The filled-in instructions have cycle count 0.
  const u64 fill_to_12 = (u64)(BASE + 12) << 32 | 0x4B500300, flush = 0x4B500000;
  // The source number lies in bits 4 to 7: F for the Coherence Manager word, C for the
  // system-trace word. The first is printed as its two halves, 01234567:800000f1.
  const u64 cm_word = 0x1234567800000F1ull, system_word = 0x00000000000000C1ull;
  // "S EOB" closes the output of a last chunk, even an empty one. In a chunk that is not the last,
  // the sync alone gives no packets yet, so the row with the fill marker expects nothing.
  const ChunkCase cases[] = {
      {"an empty last chunk", {}, true, "S EOB", STOP_LAST_CHUNK_DONE},
      {"an empty chunk", {}, false, "", STOP_CHUNK_DONE},
      {"a fill marker ends the last chunk with the instructions up to it", {ipc, pc, fill_to_12}, true,
       "I 00400000 c1 t0 | I 00400004 c0 t0 | I 00400008 c0 t0 | S EOB", STOP_LAST_CHUNK_DONE},
      {"a fill marker of a chunk that is not the last does nothing", {ipc, pc, fill_to_12}, false, "", STOP_CHUNK_DONE},
      {"a flush marker drops the queued sync", {ipc, pc, flush}, true, "S EOB", STOP_LAST_CHUNK_DONE},
      {"a word of the Coherence Manager becomes a string", {cm_word}, false, "S CM Packet: 01234567:800000f1, TW: 0",
       STOP_CHUNK_DONE},
      {"system-trace words need their item", {system_word}, false, "", STOP_CHUNK_DONE},
  };
  for (const ChunkCase &c : cases) {
    // The decoder is set up here and not through Decoder, because the stop reason reaches the test
    // only through the sink, and runDecode() takes raw bytes instead of single frames.
    ResultSink sink;
    TraceInitData init = {};
    init.arch = 37;
    init.bigendian_code = 1;
    TracePluginPDtrace d(&sink, &init);
    d.config_items.addBool("Has 32 bit AD bus", 1, 0);
    d.config_items.addNum("TW src width", 2, 0);
    d.config_items.addBoolForCore("Trace PC", 1, 0, 0);
    d.configure();
    // Known opcodes up to BASE + 28, more than the fill marker asks for, so filling in does not
    // stop at a missing opcode.
    for (u32 i = 0; i < 8; ++i) d.opcode_cache.pokeU32(BASE + 4 * i, NOP);
    std::vector<u8> raw = raw_words(c.words);
    DecodeArgs args = {};
    args.raw_data = raw.data();
    args.raw_size = (u32)raw.size();
    // Each case is a trace of its own, so its chunk is the first one even when it is not the last.
    args.first_chunk = 1;
    args.last_chunk = c.last;
    d.runDecode(&args);
    std::vector<std::string> out = packet_summary(d.cur_buf());
    EXPECT_EQ(joined(out), c.expected) << c.name;
    EXPECT_EQ(sink.stop_reason, c.stop_reason) << c.name;
  }
}

}  // namespace
