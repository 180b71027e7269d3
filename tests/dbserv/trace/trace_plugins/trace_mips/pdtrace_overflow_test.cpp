// A FIFO overflow discards the frames older than it, never those after it:
// wherever the overflow frame falls in its trace word, the synchronisation
// that follows it in the same word is decoded.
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

}  // namespace
