// mips_trace_files: the files a stand-in trace server reads to decode a
// traced MIPS program through the plugin.
//   mips_trace_files <program> <output prefix>
// <program> is the path of the qemu-traced program less its extension
// (<program>.elf, <program>.pcs). Writes <prefix>.raw (the trace words of
// the test encoder), <prefix>.ranges (the ELF's loadable segments as host-file
// memory ranges), <prefix>.items (the target items of the encoder's stream)
// and <prefix>.expected (one "%08x %08x" line, PC and opcode, per executed
// instruction). Exit 0, or 1 with a message when an input cannot be read.
#include <stdio.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pdtrace_decode_harness.h"
#include "pdtrace_test_encoder.h"

namespace {

// Continuous PC trace on a 32-bit bus, W = 4, core 0.
const char *const ITEMS =
    "TW src width=2\n"
    "Has 32 bit AD bus=On\n"
    "Data Order Bit Width=4\n"
    "Trace PC=On\n";

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: mips_trace_files <program> <output prefix>\n");
    return 1;
  }
  std::string program = argv[1], prefix = argv[2];
  std::vector<pdtrace_test::QemuStep> steps;
  std::vector<pdtrace_test::ElfSegment> segments;
  if (!pdtrace_test::read_qemu_steps(program + ".pcs", &steps) ||
      !pdtrace_test::read_elf_segments(program + ".elf", &segments)) {
    fprintf(stderr, "mips_trace_files: cannot read %s.pcs or %s.elf\n", program.c_str(), program.c_str());
    return 1;
  }
  pdtrace_test::PcTrace pcs = pdtrace_test::encode_pc_trace(steps);
  std::vector<uint8_t> raw = pdtrace_test::raw_bytes(pdtrace_test::pack_frames(pcs.frames, 0, 4));
  std::ofstream(prefix + ".raw", std::ios::binary).write((const char *)raw.data(), (std::streamsize)raw.size());
  std::ofstream ranges(prefix + ".ranges");
  for (const pdtrace_test::ElfSegment &s : segments)
    ranges << s.address << " " << s.size << " " << program << ".elf " << s.offset << "\n";
  std::ofstream(prefix + ".items") << ITEMS;
  std::ifstream elf_file(program + ".elf", std::ios::binary);
  std::vector<uint8_t> elf((std::istreambuf_iterator<char>(elf_file)), std::istreambuf_iterator<char>());
  FILE *expected = fopen((prefix + ".expected").c_str(), "w");
  if (expected == nullptr) {
    fprintf(stderr, "mips_trace_files: cannot write %s.expected\n", prefix.c_str());
    return 1;
  }
  for (uint32_t pc : pcs.executed) fprintf(expected, "%08x %08x\n", pc, pdtrace_test::elf_opcode_at(segments, elf, pc));
  fclose(expected);
  return 0;
}
