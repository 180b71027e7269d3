/*
 * Checks the CRC and text hash functions against fixed expected values, and the short names built
 * on one of those hashes. The CRC tests pass a running state that the call updates in place and
 * also returns, so data can be fed in pieces. The short name tests compute their expected prefix
 * with gen_strhash_rot itself, so they rely on the table in StrhashRotTest to pin that hash down.
 */
#include "gen_hash.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "taken_text.h"

namespace {

const u8 *bytes_of(const char *text) { return (const u8 *)text; }

// ---------------------------------------------------------------- CRC

// Check values of the published CRC catalogue for "123456789", for the
// variants without reflection; a final XOR is undone where the variant has
// one.
TEST(CrcTest, MatchesThePublishedCheckValues) {
  struct Case {
    const char *variant;
    // initial is the state before the first byte. check is the state after the last one, so
    // 0xFC891918 ^ 0xFFFFFFFF gives 0x0376E6E7, the same value as the MPEG-2 row.
    u32 polynomial, initial, check;
  } cases[] = {
      {"CRC-32/MPEG-2", 0x04C11DB7, 0xFFFFFFFF, 0x0376E6E7},
      {"CRC-32/BZIP2 before its final XOR", 0x04C11DB7, 0xFFFFFFFF, 0xFC891918 ^ 0xFFFFFFFF},
      {"CRC-32/CKSUM before its final XOR", 0x04C11DB7, 0x00000000, 0x765E7680 ^ 0xFFFFFFFF},
      {"CRC-32/AIXM", 0x814141AB, 0x00000000, 0x3010BF7F},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.variant);
    u32 state = t.initial;
    EXPECT_EQ(gen_crc32_update(bytes_of("123456789"), 9, &state, t.polynomial), t.check);
    EXPECT_EQ(state, t.check);
  }
}

TEST(CrcTest, ContinuesFromTheStateAcrossPieces) {
  const u8 *data = bytes_of("123456789");
  // Cuts 0 and 9 make one of the two pieces empty, so the ends of the range also cover a zero
  // length call.
  for (int cut = 0; cut <= 9; cut++) {
    u32 state = 0xFFFFFFFF;
    gen_crc32_update(data, cut, &state, 0x04C11DB7);
    EXPECT_EQ(gen_crc32_update(data + cut, 9 - cut, &state, 0x04C11DB7), 0x0376E6E7u) << cut;
  }
}

TEST(CrcTest, CrcUsesItsFixedPolynomial) {
  // From 0, a single one bit at the end of the data shifts in the polynomial
  // itself.
  u32 state = 0;
  EXPECT_EQ(gen_crc32(bytes_of("\x01"), 1, &state), 0x10211021u);
  EXPECT_EQ(state, 0x10211021u);
}

TEST(CrcTest, AppendingTheStateMostSignificantByteFirstLeavesZero) {
  // Holds for an unreflected CRC without final XOR, whatever the start.
  for (u32 initial : {0x00000000u, 0xFFFFFFFFu, 0x12345678u}) {
    std::vector<u8> data = {'p', 'd', 't', 'r', 'a', 'c', 'e', 0x00, 0xFF};
    u32 state = initial;
    gen_crc32(data.data(), (int)data.size(), &state);
    // Appends the state from its top byte down: 0x12345678 would add 12, 34, 56, 78. The second
    // pass must start again from the same initial value, or the remainder would not cancel to
    // zero.
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back((u8)(state >> shift));
    state = initial;
    EXPECT_EQ(gen_crc32(data.data(), (int)data.size(), &state), 0u) << initial;
  }
}

TEST(CrcTest, EmptyBlockKeepsTheState) {
  u32 state = 0xCAFEF00D;
  EXPECT_EQ(gen_crc32(bytes_of(""), 0, &state), 0xCAFEF00Du);
  EXPECT_EQ(state, 0xCAFEF00Du);
}

// ---------------------------------------------------------------- hashes

TEST(StrhashRotTest, RotatesRightBy25PerByte) {
  // Rotating right by 25 equals rotating left by 7. For "ab", 0x61 becomes 0x3080, and bringing in
  // 0x62 gives 0x30E2. In the last row the state before the final byte is 0x10004081; its top bits
  // wrap to 8, giving 0x00204088, and the last 0x01 makes 0x00204089.
  struct Case {
    const char *text;
    u32 hash;
  } cases[] = {
      {nullptr, 0},
      {"", 0},
      {"a", 0x61},
      {"ab", 0x30E2},
      {"\xff", 0xFF},                        // bytes are unsigned
      {"\x80\x01\x01\x01\x01", 0x00204089},  // the top bits wrap around
  };
  for (const Case &t : cases)
    EXPECT_EQ(gen_strhash_rot(t.text), t.hash) << (t.text ? t.text : "NULL");
}

// ---------------------------------------------------------------- short names

