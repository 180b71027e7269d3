// mips_qemu_log: turns what qemu-user logs with "-d exec,cpu,fpu,nochain"
// (the registers before every executed instruction), read on standard
// input, into the two small files the round trips use:
//   mips_qemu_log <program.elf> <output prefix>
// <prefix>.pcs: one "PC FLAGS" line (hex) per executed instruction, FLAGS
// being qemu's translation flags. <prefix>.mem: one "STEP KIND ADDRESS SIZE
// VALUE" line per load or store, STEP its line in the .pcs, KIND L or S,
// the rest in hex: the effective address (base register plus offset), the
// bytes accessed, and the value as the register holds it, cut to the size
// (a store's before it runs, a load's once it has run). Exit 0, or 1 with a
// message.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "pdtrace_decode_harness.h"

namespace {

// The state qemu logs before one instruction.
struct Step {
  uint32_t pc = 0, flags = 0;
  uint32_t gpr[32] = {};
  uint64_t fpr[32] = {};
};

// A MIPS32 load or store by its major opcode, from the instruction set.
struct MemoryOp {
  uint32_t major;
  bool store;
  uint32_t size;
  bool fpu;  // the data register is a floating-point one
};
const MemoryOp MEMORY_OPS[] = {
    {0x20, false, 1, false}, {0x21, false, 2, false}, {0x22, false, 4, false}, {0x23, false, 4, false},
    {0x24, false, 1, false}, {0x25, false, 2, false}, {0x26, false, 4, false}, {0x28, true, 1, false},
    {0x29, true, 2, false},  {0x2A, true, 4, false},  {0x2B, true, 4, false},  {0x2E, true, 4, false},
    {0x30, false, 4, false}, {0x31, false, 4, true},  {0x35, false, 8, true},  {0x38, true, 4, false},
    {0x39, true, 4, true},   {0x3D, true, 8, true},
};
// Accesses this tool does not follow: the indexed FPU loads and stores and
// those of coprocessor 2.
bool unfollowed_access(uint32_t opcode) {
  uint32_t major = opcode >> 26;
  if (major == 0x13) return (opcode & 0x3F) <= 0x0D;
  return major == 0x32 || major == 0x36 || major == 0x3A || major == 0x3E;
}

const MemoryOp *memory_op(uint32_t opcode) {
  for (const MemoryOp &op : MEMORY_OPS)
    if (opcode >> 26 == op.major) return &op;
  return nullptr;
}

uint64_t data_register(const Step &s, const MemoryOp &op, uint32_t opcode) {
  uint32_t rt = opcode >> 16 & 31;
  uint64_t value = op.fpu ? s.fpr[rt] : s.gpr[rt];
  return op.size == 8 ? value : value & ((1ull << (8 * op.size)) - 1);
}

// A load waiting for the registers after it.
struct PendingLoad {
  bool waiting = false;
  size_t step;
  uint32_t address, opcode;
  const MemoryOp *op;
};

class LogReader {
 public:
  LogReader(const std::vector<pdtrace_test::ElfSegment> &segments, const std::vector<uint8_t> &elf, FILE *pcs,
            FILE *mem)
      : segments_(segments), elf_(elf), pcs_(pcs), mem_(mem) {}

  bool line(const char *text) {
    unsigned pc, flags;
    if (sscanf(text, "Trace %*d: %*s [%*x/%x/%x/", &pc, &flags) == 2) {
      if (steps_ > 0 && !finish_step()) return false;
      step_ = Step();
      step_.pc = pc;
      step_.flags = flags;
      fprintf(pcs_, "%08x %08x\n", pc, flags);
      ++steps_;
      return true;
    }
    unsigned first;
    char names[4][8];
    unsigned v[4];
    if (sscanf(text, "GPR%u: %7s %x %7s %x %7s %x %7s %x", &first, names[0], &v[0], names[1], &v[1], names[2], &v[2],
               names[3], &v[3]) == 9 &&
        first <= 28)
      for (unsigned k = 0; k < 4; ++k) step_.gpr[first + k] = v[k];
    unsigned index;
    unsigned long long d;
    if (sscanf(text, " f%u: w:%*x d:%llx", &index, &d) == 2 && index < 32) step_.fpr[index] = d;
    return true;
  }

  // The registers of the last step are complete: its pending load, then
  // its own access.
  bool finish_step() {
    if (pending_.waiting) {
      write(pending_.step, false, pending_.address, pending_.op->size, data_register(step_, *pending_.op, pending_.opcode));
      pending_.waiting = false;
    }
    uint32_t opcode = pdtrace_test::elf_opcode_at(segments_, elf_, step_.pc);
    if (unfollowed_access(opcode)) {
      fprintf(stderr, "mips_qemu_log: the access %08x at %08x is not followed\n", opcode, step_.pc);
      return false;
    }
    const MemoryOp *op = memory_op(opcode);
    if (op == nullptr) return true;
    uint32_t address = step_.gpr[opcode >> 21 & 31] + (uint32_t)(int32_t)(int16_t)(opcode & 0xFFFF);
    if (op->store)
      write(steps_ - 1, true, address, op->size, data_register(step_, *op, opcode));
    else
      pending_ = PendingLoad{true, steps_ - 1, address, opcode, op};
    return true;
  }

  size_t steps() const { return steps_; }

 private:
  void write(size_t step, bool store, uint32_t address, uint32_t size, uint64_t value) {
    fprintf(mem_, "%zx %c %08x %x %llx\n", step, store ? 'S' : 'L', address, size, (unsigned long long)value);
  }

  const std::vector<pdtrace_test::ElfSegment> &segments_;
  const std::vector<uint8_t> &elf_;
  FILE *pcs_, *mem_;
  Step step_;
  size_t steps_ = 0;
  PendingLoad pending_;
};

std::vector<uint8_t> file_bytes(const std::string &path) {
  std::vector<uint8_t> bytes;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  fclose(f);
  return bytes;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: mips_qemu_log <program.elf> <output prefix> < qemu-log\n");
    return 1;
  }
  std::string prefix = argv[2];
  std::vector<pdtrace_test::ElfSegment> segments;
  std::vector<uint8_t> elf = file_bytes(argv[1]);
  if (!pdtrace_test::read_elf_segments(argv[1], &segments)) {
    fprintf(stderr, "mips_qemu_log: %s is not a 32-bit big-endian ELF file\n", argv[1]);
    return 1;
  }
  FILE *pcs = fopen((prefix + ".pcs").c_str(), "w");
  FILE *mem = fopen((prefix + ".mem").c_str(), "w");
  if (pcs == nullptr || mem == nullptr) {
    fprintf(stderr, "mips_qemu_log: cannot write %s.pcs and %s.mem\n", prefix.c_str(), prefix.c_str());
    return 1;
  }
  LogReader reader(segments, elf, pcs, mem);
  char text[512];
  bool ok = true;
  while (ok && fgets(text, sizeof text, stdin) != nullptr) ok = reader.line(text);
  if (ok && reader.steps() > 0) ok = reader.finish_step();
  ok &= fclose(pcs) == 0;
  ok &= fclose(mem) == 0;
  if (ok && reader.steps() == 0) {
    fprintf(stderr, "mips_qemu_log: qemu logged no instructions\n");
    ok = false;
  }
  return ok ? 0 : 1;
}
