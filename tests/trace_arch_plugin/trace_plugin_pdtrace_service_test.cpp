// The real MIPS test programs through the whole service: qemu's PC log of
// each, turned into PDtrace words by the independent test encoder, is fed by
// the stand-in trace server (a separate process) in chunks of several sizes,
// each end cookie carried to the next Decode, with the programs' ELF
// segments as host-file memory ranges. The packets it reads back must be
// exactly the executed instructions with their opcodes.
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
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
// One word per chunk for the shortest program only: every cut, one round
// trip each.
const size_t CHUNK_WORDS[] = {7, 250, 4096};

// The target items of the encoder's stream: continuous PC trace on a 32-bit
// bus, W = 4, core 0.
const char *const ITEMS =
    "TW src width=2\n"
    "Has 32 bit AD bus=On\n"
    "Data Order Bit Width=4\n"
    "Trace PC=On\n";

std::vector<uint8_t> file_bytes(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The files the stand-in reads, and what qemu executed as "%08x %08x"
// lines (PC, opcode).
struct ProgramRun {
  std::string raw, ranges, items;
  size_t words = 0;
  std::vector<std::string> expected;
};

// False (the test skips) when the program was not built: no cross tools.
bool prepare(const std::string &name, const TempDir &dir, ProgramRun *run) {
  std::string base = std::string(MIPS_PROGRAMS_DIR) + "/" + name;
  std::vector<pdtrace_test::QemuStep> steps;
  std::vector<pdtrace_test::ElfSegment> segments;
  if (!pdtrace_test::read_qemu_steps(base + ".pcs", &steps) ||
      !pdtrace_test::read_elf_segments(base + ".elf", &segments))
    return false;
  pdtrace_test::PcTrace pcs = pdtrace_test::encode_pc_trace(steps);
  std::vector<uint8_t> raw = pdtrace_test::raw_bytes(pdtrace_test::pack_frames(pcs.frames, 0, 4));
  run->words = raw.size() / 8;
  run->raw = dir.path() + "/" + name + ".raw";
  run->ranges = dir.path() + "/" + name + ".ranges";
  run->items = dir.path() + "/items.txt";
  std::ofstream(run->raw, std::ios::binary).write((const char *)raw.data(), (std::streamsize)raw.size());
  std::ofstream ranges(run->ranges);
  for (const pdtrace_test::ElfSegment &s : segments)
    ranges << s.address << " " << s.size << " " << base << ".elf " << s.offset << "\n";
  std::ofstream(run->items) << ITEMS;
  std::vector<uint8_t> elf = file_bytes(base + ".elf");
  char line[32];
  for (uint32_t pc : pcs.executed) {
    snprintf(line, sizeof line, "%08x %08x", pc, pdtrace_test::elf_opcode_at(segments, elf, pc));
    run->expected.push_back(line);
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

TEST_F(PdtraceThroughService, EveryProgramDecodesChunkByChunkIntoTheExecutedInstructions) {
  OutputCapture capture;
  TempDir dir;
  for (const char *name : PROGRAMS) {
    ProgramRun run;
    if (!prepare(name, dir, &run)) GTEST_SKIP() << "no qemu trace of " << name;
    std::vector<size_t> sizes(std::begin(CHUNK_WORDS), std::end(CHUNK_WORDS));
    if (run.words < 2000) sizes.push_back(1);
    for (size_t chunk : sizes) {
      SCOPED_TRACE(std::string(name) + ", chunks of " + std::to_string(chunk) + " words");
      TraceServerSession session(TRACE_SERVER_PEER,
                                 {"file", run.raw, run.ranges, run.items, std::to_string(chunk)});
      std::string out = session.run();
      ASSERT_EQ(session.exit_status, 0) << out;
      std::vector<std::string> responses = lines_starting(out, "response ");
      ASSERT_FALSE(responses.empty()) << out;
      EXPECT_NE(responses.back().find("stop_reason=1 error=\"\""), std::string::npos) << responses.back();
      for (const std::string &response : responses)
        EXPECT_EQ(response.find("stop_reason=3"), std::string::npos) << response;
      std::vector<std::string> got = decoded_instructions(out);
      EXPECT_TRUE(got == run.expected) << first_difference(got, run.expected);
    }
  }
}

}  // namespace
