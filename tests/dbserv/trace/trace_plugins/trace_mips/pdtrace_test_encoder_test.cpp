/*
 * Checks the encoder against results written out by hand. Small step lists go through
 * encode_pc_trace and encode_trace, and describe turns the frames into short texts that are
 * compared with tables, along with the executed addresses or the data packets. The configuration
 * text, the packed words and the raw bytes are compared with literal values. The packing test
 * builds its frames directly, so it does not depend on the step encoder.
 */
#include "pdtrace_test_encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pdtrace_test {
namespace {

// These differ only in bits 11 to 13 as far as slot_kind looks: 0x108E2 >> 11 is 33, whose low
// three bits give 1, and the others give 2, 3 and 4 in the same way. PLAIN gives 0, no delay slot.
const uint32_t PLAIN = 0xE2, JUMP_SLOT = 0x108E2, CONDITIONAL_SLOT = 0x110E2, LIKELY_SLOT = 0x118E2,
               REGISTER_SLOT = 0x120E2;

// A frame as a short text: "I", "IB", "IPC TMOAS 8000", "NI TPC 400000";
// a piece that is not the last ends in " ...", a TF4 reads "TD".
std::string describe(const Frame &f) {
  // Both tables are indexed by the raw field, so their order is that of the InsComp and TType
  // values.
  const char *names[] = {"NI", "I", "IL", "IS", "IPC", "IB", "ILB", "ISB"};
  const char *ttypes[] = {"NT", "TPC", "TLA", "TSA", "TD", "TMOAS", "TU1", "TU2"};
  // Only a TF2 is 4 bits long, and its InsComp starts at bit 1 instead of bit 2.
  if (f.length == 4) return names[(f.bits >> 1) & 7];
  char text[64];
  // Tests the two low bits, TType and TEnd together: zero, TD and set mean a TF4, whose value
  // starts at bit 14, after the DataOrder. An earlier piece of a data value has TEnd clear and is
  // read from bit 10 like any TF3.
  bool tf4 = (f.bits & 0x1E3) == 0x180;
  // Everything above the header is printed as the value, so this suits only frames without TC or
  // CM bits.
  snprintf(text, sizeof text, "%s %s %x%s", names[(f.bits >> 2) & 7], ttypes[(f.bits >> 5) & 7],
           (unsigned)(f.bits >> (tf4 ? 14 : 10)), (f.bits >> 8 & 1) ? "" : " ...");
  return text;
}

// The steps are the log, annulled slots included; executed is what remains of it.
struct EncodeCase {
  const char *name;
  std::vector<QemuStep> steps;
  std::vector<std::string> frames;
  std::vector<uint32_t> executed;
};

TEST(TestEncoder, FramesForEachKindOfStep) {
  const std::string sync = "IPC TMOAS 8000";
  const EncodeCase cases[] = {
      {"straight line", {{0x400000, PLAIN}, {0x400004, PLAIN}}, {sync, "NI TPC 400000", "I"}, {0x400000, 0x400004}},
      {"taken jump", {{0x400000, PLAIN}, {0x400004, JUMP_SLOT}, {0x400100, PLAIN}},
       {sync, "NI TPC 400000", "I", "IB"}, {0x400000, 0x400004, 0x400100}},
      {"jump to the instruction after its slot is still a taken jump",
       {{0x400000, PLAIN}, {0x400004, JUMP_SLOT}, {0x400008, PLAIN}}, {sync, "NI TPC 400000", "I", "IB"},
       {0x400000, 0x400004, 0x400008}},
      {"conditional branch not taken", {{0x400000, PLAIN}, {0x400004, CONDITIONAL_SLOT}, {0x400008, PLAIN}},
       {sync, "NI TPC 400000", "I", "I"}, {0x400000, 0x400004, 0x400008}},
      {"conditional branch taken", {{0x400000, PLAIN}, {0x400004, CONDITIONAL_SLOT}, {0x400040, PLAIN}},
       {sync, "NI TPC 400000", "I", "IB"}, {0x400000, 0x400004, 0x400040}},
      {"register jump carries its target", {{0x400000, PLAIN}, {0x400004, REGISTER_SLOT}, {0x400008, PLAIN}},
       {sync, "NI TPC 400000", "I", "IB TPC 400008"}, {0x400000, 0x400004, 0x400008}},
      {"taken branch-likely", {{0x400000, PLAIN}, {0x400004, LIKELY_SLOT}, {0x3FFFF0, PLAIN}},
       {sync, "NI TPC 400000", "I", "IB"}, {0x400000, 0x400004, 0x3FFFF0}},
      {"not-taken branch-likely: the annulled slot is left out",
       {{0x400000, PLAIN}, {0x400004, LIKELY_SLOT}, {0x400008, PLAIN}, {0x40000C, PLAIN}},
       {sync, "NI TPC 400000", "I", "I"}, {0x400000, 0x400008, 0x40000C}},
      {"a discontinuity without a branch syncs again", {{0x400000, PLAIN}, {0x500000, PLAIN}},
       {sync, "NI TPC 400000", sync, "NI TPC 500000"}, {0x400000, 0x500000}},
  };
  // The case name is printed with a mismatch, since all cases share one loop.
  for (const EncodeCase &c : cases) {
    PcTrace trace = encode_pc_trace(c.steps);
    std::vector<std::string> frames;
    for (const Frame &f : trace.frames) frames.push_back(describe(f));
    EXPECT_EQ(frames, c.frames) << c.name;
    EXPECT_EQ(trace.executed, c.executed) << c.name;
  }
}

struct DataCase {
  const char *name;
  Encoding encoding;
  std::vector<QemuStep> steps;
  std::vector<MemoryAccess> accesses;
  std::vector<std::string> frames;
  // Access, address and value are in hex, the size in decimal.
  std::vector<std::string> packets;  // access address size value
};

// Covers how pieces spread over frames. The first piece takes the instruction's own frame and the
// rest go on NI frames, in the order target, address, value. A double has 8 * 8 = 64 bits, hence
// two TD pieces on the 32-bit bus, while a byte fits the 16-bit bus in one.
TEST(TestEncoder, DataAndNarrowBusFrames) {
  const std::string sync = "IPC TMOAS 8000", at_400000 = "NI TPC 400000";
  const std::vector<QemuStep> two = {{0x400000, PLAIN}, {0x400004, PLAIN}};
  const Encoding both{32, CAPTURE_BOTH, CAPTURE_BOTH}, narrow{16, CAPTURE_BOTH, CAPTURE_BOTH};
  // At step 1 on purpose: step 0 becomes the sync, where a load has no data.
  const MemoryAccess load{1, false, 0x10000010, 4, 0x12345678};
  const DataCase cases[] = {
      {"a narrow bus sends PCs in halves, the first on the IB frame", {16, CAPTURE_NONE, CAPTURE_NONE},
       {{0x400000, PLAIN}, {0x400004, REGISTER_SLOT}, {0x412340, PLAIN}}, {},
       {sync, "NI TPC 40 ...", "NI TPC 0", "I", "IB TPC 41 ...", "NI TPC 2340"}, {}},
      {"a load's address on its own frame, its value in a TF4", both, two, {load},
       {sync, at_400000, "IL TLA 10000010", "NI TD 12345678"}, {"01 10000010 4 12345678"}},
      {"a narrow bus sends the address in halves, a byte whole", narrow, two, {{1, true, 0x10000010, 1, 0xAB}},
       {sync, "NI TPC 40 ...", "NI TPC 0", "IS TSA 1000 ...", "NI TSA 10", "NI TD ab"}, {"02 10000010 1 000000ab"}},
      {"a store while only loads are captured: no data, the packet says so", {32, CAPTURE_LOADS, CAPTURE_LOADS}, two,
       {{1, true, 0x10000010, 2, 0xABCD}}, {sync, at_400000, "IS"}, {"1a 00000000 2 00000000"}},
      {"values only", {32, CAPTURE_NONE, CAPTURE_BOTH}, two, {load}, {sync, at_400000, "IL TD 12345678"},
       {"11 00000000 4 12345678"}},
      {"a load after a register jump carries the target first", both,
       {{0x400000, PLAIN}, {0x400004, REGISTER_SLOT}, {0x412340, PLAIN}}, {{2, false, 0x10000010, 4, 7}},
       {sync, at_400000, "I", "ILB TPC 412340", "NI TLA 10000010", "NI TD 7"}, {"01 10000010 4 00000007"}},
      {"a double in two values, the packet keeps its low word", both, two, {{1, true, 0x10000010, 8, 0x1122334455667788}},
       {sync, at_400000, "IS TSA 10000010", "NI TD 11223344 ...", "NI TD 55667788"}, {"02 10000010 8 55667788"}},
      {"a load at a sync point has no data", both, {{0x400000, PLAIN}}, {{0, false, 0x10000010, 4, 1}},
       {sync, at_400000}, {}},
  };
  // Frames and packets are checked apart, because a store that is not captured still yields a
  // packet (0x18 | 2 = 0x1a, address and value 0) although its frame is a bare IS.
  for (const DataCase &c : cases) {
    DataTrace trace = encode_trace(c.steps, c.accesses, c.encoding);
    std::vector<std::string> frames, packets;
    for (const Frame &f : trace.frames) frames.push_back(describe(f));
    for (const DataPacket &d : trace.data) {
      char line[64];
      snprintf(line, sizeof line, "%02x %08x %u %08x", d.access, d.address, d.size, d.value);
      packets.push_back(line);
    }
    EXPECT_EQ(frames, c.frames) << c.name;
    EXPECT_EQ(packets, c.packets) << c.name;
  }
}

// Compares the whole text, so the order of the lines and the last newline count too. The default
// encoding shows that a capture mode of none leaves its line out.
TEST(TestEncoder, EncodingItemsNameTheBusAndTheCaptureModes) {
  EXPECT_EQ(encoding_items(Encoding{16, CAPTURE_LOADS, CAPTURE_BOTH}),
            "TW src width=2\nHas 32 bit AD bus=Off\nData Order Bit Width=4\nTrace PC=On\n"
            "Data Address Capture=Loads\nData Value Capture=Loads and Stores\n");
  EXPECT_EQ(encoding_items(Encoding()), "TW src width=2\nHas 32 bit AD bus=On\nData Order Bit Width=4\nTrace PC=On\n");
}

// With a 4-bit source the payload is 60 - 4 = 56 bits, or 14 TF2 frames. With an 8-bit one it is
// 52 bits, or 13 frames, so two of the fifteen move to the second word.
TEST(TestEncoder, PacksFramesWithCutsAndPadding) {
  // Seven 4-bit NI frames, the 28 bits of padding left once the 28-bit tail is in place.
  const uint64_t seven_ni = 0x1111111;
  // 14 four-bit frames fill a word exactly; one more goes to the next word,
  // which the NI frames fill up.
  std::vector<Frame> fifteen(15, tf2(I));
  EXPECT_EQ(pack_frames(fifteen, 0, 4),
            (std::vector<uint64_t>{0x3333333333333301ull, 0x1111111111111301ull}));
  // A 42-bit frame and one cut after 14 bits: the next word starts with the
  // 28 bits left (7 nibbles, so the start nibble is 8), then NI frames.
  Frame a = tf3(IB, 1, 0x12345678), b = tf3(NI, 1, 0x9ABCDEF0);
  std::vector<uint64_t> words = pack_frames({a, b}, 3, 4);
  // Stops here on a wrong count, as both words are indexed next.
  ASSERT_EQ(words.size(), 2u);
  // The first frame leaves 56 - 42 = 14 bits, so the mask 0x3FFF keeps that much of the second.
  // The low byte 0x31 is source 3 and start nibble 1.
  EXPECT_EQ(words[0], ((a.bits | (b.bits & 0x3FFF) << 42) << 8) | 0x31);
  EXPECT_EQ(words[1], ((b.bits >> 14 | seven_ni << 28) << 8) | 0x38);
  // With an 8-bit source the payload is 52 bits.
  EXPECT_EQ(pack_frames(fifteen, 0x5A, 8), (std::vector<uint64_t>{0x33333333333335A1ull, 0x11111111111335A1ull}));
}

// Every byte of the word is different, so a swap of the halves or of bytes within one would show.
TEST(TestEncoder, RawBytesAreHighHalfThenLowHalfLittleEndian) {
  EXPECT_EQ(raw_bytes({0x0102030405060708ull}), (std::vector<uint8_t>{4, 3, 2, 1, 8, 7, 6, 5}));
}

}  // namespace
}  // namespace pdtrace_test
