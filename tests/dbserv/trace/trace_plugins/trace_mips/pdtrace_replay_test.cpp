// The replay tool from files: the encoded trace of a real program gives its
// executed instructions on standard output whatever the chunk size, with
// --data its loads and stores after them, and with --time only their count;
// bad arguments and an undecodable stream end with exit code 1; ended by a
// signal it leaves no segment behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "pdtrace_test_encoder.h"
#include "peer_process.h"
#include "temp_dir.h"

namespace {

struct ToolRun {
  int exit_code;
  std::string out;
  std::string err;  // when asked for
};

// With err_path, what the tool wrote on standard error goes there and into
// the result.
ToolRun run_tool(const std::string &args, const std::string &err_path = "/dev/null") {
  std::string command = std::string(PDTRACE_REPLAY) + " " + args + " 2>" + err_path;
  FILE *p = popen(command.c_str(), "r");
  ToolRun r{-1, "", ""};
  if (p == nullptr) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.out.append(buffer, n);
  int status = pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (err_path != "/dev/null") {
    std::ifstream in(err_path);
    r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return r;
}

class ReplayTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pdtrace_test::read_qemu_steps(std::string(MIPS_PROGRAMS_DIR) + "/jumptable.pcs", &steps))
      GTEST_SKIP() << "no qemu trace (mips-linux-gnu-gcc and qemu-mips are needed)";
    if (!pdtrace_test::read_memory_accesses(std::string(MIPS_PROGRAMS_DIR) + "/jumptable.mem", &accesses))
      GTEST_SKIP() << "no qemu register log";
    elf = std::string(MIPS_PROGRAMS_DIR) + "/jumptable.elf";
    pdtrace_test::PcTrace trace = pdtrace_test::encode_pc_trace(steps);
    raw_path = write_raw("trace.raw", trace);
    executed = trace.executed;
  }
  std::string write_raw(const std::string &name, const pdtrace_test::PcTrace &trace) {
    std::vector<uint8_t> raw = pdtrace_test::raw_bytes(pdtrace_test::pack_frames(trace.frames, 0, 4));
    std::string path = dir.path() + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return path;
    fwrite(raw.data(), 1, raw.size(), f);
    fclose(f);
    return path;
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
  std::vector<pdtrace_test::QemuStep> steps;
  std::vector<pdtrace_test::MemoryAccess> accesses;
};

// The lines of the tool's output.
std::vector<std::string> lines_of(const std::string &out) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The encoding's items as --item options.
std::string item_options(const pdtrace_test::Encoding &encoding) {
  std::string options;
  for (const std::string &line : lines_of(pdtrace_test::encoding_items(encoding))) options += " --item \"" + line + "\"";
  return options;
}

TEST_F(ReplayTool, PrintsTheExecutedInstructionsWholeOrInChunks) {
  for (const char *chunking : {"", "--chunk-words 1", "--chunk-words 7"}) {
    ToolRun r = run_tool("--elf " + elf + " --raw " + raw_path + " " + chunking +
                " --item \"Trace PC (Core 0)=On\" --item \"Data Order Bit Width=0x4\"");
    EXPECT_EQ(r.exit_code, 0) << chunking;
    EXPECT_TRUE(pcs_of(r.out) == executed) << chunking;
  }
}

// Each data packet right after its instruction, in every chunking; without
// --data the same stream prints its instructions alone.
TEST_F(ReplayTool, PrintsTheLoadsAndStoresAfterTheirInstructionsWithData) {
  const pdtrace_test::Encoding encoding{32, pdtrace_test::CAPTURE_BOTH, pdtrace_test::CAPTURE_LOADS};
  pdtrace_test::DataTrace trace = pdtrace_test::encode_trace(steps, accesses, encoding);
  std::string data_raw = write_raw("data.raw", trace);
  std::vector<std::string> expected, instructions;
  size_t next = 0;
  for (size_t i = 0; i < trace.executed.size(); ++i) {
    char line[64];
    snprintf(line, sizeof line, "%08x", trace.executed[i]);
    expected.push_back(line);
    instructions.push_back(line);
    for (; next < trace.data.size() && trace.data[next].instruction == i; ++next) {
      const pdtrace_test::DataPacket &d = trace.data[next];
      snprintf(line, sizeof line, "D %02x %08x %u %08x", d.access, d.address, d.size, d.value);
      expected.push_back(line);
    }
  }
  ASSERT_GT(trace.data.size(), 1000u);
  for (const char *chunking : {"", "--chunk-words 5"}) {
    ToolRun r = run_tool("--elf " + elf + " --raw " + data_raw + " --data " + chunking + item_options(encoding));
    EXPECT_EQ(r.exit_code, 0) << chunking;
    std::vector<std::string> got = lines_of(r.out);
    for (std::string &line : got)
      if (line.compare(0, 2, "D ") != 0) line.resize(8);  // the PC; the opcodes are checked above
    EXPECT_TRUE(got == expected) << chunking;
  }
  ToolRun plain = run_tool("--elf " + elf + " --raw " + data_raw + item_options(encoding));
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_TRUE(pcs_of(plain.out) == executed);
}

