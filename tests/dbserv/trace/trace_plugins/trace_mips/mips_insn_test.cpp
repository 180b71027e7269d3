#include "mips_insn.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace {

// Our classification in the letters of the binutils table (see
// gen_mips_insn_table.py); "?" when more than one class claims the word.
std::string class_of(u32 insn) {
  std::vector<std::string> classes;
  if (isConditionalBranch(insn)) classes.push_back("B");
  if (isBranchLikely(insn)) classes.push_back("L");
  if (isJump(insn)) classes.push_back("J");
  if (isJumpRegister(insn)) classes.push_back("R");
  if (mipsIsExceptionReturn(insn)) classes.push_back("E");
  if (mipsIsLoad(insn)) classes.push_back("l" + std::to_string(mipsAccessSize(insn)));
  if (mipsIsStore(insn)) classes.push_back("s" + std::to_string(mipsAccessSize(insn)));
  if (classes.empty()) return "0";
  return classes.size() == 1 ? classes[0] : "?";
}

// Where we classify differently from binutils on purpose: instructions of
// ASEs and modes the trace decoder does not follow.
struct Departure {
  u32 mask, value;
  const char *binutils;  // binutils' class; ours is "0"
  const char *why;
};
const Departure departures[] = {
    {0xFC000000, 0x74000000, "J", "JALX switches to MIPS16/microMIPS, which the decoder does not follow"},
    {0xFFFF0000, 0x041C0000, "B", "BPOSGE32 belongs to the DSP ASE"},
    {0xFC00003F, 0x7C00000A, "l", "LBUX/LHX/LWX are DSP ASE indexed loads"},
};

const Departure *departure_of(u32 insn) {
  for (const Departure &d : departures)
    if ((insn & d.mask) == d.value) return &d;
  return nullptr;
}

u32 word_of(u32 index) {
  return (index >> 16) << 26 | ((index >> 11) & 31) << 21 | ((index >> 6) & 31) << 16 | (index & 63);
}

TEST(MipsClassification, AgreesWithBinutilsOnEveryCanonicalWord) {
  FILE *table = fopen(MIPS_INSN_EXPECTED, "r");
  ASSERT_NE(table, nullptr) << MIPS_INSN_EXPECTED;
  char line[128];
  std::vector<std::string> mismatches;
  u32 covered = 0;
  while (fgets(line, sizeof line, table) != nullptr) {
    unsigned start, count;
    char expected[8];
    if (line[0] == '#' || sscanf(line, "%x %x %7s", &start, &count, expected) != 3) continue;
    covered += count;
    if (expected[0] == '-') continue;  // binutils knows no instruction: a must-be-zero field is set
    for (u32 index = start; index < start + count; ++index) {
      u32 insn = word_of(index);
      std::string ours = class_of(insn);
      const Departure *departure = departure_of(insn);
      bool agrees = departure ? ours == "0" && std::string(expected).rfind(departure->binutils, 0) == 0
                              : ours == expected;
      if (!agrees && mismatches.size() < 20) {
        char text[96];
        snprintf(text, sizeof text, "%08x: binutils %s, ours %s", insn, expected, ours.c_str());
        mismatches.push_back(text);
      }
    }
  }
  fclose(table);
  EXPECT_EQ(covered, 1u << 22) << "the table covers every op, rs, rt and funct";
  for (const std::string &m : mismatches) ADD_FAILURE() << m;
}

struct TargetCase {
  u64 pc;
  u32 insn;
  u64 target;
};

TEST(MipsClassification, BranchTargets) {
  const TargetCase cases[] = {
      {0x80001000, 0x1000FFFF, 0x80001000},           // BEQ offset -1: pc + 4 - 4
      {0x80001000, 0x10007FFF, 0x80021000},           // largest forward offset
      {0x80001000, 0x10008000, 0x7FFE1004},           // largest backward offset
      {0x80001000, 0x45020003, 0x80001010},           // BC1FL
      {0x80001000, 0x0C100000, 0x80400000},           // JAL inside a region
      {0x8FFFFFFC, 0x0C100000, 0x90400000},           // JAL in a region's last word: the delay slot's region
      {0x8FFFFFFC, 0x08000000, 0x90000000},           // J likewise (binutils: 0x90000000)
      {0x1234567880000000ull, 0x08000001, 0x1234567880000004ull},  // the high word is kept
      {0x80001000, 0x03E00008, BRANCH_TARGET_REGISTER},            // JR ra
      {0x80001000, 0x0320F809, BRANCH_TARGET_REGISTER},            // JALR t9
      {0x80001000, 0x42000018, BRANCH_TARGET_ERET},
      {0x80001000, 0x4200001F, BRANCH_TARGET_ERET},
      {0x80001000, 0x00000000, BRANCH_TARGET_NONE},
      {0, 0x1000FFFF, BRANCH_TARGET_INVALID},
      {0xFFFFFFFFFFFFFFFDull, 0x1000FFFF, BRANCH_TARGET_INVALID},
      {0xFFFFFFFFFFFFFFFEull, 0x1000FFFF, BRANCH_TARGET_INVALID},
      {0xFFFFFFFFFFFFFFFFull, 0x1000FFFF, BRANCH_TARGET_INVALID},
      {0xFFFFFFFFFFFFFFFCull, 0x1000FFFF, 0xFFFFFFFFFFFFFFFCull},  // not a sentinel: a real address
  };
  for (const TargetCase &c : cases)
    EXPECT_EQ(branchTarget(c.pc, c.insn), c.target) << std::hex << c.pc << " " << c.insn;
}

struct ClassCase {
  u32 insn;
  const char *expected;
  const char *why;
};

// Encodings binutils does not decode, where the trace decoder keeps a
// classification by the fields it tests, and the decisions where the
// processor and binutils agree against the older rule set.
TEST(MipsClassification, NonCanonicalEncodingsAndDecisions) {
  const ClassCase cases[] = {
      {0x04110000, "B", "BGEZAL"},
      {0x04130000, "L", "BGEZALL"},
      {0x58010000, "0", "BLEZL with rt 1"},
      {0x58100000, "L", "BLEZL with rt 16: rt bit 20 is not tested"},
      {0x00010009, "0", "funct 9 with rt 1 is not JALR"},
      {0x00010008, "R", "JR tested by funct alone"},
      {0x00200009, "R", "JALR with rs 1"},
      {0x45000000, "B", "BC1F"},
      {0x45020000, "L", "BC1FL: the likely bit makes a branch-likely"},
      {0x45030000, "L", "BC1TL"},
      {0x49020000, "L", "BC2FL"},
      {0x4C000000, "l4", "LWXC1"},
      {0x4C000001, "l8", "LDXC1 loads 8 bytes"},
      {0x4C000005, "l8", "LUXC1 loads 8 bytes"},
      {0x4C000009, "s8", "SDXC1"},
      {0x4C000008, "s4", "SWXC1"},
      {0x42000058, "0", "ERETNC is not followed"},
  };
  for (const ClassCase &c : cases) EXPECT_EQ(class_of(c.insn), c.expected) << std::hex << c.insn << " " << c.why;
}

}  // namespace
