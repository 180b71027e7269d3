// Access kind names and instruction lengths per trace architecture.
#include "trace_access.h"

#include "genout.h"

namespace {

// Instruction bytes by the top 4 bits of a 16-bit-capable opcode.
const u8 length_by_top_nibble[16] = {2, 4, 2, 4, 2, 4, 2, 4, 2, 2, 2, 2, 2, 2, 2, 2};

bool length_code_is_the_length(u32 arch) {
  switch (arch) {
    case 3:
    case 4:
    case 14:
    case 17:
    case 21:
    case 36:
    case 39:
    case 46:
      return true;
  }
  return false;
}

}  // namespace

const char *accessTypeName(u8 access, u8 with_cache_state) {
  // Bits 3 to 6 are ignored. 0x81 with cache state gives "R, Miss" and 0x01 gives "R, Hit"; 3 and
  // 5 to 7 fall through to the invalid name.
  switch (access & 7) {
    case 0:
      return "Unknown";
    case 1:
      if (!with_cache_state) return "R";
      return (access & 0x80) ? "R, Miss" : "R, Hit";
    case 2:
      return "W";
    case 4:
      return "Fetch";
  }
  return "Invalid Memory Access Type";
}

u32 get_trace_inst_len(u32 arch, u32, u32, const TS_Packet *packet) {
  u32 length_code = packet->instruction.length_code;
  u32 opcode = packet->instruction.opcode;
  // The shift leaves 0 to 15, so the index stays within the table. Opcode 0x10000000 picks entry
  // 1, which is 4 bytes.
  if (arch == 16) return length_code == 0 ? 4 : length_by_top_nibble[opcode >> 28];
  // A nonzero length code lets the opcode decide: 0xFFFF means 2 bytes, 0x10000 means 4.
  if (arch == 10 || arch == 24) return length_code == 0 ? 4 : (opcode < 0x10000 ? 2 : 4);
  if (length_code_is_the_length(arch)) return length_code;
  if (arch == 50) return 4;
  gen_error("Need to implement get_trace_inst_len()");
  // An unknown architecture reports an error and falls back to 4 bytes.
  return 4;
}

i64 scaleDown8(i64 value) { return value >> 8; }

u64 scaleUp8(u64 value) { return value << 8; }
