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
#include "pdtrace_program_run.h"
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
