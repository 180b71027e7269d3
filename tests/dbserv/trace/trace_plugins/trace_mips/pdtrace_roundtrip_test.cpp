// The test encoder's words cut back into the frames it meant, by the
// decoder's word stream, whatever chunks the words arrive in: frame
// sequences drawn at random, and the traces of real MIPS programs run under
// qemu-user, with and without data on either bus width. And the loads and
// stores taken from qemu's register log are those of a memory: a load
// reads what the last store there wrote.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "pdtrace_decode_harness.h"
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

PDtraceStreamConfig stream_config(bool bus_32bit = true) {
  PDtraceStreamConfig c;
  c.frames.ad_bus_32bit = bus_32bit;
  c.frames.data_order_bits = 4;
  c.source_bits = 4;
  c.core_id = 0;
  return c;
}

// Feeds the words in chunks of the given sizes (repeated), each chunk to a
// fresh stream that takes over what the previous one carried, as the
// decoder carries it from chunk to chunk.
std::vector<RawTraceFrame> cut_frames(const std::vector<uint64_t> &words, const std::vector<size_t> &chunk_sizes,
                                      int *flushes, bool bus_32bit) {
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
    PDtraceWordStream::Result r = stream.decodeWords(stream_config(bus_32bit), raw.data() + 8 * at, size, &sink);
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
                   const std::vector<size_t> &chunk_sizes, const std::string &name,
                   bool bus_32bit = true) {
  int flushes = 0;
  std::vector<RawTraceFrame> got = cut_frames(words, chunk_sizes, &flushes, bus_32bit);
  EXPECT_EQ(flushes, 0) << name;
  ASSERT_GE(got.size(), meant.size()) << name;
  int failures = 0;
  for (size_t i = 0; i < meant.size() && failures < 5; ++i) {
    uint64_t bits = low_bits(got[i].val, meant[i].length);
    bool same = bits == meant[i].bits && got[i].bits_filled >= (int32_t)meant[i].length &&
                traceFrameLength(stream_config(bus_32bit).frames, bits, 64) == (int32_t)meant[i].length;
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

std::vector<uint8_t> file_bytes(const std::string &path) {
  std::vector<uint8_t> bytes;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  int c;
  while ((c = fgetc(f)) != EOF) bytes.push_back((uint8_t)c);
  fclose(f);
  return bytes;
}

// The steps at which a system call ran, which may write memory unseen.
std::vector<bool> system_calls(const std::string &base, const std::vector<pdtrace_test::QemuStep> &steps) {
  const uint32_t SYSCALL = 0x0000000C, SYSCALL_MASK = 0xFC00003F;
  std::vector<pdtrace_test::ElfSegment> segments;
  std::vector<uint8_t> elf = file_bytes(base + ".elf");
  pdtrace_test::read_elf_segments(base + ".elf", &segments);
  std::vector<bool> calls;
  for (const pdtrace_test::QemuStep &s : steps)
    calls.push_back((pdtrace_test::elf_opcode_at(segments, elf, s.pc) & SYSCALL_MASK) == SYSCALL);
  return calls;
}

// Aligned accesses only: the unaligned word halves (lwl, swr and their
// kin) move part of a register, so a store of theirs forgets its words,
// as a system call forgets everything.
TEST(FrameRoundTrip, QemuLoadsReadWhatTheLastStoreWrote) {
  for (const char *name : {"loops", "recursion", "jumptable", "funcptr", "strings", "likely"}) {
    std::string base = std::string(MIPS_PROGRAMS_DIR) + "/" + name;
    std::vector<pdtrace_test::QemuStep> steps;
    std::vector<pdtrace_test::MemoryAccess> accesses;
    if (!pdtrace_test::read_qemu_steps(base + ".pcs", &steps) ||
        !pdtrace_test::read_memory_accesses(base + ".mem", &accesses))
      GTEST_SKIP() << "no qemu trace of " << name;
    std::vector<bool> calls = system_calls(base, steps);
    std::map<uint32_t, uint8_t> memory;  // bytes some store wrote
    size_t checked = 0, failures = 0, step = 0;
    for (const pdtrace_test::MemoryAccess &a : accesses) {
      for (; step < a.step && step < calls.size(); ++step)
        if (calls[step]) memory.clear();
      bool aligned = a.address % a.size == 0;
      if (a.store && !aligned) {
        memory.erase(memory.lower_bound(a.address & ~3u), memory.upper_bound((a.address + 3) | 3u));
        continue;
      }
      uint64_t known = 0;
      bool all_known = aligned;
      for (uint32_t b = 0; b < a.size; ++b) {
        uint32_t at = a.address + b;
        if (a.store) {
          memory[at] = (uint8_t)(a.value >> (8 * (a.size - 1 - b)));
        } else {
          auto byte = memory.find(at);
          all_known &= byte != memory.end();
          if (byte != memory.end()) known = known << 8 | byte->second;
        }
      }
      if (a.store || !all_known) continue;
      ++checked;
      if (known != a.value && ++failures <= 5)
        ADD_FAILURE() << name << ": the load at step " << a.step << " from " << std::hex << a.address << " read "
                      << a.value << ", the stores wrote " << known;
    }
    // Each program's own work reads back a few hundred stored words (358 in
    // the smallest), so the check above is never vacuous.
    EXPECT_GT(checked, 300u) << name;
  }
}

TEST(FrameRoundTrip, DataAndNarrowBusTracesSurviveEveryCut) {
  const pdtrace_test::Encoding encodings[] = {{16, pdtrace_test::CAPTURE_NONE, pdtrace_test::CAPTURE_NONE},
                                              {32, pdtrace_test::CAPTURE_BOTH, pdtrace_test::CAPTURE_BOTH},
                                              {16, pdtrace_test::CAPTURE_BOTH, pdtrace_test::CAPTURE_BOTH}};
  std::string base = std::string(MIPS_PROGRAMS_DIR) + "/strings";
  std::vector<pdtrace_test::QemuStep> steps;
  std::vector<pdtrace_test::MemoryAccess> accesses;
  if (!pdtrace_test::read_qemu_steps(base + ".pcs", &steps) || !pdtrace_test::read_memory_accesses(base + ".mem", &accesses))
    GTEST_SKIP() << "no qemu trace of strings";
  for (const pdtrace_test::Encoding &e : encodings) {
    pdtrace_test::DataTrace trace = pdtrace_test::encode_trace(steps, accesses, e);
    std::vector<uint64_t> words = pdtrace_test::pack_frames(trace.frames, 0, 4);
    std::string name = "strings, " + pdtrace_test::encoding_items(e);
    for (const std::vector<size_t> &sizes : chunkings(words.size(), 11))
      expect_frames(trace.frames, words, sizes, name, e.bus_bits == 32);
  }
}

}  // namespace
