// The real MIPS test programs through the whole service: qemu's log of each
// (PCs, loads and stores), turned into PDtrace words by the independent test
// encoder, is fed by the stand-in trace server (a separate process) in
// chunks of several sizes, each end cookie carried to the next Decode, with
// the programs' ELF segments as host-file memory ranges. The packets it
// reads back must be exactly the executed instructions with their opcodes
// and, where data is captured, the data packets of the loads and stores.
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "output_capture.h"
#include "pdtrace_decode_harness.h"
#include "pdtrace_test_encoder.h"
#include "temp_dir.h"
#include "trace_decoder_registry.h"
#include "trace_plugin_decoders.h"
#include "trace_server_session.h"

namespace {

const char *const PROGRAMS[] = {"loops", "recursion", "jumptable", "funcptr", "strings", "likely"};
const std::vector<const char *> ALL_PROGRAMS(std::begin(PROGRAMS), std::end(PROGRAMS));
// One word per chunk for the shortest program only: every cut, one round
// trip each.
const size_t CHUNK_WORDS[] = {7, 250, 4096};

// The target items of an encoding as the stand-in reads them: the capture
// modes are Choice items, sent with their choices and codes.
std::string items_file_text(const pdtrace_test::Encoding &encoding) {
  std::string text = pdtrace_test::encoding_items(encoding), out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    if (line.compare(0, 21, "Data Address Capture=") == 0) line += "|Off:0|Loads:2|Stores:4|Loads and Stores:6";
    if (line.compare(0, 19, "Data Value Capture=") == 0) line += "|Off:0|Loads:8|Stores:16|Loads and Stores:24";
    out += line + "\n";
    at = end + 1;
  }
  return out;
}

