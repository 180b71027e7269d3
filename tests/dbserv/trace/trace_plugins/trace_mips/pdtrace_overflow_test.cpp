// A FIFO overflow discards the frames older than it, never those after it:
// wherever the overflow frame falls in its trace word, the synchronisation
// that follows it in the same word is decoded; and frames that a stop for a
// missing opcode left waiting are decoded before the words after the stop,
// as they are when nothing stops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdtrace_decode_harness.h"
#include "pdtrace_test_encoder.h"

namespace {

using pdtrace_test::Frame;

const uint32_t BASE = 0x00400000, RESYNC = 0x00400100;

Frame tf5() { return Frame{6, 3}; }

TEST(PDtraceOverflow, TheSyncAfterAnOverflowInTheSameWordIsDecoded) {
  // NI frames of 4 bits before the overflow move it through every nibble
  // of a word.
  for (uint32_t padding = 0; padding < 16; ++padding) {
    std::vector<Frame> frames = {pdtrace_test::tf3(pdtrace_test::IPC, 5, 0x8000),
                                 pdtrace_test::tf3(pdtrace_test::NI, 1, BASE)};
    for (int i = 0; i < 3; ++i) frames.push_back(pdtrace_test::tf2(pdtrace_test::I));
    for (uint32_t i = 0; i < padding; ++i) frames.push_back(pdtrace_test::tf2(pdtrace_test::NI));
    frames.push_back(tf5());
    frames.push_back(pdtrace_test::tf3(pdtrace_test::IPC, 5, 0x8000));
    frames.push_back(pdtrace_test::tf3(pdtrace_test::NI, 1, RESYNC));
    for (int i = 0; i < 3; ++i) frames.push_back(pdtrace_test::tf2(pdtrace_test::I));
    pdtrace_test::DecodeHarness h;
    h.configure();
    for (uint32_t i = 0; i < 8; ++i) {
      h.decoder().opcode_cache.pokeU32(BASE + 4 * i, 0);
      h.decoder().opcode_cache.pokeU32(RESYNC + 4 * i, 0);
    }
    ASSERT_TRUE(h.decodeAll(pdtrace_test::raw_bytes(pdtrace_test::pack_frames(frames, 0, 4)), 0)) << h.error;
    std::vector<std::string> lines = pdtrace_test::instruction_lines(h.packets);
    std::vector<std::string> tail(lines.size() >= 4 ? lines.end() - 4 : lines.begin(), lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"00400100 00000000", "00400104 00000000", "00400108 00000000",
                                              "0040010c 00000000"}))
        << "padding " << padding;
  }
}

// Sync at BASE, then `handled` I frames (words 0 and 1 exactly), then
// `behind` more I frames that end their word exactly; the next word starts
// with what `next` gives, then a sync at RESYNC and three instructions.
enum NextWord { OVERFLOW_FRAME, FLUSH_MARKER };
std::vector<uint8_t> stop_then(uint32_t behind, NextWord next) {
  std::vector<Frame> frames = {pdtrace_test::tf3(pdtrace_test::IPC, 5, 0x8000),
                               pdtrace_test::tf3(pdtrace_test::NI, 1, BASE)};
  for (int i = 0; i < 7; ++i) frames.push_back(pdtrace_test::tf2(pdtrace_test::I));
  for (uint32_t i = 0; i < behind; ++i) frames.push_back(pdtrace_test::tf2(pdtrace_test::I));
  std::vector<Frame> after;
  if (next == OVERFLOW_FRAME) after.push_back(Frame{2 | 15u << 3 | 1u << 7, 15});
  after.push_back(pdtrace_test::tf3(pdtrace_test::IPC, 5, 0x8000));
  after.push_back(pdtrace_test::tf3(pdtrace_test::NI, 1, RESYNC));
  for (int i = 0; i < 10; ++i) after.push_back(pdtrace_test::tf2(pdtrace_test::I));
  std::vector<uint64_t> words = pdtrace_test::pack_frames(frames, 0, 4);
  if (next == FLUSH_MARKER) words.push_back(0x4B500000);
  std::vector<uint64_t> rest = pdtrace_test::pack_frames(after, 0, 4);
  words.insert(words.end(), rest.begin(), rest.end());
  return pdtrace_test::raw_bytes(words);
}

// Instructions and events in their order.
std::vector<std::string> decoded_lines(const std::vector<uint8_t> &raw, uint32_t missing) {
  pdtrace_test::DecodeHarness h;
  h.configure();
  h.decoder().read_target_opcodes = true;
  for (uint32_t i = 0; i < 64; ++i) {
    if (BASE + 4 * i != missing) h.decoder().opcode_cache.pokeU32(BASE + 4 * i, 0);
    h.decoder().opcode_cache.pokeU32(RESYNC + 4 * i, 0);
  }
  size_t words = raw.size() / 8, at = 0;
  for (int chunks = 0; chunks < 8; ++chunks) {
    pdtrace_test::ChunkOutcome o = h.decodeChunk(raw.data() + 8 * at, words - at, at == 0, true);
    at = words - o.end_offset;
    if (o.stop_reason != STOP_OPCODE_MISSING) break;
    h.decoder().opcode_cache.pokeU32(o.opcode_miss_addr, 0);
  }
  std::vector<std::string> lines;
  for (const TS_Packet &p : h.packets) {
    if (p.type == TSP_INSTRUCTION) lines.push_back(pdtrace_test::instruction_line(p));
    if (p.type == TSP_EVENT) lines.push_back("E" + std::to_string(p.event.event));
  }
  return lines;
}

TEST(PDtraceOverflow, FramesLeftByAStopForAMissingOpcodeAreDecodedBeforeTheNextWord) {
  struct Case {
    const char *name;
    uint32_t behind;  // I frames in the word of the stop, behind the stopped one
    uint32_t missing;
    NextWord next;
  };
  const Case cases[] = {
      {"stopped frames in the queue, an overflow next", 0, BASE + 4, OVERFLOW_FRAME},
      {"stopped frames in the queue, a flush marker next", 0, BASE + 4, FLUSH_MARKER},
      {"frames of the stopped word not yet unpacked, an overflow next", 14, BASE + 36, OVERFLOW_FRAME},
      {"frames of the stopped word not yet unpacked, a flush marker next", 14, BASE + 36, FLUSH_MARKER},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> raw = stop_then(c.behind, c.next);
    std::vector<std::string> whole = decoded_lines(raw, 0);
    ASSERT_GE(whole.size(), 8u + c.behind) << c.name;
    EXPECT_EQ(decoded_lines(raw, c.missing), whole) << c.name;
  }
}

}  // namespace
