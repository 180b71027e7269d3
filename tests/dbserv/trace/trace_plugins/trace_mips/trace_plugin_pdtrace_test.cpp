// What the qemu round trip cannot show: hand-built frame sequences for
// exceptions, debug mode, several TCs, data capture, cycle-accurate trace
// and FIFO overflows, each row with the packets it must give; the
// configuration the decoder reads; and its chunk cookie.
#include "trace_plugin_pdtrace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_parse.h"
#include "json_write.h"
#include "mips_insn.h"
#include "output_capture.h"
#include "ut_charbuffer.h"
#include "ut_string.h"

namespace {

const u32 BASE = 0x00400000;
const u32 NOP = 0x00000000;
const u32 SYNC = 0x8000;

struct NoSink : TraceFrameSink {
  void sendDecodeResponse(const DecodeResponse &) override {}
  void notifyUserOfTraceProblem(const char *, const char *) override {}
};

RawTraceFrame raw(u64 bits, i32 length) { return RawTraceFrame{bits, length, length, 0, 0}; }
RawTraceFrame tf2(u32 inscomp) { return raw(1 | (u64)inscomp << 1, 4); }
// TF3 on the 32-bit bus: TEnd 1, TMode 1 unless told.
RawTraceFrame tf3(u32 inscomp, u32 ttype, u32 ad, u32 tmode = 1) {
  return raw((u64)inscomp << 2 | (u64)ttype << 5 | 1ull << 8 | (u64)tmode << 9 | (u64)ad << 10, 42);
}
RawTraceFrame tf4(u32 inscomp, u32 data_order, u32 value) {
  return raw((u64)inscomp << 2 | 4ull << 5 | 1ull << 8 | 1ull << 9 | (u64)data_order << 10 | (u64)value << 14, 46);
}
RawTraceFrame tf6(u32 code, u32 info) { return raw(2 | (u64)code << 3 | (u64)info << 7, 15); }
RawTraceFrame tf5() { return raw(6, 3); }
// With TC numbers of 2 bits after the fixed fields.
RawTraceFrame with_tc(RawTraceFrame f, u32 tc) {
  f.val |= (u64)tc << f.bits;
  f.bits += 2;
  f.bits_filled = f.bits;
  return f;
}
// A sync at pc: the IPC with its SYNC word, then the PC.
std::vector<RawTraceFrame> sync_at(u32 pc, u32 tmoas = SYNC) { return {tf3(INSCOMP_IPC, TTYPE_TMOAS, tmoas), tf3(INSCOMP_NI, TTYPE_TPC, pc)}; }

struct Decoder {
  NoSink sink;
  TraceInitData init{};
  std::unique_ptr<TracePluginPDtrace> d;
  Decoder() {
    init.arch = 37;
    init.bigendian_code = 1;
    d.reset(new TracePluginPDtrace(&sink, &init));
    TraceAppInfo &app = d->app_info;
    app.as_info = new AddressSpace[1];
    app.num_address_spaces = 1;
    app.as_info[0]._aid_tcs_id = TCS_ID::fromId64(0, TCS_ENTITY_ADDRESS_SPACE, 0, 0);
    d->appInfoUpdated();
    d->config_items.addBool("Has 32 bit AD bus", 1, 0);
    d->config_items.addNum("TW src width", 2, 0);
    d->config_items.addNum("Data Order Bit Width", 4, 0);
    d->config_items.addBoolForCore("Trace PC", 1, 0, 0);
  }
  void program(const std::vector<u32> &opcodes, u32 at = BASE) {
    for (size_t i = 0; i < opcodes.size(); ++i) d->opcode_cache.pokeU32(at + 4 * i, opcodes[i]);
  }
  // The frames through the queue processing, then the last-chunk drain.
  std::vector<std::string> run(const std::vector<RawTraceFrame> &frames) {
    d->configure();
    d->readChunkConfig();
    d->ring.takeForDecode(0);
    d->resetForDecode();
    for (const RawTraceFrame &f : frames) EXPECT_EQ(d->processTraceFrame(&f, false), PDTRACE_STATUS_GO_ON);
    EXPECT_EQ(d->processTraceFrame(NULL, true), PDTRACE_STATUS_GO_ON);
    return summary();
  }
  // Instruction, data, event and string packets; debug texts left out.
  std::vector<std::string> summary() {
    std::vector<std::string> out;
    const TS_Packet *p = (const TS_Packet *)d->cur_buf()->base;
    char line[128];
    for (i32 i = 0; i < d->cur_buf()->count(); ++i) {
      switch (p[i].type) {
        case TSP_INSTRUCTION:
          snprintf(line, sizeof line, "I %08x c%u t%llu", (unsigned)p[i].instruction.address, p[i].instruction.cycles,
                   (unsigned long long)p[i].instruction.timestamp);
          break;
        case TSP_DATA:
          snprintf(line, sizeof line, "D %02x %08x s%u v%08x", p[i].data.access, (unsigned)p[i].data.address,
                   p[i].data.size, (unsigned)p[i].data.value);
          break;
        case TSP_EVENT:
          snprintf(line, sizeof line, "E%u", p[i].event.event);
          break;
        case TSP_TEXT_START:
          snprintf(line, sizeof line, "S %.16s", p[i].text.text);
          for (; i + 1 < d->cur_buf()->count() && p[i + 1].type == TSP_TEXT_MORE; ++i)
            snprintf(line + strlen(line), sizeof line - strlen(line), "%.16s", p[i + 1].text.text);
          break;
        default:
          continue;
      }
      out.push_back(line);
    }
    return out;
  }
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

struct Scenario {
  const char *name;
  std::vector<std::pair<const char *, const char *>> items;  // Bool "On" or a choice text
  std::vector<u32> opcodes;                                 // at BASE
  std::vector<RawTraceFrame> frames;
  std::string expected;  // the summary, " | " between packets
};

// n instructions from pc on, one cycle each.
std::string run_of(u32 pc, int n) {
  std::string s;
  char line[40];
  for (int i = 0; i < n; ++i) {
    snprintf(line, sizeof line, "%sI %08x c1 t0", i ? " | " : "", pc + 4 * i);
    s += line;
  }
  return s;
}

const u32 LW_T0_GP = 0x8F880010;   // lw t0,16(gp)
const u32 LW_T1_SP8 = 0x8FA90008;  // lw t1,8(sp)
const u32 LW_T1_SPM4 = 0x8FA9FFFC; // lw t1,-4(sp)
const u32 SW_T0_SP = 0xAFA80000;   // sw t0,0(sp)
const u32 BEQL_8 = 0x51000002;     // beql t0,zero,+8 (target BASE+12 from BASE)
const u32 MTC0_STATUS = 0x40886000; // mtc0 t0,$12
const u32 JR_RA = 0x03E00008;

std::vector<u32> lw_at_4() {
  std::vector<u32> code(520, NOP);
  code[1] = LW_T0_GP;
  return code;
}

std::vector<Scenario> scenarios() {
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
      {"a register jump whose target never comes is lost with event 31", {}, {JR_RA, NOP, NOP},
       concat({sync_at(BASE), {tf2(INSCOMP_I), tf2(INSCOMP_IB)}}), "I 00400000 c1 t0 | I 00400004 c1 t0 | E31"},
  };
}

TEST(PDtraceScenarios, FrameSequencesGiveTheirPackets) {
  for (const Scenario &s : scenarios()) {
    Decoder dec;
    for (const auto &item : s.items) {
      if (std::string(item.second) == "On") {
        std::string name = item.first;
        dec.d->config_items.addBool(item.first, 1, 0);
        if (name == "Trace TC numbers (Core 0)") dec.d->config_items.addNum("TCbits", 2, 0);
      } else {
        static const char *const choices[] = {"Off", "Loads", "Stores"};
        bool value = std::string(item.first).find("Value") != std::string::npos;
        static const u32 address_codes[] = {0, 2, 4}, value_codes[] = {0, 8, 16};
        dec.d->config_items.addChoice(item.first, 3, choices, item.second, value ? value_codes : address_codes);
      }
    }
    dec.program(s.opcodes);
    OutputCapture quiet;
    EXPECT_EQ(joined(dec.run(s.frames)), s.expected)
        << s.name;
  }
}

}  // namespace