std::vector<uint8_t> file_bytes(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The files the stand-in reads, what qemu executed as "%08x %08x" lines
// (PC, opcode), and the data packets of its loads and stores.
struct ProgramRun {
  std::string raw, ranges, items;
  size_t words = 0;
  std::vector<std::string> expected;
  std::vector<std::string> expected_data;
};

// False (the test skips) when the program was not built: no cross tools.
bool prepare(const std::string &name, const TempDir &dir, ProgramRun *run,
             const pdtrace_test::Encoding &encoding = pdtrace_test::Encoding()) {
  std::string base = std::string(MIPS_PROGRAMS_DIR) + "/" + name;
  std::vector<pdtrace_test::QemuStep> steps;
  std::vector<pdtrace_test::MemoryAccess> accesses;
  std::vector<pdtrace_test::ElfSegment> segments;
  if (!pdtrace_test::read_qemu_steps(base + ".pcs", &steps) ||
      !pdtrace_test::read_memory_accesses(base + ".mem", &accesses) ||
      !pdtrace_test::read_elf_segments(base + ".elf", &segments))
    return false;
  pdtrace_test::DataTrace pcs = pdtrace_test::encode_trace(steps, accesses, encoding);
  std::vector<uint8_t> raw = pdtrace_test::raw_bytes(pdtrace_test::pack_frames(pcs.frames, 0, 4));
  run->words = raw.size() / 8;
  run->raw = dir.path() + "/" + name + ".raw";
  run->ranges = dir.path() + "/" + name + ".ranges";
  run->items = dir.path() + "/items.txt";
  std::ofstream(run->raw, std::ios::binary).write((const char *)raw.data(), (std::streamsize)raw.size());
  std::ofstream ranges(run->ranges);
  for (const pdtrace_test::ElfSegment &s : segments)
    ranges << s.address << " " << s.size << " " << base << ".elf " << s.offset << "\n";
  std::ofstream(run->items) << items_file_text(encoding);
  std::vector<uint8_t> elf = file_bytes(base + ".elf");
  char line[32];
  for (uint32_t pc : pcs.executed) {
    snprintf(line, sizeof line, "%08x %08x", pc, pdtrace_test::elf_opcode_at(segments, elf, pc));
    run->expected.push_back(line);
  }
  for (const pdtrace_test::DataPacket &d : pcs.data) {
    snprintf(line, sizeof line, "%02x %08x %u %08x", d.access, d.address, d.size, d.value);
    run->expected_data.push_back(line);
  }
  return true;
}

std::string first_difference(const std::vector<std::string> &got, const std::vector<std::string> &want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "at instruction " + std::to_string(i) + " of " + std::to_string(want.size()) + ": got " +
         (i < got.size() ? got[i] : "(end)") + ", want " + (i < want.size() ? want[i] : "(end)");
}

class PdtraceThroughService : public ::testing::Test {
 protected:
  void SetUp() override { trace_plugin_install_decoders(); }
  void TearDown() override {
    TracePlugin_RegisterDecoder(37, NULL);
    TracePlugin_RegisterDecoder(40, NULL);
  }
};

// Every program in chunks of each size (and of one word for the short
// ones): the instructions and the data packets read back, every response
// without failure and the last one final. The scenario "demand" holds the
// memory ranges back until the decoder asks for a missing opcode.
void expect_programs_through_service(const pdtrace_test::Encoding &encoding, const std::vector<size_t> &chunk_words,
                                     const char *scenario = "file",
                                     const std::vector<const char *> &programs = ALL_PROGRAMS) {
  OutputCapture capture;
  TempDir dir;
  for (const char *name : programs) {
    ProgramRun run;
    if (!prepare(name, dir, &run, encoding)) GTEST_SKIP() << "no qemu trace of " << name;
    std::vector<size_t> sizes(chunk_words);
    if (run.words < 2000) sizes.push_back(1);
    for (size_t chunk : sizes) {
      SCOPED_TRACE(std::string(name) + ", " + scenario + ", chunks of " + std::to_string(chunk) + " words, " +
                   pdtrace_test::encoding_items(encoding));
      TraceServerSession session(TRACE_SERVER_PEER,
                                 {scenario, run.raw, run.ranges, run.items, std::to_string(chunk)});
      std::string out = session.run();
      ASSERT_EQ(session.exit_status, 0) << out;
      std::vector<std::string> responses = lines_starting(out, "response ");
      ASSERT_FALSE(responses.empty()) << out;
      EXPECT_NE(responses.back().find("stop_reason=1 error=\"\""), std::string::npos) << responses.back();
      size_t opcode_stops = 0;
      for (const std::string &response : responses) {
        EXPECT_EQ(response.find("stop_reason=3"), std::string::npos) << response;
        opcode_stops += response.find("stop_reason=2") != std::string::npos;
      }
      EXPECT_EQ(opcode_stops > 0, std::string(scenario) == "demand");
      std::vector<std::string> got = decoded_instructions(out);
      EXPECT_TRUE(got == run.expected) << first_difference(got, run.expected);
      std::vector<std::string> data = decoded_data(out);
      EXPECT_TRUE(data == run.expected_data) << "data packets " << first_difference(data, run.expected_data);
    }
  }
}

TEST_F(PdtraceThroughService, EveryProgramDecodesChunkByChunkIntoTheExecutedInstructions) {
  expect_programs_through_service(pdtrace_test::Encoding(), std::vector<size_t>(std::begin(CHUNK_WORDS), std::end(CHUNK_WORDS)));
}

// Addresses and values of loads and stores captured, the capture modes sent
// as the Choice items they are.
TEST_F(PdtraceThroughService, CapturedDataDecodesIntoTheExecutedLoadsAndStores) {
  expect_programs_through_service({32, pdtrace_test::CAPTURE_BOTH, pdtrace_test::CAPTURE_BOTH}, {250, 4096});
}

// Every missing opcode stops the chunk (stop reason 2); the stand-in hands
// over the range and sends the rest again, its cookie as text.
TEST_F(PdtraceThroughService, MissingOpcodesStopAndResumeWithCapturedData) {
  expect_programs_through_service({32, pdtrace_test::CAPTURE_BOTH, pdtrace_test::CAPTURE_BOTH}, {4096}, "demand");
}

// A 16-bit bus, its PCs, addresses and values in pieces across the cuts;
// the register jumps of one program are what the bus width changes.
TEST_F(PdtraceThroughService, SixteenBitBusDecodesIntoTheExecution) {
  const std::vector<const char *> programs = {"jumptable"};
  expect_programs_through_service({16, pdtrace_test::CAPTURE_BOTH, pdtrace_test::CAPTURE_BOTH}, {250}, "file",
                                  programs);
}

}  // namespace
