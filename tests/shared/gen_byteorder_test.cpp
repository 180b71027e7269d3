/*
 * Checks 32-bit stores and loads in both byte orders, in-place reversal of fixed-size units in a
 * buffer, and 16- and 32-bit swaps. Expected values come from htonl or hand-written constants, so
 * a store and a load that share one mistake cannot cancel it out. The buffer tests also read the
 * captured messages, because a refused call has to report as well as return false.
 */
#include "gen_byteorder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "genout.h"
#include "output_capture.h"

namespace {

TEST(U32Test, StoresAndReadsBothOrders) {
  for (u32 value : {0x11223344u, 0u, 0xFFFFFFFFu, 0x80000001u}) {
    u8 big[4], little[4];
    ASSERT_TRUE(gen_putu32(value, big, true));
    ASSERT_TRUE(gen_putu32(value, little, false));
    u32 network = htonl(value);
    // htonl puts the most significant byte first on any host, which makes it an independent
    // reference for the big-endian store.
    EXPECT_EQ(memcmp(big, &network, 4), 0) << std::hex << value;
    for (int i = 0; i < 4; i++) EXPECT_EQ(little[i], big[3 - i]) << std::hex << value;

    u32 read = 0;
    ASSERT_TRUE(gen_getu32(big, &read, true));
    EXPECT_EQ(read, value);
    ASSERT_TRUE(gen_getu32(little, &read, false));
    EXPECT_EQ(read, value);
  }
  const u8 bytes[4] = {0x11, 0x22, 0x33, 0x44};
  u32 read = 0;
  ASSERT_TRUE(gen_getu32(bytes, &read, false));
  EXPECT_EQ(read, 0x44332211u);
}

TEST(U32Test, RefusesNullPointers) {
  u8 bytes[4] = {};
  u32 value = 7;
  EXPECT_FALSE(gen_putu32(1, nullptr, true));
  EXPECT_FALSE(gen_getu32(nullptr, &value, true));
  EXPECT_FALSE(gen_getu32(bytes, nullptr, false));
  EXPECT_EQ(value, 7u);
}

// Every case watches what reaches the message hook.
class SwitchEndianTest : public ::testing::Test {
 protected:
  OutputCapture capture;
};

TEST_F(SwitchEndianTest, ReversesEveryUnit) {
  struct Case {
    int unit;
    std::vector<u8> result;
  } cases[] = {
      {1, {1, 2, 3, 4, 5, 6}},
      {2, {2, 1, 4, 3, 6, 5}},
      {3, {3, 2, 1, 6, 5, 4}},
      {6, {6, 5, 4, 3, 2, 1}},
  };
  for (const Case &t : cases) {
    std::vector<u8> buffer = {1, 2, 3, 4, 5, 6};
    EXPECT_TRUE(gen_switch_endian(buffer.data(), 6, t.unit));
    EXPECT_EQ(buffer, t.result) << t.unit;
  }
  EXPECT_EQ(capture.joined(), "");
}

TEST_F(SwitchEndianTest, ReportsMisuseAndLeavesTheBufferAlone) {
  // 4 does not divide 6, units 0 and -2 are not positive, size -4 is refused although 2 divides
  // it, and the last case fails on the null buffer alone.
  struct Case {
    bool null_buffer;
    int size, unit;
  } cases[] = {{false, 6, 4}, {false, 6, 0}, {false, 6, -2}, {false, -4, 2}, {true, 6, 2}};
  for (const Case &t : cases) {
    SCOPED_TRACE("size " + std::to_string(t.size) + " unit " + std::to_string(t.unit));
    // This capture shadows the fixture's and is new in each pass, so the joined text holds one
    // message and not a growing list.
    OutputCapture capture;
    std::vector<u8> buffer = {1, 2, 3, 4, 5, 6};
    EXPECT_FALSE(gen_switch_endian(t.null_buffer ? nullptr : buffer.data(), t.size, t.unit));
    EXPECT_EQ(buffer, (std::vector<u8>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(capture.joined(), "3:[gen_switch_endian] null buf or unit_size does not divide buf_size evenly");
  }
}

TEST(SwapTest, ReversesBytes) {
  EXPECT_EQ(gen_swap16(0x1234), 0x3412);
  EXPECT_EQ(gen_swap16((int)0xABCD12F4), 0xF412);  // the upper bytes are dropped
  EXPECT_EQ(gen_swap16(-1), 0xFFFF);
  EXPECT_EQ(gen_swap32(0x12345678), 0x78563412);
  EXPECT_EQ(gen_swap32((int)0x80000001), 0x01000080);
  EXPECT_EQ(gen_swap32(0x000000FF), (int)0xFF000000);
}

}  // namespace
