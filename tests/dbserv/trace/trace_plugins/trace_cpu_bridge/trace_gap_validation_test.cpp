/*
 * Feeds complete reference traces to the self-check, which cuts gaps into them, has them
 * reconstructed and marks the outcome with events. The references are built by hand: straight code
 * and a counting loop. SelfCheck::check reseeds the generator, replays one reference as a chunk
 * and returns the messages, the packets and the number of gaps, and the tests compare these with
 * the reference or with a second run. The comparison of data packets is tested separately from a
 * table.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "gen_random.h"
#include "output_capture.h"
#include "stub_frame.h"
#include "trace_events.h"
#include "trace_gap_reconstruction.h"

namespace {

// The expected messages quote this value and the gap numbers that follow from it, so a new seed
// needs new messages.
const u32 SEED = 0x1234;

u32 addiu(u32 rt, u32 rs, u16 imm) { return 9u << 26 | rs << 21 | rt << 16 | imm; }
// Works backwards too: from 0x10C to 0x108 the unsigned difference wraps, and its low 16 bits
// after the division are 0xFFFE, which is -2 words.
u32 bne(u32 rs, u32 rt, u64 from, u64 to) { return 5u << 26 | rs << 21 | rt << 16 | (u16)((to - from - 4) / 4); }
u32 jump(u64 to) { return 2u << 26 | (u32)((to >> 2) & 0x3FFFFFF); }

struct Reference {
  std::vector<std::pair<u64, u32>> program;
  std::vector<TS_Packet> packets;
};

// The stand-in reports variable-length instructions: length codes are kept.
TS_Packet instruction(u64 address, u32 opcode) { return TS_Packet_instruction(address, opcode, 4, 1, 0, 0, 0, true); }

// Straight code, with an overflow now and then, which no gap may swallow.
Reference straight_line() {
  Reference r;
  for (u64 k = 0; k < 3000; k++) {
    u64 address = 0x1000 + 4 * k;
    r.program.push_back({address, addiu(2, 2, 1)});
    r.packets.push_back(instruction(address, addiu(2, 2, 1)));
    // An overflow follows instructions 699, 1399, 2099 and 2799, four in all.
    if (k % 700 == 699) r.packets.push_back(TS_Packet_event(TRACE_EVENT_FIFO_OVERFLOW));
  }
  return r;
}

// A counting loop run again and again: gaps in it end at the first return
// to the resume address, so the check has things to say.
Reference counting_loop() {
  Reference r;
  r.program = {{0x100, addiu(5, 0, 6)}, {0x104, addiu(2, 0, 0)}, {0x108, addiu(2, 2, 1)},
               {0x10C, bne(2, 5, 0x10C, 0x108)}, {0x110, jump(0x104)}};
  u64 pc = 0x100, r2 = 0;
  for (int n = 0; n < 2500; n++) {
    u32 opcode = 0;
    for (const auto &insn : r.program)
      if (insn.first == pc) opcode = insn.second;
    r.packets.push_back(instruction(pc, opcode));
    if (pc == 0x104) r2 = 0;
    if (pc == 0x108) r2++;
    // This line runs the program by hand and must be changed along with it. The 6 is what 0x100
    // puts into r5: 0x108 and 0x10C come round six times, then 0x110 jumps back to 0x104, which
    // clears r2.
    pc = pc == 0x10C ? (r2 != 6 ? 0x108 : 0x110) : pc == 0x110 ? 0x104 : pc + 4;
  }
  return r;
}

// Addresses only, since the self-check adds event packets of its own that the reference does not
// have.
std::string instruction_addresses(const std::vector<TS_Packet> &list) {
  std::string out;
  for (const TS_Packet &p : list)
    if (p.type == TSP_INSTRUCTION) out += std::to_string(p.instruction.address) + " ";
  return out;
}

u32 events(const std::vector<TS_Packet> &list, u32 event) {
  u32 n = 0;
  for (const TS_Packet &p : list) n += p.type == TSP_EVENT && p.event.event == event;
  return n;
}

class SelfCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *name : {"QZT_STUB_CPU_FAIL", "QZT_STUB_CPU_REGISTERS", "QZT_STUB_CPU_PC", "QZT_STUB_CPU_RECON",
                             "QZT_STUB_CPU_EXEC"})
      unsetenv(name);
    install.standardStub(StubFrame::MAJOR);
  }

  struct Run {
    std::string messages;
    std::vector<TS_Packet> packets;
    u32 gaps;
  };

  // One chunk that replays reference through the self-check with SEED, as
  // the validation set-up prepares it.
  static Run check(StubFrame &frame, const Reference &reference) {
    OutputCapture capture;
    frame.decode([&](StubDecoder *d) {
      for (const auto &insn : reference.program) d->opcode_cache.pokeU32(insn.first, insn.second);
      // Generator, seed and gap counter are all set again for each call. Two calls in the same
      // frame would otherwise draw different gaps and number them onwards.
      gen_srandom(SEED);
      d->validation_seed = SEED;
      d->validation_gap = 0;
      validateReconstruction(d, reference.packets.data(), (i32)reference.packets.size());
    });
    return Run{capture.joined(), frame.sink.responses.back(), frame.plugin->validation_gap};
  }

  void inFrame(const std::function<void(StubFrame &)> &body) {
    ChildResult child = install.run([&] {
      StubFrame frame(install);
      ASSERT_TRUE(frame.start());
      frame.plugin->reconstruct_gaps = 1;
      frame.plugin->max_gap = 40;
      frame.plugin->configure();
      body(frame);
    });
    EXPECT_EQ(child.exit_code, 0) << child.err;
  }

  PluginInstall install;
};

TEST_F(SelfCheck, StraightCodeIsReconstructedExactlyAndGapsOverOverflowsAreDrawnAgain) {
  inFrame([](StubFrame &frame) {
    Reference reference = straight_line();
    Run run = check(frame, reference);
    EXPECT_EQ(run.messages, "");
    EXPECT_EQ(instruction_addresses(run.packets), instruction_addresses(reference.packets));
    // Without this the test could pass with hardly a gap cut, as the address lists would then be
    // equal anyway.
    EXPECT_GT(run.gaps, 2u);
    EXPECT_EQ(events(run.packets, 64), run.gaps);
    EXPECT_EQ(events(run.packets, 63), 0u);
    EXPECT_EQ(events(run.packets, TRACE_EVENT_FIFO_OVERFLOW), events(reference.packets, TRACE_EVENT_FIFO_OVERFLOW));
  });
}

TEST_F(SelfCheck, TheSameSeedGivesTheSameGapsAndMessages) {
  inFrame([](StubFrame &frame) {
    Reference reference = counting_loop();
    Run first = check(frame, reference);
    Run second = check(frame, reference);
    // Gaps that end where the loop returns at once are filled with nothing.
    EXPECT_EQ(first.messages,
              "6:Seed 0x1234, Gap 1: reconstruction did nothing.\n"
              "6:Seed 0x1234, Gap 3: reconstruction did nothing.\n"
              "6:Seed 0x1234, Gap 5: reconstruction did nothing.\n");
    EXPECT_EQ(first.messages, second.messages);
    EXPECT_EQ(first.gaps, second.gaps);
    EXPECT_EQ(instruction_addresses(first.packets), instruction_addresses(second.packets));
    // Every gap is accounted for by one of the two events; in straight code, where each gap is
    // filled correctly, it is 64 alone.
    EXPECT_EQ(events(first.packets, 63) + events(first.packets, 64), first.gaps);
  });
}

TEST(DataPacketsMatch, SizesAndByteOrder) {
  // A 4-byte reference can match an 8-byte record: 0x11223344 is the upper half of
  // 0x1122334455667788 and so the part at the lower address on a big-endian target. A 2-byte
  // reference against a 4-byte record is no match, though the low halfwords agree.
  struct Row {
    u8 ref_size;
    u64 ref_value;
    u8 rec_size;
    u64 rec_value;
    u8 big_endian;
    bool match;
  } rows[] = {
      {4, 0x11223344, 8, 0x1122334455667788ull, 1, true},   // big-endian: the upper half
      {4, 0x55667788, 8, 0x1122334455667788ull, 1, false},
      {4, 0x55667788, 8, 0x1122334455667788ull, 0, true},   // little-endian: the lower half
      {2, 0x1234, 2, 0xFFFF1234, 0, true},                  // only the low size x 8 bits count
      {2, 0x1234, 4, 0x1234, 0, false},
      {8, 0x1122334455667788ull, 8, 0x1122334455667788ull, 0, true},
      {8, 0x1122334455667788ull, 8, 0x0122334455667788ull, 0, false},
  };
  for (const Row &row : rows) {
    TS_Packet ref = TS_Packet_data(0, 0x100, row.ref_size, row.ref_value, 0);
    TS_Packet rec = TS_Packet_data(0, 0x100, row.rec_size, row.rec_value, 0);
    EXPECT_EQ(dataPacketsMatch(&ref, &rec, row.big_endian), row.match) << std::hex << row.ref_value;
  }
}

}  // namespace
