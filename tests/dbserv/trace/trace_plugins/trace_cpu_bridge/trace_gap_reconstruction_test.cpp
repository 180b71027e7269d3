/*
 * Drives the search that fills holes in an instruction trace, using tiny programs in MIPS
 * encoding. A program is poked into the opcode cache, its first instruction is written as traced,
 * and reconstructGap or searchGap then has to find the way to a resume address. The fixture does
 * this in a child process: one callback writes into the chunk, a second one checks the packets and
 * the register knowledge left in the bridge. Tests that need more than the yes or no of
 * reconstructGap call searchGap directly.
 */
#include "trace_gap_reconstruction.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>

#include "stub_frame.h"
#include "xswitch.h"

namespace {

// The few instructions the stand-in plugin understands.
u32 addiu(u32 rt, u32 rs, u16 imm) { return 9u << 26 | rs << 21 | rt << 16 | imm; }
// The offset counts words from the instruction behind the branch: from 0x104 to 0x110 it is (0x110
// - 0x104 - 4) / 4 = 2. Both addresses must be multiples of 4.
u32 beq(u32 rs, u32 rt, u64 from, u64 to) { return 4u << 26 | rs << 21 | rt << 16 | (u16)((to - from - 4) / 4); }
u32 jump(u64 to) { return 2u << 26 | (u32)((to >> 2) & 0x3FFFFFF); }
u32 jr(u32 rs) { return rs << 21 | 8; }
const u32 LW_R4 = 0x8C040000;

// Opcode by address, in address order. The programs assume no delay slot: after a taken branch at
// 0x104 the next expected packet is that of 0x110.
typedef std::map<u64, u32> Program;

// Traced: 0x100 sets r2. The gap begins behind it; trace resumes at 0x114.
// r3 is never known, so "beq r3" cannot be decided.
const Program UNDECIDABLE_TAKEN_ONLY = {
    {0x100, addiu(2, 0, 5)},   {0x104, beq(3, 0, 0x104, 0x110)}, {0x108, addiu(4, 0, 1)},
    {0x10C, jump(0x200)},      {0x110, addiu(4, 0, 2)},          {0x114, addiu(0, 0, 0)},
    {0x200, jump(0x200)},
};

// The fall-through way goes 0x108, 0x10C and jumps to 0x114; the taken way goes through 0x110 and
// runs on into 0x114. With two ways that fit, neither may be chosen.
const Program UNDECIDABLE_BOTH_REACH = {
    {0x100, addiu(2, 0, 5)}, {0x104, beq(3, 0, 0x104, 0x110)}, {0x108, addiu(4, 0, 1)},
    {0x10C, jump(0x114)},    {0x110, addiu(4, 0, 2)},          {0x114, addiu(0, 0, 0)},
};

// r2 is known, so the branch is decided: taken.
const Program DECIDABLE = {
    {0x100, addiu(2, 0, 0)}, {0x104, beq(2, 0, 0x104, 0x110)}, {0x108, addiu(4, 0, 1)},
    {0x10C, jump(0x200)},    {0x110, addiu(4, 0, 2)},          {0x114, addiu(0, 0, 0)},
    {0x200, jump(0x200)},
};

// The fall-through path reaches 0x114 alone; the taken path meets a second
// undecidable branch whose two ways both reach it.
const Program ONE_FOUND_ONE_AMBIGUOUS = {
    {0x100, addiu(2, 0, 5)}, {0x104, beq(3, 0, 0x104, 0x110)}, {0x108, jump(0x114)},
    {0x110, beq(6, 0, 0x110, 0x114)}, {0x114, addiu(0, 0, 0)},
};

// Nothing sets r5 here, so the jump at 0x104 has no known target; in the next program the traced
// instruction itself loads r5 with 0x114.
const Program INDIRECT = {{0x100, addiu(2, 0, 5)}, {0x104, jr(5)}, {0x114, addiu(0, 0, 0)}};
const Program INDIRECT_KNOWN = {{0x100, addiu(5, 0, 0x114)}, {0x104, jr(5)}, {0x114, addiu(0, 0, 0)}};
const Program LOAD_IN_GAP = {{0x100, addiu(2, 0, 5)}, {0x104, LW_R4}, {0x108, addiu(0, 0, 0)}};
// The jump at 0x104 goes to itself, so 0x114 is never reached and only a limit can end the walk.
const Program ENDLESS = {{0x100, addiu(2, 0, 5)}, {0x104, jump(0x104)}, {0x114, addiu(0, 0, 0)}};

// One word per packet: I address/flags, E event.
std::string packets(const std::vector<TS_Packet> &list) {
  std::ostringstream out;
  out << std::hex;
  for (const TS_Packet &p : list) {
    if (p.type == TSP_INSTRUCTION) out << "I" << p.instruction.address << "/" << (int)p.flags << " ";
    if (p.type == TSP_DATA) out << "D" << p.data.address << "/" << (int)p.flags << " ";
    if (p.type == TSP_EVENT) out << "E" << std::dec << p.event.event << std::hex << " ";
    if (p.type == TSP_PID) out << "P" << p.pid.tid << ":" << p.pid.aid << " ";
    if (p.type > TSP_EVENT && p.type != TSP_PID) out << "T" << std::dec << (int)p.type << std::hex << " ";
  }
  return out.str();
}

// Pokes the program and writes its first instruction as traced.
void trace_start(StubDecoder *d, const Program &program) {
  for (const auto &insn : program) d->opcode_cache.pokeU32(insn.first, insn.second);
  d->addInstructionPacket(0x100, program.at(0x100), 4, 1, 0, 0, 0);
}

class GapReconstruction : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *name : {"QZT_STUB_CPU_FAIL", "QZT_STUB_CPU_REGISTERS", "QZT_STUB_CPU_PC", "QZT_STUB_CPU_RECON",
                             "QZT_STUB_CPU_EXEC", "QZT_STUB_CPU_REWRITE"})
      unsetenv(name);
    install.standardStub(StubFrame::MAJOR);
  }
  // Runs script inside a chunk of a frame with reconstruction on; check
  // sees the chunk's packets and the bridge.
  void inChunk(const std::function<void(StubDecoder *)> &script,
               const std::function<void(const std::string &, TraceCpuBridge *)> &check) {
    ChildResult child = install.run([&] {
      StubFrame frame(install);
      ASSERT_TRUE(frame.start());
      frame.plugin->reconstruct_gaps = 1;
      frame.plugin->max_gap = 10;
      frame.plugin->configure();
      frame.decode(script);
      // Checked inside the child, while the frame and its bridge still exist; the parent looks
      // only at the exit code and the error text.
      check(packets(frame.sink.responses.back()), frame.bridge());
    });
    EXPECT_EQ(child.exit_code, 0) << child.err;
  }
  PluginInstall install;
};

