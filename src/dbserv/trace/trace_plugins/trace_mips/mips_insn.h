// What the PDtrace decoder needs to know about a 32-bit MIPS32r2 instruction
// word (host order): branch and jump kinds, targets, loads, stores and their
// access size. MIPS16, microMIPS and release-6 compact branches are not
// covered.
#ifndef MIPS_INSN_H
#define MIPS_INSN_H

#include "gen_types.h"

// Results of branchTarget that are not addresses.
const u64 BRANCH_TARGET_INVALID = 0xFFFFFFFFFFFFFFFFull;
const u64 BRANCH_TARGET_ERET = 0xFFFFFFFFFFFFFFFEull;
const u64 BRANCH_TARGET_REGISTER = 0x00000000FFFFFFFDull;
const u64 BRANCH_TARGET_NONE = 0x00000000FFFFFFFCull;

// BEQL, BNEL, BLEZL, BGTZL, BLTZL, BGEZL, BLTZALL, BGEZALL, and the
// coprocessor branches with the likely bit (BC1FL, BC1TL, BC2FL, BC2TL).
bool isBranchLikely(u32 insn);
// BEQ, BNE, BLEZ, BGTZ, BLTZ, BGEZ, BLTZAL, BGEZAL, BC1F, BC1T, BC2F, BC2T.
// Disjoint from isBranchLikely.
bool isConditionalBranch(u32 insn);
// JR (any rt), JALR with rt 0.
bool isJumpRegister(u32 insn);
// J, JAL.
bool isJump(u32 insn);
// ERET, DERET.
bool mipsIsExceptionReturn(u32 insn);
// LB, LH, LWL, LW, LBU, LHU, LWR, LL, LWC1, LWC2, LDC1, LDC2, LWXC1, LDXC1,
// LUXC1.
bool mipsIsLoad(u32 insn);
// SB, SH, SWL, SW, SWR, SC, SWC1, SWC2, SDC1, SDC2, SWXC1, SDXC1, SUXC1.
bool mipsIsStore(u32 insn);
// Bytes a load or store accesses: 1, 2 or 8 where the instruction says so,
// otherwise 4 (non-memory instructions too).
u8 mipsAccessSize(u32 insn);

// Where the control transfer at pc goes: an address, or one of the
// BRANCH_TARGET_ values (pc 0 and the sentinels themselves are INVALID).
// A jump takes its 256 MB region from its delay slot, as the processor does.
u64 branchTarget(u64 pc, u32 insn);

#endif
