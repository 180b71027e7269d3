// Loads and stores with captured addresses and values, their data frames
// arriving late and addresses relative to the last one: decoded whole and
// cut at every word position, with the state crossing each cut as cookie
// text, the same instructions and data packets come out.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "pdtrace_decode_harness.h"
#include "pdtrace_test_encoder.h"

namespace {

using pdtrace_test::Frame;

const uint32_t BASE = 0x00400000;
const uint32_t LW = 0x8D280004, SW = 0xAD280008, NOP = 0;

Frame tf3(uint32_t inscomp, uint32_t ttype, uint32_t ad, uint32_t tmode) {
  return Frame{(uint64_t)inscomp << 2 | (uint64_t)ttype << 5 | 1ull << 8 | (uint64_t)tmode << 9 | (uint64_t)ad << 10,
               42};
}
Frame tf4(uint32_t inscomp, uint32_t value) {
  return Frame{(uint64_t)inscomp << 2 | 4ull << 5 | 1ull << 8 | 1ull << 9 | (uint64_t)value << 14, 46};
}

struct DataProgram {
  std::vector<uint32_t> opcodes;
  std::vector<uint8_t> raw;
  std::vector<std::string> loads;  // "address value" of every load, in order
  size_t accesses = 0;
};

// Random loads and stores among plain instructions; each data value rides
// on the frame of a later instruction, 1 to 4 frames on.
DataProgram make_program(unsigned seed) {
  std::mt19937 random(seed);
  DataProgram p;
  std::vector<Frame> frames = {pdtrace_test::tf3(pdtrace_test::IPC, 5, 0x8000), pdtrace_test::tf3(0, 1, BASE)};
  p.opcodes.push_back(NOP);
  uint32_t address = 0x10000000;
  for (int i = 0; i < 150; ++i) {
    uint32_t kind = random() % 3;
    if (kind == 0) {
      frames.push_back(pdtrace_test::tf2(pdtrace_test::I));
      p.opcodes.push_back(NOP);
      continue;
    }
    bool load = kind == 1;
    uint32_t step = random() % 64, value = random();
    bool relative = !load && random() % 2 && i > 0;
    address = relative ? address + step : 0x10000000 + (random() % 4096) * 4;
    frames.push_back(tf3(load ? 2 : 3, load ? 2 : 3, relative ? step : address, relative ? 0 : 1));
    p.opcodes.push_back(load ? LW : SW);
    uint32_t later = 1 + random() % 4;
    for (uint32_t k = 1; k < later; ++k) {
      frames.push_back(pdtrace_test::tf2(pdtrace_test::I));
      p.opcodes.push_back(NOP);
    }
    frames.push_back(tf4(pdtrace_test::I, value));
    p.opcodes.push_back(NOP);
    ++p.accesses;
    if (load) {
      char text[40];
      snprintf(text, sizeof text, "%08x %08x", address, value);
      p.loads.push_back(text);
    }
  }
  p.raw = pdtrace_test::raw_bytes(pdtrace_test::pack_frames(frames, 0, 4));
  return p;
}

struct Decoded {
  std::vector<std::string> instructions, data;
};

Decoded decode(const DataProgram &p, size_t chunk_words) {
  pdtrace_test::DecodeHarness h;
  h.setItem("Data Address Capture (Core 0)", "Loads and Stores");
  h.setItem("Data Value Capture (Core 0)", "Loads and Stores");
  h.configure();
  for (size_t i = 0; i < p.opcodes.size() + 2; ++i)
    h.decoder().opcode_cache.pokeU32(BASE + 4 * i, i < p.opcodes.size() ? p.opcodes[i] : NOP);
  EXPECT_TRUE(h.decodeAll(p.raw, chunk_words)) << h.error;
  return Decoded{pdtrace_test::instruction_lines(h.packets), pdtrace_test::data_lines(h.packets)};
}

TEST(DataAnyCut, LoadsAndStoresSurviveEveryChunking) {
  for (unsigned seed = 1; seed <= 5; ++seed) {
    DataProgram p = make_program(seed);
    Decoded whole = decode(p, 0);
    ASSERT_EQ(whole.instructions.size(), p.opcodes.size()) << seed;
    ASSERT_EQ(whole.data.size(), p.accesses) << seed;
    std::vector<std::string> loads;
    for (const std::string &d : whole.data)
      if (d.compare(0, 2, "01") == 0) loads.push_back(d.substr(3, 8) + " " + d.substr(14));
    EXPECT_EQ(loads, p.loads) << seed;
    for (size_t chunk = 1; chunk <= 9; ++chunk) {
      Decoded cut = decode(p, chunk);
      EXPECT_EQ(cut.instructions, whole.instructions) << seed << " chunks of " << chunk;
      EXPECT_EQ(cut.data, whole.data) << seed << " chunks of " << chunk;
    }
  }
}

}  // namespace