// packets begins with the traced I100/0; filled-in packets carry flag 1. A gap that cannot be
// filled leaves E2 instead, and then even r2, set by the traced instruction, is unknown.
struct GapRow {
  const char *what;
  const Program *program;
  u64 resume;
  bool reconstructed;
  const char *packets;
  i32 r4;  // -1: unknown
  bool r2_known;
};

// In the first row the fall-through way runs 0x108, 0x10C and then circles at 0x200 until it is
// given up, while the taken way runs 0x110 and arrives at 0x114. That leaves I104 and I110 to be
// written, and r4 is 2 from 0x110, not 1 from 0x108.
TEST_F(GapReconstruction, SmallPrograms) {
  const GapRow rows[] = {
      {"only the taken way reaches the resume address: its packets and registers", &UNDECIDABLE_TAKEN_ONLY, 0x114,
       true, "I100/0 I104/1 I110/1 ", 2, true},
      {"both ways reach it: ambiguous, knowledge forgotten", &UNDECIDABLE_BOTH_REACH, 0x114, false, "I100/0 E2 ", -1,
       false},
      {"the next address is the resume address: nothing to add", &UNDECIDABLE_TAKEN_ONLY, 0x104, true, "I100/0 ", -1,
       true},
      {"a branch the plugin decides is followed without trials", &DECIDABLE, 0x114, true, "I100/0 I104/1 I110/1 ", 2,
       true},
      {"found on one way, ambiguous on the other: ambiguous", &ONE_FOUND_ONE_AMBIGUOUS, 0x114, false, "I100/0 E2 ", -1,
       false},
      {"an indirect branch without a target", &INDIRECT, 0x114, false, "I100/0 E2 ", -1, false},
      {"an indirect branch whose register is known", &INDIRECT_KNOWN, 0x114, true, "I100/0 I104/1 ", -1, false},
      {"the budget runs out", &ENDLESS, 0x114, false, "I100/0 E2 ", -1, false},
  };
  for (const GapRow &row : rows) {
    SCOPED_TRACE(row.what);
    inChunk(
        [&](StubDecoder *d) {
          trace_start(d, *row.program);
          EXPECT_EQ(reconstructGap(d, row.resume, 1), row.reconstructed);
        },
        [&](const std::string &written, TraceCpuBridge *b) {
          EXPECT_EQ(written, row.packets);
          EXPECT_EQ(b->record(4)->valid != 0 ? (i32)b->record(4)->value : -1, row.r4);
          EXPECT_EQ(b->record(2)->valid != 0, row.r2_known);
          // Trials of branch ways work on checkpoints, and none may stay active once the search is
          // over, whether it succeeded or not.
          EXPECT_EQ(b->active_checkpoint, nullptr);
        });
  }
}

