// Traces whose decode once depended on where it stopped or ended: a sync
// frame retried after a stop, a frame completed by the last word's wrap
// bits with "CM Present", a load still waiting for a pending load at the end
// of the trace, stall cycles of a frame retried after a stop, and the data
// values of loads pending at a synchronisation. Each is decoded whole and in
// the ways a trace server stops it; the records must agree, and say what the
// trace says.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdtrace_decode_harness.h"
#include "pdtrace_test_encoder.h"

namespace {

using namespace pdtrace_test;

const uint32_t BASE = 0x00400000;
const uint32_t LW = 0x8D280004;  // lw t0, 4(t1)
const uint32_t PROGRAM_WORDS = 0x1000;

Frame tf5() { return Frame{6, 3}; }
Frame sync_ipc(uint32_t pending = 0) { return tf3(IPC, TMOAS, 0x8000 | pending << 16); }

struct Trace {
  std::vector<PackedFrame> frames;
  Packing packing;
  std::string items;  // "NAME=VALUE" lines
  std::vector<uint32_t> program = std::vector<uint32_t>(PROGRAM_WORDS, 0);

  void add(const Frame &f, uint32_t stalls = 0) { frames.push_back(PackedFrame{f, stalls, 0, 0}); }
  void add_n(const Frame &f, int n, uint32_t stalls = 0) {
    for (int i = 0; i < n; ++i) add(f, stalls);
  }
  std::vector<uint8_t> raw() const { return raw_bytes(pack_frames(frames, packing)); }
};

// The whole decode, after checking that every other way gives the same.
Records decode_every_way(const Trace &t, const std::string &what) {
  Records whole;
  std::vector<uint8_t> raw = t.raw();
  EXPECT_EQ(differences_from_whole(t.items, BASE, t.program, raw, stop_ways(raw.size() / 8, false), &whole), "")
      << what;
  return whole;
}

std::string line(uint32_t pc, uint32_t opcode = 0) {
  char text[32];
  snprintf(text, sizeof text, "%08x %08x", pc, opcode);
  return text;
}

std::vector<std::string> lines_from(uint32_t pc, int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.push_back(line(pc + 4 * i));
  return lines;
}

bool has_event(const Records &r, uint32_t event) {
  for (const std::string &e : r.events)
    if (e.compare(0, std::to_string(event).size() + 1, std::to_string(event) + " ") == 0) return true;
  return false;
}

// A sync that passed its look-ahead and then stopped for its opcode is not
// held back again for want of the entries it already passed: an overflow
// soon after would otherwise flush it.
TEST(PDtraceStop, ASyncRetriedAfterAStopKeepsItsInstruction) {
  Trace t;
  t.add(sync_ipc());
  t.add(tf3(NI, TPC, BASE));
  t.add_n(tf2(I), 3);
  t.add_n(tf2(NI), 12);
  t.add(sync_ipc());
  t.add(tf3(NI, TPC, BASE + 0x800));
  t.add_n(tf2(NI), 12);
  t.add(tf5());
  t.add(sync_ipc());
  t.add(tf3(NI, TPC, BASE + 0x1000));
  t.add_n(tf2(I), 3);
  Records r = decode_every_way(t, "sync, overflow, sync");
  std::vector<std::string> want = lines_from(BASE, 4);
  want.push_back(line(BASE + 0x800));
  for (const std::string &l : lines_from(BASE + 0x1000, 4)) want.push_back(l);
  EXPECT_EQ(r.instructions, want);
}

// Cycle-accurate trace with "CM Present": a load's value in a frame cut by a
// word end, its rest in the last word, whose frame area is all stall bits.
TEST(PDtraceStop, AFrameCompletedByTheLastWordIsHandedOn) {
  for (int k = 0; k < 12; ++k) {
    Trace t;
    t.packing.cycle_accurate = t.packing.cm_present = true;
    t.items = "Cycle Accurate Trace=On\nCM Present=On\nData Value Capture=Loads";
    t.add(sync_ipc());
    t.add(tf3(NI, TPC, BASE));
    t.add_n(tf2(I), k, 1);
    t.add(tf2(IL));
    t.add(tf4(NI, 0x12345678, 32));
    t.program[k + 1] = LW;
    std::vector<uint64_t> words = pack_frames(t.frames, t.packing);
    if (words.size() < 2 || (words.back() & 0xF) == 1) continue;  // the value is not cut
    Records r = decode_every_way(t, "k " + std::to_string(k));
    EXPECT_EQ(r.instructions.size(), (size_t)k + 2) << k;
    EXPECT_EQ(r.data, std::vector<std::string>{"11 00000000 4 12345678"}) << k;
  }
}

// At the end of the trace a load waiting for a pending load's value goes
// on without it (event 43), and so does everything behind it.
TEST(PDtraceStop, ALoadWaitingForAPendingLoadEndsWithTheTrace) {
  Trace t;
  t.items = "Data Value Capture=Loads";
  t.add(tf2(IPC));
  t.add(tf3(NI, TMOAS, 0x8000 | 1 << 16));
  t.add(tf3(NI, TPC, BASE));
  t.add_n(tf2(I), 2);
  t.add(tf2(IL));
  t.add_n(tf2(I), 40);
  t.program[3] = LW;
  Records r = decode_every_way(t, "pending load never served");
  EXPECT_EQ(r.instructions.size(), 44u);
  EXPECT_TRUE(has_event(r, 43));
  EXPECT_EQ(r.data.size(), 1u);
}

// A frame stopped for its opcode after the frames behind it were dropped
// does not take their stall cycles again when it is retried.
TEST(PDtraceStop, StallCyclesOfARetriedFrameCountOnce) {
  Trace t;
  t.packing.cycle_accurate = true;
  t.items = "Cycle Accurate Trace=On";
  t.add(sync_ipc(), 1);
  t.add(tf3(NI, TPC, BASE), 2);
  t.add_n(tf2(I), 12, 2);
  t.add(sync_ipc(), 3);
  t.add(tf3(NI, TPC, BASE + 0x800), 1);
  t.add_n(tf2(NI), 20, 5);
  t.add_n(tf2(I), 3, 2);
  Records r = decode_every_way(t, "stalls around a stop");
  EXPECT_EQ(r.instructions.size(), 17u);
}

// The values of loads pending at a synchronisation arrive before those of
// loads after it: the oldest values are the pending ones.
TEST(PDtraceStop, APendingLoadsValueIsNotGivenToALaterLoad) {
  for (uint32_t pending = 1; pending <= 2; ++pending) {
    Trace t;
    t.items = "Data Value Capture=Loads";
    t.add(tf2(IPC));
    t.add(tf3(NI, TMOAS, 0x8000 | pending << 16));
    t.add(tf3(NI, TPC, BASE));
    for (uint32_t i = 0; i < pending; ++i) t.add(tf4(NI, 0xAAAA0000 + i, 32));
    t.add(tf2(I));
    t.add(tf2(IL));
    t.add(tf4(NI, 0xBBBBBBBB, 32));
    t.add_n(tf2(I), 12);
    t.program[2] = LW;
    Records r = decode_every_way(t, std::to_string(pending) + " pending");
    EXPECT_EQ(r.data, std::vector<std::string>{"11 00000000 4 bbbbbbbb"}) << pending;
  }
}


// The pending-load count of a SYNC word is read wherever the word lies: on
// the IPC frame itself or on an NI frame after it, and on a 16-bit bus from
// its first piece. The pending loads' values, in pieces on a 16-bit bus, are
// set aside whole, whether they arrive before the next load's frame or after.
TEST(PDtraceStop, PendingLoadsOfEverySyncAreSetAsideWhole) {
  struct Case {
    uint32_t bus_bits;
    bool sync_on_the_ipc;
    uint32_t pending;
    bool after_the_load;
  } cases[] = {{16, false, 1, false}, {16, false, 2, true}, {16, true, 1, true}, {16, true, 2, false},
               {32, true, 1, true},   {32, true, 2, true},  {32, true, 1, false}};
  for (const Case &c : cases) {
    Trace t;
    bool narrow = c.bus_bits == 16;
    t.items = std::string("Data Value Capture=Loads\nHas 32 bit AD bus=") + (narrow ? "Off" : "On");
    // Most significant piece first.
    auto add_word = [&](uint32_t inscomp, uint32_t ttype, uint32_t word) {
      if (narrow) t.add(tf3(inscomp, ttype, word >> 16, 16, false));
      t.add(tf3(narrow ? (uint32_t)NI : inscomp, ttype, narrow ? word & 0xFFFF : word, c.bus_bits));
    };
    auto add_value = [&](uint32_t value) {
      if (narrow) t.add(tf3(NI, TD, value >> 16, 16, false));
      t.add(tf4(NI, narrow ? value & 0xFFFF : value, c.bus_bits));
    };
    auto pending_values = [&] {
      for (uint32_t i = 0; i < c.pending; ++i) add_value(0xAAAA0000 + i);
    };
    uint32_t sync = 0x8000 | c.pending << 16;
    if (c.sync_on_the_ipc) {
      add_word(IPC, TMOAS, sync);
    } else {
      t.add(tf2(IPC));
      add_word(NI, TMOAS, sync);
    }
    add_word(NI, TPC, BASE);
    if (!c.after_the_load) pending_values();
    t.add(tf2(I));
    t.add(tf2(IL));
    if (c.after_the_load) pending_values();
    add_value(0xBBBBCCCC);
    t.add_n(tf2(I), 12);
    t.program[2] = LW;
    std::string what = std::to_string(c.bus_bits) + "-bit bus, sync on the IPC " + std::to_string(c.sync_on_the_ipc) +
                       ", " + std::to_string(c.pending) + " pending, after the load " + std::to_string(c.after_the_load);
    Records r = decode_every_way(t, what);
    EXPECT_EQ(r.data, std::vector<std::string>{"11 00000000 4 bbbbcccc"}) << what;
    EXPECT_FALSE(has_event(r, 45)) << what;  // no piece left over as unused data
  }
}

}  // namespace