std::string hex8(u32 value) {
  // Eight digits and the terminator. The zero padding matters: a hash of 0 must still give
  // "00000000", which the empty name test expects.
  char text[9];
  snprintf(text, sizeof text, "%08x", value);
  return text;
}

TEST(ShortnameTest, KeepsTheTailBehindItsHash) {
  std::string text(89, 'x');
  // Size 20 counts the terminator: 8 hash digits, 11 characters of tail and the NUL.
  text += "ab/c\\d:efgh";  // the last 11 characters
  ASSERT_EQ(text.size(), 100u);
  std::string tail = text.substr(89);
  // With true the hash covers just the kept tail, with false the whole text. Either way it is
  // taken before '/', '\' and ':' turn into '@'.
  EXPECT_EQ(take_text(gen_shortname_ex(text.c_str(), 20, true)),
            hex8(gen_strhash_rot(tail.c_str())) + "ab@c@d@efgh");
  EXPECT_EQ(take_text(gen_shortname_ex(text.c_str(), 20, false)),
            hex8(gen_strhash_rot(text.c_str())) + "ab@c@d@efgh");
}

TEST(ShortnameTest, ShortTextsAreKeptWhole) {
  EXPECT_EQ(take_text(gen_shortname_ex("C:/a", 20, true)), hex8(gen_strhash_rot("C:/a")) + "C@@a");
  EXPECT_EQ(take_text(gen_shortname_ex("", 10, true)), "00000000");
  // Eleven characters are the longest text that size 20 keeps whole.
  std::string eleven = "abcdefghijk";
  EXPECT_EQ(take_text(gen_shortname_ex(eleven.c_str(), 20, true)),
            hex8(gen_strhash_rot(eleven.c_str())) + eleven);
}

TEST(ShortnameTest, DefaultSizeIs64) {
  std::string text;
  for (int i = 0; i < 100; i++) text += (char)('a' + i % 26);
  std::string name = take_text(gen_shortname(text.c_str())).value();
  EXPECT_EQ(name.size(), 63u);
  // 63 characters less 8 hash digits leave 55 of the text, so the tail starts at 100 - 55 = 45.
  EXPECT_EQ(name.substr(8), text.substr(45));
}

TEST(ShortnameTest, RefusesTooSmallSizesAndNull) {
  EXPECT_EQ(gen_shortname_ex("abc", 9, true), nullptr);
  EXPECT_EQ(gen_shortname_ex("abc", -1, true), nullptr);
  EXPECT_EQ(gen_shortname_ex(nullptr, 20, true), nullptr);
  // Size 10 is the smallest accepted: 8 digits, one character and the terminator.
  EXPECT_EQ(take_text(gen_shortname_ex("abc", 10, true)), hex8(gen_strhash_rot("c")) + "c");
}

// ---------------------------------------------------------------- hashes

TEST(StrHashTest, KnownValues) {
  // Worked out independently of this code from the table and the step rule.
  struct Case {
    const char *text;
    // The two hashes agree on the nine character text, and differ on the shorter and longer ones
    // here.
    u32 hash, hash9;
  } cases[] = {
      {"", 0x0, 0x26CDD936},
      {"A", 0x166969D7, 0x7E29656B},
      {"\x80", 0x69969616, 0x13646896},
      {"ab", 0x2DD2D350, 0x7F3131DE},
      {"hello", 0x5E64675E, 0x4C7835DB},
      {"abcdefghi", 0x568A2FC4, 0x568A2FC4},
      {"abcdefghij", 0x0A644D43, 0x5C53BAA9},
      {"trace_plugin_pdtrace", 0x7B08ED45, 0x67331079},
      {"\xE9t\xE9", 0x79008668, 0x243E596D},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.text);
    int length = (int)strlen(t.text);
    EXPECT_EQ(gen_hashstr(t.text, length), t.hash);
    EXPECT_EQ(gen_hashstr9(t.text, length), t.hash9);
  }
}

TEST(StrHashTest, SamplingAndPadding) {
  // Of ten characters, position 3 is the one not sampled.
  EXPECT_EQ(gen_hashstr("abcdefghij", 10), gen_hashstr("abcXefghij", 10));
  for (int position : {0, 1, 2, 4, 5, 6, 7, 8, 9}) {
    std::string changed = "abcdefghij";
    changed[position] = 'X';
    EXPECT_NE(gen_hashstr(changed.c_str(), 10), gen_hashstr("abcdefghij", 10)) << position;
  }
  // gen_hashstr9 treats a short text as if filled up with spaces to nine characters.
  EXPECT_EQ(gen_hashstr9("ab", 2), gen_hashstr9("ab       ", 9));
  // The length argument decides where the text ends, so the 'c' is not read.
  EXPECT_EQ(gen_hashstr("ab", 2), gen_hashstr("abc", 2));
  EXPECT_EQ(gen_hashstr("abc", 0), 0u);
}

}  // namespace
