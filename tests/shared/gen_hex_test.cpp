/*
 * Checks hex encoding and decoding, in which each byte is written as two digits with the low
 * nibble first, the reverse of the usual order. The encode helper feeds both the fixed encoding
 * cases and the random round trip.
 */
#include "gen_hex.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "gen_alloc.h"
#include "taken_text.h"

namespace {

std::string encode(const std::vector<u8> &bytes) {
  return take_text(gen_hexencode(bytes.data(), (int)bytes.size())).value();
}

TEST(HexEncodeTest, WritesTheLowNibbleFirst) {
  EXPECT_EQ(encode({0x1F}), "f1");
  EXPECT_EQ(encode({0x00, 0xAB, 0xFF, 0x10, 0x09}), "00baff0190");
  EXPECT_EQ(encode({}), "");
}

TEST(HexDigitTest, ReadsBothCases) {
  std::string all = "0123456789abcdefABCDEF";
  for (size_t i = 0; i < all.size(); i++) {
    // Indexes 16 to 21 are 'A' to 'F', so taking off 6 maps them to 10 to 15.
    EXPECT_EQ(gen_hexdigitval(all[i]), i < 16 ? (int)i : (int)i - 6) << all[i];
  }
  // Mostly the direct neighbours of the three digit ranges, where an off by one bound would show.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff'})
    EXPECT_EQ(gen_hexdigitval(c), -1) << (int)c;
}

TEST(HexDecodeTest, ReadsPairsLowNibbleFirst) {
  struct Case {
    const char *text;
    std::vector<u8> bytes;
  } cases[] = {
      {"f1", {0x1F}},  {"F1", {0x1F}}, {"00baff01", {0x00, 0xAB, 0xFF, 0x10}},
      {"f1a", {0x1F}},  // an odd last digit is ignored
      {"f1g", {0x1F}},  // even when it is no digit
  };
  for (const Case &t : cases) {
    int count = -1;
    u8 *bytes = gen_hexdecode(t.text, &count);
    ASSERT_NE(bytes, nullptr) << t.text;
    EXPECT_EQ(std::vector<u8>(bytes, bytes + count), t.bytes) << t.text;
    // The decoded buffer belongs to the caller, who releases it through gen_free_hook.
    gen_free_hook(bytes);
  }
}

TEST(HexDecodeTest, RejectsNonDigitsAndEmptyTexts) {
  struct Case {
    const char *text;
    // Half the text length, even when decoding fails: "00 1" leaves 2. A null text leaves the
    // starting 77 untouched.
    int count;  // what count holds afterwards
  } cases[] = {{"1g", 1}, {"g1", 1}, {"00 1", 2}, {"0x10", 2}, {"", 0}, {"a", 0}, {nullptr, 77}};
  for (const Case &t : cases) {
    int count = 77;
    EXPECT_EQ(gen_hexdecode(t.text, &count), nullptr) << (t.text ? t.text : "NULL");
    EXPECT_EQ(count, t.count) << (t.text ? t.text : "NULL");
  }
}

TEST(HexDecodeTest, ReversesEncoding) {
  std::mt19937 random(7);
  for (int round = 0; round < 50; round++) {
    // At least one byte, since decoding an empty text returns null.
    std::vector<u8> bytes(1 + random() % 40);
    for (u8 &b : bytes) b = (u8)random();
    int count = 0;
    u8 *decoded = gen_hexdecode(encode(bytes).c_str(), &count);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(std::vector<u8>(decoded, decoded + count), bytes);
    gen_free_hook(decoded);
  }
}

}  // namespace
