// Shapes around syncs written frame by frame: what comes before the first
// sync, values riding on the frames near it, and FIFO overflows after it.
// Each decodes into exactly the instructions, data and events listed, whole
// and however a trace server cuts or stops the decode.
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pdtrace_core_model.h"
#include "pdtrace_decode_harness.h"

namespace {

using pdtrace_model::FrameStream;

constexpr uint32_t kBase = 0x00400000;
enum : uint32_t { NI = 0, I = 1, IL = 2, IS = 3, IPC = 4, IB = 5, ILB = 6, ISB = 7 };
enum : uint32_t { TPC = 1, TD = 4, TMOAS = 5, TU1 = 6 };

constexpr uint32_t kAlu = 0x24840001;    // addiu a0, a0, 1
constexpr uint32_t kLoad = 0x8C880000;   // lw t0, 0(a0)
constexpr uint32_t kReturn = 0x03E00008; // jr ra
uint32_t jump_to(uint32_t target) { return (2u << 26) | ((target >> 2) & 0x03FFFFFF); }

// The program: ALU instructions from kBase, with the given words placed.
std::vector<uint32_t> program(std::initializer_list<std::pair<uint32_t, uint32_t>> placed) {
  std::vector<uint32_t> words(64, kAlu);
  for (const auto &p : placed) words[(p.first - kBase) / 4] = p.second;
  return words;
}

// A sync at pc on a bus of `bus` bits: an IPC frame carrying the SYNC word
// (two pieces when it has a count on a 16-bit bus), then the PC on NI frames.
void sync_at(FrameStream &f, bool bus32, uint32_t pc, uint32_t count) {
  uint32_t word = 0x8000 | (count << 16);
  if (bus32 || count == 0) {
    f.tf3(IPC, TMOAS, word, true, true);
  } else {
    f.tf3(IPC, TMOAS, word >> 16, false, true);
    f.tf3(NI, TMOAS, word & 0xFFFF, true, true);
  }
  if (bus32) {
    f.tf3(NI, TPC, pc, true, true);
  } else {
    f.tf3(NI, TPC, pc >> 16, false, true);
    f.tf3(NI, TPC, pc & 0xFFFF, true, true);
  }
}

std::string line(uint32_t pc, uint32_t opcode, const char *data = nullptr) {
  char text[80];
  snprintf(text, sizeof text, "%08x %08x", pc, opcode);
  return data == nullptr ? text : std::string(text) + " | " + data;
}

struct Shape {
  const char *name;
  bool bus32;
  const char *items;  // beyond the bus width
  std::vector<uint32_t> program;
  std::function<void(FrameStream &)> frames;
  std::vector<std::string> instructions;  // "%08x %08x", then " | " and the data line when there is one
  std::vector<std::string> events;        // "%u after %zu"
};

void PrintTo(const Shape &shape, std::ostream *os) { *os << shape.name; }

std::vector<std::string> with_data(const pdtrace_test::Records &r) {
  std::vector<std::string> lines = r.instructions;
  for (size_t d = 0; d < r.data.size(); ++d)
    if (r.data_after[d] > 0) lines[r.data_after[d] - 1] += " | " + r.data[d];
  return lines;
}

std::vector<Shape> shapes() {
  std::vector<Shape> s;
  // A register jump's target in two pieces before the first sync: the
  // branch frame takes its second piece, goes on out of sync, and the sync
  // after it is decoded before the overflow that follows.
  s.push_back({"RegisterJumpTargetInPiecesBeforeTheFirstSync", false, "", program({{kBase + 0x10, kReturn}}),
               [](FrameStream &f) {
                 f.tf2(I);
                 f.tf2(I);
                 f.tf3(IB, TPC, 0x0040, false, true);
                 f.tf3(NI, TPC, 0x0040, true, true);
                 f.tf2(I);
                 sync_at(f, false, kBase + 0x48, 0);
                 for (int n = 0; n < 12; ++n) f.tf2(I);
                 f.tf5();
               },
               {}, {"2 after 13"}});
  for (int n = 0; n < 13; ++n) s.back().instructions.push_back(line(kBase + 0x48 + 4 * n, kAlu));
  // A pending load's value on the sync's own IPC frame, while an older
  // load's branch frame waits out of sync: the value is one of those the
  // SYNC word counts, so the load after the sync gets its own.
  s.push_back({"ValueOnTheIpcFrameIsAPendingOne", true, "Data Value Capture=Loads\n",
               program({{kBase, jump_to(kBase + 0x40)}, {kBase + 0x40, kLoad}, {kBase + 0x4C, kLoad}}),
               [](FrameStream &f) {
                 f.tf2(I);
                 f.tf2(I);
                 f.tf3(ILB, TU1, 0x1234, true, true);
                 f.tf4(IPC, 0xAAAA0000, 0);
                 f.tf3(NI, TMOAS, 0x18000, true, true);
                 f.tf3(NI, TPC, kBase + 0x44, true, true);
                 f.tf2(I);
                 f.tf2(IL);
                 f.tf4(NI, 0xBBBB0001, 0);
                 for (int n = 0; n < 10; ++n) f.tf2(I);
               },
               {line(kBase + 0x44, kAlu), line(kBase + 0x48, kAlu),
                line(kBase + 0x4C, kLoad, "11 00000000 4 bbbb0001")},
               {}});
  for (int n = 0; n < 10; ++n) s.back().instructions.push_back(line(kBase + 0x50 + 4 * n, kAlu));
  // On a 16-bit bus, a pending load's value between a TF2 IPC and its SYNC
  // word, on the next load's own frame: it is set aside whole, and that
  // load's own value, which comes later, is all it gets.
  s.push_back({"PendingValueBeforeTheSyncWordOnALoadsFrame", false, "Data Value Capture=Loads\n",
               program({{kBase, kLoad}, {kBase + 4, kLoad}, {kBase + 0xC, kLoad}}),
               [](FrameStream &f) {
                 f.tf2(IL);
                 f.tf2(IL);
                 f.tf3(IPC, 0, 0, false, false);
                 f.tf4(IL, 0x00A5, 1);
                 f.tf3(NI, TMOAS, 0x0002, false, true);
                 f.tf3(NI, TMOAS, 0x8000, true, true);
                 f.tf3(NI, TPC, 0x0040, false, true);
                 f.tf3(NI, TPC, 0x0008, true, true);
                 for (int n = 0; n < 9; ++n) f.tf2(I);
                 f.tf4(NI, 0x1111, 0);
                 f.tf4(NI, 0x0044, 0);
                 for (int n = 0; n < 10; ++n) f.tf2(I);
               },
               {line(kBase + 8, kAlu), line(kBase + 0xC, kLoad, "11 00000000 4 00000044")}, {}});
  for (int n = 0; n < 19; ++n) s.back().instructions.push_back(line(kBase + 0x10 + 4 * n, kAlu));
  return s;
}

class SyncShapes : public testing::TestWithParam<Shape> {};

TEST_P(SyncShapes, DecodeAsWrittenWholeAndCut) {
  const Shape &shape = GetParam();
  FrameStream f(shape.bus32, false);
  shape.frames(f);
  size_t words = 0;
  std::vector<uint8_t> raw = f.raw(&words);
  std::string items = std::string("Has 32 bit AD bus=") + (shape.bus32 ? "On" : "Off") + "\n" + shape.items;
  pdtrace_test::Records whole;
  EXPECT_EQ(pdtrace_test::differences_from_whole(items, kBase, shape.program, raw,
                                                 pdtrace_test::stop_ways(words, true), &whole),
            "");
  EXPECT_EQ(with_data(whole), shape.instructions);
  EXPECT_EQ(whole.events, shape.events);
}

INSTANTIATE_TEST_SUITE_P(Shapes, SyncShapes, testing::ValuesIn(shapes()),
                         [](const testing::TestParamInfo<Shape> &info) { return info.param.name; });

}  // namespace
