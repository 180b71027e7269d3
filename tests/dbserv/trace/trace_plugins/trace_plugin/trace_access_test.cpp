/*
 * Checks the names given to memory access types, the instruction length worked out for each
 * architecture and signed and unsigned scaling by 256.
 */
#include "trace_access.h"

#include <gtest/gtest.h>

#include "output_capture.h"

namespace {

// Bit 0x80 stands for a miss and shows only with the cache state: 0x81 reads "R, Miss" with it and
// "R" without.
TEST(TraceAccess, AccessTypeNames) {
  struct Case {
    u8 access, with_cache_state;
    const char *name;
  } cases[] = {{0x00, 1, "Unknown"},
               {0x81, 1, "R, Miss"},
               {0x01, 1, "R, Hit"},
               {0x01, 0, "R"},
               {0x81, 0, "R"},
               {0x02, 1, "W"},
               {0xFC, 0, "Fetch"},
               {0x03, 0, "Invalid Memory Access Type"},
               {0x07, 1, "Invalid Memory Access Type"}};
  for (const Case &c : cases) EXPECT_STREQ(accessTypeName(c.access, c.with_cache_state), c.name) << +c.access;
}

// Length code 1 can leave the decision to the opcode: on 10, 0x1234 gives 2 and 0x10000 gives 4.
TEST(TraceAccess, InstructionLengthPerArchitecture) {
  struct Case {
    u32 arch, length_code, opcode, length;
  } cases[] = {
      {10, 1, 0x1234, 2},     {10, 1, 0x10000, 4},    {10, 0, 0x1234, 4},     {24, 3, 0xFFFF, 2},
      {16, 1, 0x90000000, 2}, {16, 1, 0x10000000, 4}, {16, 1, 0x70000000, 4}, {16, 0, 0x90000000, 4},
      {16, 2, 0xF0000000, 2}, {3, 2, 0, 2},           {46, 4, 0, 4},          {39, 0, 0, 0},
      {50, 2, 0x1234, 4},
  };
  for (const Case &c : cases) {
    TS_Packet packet = TS_Packet_instruction(0, c.opcode, 0, 1, 0, 0, 0, false);
    packet.instruction.length_code = (u8)c.length_code;
    OutputCapture capture;
    EXPECT_EQ(get_trace_inst_len(c.arch, 0, 0, &packet), c.length) << c.arch << " " << c.length_code;
    EXPECT_TRUE(capture.messages().empty());
  }
  TS_Packet packet = TS_Packet_instruction(0, 0, 2, 1, 0, 0, 0, true);
  OutputCapture capture;
  // This architecture still gets a length of 4, but with a message, where the cases above must
  // stay silent.
  EXPECT_EQ(get_trace_inst_len(37, 0, 0, &packet), 4u);
  EXPECT_EQ(capture.joined(), "3:Need to implement get_trace_inst_len()");
}

TEST(TraceAccess, ScalingBy256) {
  // Rounds down, not toward zero: -1 / 256 would be 0.
  EXPECT_EQ(scaleDown8(-256), -1);
  EXPECT_EQ(scaleDown8(-1), -1);
  EXPECT_EQ(scaleDown8(0x7FFFFFFFFFFFFFFFll), 0x7FFFFFFFFFFFFFll);
  // The top byte, 01, is shifted out.
  EXPECT_EQ(scaleUp8(0x0123456789ABCDEFull), 0x23456789ABCDEF00ull);
}

}  // namespace