// One line of counts instead of the packets: what the run command prints as
// the decoder's own rate.
TEST_F(ReplayTool, CountsInsteadOfPrintingWithTime) {
  ToolRun r = run_tool("--elf " + elf + " --raw " + raw_path +
                       " --chunk-words 256 --time --item \"Trace PC (Core 0)=On\" --item \"Data Order Bit Width=0x4\"");
  EXPECT_EQ(r.exit_code, 0);
  unsigned long long instructions = 0, bytes = 0;
  double seconds = -1;
  char rest = 0;
  EXPECT_EQ(sscanf(r.out.c_str(), "instructions=%llu trace_bytes=%llu seconds=%lf%c", &instructions, &bytes, &seconds,
                   &rest), 4) << r.out;
  EXPECT_EQ(rest, '\n');
  EXPECT_EQ(instructions, executed.size());
  FILE *f = fopen(raw_path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  fseek(f, 0, SEEK_END);
  EXPECT_EQ(bytes, (unsigned long long)ftell(f));
  fclose(f);
  EXPECT_GE(seconds, 0.0);
}

// The shared-memory segments process pid has mapped, by path.
std::set<std::string> mapped_segments(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> segments;
  for (std::string line; std::getline(maps, line);) {
    size_t at = line.find("/dev/shm/QZT_");
    if (at != std::string::npos) segments.insert(line.substr(at, line.find(' ', at) - at));
  }
  return segments;
}

// Ended by a request while it decodes, the tool removes its two packet
// segments as it does at a normal end, and the request still ends it.
TEST_F(ReplayTool, EndedWhileItDecodesItLeavesNoSegmentBehind) {
  for (int request : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(request));
    // One word per chunk: a decode for every word, long enough to be caught in.
    PeerProcess tool({PDTRACE_REPLAY, "--elf", elf, "--raw", raw_path, "--chunk-words", "1"});
    // The segments are made for the first chunk: the decoding has begun.
    std::set<std::string> segments;
    for (long deadline = peer_process_now_ms() + 60000; segments.size() < 2 && peer_process_now_ms() < deadline;)
      segments = mapped_segments(tool.pid());
    ASSERT_EQ(segments.size(), 2u);
    ASSERT_EQ(kill(tool.pid(), request), 0);
    ASSERT_TRUE(tool.wait(60000));
    EXPECT_FALSE(tool.exited()) << "it ended before the request, exit " << tool.exitCode();
    for (const std::string &segment : segments) {
      EXPECT_NE(access(segment.c_str(), F_OK), 0) << segment << " left behind";
      unlink(segment.c_str());
    }
  }
}

// Each refusal says what is wrong on its first line of standard error.
TEST_F(ReplayTool, RefusesBadArgumentsAndFiles) {
  const std::string files = " --elf " + elf + " --raw " + raw_path;
  const std::string missing = dir.path() + "/missing";
  struct Case {
    std::string args;
    std::string firstLine;
  };
  const Case cases[] = {
      {"--raw " + raw_path, "pdtrace_replay: --elf and --raw are required"},
      {"--elf " + elf, "pdtrace_replay: --elf and --raw are required"},
      {files + " --chunk-words 0", "pdtrace_replay: --chunk-words needs a positive number"},
      {files + " --item NOEQUALS", "pdtrace_replay: --item needs NAME=VALUE"},
      {files + " --item \"Trace PC (Core 0)=Maybe\"",
       "pdtrace_replay: the item \"Trace PC (Core 0)\" cannot take the value \"Maybe\""},
      {files + " --bogus 1", "pdtrace_replay: unknown option --bogus"},
      {files + " --bogus", "pdtrace_replay: unknown option --bogus"},
      {files + " --item \"Bogus=1\"",
       "pdtrace_replay: the decoder has no item \"Bogus\"; give an item's name as its configuration lists it, \" (Core "
       "0)\" left out or not"},
      {files + " --item", "pdtrace_replay: missing value after --item"},
      {"--elf " + raw_path + " --raw " + raw_path,
       "pdtrace_replay: " + raw_path + " is not a 32-bit big-endian ELF file with loadable segments"},
      {"--elf " + missing + ".elf --raw " + raw_path,
       "pdtrace_replay: cannot read the program " + missing +
           ".elf: No such file or directory; give --elf the MIPS program the trace was recorded from"},
      {"--elf " + elf + " --raw " + missing + ".raw",
       "pdtrace_replay: cannot read the trace " + missing + ".raw: No such file or directory"},
  };
  for (const Case &c : cases) {
    ToolRun r = run_tool(c.args, dir.path() + "/err.txt");
    EXPECT_EQ(r.exit_code, 1) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstLine) << c.args;
  }
  ToolRun help = run_tool("--help", dir.path() + "/err.txt");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("usage: pdtrace_replay --elf PROG --raw TRACE", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
}

}  // namespace