// The instruction record handed to the plugin with the room for its
// accesses is the walk's own: what the plugin writes into it never reaches
// the chunk nor switches the address space.
TEST_F(GapReconstruction, APluginRewritingTheInstructionItIsHandedChangesNothing) {
  setenv("QZT_STUB_CPU_RECON", "1", 1);
  for (const char *rewrite : {"event", "pid", "type", "length"}) {
    SCOPED_TRACE(rewrite);
    setenv("QZT_STUB_CPU_REWRITE", rewrite, 1);
    inChunk(
        [](StubDecoder *d) {
          trace_start(d, LOAD_IN_GAP);
          EXPECT_TRUE(reconstructGap(d, 0x108, 1));
        },
        [](const std::string &written, TraceCpuBridge *b) {
          EXPECT_EQ(written, "I100/0 I104/1 D1000/1 ");
          const TS_Packet *load = (const TS_Packet *)b->plugin->cur_buf()->base + 1;
          EXPECT_EQ(load->instruction.opcode, LW_R4);
          EXPECT_EQ(load->instruction.length_code, 4);
          EXPECT_EQ(b->plugin->curr_aid, 0u);
          EXPECT_EQ(b->current_aid, 0u);
        });
  }
}

// No instruction of the program writes r7, so the 70 planted before the search must still be there
// once both ways have been tried. The PC record must stand at 0x110, the last instruction of the
// way that was kept, and not at 0x200 where the other way circles.
TEST_F(GapReconstruction, TheTakenWayStateSurvivesTheTrialOfTheOtherWay) {
  inChunk(
      [](StubDecoder *d) {
        trace_start(d, UNDECIDABLE_TAKEN_ONLY);
        // Memory and a register the fall-through way would change.
        TraceCpuBridge *b = static_cast<TraceCpuBridge *>(d->cpu_plugin);
        b->setRegister(b->record(7), 70, 0);
        EXPECT_TRUE(reconstructGap(d, 0x114, 1));
      },
      [](const std::string &, TraceCpuBridge *b) {
        EXPECT_EQ(b->record(7)->value, 70u);
        EXPECT_EQ(b->pc_record->value, 0x110u);
      });
}

TEST_F(GapReconstruction, KeptPacketsOfAFailedSearchStayWithinTheWorkArrays) {
  inChunk(
      [](StubDecoder *d) {
        d->max_gap = 100000;  // far above what one search level can hold
        d->reconstruction_aggressiveness = 0x3;
        trace_start(d, ENDLESS);
        EXPECT_FALSE(reconstructGap(d, 0x114, 1));
      },
      [](const std::string &written, TraceCpuBridge *b) {
        // One traced instruction, a full work array of kept packets and one packet behind them. In
        // SmallPrograms the same program leaves only I100/0 E2.
        EXPECT_EQ(b->plugin->cur_buf()->count(), 1u + GAP_WORK_PACKETS + 1u) << written;
        EXPECT_EQ(b->record(2)->valid, 0xFF);  // bit 1: knowledge kept
      });
}

