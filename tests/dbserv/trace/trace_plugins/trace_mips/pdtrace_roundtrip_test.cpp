// The test encoder's words cut back into the frames it meant, by the
// decoder's word stream, whatever chunks the words arrive in: frame
// sequences drawn at random, and the PC traces of real MIPS programs run
// under qemu-user.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pdtrace_frame.h"
#include "pdtrace_test_encoder.h"
#include "pdtrace_words.h"

namespace {

using pdtrace_test::Frame;

// Takes every frame the stream hands on; nothing else may happen.
struct CollectingSink : PDtraceWordSink {
  std::vector<RawTraceFrame> frames;
  int flushes = 0;
  bool roomForWord() override { return true; }
  void debugText(const char *) override {}
  void optionalDebugText(const char *) override {}
  void string(const char *) override {}
  void flush(const RawTraceFrame *) override { ++flushes; }
  int processFrame(const RawTraceFrame &frame) override {
    frames.push_back(frame);
    return PDTRACE_STATUS_GO_ON;
  }
};

PDtraceStreamConfig stream_config() {
  PDtraceStreamConfig c;
  c.frames.ad_bus_32bit = true;
  c.frames.data_order_bits = 4;
  c.source_bits = 4;
  c.core_id = 0;
  return c;
}

// Feeds the words in chunks of the given sizes (repeated), each chunk to a
// fresh stream that takes over what the previous one carried, as the
// decoder carries it from chunk to chunk.
std::vector<RawTraceFrame> cut_frames(const std::vector<uint64_t> &words, const std::vector<size_t> &chunk_sizes,
                                      int *flushes) {
  std::vector<uint8_t> raw = pdtrace_test::raw_bytes(words);
  CollectingSink sink;
  PDtraceWordStream carried;
  size_t at = 0;
  for (size_t chunk = 0; at < words.size(); ++chunk) {
    size_t size = std::min(chunk_sizes[chunk % chunk_sizes.size()], words.size() - at);
    PDtraceWordStream stream;
    stream.queue() = carried.queue();
    stream.trace_word_index = carried.trace_word_index;
    stream.stall_cycle_count = carried.stall_cycle_count;
    stream.skip_stall_proc = carried.skip_stall_proc;
    PDtraceWordStream::Result r = stream.decodeWords(stream_config(), raw.data() + 8 * at, size, &sink);
    EXPECT_EQ(r.words_read, size);
    at += size;
    carried = stream;
  }
  *flushes = sink.flushes;
  return sink.frames;
}

uint64_t low_bits(uint64_t value, uint32_t count) { return count >= 64 ? value : value & ((1ull << count) - 1); }

// The frames handed on are the frames meant, in order, then only the NI
// frames that filled the last word.
void expect_frames(const std::vector<Frame> &meant, const std::vector<uint64_t> &words,
                   const std::vector<size_t> &chunk_sizes, const std::string &name) {
  int flushes = 0;
  std::vector<RawTraceFrame> got = cut_frames(words, chunk_sizes, &flushes);
  EXPECT_EQ(flushes, 0) << name;
  ASSERT_GE(got.size(), meant.size()) << name;
  int failures = 0;
  for (size_t i = 0; i < meant.size() && failures < 5; ++i) {
    uint64_t bits = low_bits(got[i].val, meant[i].length);
    bool same = bits == meant[i].bits && got[i].bits_filled >= (int32_t)meant[i].length &&
                traceFrameLength(stream_config().frames, bits, 64) == (int32_t)meant[i].length;
    if (!same) {
      ++failures;
      ADD_FAILURE() << name << ": frame " << i << " is " << std::hex << got[i].val << "/" << std::dec
                    << got[i].bits_filled << ", meant " << std::hex << meant[i].bits << "/" << std::dec
                    << meant[i].length;
    }
  }
  for (size_t i = meant.size(); i < got.size(); ++i) EXPECT_EQ(got[i].val, 1u) << name << ": padding frame " << i;
}

// Whole, one word at a time (every cut at once), and seeded random chunks.
std::vector<std::vector<size_t>> chunkings(size_t words, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<size_t> sizes;
  for (int i = 0; i < 64; ++i) sizes.push_back(1 + random() % 9);
  return {{words}, {1}, sizes};
}

Frame random_frame(std::mt19937 &random) {
  uint64_t r = ((uint64_t)random() << 32) | random();
  switch (random() % 5) {
    case 0:
      return Frame{1 | (r & 0xE), 4};
    case 1: {
      uint64_t bits = low_bits(r, 42) & ~3ull;
      if ((bits & 0x1E3) == 0x180) bits ^= 0x20;  // a TF3 must not look like a TF4
      return Frame{bits, 42};
    }
    case 2:
      return Frame{(low_bits(r, 46) & ~0x1E3ull) | 0x180, 46};
    case 3:
      return Frame{6, 3};
    default: {
      uint64_t code = (r >> 3) % 15;  // code 15 with info 1 is a FIFO overflow
      return Frame{2 | code << 3 | (r >> 8 & 0xFF) << 7, 15};
    }
  }
}

TEST(FrameRoundTrip, RandomFrameSequencesSurviveEveryCut) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(seed);
    std::vector<Frame> frames;
    for (int i = 0; i < 300; ++i) frames.push_back(random_frame(random));
    std::vector<uint64_t> words = pdtrace_test::pack_frames(frames, 0, 4);
    for (const std::vector<size_t> &sizes : chunkings(words.size(), seed))
      expect_frames(frames, words, sizes, "seed " + std::to_string(seed));
  }
}

struct Program {
  const char *name;
  bool annulled_slots;  // runs not-taken branch-likely
};

TEST(FrameRoundTrip, QemuProgramTracesSurviveEveryCut) {
  const Program programs[] = {{"loops", false},   {"recursion", false}, {"jumptable", false},
                              {"funcptr", false}, {"strings", false},   {"likely", true}};
  for (const Program &p : programs) {
    std::vector<pdtrace_test::QemuStep> steps;
    if (!pdtrace_test::read_qemu_steps(std::string(MIPS_PROGRAMS_DIR) + "/" + p.name + ".pcs", &steps))
      GTEST_SKIP() << "no qemu trace of " << p.name << " (mips-linux-gnu-gcc and qemu-mips are needed)";
    ASSERT_GT(steps.size(), 1000u) << p.name;
    pdtrace_test::PcTrace trace = pdtrace_test::encode_pc_trace(steps);
    size_t register_targets = 0;
    for (const Frame &f : trace.frames)
      if (f.length == 42 && ((f.bits >> 2) & 7) == pdtrace_test::IB) ++register_targets;
    EXPECT_GT(register_targets, 0u) << p.name << ": every program returns through jr ra";
    if (p.annulled_slots) {
      EXPECT_LT(trace.executed.size(), steps.size()) << p.name;
    }
    std::vector<uint64_t> words = pdtrace_test::pack_frames(trace.frames, 0, 4);
    for (const std::vector<size_t> &sizes : chunkings(words.size(), 7)) expect_frames(trace.frames, words, sizes, p.name);
  }
}

}  // namespace
