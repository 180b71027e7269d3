// A real MIPS test program made ready for the stand-in trace server: qemu's
// log of it turned into PDtrace words by the independent test encoder, its
// ELF segments as memory ranges, the target items of the encoding, and what
// must be decoded from it.
#ifndef PDTRACE_PROGRAM_RUN_H
#define PDTRACE_PROGRAM_RUN_H

#include <string>
#include <vector>

#include "pdtrace_test_encoder.h"
#include "temp_dir.h"

// The files the stand-in reads, what qemu executed as "%08x %08x" lines
// (PC, opcode), and the data packets of its loads and stores.
struct ProgramRun {
  std::string raw, ranges, items;
  size_t words = 0;
  std::vector<std::string> expected;
  std::vector<std::string> expected_data;
};

// Writes the files into dir. False (the test skips) when the program was
// not built: no cross tools.
bool prepare(const std::string &name, const TempDir &dir, ProgramRun *run,
             const pdtrace_test::Encoding &encoding = pdtrace_test::Encoding());

#endif