// The codes separate no way found from too many. In the first row the fall-through way arrives,
// but the taken way is itself ambiguous; had that counted as not found, the fall-through way would
// have been picked as the only one.
TEST_F(GapReconstruction, SearchResultCodes) {
  struct Row {
    const char *what;
    const Program *program;
    u8 abort_on_failed_indirect;
    i32 result;
  } rows[] = {
      {"ambiguous below an undecidable branch stays ambiguous", &ONE_FOUND_ONE_AMBIGUOUS, 0, GAP_AMBIGUOUS},
      {"a failed indirect branch ends the walk", &INDIRECT, 0, GAP_NOT_FOUND},
      {"with switch 1366 it abandons the search", &INDIRECT, 1, GAP_ABANDONED},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    inChunk(
        [&](StubDecoder *d) {
          xswitch_values[XSWITCH_ABORT_RECON_ON_FAILED_INDIRECT_BRANCH] = row.abort_on_failed_indirect;
          trace_start(d, *row.program);
          d->addEventPacket(0);  // executes the traced instruction
          std::vector<TS_Packet> out(GAP_WORK_PACKETS);
          u32 budget = 40;
          Checkpoint *chain = NULL;
          EXPECT_EQ(searchGap(d, 0x104, 0, 0x114, 1, out.data(), 100, GAP_EXEC_UNKNOWN, &budget, &chain, 0),
                    row.result);
          // The search hands back checkpoints through chain, which starts as NULL; the caller has
          // to destroy what is left in it.
          TraceCpuBridge::destroyCheckpoint(chain);
        },
        [](const std::string &, TraceCpuBridge *) {});
  }
}

// In 16-bit mode on the variable-length majors an instruction of two
// halfwords keeps its whole opcode; one halfword stays one.
TEST(GapSearchOpcodes, SixteenBitModeInstructionsKeepEveryHalfwordRead) {
  struct Row {
    const char *what;
    u32 major;
    u16 first, second;
    u32 opcode;
    u8 length_code;
  } rows[] = {
      {"major 24, bits 13-15 set and 11-12 not clear: two halfwords", 24, 0xE800, 0x1234, 0xE8001234, 4},
      {"major 16, top bits 5: two halfwords", 16, 0x5001, 0x5678, 0x50015678, 4},
      {"major 24, bits 11-12 clear: one halfword", 24, 0xE000, 0x1234, 0xE000, 2},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    PluginInstall install;
    install.standardStub((int)row.major);
    ChildResult child = install.run([&] {
      TraceInitData init = StubFrame::defaultInit();
      init.cpu_type.cpuMajorType = row.major;
      StubFrame frame(install, init);
      ASSERT_TRUE(frame.start());
      frame.plugin->configure();
      ASSERT_TRUE(frame.plugin->plugin_info.has_variable_length_instructions);
      frame.decode([&](StubDecoder *d) {
        // Each halfword is stored low byte first, 0xE800 as 00 E8, while the expected opcode has
        // the first halfword on top: 0xE8001234. All four bytes are poked in each row, so the last
        // one shows that 0x1234 is not swallowed by a one-halfword instruction.
        const u8 code[4] = {(u8)row.first, (u8)(row.first >> 8), (u8)row.second, (u8)(row.second >> 8)};
        d->opcode_cache.poke(0x200, code, 4);
        std::vector<TS_Packet> out(GAP_WORK_PACKETS);
        u32 budget = 40;
        Checkpoint *chain = NULL;
        EXPECT_EQ(searchGap(d, 0x200, 1, 0x200, 1, out.data(), 100, 1, &budget, &chain, 0), GAP_FOUND);
        TraceCpuBridge::destroyCheckpoint(chain);
        EXPECT_EQ(out[0].instruction.opcode, row.opcode);
        EXPECT_EQ(out[0].instruction.length_code, row.length_code);
      });
    });
    EXPECT_EQ(child.exit_code, 0) << child.err;
  }
}

TEST_F(GapReconstruction, UndecidableBranchesDeeperThanEightAreAbandoned) {
  Program program = {{0x100, addiu(2, 0, 5)}};
  // Each branch targets the very next address, so both ways lead to the following branch and none
  // can be decided. Nine of them, 0x104 to 0x124, go one level beyond eight.
  for (u64 i = 0; i < 9; i++) program[0x104 + 4 * i] = beq(3, 0, 0x104 + 4 * i, 0x104 + 4 * (i + 1));
  program[0x104 + 4 * 9] = addiu(0, 0, 0);
  inChunk(
      [&](StubDecoder *d) {
        trace_start(d, program);
        d->addEventPacket(0);
        std::vector<TS_Packet> out(GAP_WORK_PACKETS);
        u32 budget = 40;
        Checkpoint *chain = NULL;
        EXPECT_EQ(searchGap(d, 0x104, 0, 0x104 + 4 * 9, 1, out.data(), 100, GAP_EXEC_UNKNOWN, &budget, &chain, 0),
                  GAP_ABANDONED);
        TraceCpuBridge::destroyCheckpoint(chain);
      },
      [](const std::string &, TraceCpuBridge *b) { EXPECT_EQ(b->active_checkpoint, nullptr); });
}

}  // namespace
