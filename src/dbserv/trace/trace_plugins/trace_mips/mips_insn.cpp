/*
 * Classifies instruction words by masking out their fixed fields and comparing them with known
 * encodings, then works out where a control transfer goes. branchTarget builds on the predicates:
 * it tries direct jumps first, then both branch kinds, then register jumps and exception returns.
 * All of it depends only on the arguments, so calls may come in any order.
 */
#include "mips_insn.h"

namespace {

u32 op_of(u32 insn) { return insn >> 26; }
u32 funct_of(u32 insn) { return insn & 0x3F; }

// BC1x and BC2x: the coprocessor's BC group; bit 17 is the likely bit.
bool is_coprocessor_branch(u32 insn) { return (insn >> 21) == 0x228 || (insn >> 21) == 0x248; }
const u32 COPROCESSOR_LIKELY_BIT = 0x00020000;

// COP1X indexed loads with their must-be-zero fs field zero: funct 0 LWXC1,
// 1 LDXC1, 5 LUXC1.
bool is_indexed_fp_load(u32 insn, u32 funct) { return (insn & 0xFC00F83F) == (0x4C000000 | funct); }

}  // namespace

// The REGIMM tests leave bit 20 out of the mask, so the linking form with rt 0x12 matches together
// with rt 0x02.
bool isBranchLikely(u32 insn) {
  u32 op = op_of(insn);
  if (op == 0x14 || op == 0x15) return true;
  u32 masked = insn & 0xFC0F0000;
  if (masked == 0x58000000 || masked == 0x5C000000 || masked == 0x04020000 || masked == 0x04030000) return true;
  if ((insn & 0xFC1F0000) == 0x04130000) return true;
  return is_coprocessor_branch(insn) && (insn & COPROCESSOR_LIKELY_BIT) != 0;
}

bool isConditionalBranch(u32 insn) {
  // Coprocessor branches are settled here by the likely bit alone, the opposite of the test in
  // isBranchLikely, so a word cannot satisfy both.
  if (is_coprocessor_branch(insn)) return (insn & COPROCESSOR_LIKELY_BIT) == 0;
  u32 op = op_of(insn);
  if (op == 4 || op == 5) return true;
  u32 masked = insn & 0xFC0F0000;
  if (masked == 0x04000000 || masked == 0x04010000 || masked == 0x18000000 || masked == 0x1C000000) return true;
  return (insn & 0xFC1F0000) == 0x04110000;
}

// Bits 6 to 10 are in neither test, so the hazard-barrier forms match too.
bool isJumpRegister(u32 insn) { return (op_of(insn) == 0 && funct_of(insn) == 8) || (insn & 0xFC1F003F) == 9; }

bool isJump(u32 insn) { return op_of(insn) == 2 || op_of(insn) == 3; }

bool mipsIsExceptionReturn(u32 insn) { return insn == 0x42000018 || insn == 0x4200001F; }

bool mipsIsLoad(u32 insn) {
  switch (op_of(insn)) {
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x24: case 0x25: case 0x26:
    case 0x30: case 0x31: case 0x32: case 0x35: case 0x36:
      return true;
    default:
      return is_indexed_fp_load(insn, 0) || is_indexed_fp_load(insn, 1) || is_indexed_fp_load(insn, 5);
  }
}

bool mipsIsStore(u32 insn) {
  switch (op_of(insn)) {
    case 0x28: case 0x29: case 0x2A: case 0x2B: case 0x2E: case 0x38: case 0x39: case 0x3A: case 0x3D: case 0x3E:
      return true;
    default: {
      // The mask covers funct and the fd field, which is zero in indexed stores; the loads have fs
      // zero instead, hence their different mask.
      u32 masked = insn & 0xFC0007FF;
      return masked == 0x4C000008 || masked == 0x4C000009 || masked == 0x4C00000D;
    }
  }
}

u8 mipsAccessSize(u32 insn) {
  switch (op_of(insn)) {
    case 0x20: case 0x24: case 0x28:
      return 1;
    case 0x21: case 0x25: case 0x29:
      return 2;
    case 0x35: case 0x36: case 0x3D: case 0x3E:
      return 8;
    default: {
      u32 masked = insn & 0xFC0007FF;
      if (masked == 0x4C000009 || masked == 0x4C00000D) return 8;
      if (is_indexed_fp_load(insn, 1) || is_indexed_fp_load(insn, 5)) return 8;
      return 4;
    }
  }
}

u64 branchTarget(u64 pc, u32 insn) {
  // The top three values would collide with the sentinels or wrap, so they are refused together
  // with 0.
  if (pc == 0 || pc >= 0xFFFFFFFFFFFFFFFDull) return BRANCH_TARGET_INVALID;
  if (isJump(insn)) {
    // The region comes from pc + 4: a jump at 0x8FFFFFFC has its slot at 0x90000000 and lands in
    // region 9, not 8. The upper half of pc is kept.
    u32 slot = (u32)pc + 4;
    return (pc & 0xFFFFFFFF00000000ull) | (slot & 0xF0000000) | ((insn & 0x03FFFFFF) << 2);
  }
  if (isConditionalBranch(insn) || isBranchLikely(insn)) {
    // The offset counts words from the delay slot: 0xFFFF is -1, so -4 bytes, and the target is pc
    // itself.
    i64 offset = (i64)(i16)(insn & 0xFFFF) * 4;
    return pc + 4 + (u64)offset;
  }
  if (isJumpRegister(insn)) return BRANCH_TARGET_REGISTER;
  if (mipsIsExceptionReturn(insn)) return BRANCH_TARGET_ERET;
  return BRANCH_TARGET_NONE;
}
