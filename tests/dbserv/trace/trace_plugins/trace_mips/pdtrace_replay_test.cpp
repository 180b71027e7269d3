// The replay tool from files: the encoded trace of a real program gives its
// executed instructions on standard output whatever the chunk size; bad
// arguments and an undecodable stream end with exit code 1.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "pdtrace_test_encoder.h"
#include "temp_dir.h"

namespace {

struct ToolRun {
  int exit_code;
  std::string out;
};

ToolRun run_tool(const std::string &args) {
  std::string command = std::string(PDTRACE_REPLAY) + " " + args + " 2>/dev/null";
  FILE *p = popen(command.c_str(), "r");
  ToolRun r{-1, ""};
  if (p == nullptr) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
  int status = pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class ReplayTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<pdtrace_test::QemuStep> steps;
    if (!pdtrace_test::read_qemu_steps(std::string(MIPS_PROGRAMS_DIR) + "/jumptable.pcs", &steps))
      GTEST_SKIP() << "no qemu trace (mips-linux-gnu-gcc and qemu-mips are needed)";
    elf = std::string(MIPS_PROGRAMS_DIR) + "/jumptable.elf";
    pdtrace_test::PcTrace trace = pdtrace_test::encode_pc_trace(steps);
    std::vector<uint8_t> raw = pdtrace_test::raw_bytes(pdtrace_test::pack_frames(trace.frames, 0, 4));
    raw_path = dir.path() + "/trace.raw";
    FILE *f = fopen(raw_path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(raw.data(), 1, raw.size(), f);
    fclose(f);
    executed = trace.executed;
  }
  // The PCs of the printed lines, each line checked for its form.
  std::vector<uint32_t> pcs_of(const std::string &out) {
    std::vector<uint32_t> pcs;
    size_t at = 0;
    while (at < out.size()) {
      size_t end = out.find('\n', at);
      std::string line = out.substr(at, end - at);
      unsigned pc = 0, opcode = 0;
      char rest = 0;
      EXPECT_EQ(sscanf(line.c_str(), "%8x %8x%c", &pc, &opcode, &rest), 2) << line;
      EXPECT_EQ(line.size(), 17u) << line;
      pcs.push_back(pc);
      at = end == std::string::npos ? out.size() : end + 1;
    }
    return pcs;
  }
  TempDir dir;
  std::string elf, raw_path;
  std::vector<uint32_t> executed;
};

TEST_F(ReplayTool, PrintsTheExecutedInstructionsWholeOrInChunks) {
  for (const char *chunking : {"", "--chunk-words 1", "--chunk-words 7"}) {
    ToolRun r = run_tool("--elf " + elf + " --raw " + raw_path + " " + chunking +
                " --item \"Trace PC (Core 0)=On\" --item \"Data Order Bit Width=0x4\"");
    EXPECT_EQ(r.exit_code, 0) << chunking;
    EXPECT_TRUE(pcs_of(r.out) == executed) << chunking;
  }
}

TEST_F(ReplayTool, RefusesBadArgumentsAndFiles) {
  const std::string files = " --elf " + elf + " --raw " + raw_path;
  for (const std::string &args : {std::string("--raw ") + raw_path, "--elf " + elf, files + " --chunk-words 0",
                                  files + " --item NOEQUALS", files + " --item \"Trace PC (Core 0)=Maybe\"",
                                  files + " --bogus 1", "--elf " + raw_path + " --raw " + raw_path,
                                  "--elf " + elf + " --raw " + dir.path() + "/missing.raw"}) {
    ToolRun r = run_tool(args);
    EXPECT_EQ(r.exit_code, 1) << args;
    EXPECT_EQ(r.out, "") << args;
  }
}

}  // namespace
