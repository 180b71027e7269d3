// The decoder against real MIPS executions: qemu-user's log of each test
// program (its PCs, and the loads and stores its registers show), turned
// into PDtrace words by the independent test encoder, must decode into
// exactly the executed instructions with their opcodes and, where data is
// captured, exactly the data packets of the loads and stores, whole or cut
// into chunks anywhere, with the state crossing every cut as cookie text,
// after stops for missing opcodes and for a full packet buffer; on a 32-bit
// and on a 16-bit address bus.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "pdtrace_decode_harness.h"
#include "pdtrace_test_encoder.h"

namespace {

using pdtrace_test::CAPTURE_BOTH;
using pdtrace_test::CAPTURE_LOADS;
using pdtrace_test::CAPTURE_NONE;
using pdtrace_test::CAPTURE_STORES;
using pdtrace_test::DecodeHarness;
using pdtrace_test::Encoding;

const char *const PROGRAMS[] = {"loops", "recursion", "jumptable", "funcptr", "strings", "likely"};
const std::vector<const char *> ALL_PROGRAMS(std::begin(PROGRAMS), std::end(PROGRAMS));

struct ProgramTrace {
  std::string elf;
  std::string items;  // the encoding's configuration items
  std::vector<uint8_t> raw;
  std::vector<std::string> expected;       // "%08x %08x" per executed instruction
  std::vector<std::string> expected_data;  // as data_lines prints them
};

uint32_t opcode_at(const DecodeHarness &h, const std::vector<uint8_t> &elf, uint32_t pc) {
  for (const pdtrace_test::ElfSegment &s : h.segments)
    if (pc >= s.address && pc + 4 <= s.address + s.size) {
      const uint8_t *p = &elf[s.offset + (pc - s.address)];
      return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    }
  return 0;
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

// False (the test skips) when the program was not built: no cross tools.
bool load_program(const std::string &name, ProgramTrace *trace, const Encoding &encoding = Encoding()) {
  std::string base = std::string(MIPS_PROGRAMS_DIR) + "/" + name;
  std::vector<pdtrace_test::QemuStep> steps;
  std::vector<pdtrace_test::MemoryAccess> accesses;
  if (!pdtrace_test::read_qemu_steps(base + ".pcs", &steps) ||
      !pdtrace_test::read_memory_accesses(base + ".mem", &accesses))
    return false;
  trace->elf = base + ".elf";
  trace->items = pdtrace_test::encoding_items(encoding);
  pdtrace_test::DataTrace encoded = pdtrace_test::encode_trace(steps, accesses, encoding);
  trace->raw = pdtrace_test::raw_bytes(pdtrace_test::pack_frames(encoded.frames, 0, 4));
  DecodeHarness h;
  if (!h.loadElf(trace->elf)) return false;
  std::vector<uint8_t> elf = file_bytes(trace->elf);
  char line[80];
  for (uint32_t pc : encoded.executed) {
    snprintf(line, sizeof line, "%08x %08x", pc, opcode_at(h, elf, pc));
    trace->expected.push_back(line);
  }
  for (const pdtrace_test::DataPacket &d : encoded.data) {
    snprintf(line, sizeof line, "%02x %08x %u %08x", d.access, d.address, d.size, d.value);
    trace->expected_data.push_back(line);
  }
  return true;
}

// The first line where two instruction lists part, for a readable failure.
std::string first_difference(const std::vector<std::string> &got, const std::vector<std::string> &want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "at line " + std::to_string(i) + " of " + std::to_string(want.size()) + ": got " +
         (i < got.size() ? got[i] : "(end)") + ", want " + (i < want.size() ? want[i] : "(end)") +
         "; got " + std::to_string(got.size()) + " in all";
}

struct Decoded {
  bool ok;
  std::vector<std::string> instructions;
  std::vector<std::string> data;
  std::string error;
};

// Decodes in chunks whose sizes the list gives (cycled; 0 = the rest).
Decoded decode(const ProgramTrace &trace, const std::vector<size_t> &cuts, bool debug_trace = false,
               bool opcodes_from_target = false) {
  DecodeHarness h;
  EXPECT_TRUE(h.loadElf(trace.elf, !opcodes_from_target)) << trace.elf;
  EXPECT_TRUE(h.setItems(trace.items)) << trace.items;
  if (debug_trace) h.setItem("DEBUG_TRACE", "On");
  h.configure();
  h.decoder().read_target_opcodes = opcodes_from_target;
  size_t words = trace.raw.size() / 8, at = 0;
  bool first = true, ok = true;
  // Chunks at the given word positions, each resumed as the server does.
  std::vector<size_t> ends(cuts);
  ends.push_back(words);
  for (size_t end : ends) {
    if (end < at || end > words) continue;
    bool last = end == words;
    while (true) {
      pdtrace_test::ChunkOutcome o = h.decodeChunk(trace.raw.data() + 8 * at, end - at, first, last);
      first = false;
      at = end - o.end_offset;
      if (o.stop_reason == STOP_OPCODE_MISSING) {
        ok &= h.pokeFromElf(o.opcode_miss_addr);
        if (!ok) break;
        continue;
      }
      if (o.stop_reason == STOP_BUFFER_NEARLY_FULL) continue;
      ok &= o.stop_reason == (last ? STOP_LAST_CHUNK_DONE : STOP_CHUNK_DONE);
      break;
    }
    if (!ok) break;
  }
  return Decoded{ok, pdtrace_test::instruction_lines(h.packets), pdtrace_test::data_lines(h.packets), h.error};
}

void expect_same(const Decoded &got, const ProgramTrace &trace, const std::string &what) {
  EXPECT_TRUE(got.ok) << what;
  EXPECT_TRUE(got.instructions == trace.expected) << what << ": " << first_difference(got.instructions, trace.expected);
  EXPECT_TRUE(got.data == trace.expected_data) << what << ", data packets: "
                                               << first_difference(got.data, trace.expected_data);
}

TEST(DecoderRoundTrip, EveryProgramDecodesIntoItsExecutedInstructions) {
  for (const char *name : PROGRAMS) {
    ProgramTrace trace;
    if (!load_program(name, &trace)) GTEST_SKIP() << "no qemu trace of " << name;
    expect_same(decode(trace, {}), trace, std::string(name) + ", one chunk");
  }
}

// Every word position for short streams; for long ones a seeded sample of
// single cuts, plus one-word and small random chunks throughout.
TEST(DecoderRoundTrip, AnyCutGivesTheSameInstructions) {
  for (const char *name : PROGRAMS) {
    ProgramTrace trace;
    if (!load_program(name, &trace)) GTEST_SKIP() << "no qemu trace of " << name;
    size_t words = trace.raw.size() / 8;
    std::mt19937 random(2024);
    std::vector<size_t> single_cuts;
    if (words <= 64) {
      for (size_t k = 1; k < words; ++k) single_cuts.push_back(k);
    } else {
      for (int i = 0; i < 12; ++i) single_cuts.push_back(1 + random() % (words - 1));
    }
    for (size_t k : single_cuts) expect_same(decode(trace, {k}), trace, std::string(name) + ", cut at " + std::to_string(k));
    std::vector<size_t> every_word, random_chunks;
    for (size_t k = 1; k < words; ++k) every_word.push_back(k);
    for (size_t k = 1 + random() % 9; k < words; k += 1 + random() % 9) random_chunks.push_back(k);
    expect_same(decode(trace, every_word), trace, std::string(name) + ", one word per chunk");
    expect_same(decode(trace, random_chunks), trace, std::string(name) + ", random chunks");
  }
}

TEST(DecoderRoundTrip, MissingOpcodesStopAndResumeAtEndOffset) {
  for (const char *name : PROGRAMS) {
    ProgramTrace trace;
    if (!load_program(name, &trace)) GTEST_SKIP() << "no qemu trace of " << name;
    expect_same(decode(trace, {}, false, true), trace, std::string(name) + ", opcodes read on demand");
    std::mt19937 random(99);
    std::vector<size_t> cuts;
    for (size_t k = 1 + random() % 500; k < trace.raw.size() / 8; k += 1 + random() % 500) cuts.push_back(k);
    expect_same(decode(trace, cuts, false, true), trace, std::string(name) + ", opcodes read on demand, cut");
  }
}

// With every debug text written one chunk fills the packet buffer many
// times over: each stop for a full buffer resumes where it stopped.
TEST(DecoderRoundTrip, AFullPacketBufferStopsAndResumes) {
  ProgramTrace trace;
  if (!load_program("strings", &trace)) GTEST_SKIP() << "no qemu trace of strings";
  expect_same(decode(trace, {}, true), trace, "strings with debug texts");
}

struct EncodingCase {
  const char *name;
  Encoding encoding;
  bool every_way;  // also cut, and with opcodes read on demand
};

// Whole; with every_way also in large chunks with every opcode missing at
// first and in small random chunks: every way the server feeds it.
void expect_round_trips(const ProgramTrace &trace, bool every_way, const std::string &what) {
  size_t words = trace.raw.size() / 8;
  std::mt19937 random(7);
  expect_same(decode(trace, {}), trace, what + ", one chunk");
  if (!every_way) return;
  std::vector<size_t> large_chunks;
  for (size_t k = 1 + random() % 500; k < words; k += 1 + random() % 500) large_chunks.push_back(k);
  expect_same(decode(trace, large_chunks, false, true), trace, what + ", opcodes read on demand, cut");
  std::vector<size_t> small_chunks;
  for (size_t k = 1 + random() % 9; k < words; k += 1 + random() % 9) small_chunks.push_back(k);
  expect_same(decode(trace, small_chunks), trace, what + ", random chunks");
}

void expect_encodings_round_trip(const EncodingCase *cases, size_t count,
                                 const std::vector<const char *> &programs = ALL_PROGRAMS) {
  for (size_t c = 0; c < count; ++c) {
    for (const char *name : programs) {
      ProgramTrace trace;
      if (!load_program(name, &trace, cases[c].encoding)) GTEST_SKIP() << "no qemu trace of " << name;
      expect_round_trips(trace, cases[c].every_way, std::string(name) + ", " + cases[c].name);
    }
  }
}

// The capture modes on a 32-bit bus: each load and store gets its data
// packet, with what was captured of it.
TEST(DecoderRoundTrip, CapturedDataDecodesIntoTheExecutedLoadsAndStores) {
  const EncodingCase cases[] = {
      {"addresses and values of loads and stores", {32, CAPTURE_BOTH, CAPTURE_BOTH}, true},
      {"loads", {32, CAPTURE_LOADS, CAPTURE_LOADS}, false},
      {"stores", {32, CAPTURE_STORES, CAPTURE_STORES}, false},
      {"addresses", {32, CAPTURE_BOTH, CAPTURE_NONE}, false},
      {"values", {32, CAPTURE_NONE, CAPTURE_BOTH}, false},
      {"load addresses and store values", {32, CAPTURE_LOADS, CAPTURE_STORES}, false},
  };
  expect_encodings_round_trip(cases, sizeof cases / sizeof cases[0]);
}

// A 16-bit bus sends every PC, address and value wider than 16 bits in
// pieces, the first PC piece of a register jump's target on the IB frame
// itself. Two programs only, the calls through function pointers and the
// jumps through a table: register jumps are what the bus width changes,
// and the other programs cost test time without showing more.
TEST(DecoderRoundTrip, SixteenBitBusDecodesIntoTheExecution) {
  const std::vector<const char *> programs = {"funcptr", "jumptable"};
  const EncodingCase cases[] = {
      {"16-bit bus", {16, CAPTURE_NONE, CAPTURE_NONE}, false},
      {"16-bit bus, addresses and values of loads and stores", {16, CAPTURE_BOTH, CAPTURE_BOTH}, true},
      {"16-bit bus, load addresses and store values", {16, CAPTURE_LOADS, CAPTURE_STORES}, false},
  };
  expect_encodings_round_trip(cases, sizeof cases / sizeof cases[0], programs);
}

// Single cuts through the longer streams at the words where a long run of
// such decoders in one process once went wrong.
TEST(DecoderRoundTrip, SingleCutsThroughTheLongStreams) {
  struct Case {
    const char *program;
    const char *what;
    Encoding encoding;
    std::vector<size_t> cuts;
  };
  const Case cases[] = {
      {"recursion", "16-bit bus", {16, CAPTURE_NONE, CAPTURE_NONE}, {1497}},
      {"loops", "addresses and values of loads and stores", {32, CAPTURE_BOTH, CAPTURE_BOTH}, {1794, 1805}},
  };
  for (const Case &c : cases) {
    ProgramTrace trace;
    if (!load_program(c.program, &trace, c.encoding)) GTEST_SKIP() << "no qemu trace of " << c.program;
    for (size_t k : c.cuts)
      expect_same(decode(trace, {k}), trace, std::string(c.program) + ", " + c.what + ", cut at " + std::to_string(k));
  }
}

size_t open_descriptors() {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

// Thousands of decoders live and die in one process: none may keep a
// descriptor, whether cut, restored from cookies or reading opcodes on demand.
TEST(DecoderRoundTrip, DecodersLeaveNoDescriptorsBehind) {
  ProgramTrace trace;
  if (!load_program("loops", &trace, Encoding{32, CAPTURE_BOTH, CAPTURE_BOTH})) GTEST_SKIP() << "no qemu trace of loops";
  size_t words = trace.raw.size() / 8;
  size_t before = open_descriptors();
  for (size_t k = 1; k < words; k += words / 4) {
    decode(trace, {k});
    decode(trace, {k, k + 3}, false, true);
  }
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
