/*
 * Turns one test program's recorded run into both the input files for a decoder and the answers to
 * check it against. The steps and memory accesses are encoded into a trace, which is packed to
 * bytes and written out beside the range and item files. The expected lines come from the same
 * encoding result, so they match the trace that was written.
 */
#include "pdtrace_program_run.h"

#include <stdint.h>
#include <stdio.h>

#include <fstream>
#include <iterator>

#include "pdtrace_decode_harness.h"

namespace {

// The target items of an encoding as the stand-in reads them: the capture
// modes are Choice items, sent with their choices and codes.
std::string items_file_text(const pdtrace_test::Encoding &encoding) {
  std::string text = pdtrace_test::encoding_items(encoding), out;
  size_t at = 0;
  while (at < text.size()) {
    // The text has to end in a newline, since each pass moves on to just after one.
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    // The codes combine as bits: 2 for loads and 4 for stores give 6 for both, as 8 and 16 give 24
    // below.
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

}  // namespace

bool prepare(const std::string &name, const TempDir &dir, ProgramRun *run, const pdtrace_test::Encoding &encoding) {
  std::string base = std::string(MIPS_PROGRAMS_DIR) + "/" + name;
  std::vector<pdtrace_test::QemuStep> steps;
  std::vector<pdtrace_test::MemoryAccess> accesses;
  std::vector<pdtrace_test::ElfSegment> segments;
  // A failed read returns before run or dir is touched.
  if (!pdtrace_test::read_qemu_steps(base + ".pcs", &steps) ||
      !pdtrace_test::read_memory_accesses(base + ".mem", &accesses) ||
      !pdtrace_test::read_elf_segments(base + ".elf", &segments))
    return false;
  pdtrace_test::DataTrace pcs = pdtrace_test::encode_trace(steps, accesses, encoding);
  std::vector<uint8_t> raw = pdtrace_test::raw_bytes(pdtrace_test::pack_frames(pcs.frames, 0, 4));
  // A word is 8 bytes, so 64 bytes count as 8 words.
  run->words = raw.size() / 8;
  run->raw = dir.path() + "/" + name + ".raw";
  run->ranges = dir.path() + "/" + name + ".ranges";
  run->items = dir.path() + "/items.txt";
  std::ofstream(run->raw, std::ios::binary).write((const char *)raw.data(), (std::streamsize)raw.size());
  // Being a named stream, this file is sure to be complete only once the function returns.
  std::ofstream ranges(run->ranges);
  for (const pdtrace_test::ElfSegment &s : segments)
    ranges << s.address << " " << s.size << " " << base << ".elf " << s.offset << "\n";
  std::ofstream(run->items) << items_file_text(encoding);
  std::vector<uint8_t> elf = file_bytes(base + ".elf");
  char line[32];
  // Opcodes are looked up in the ELF image by PC. Lines are appended, so run must start out empty.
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
