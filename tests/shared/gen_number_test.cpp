/*
 * Checks the number parsers of gen_number.h by value, end offset and errno together. The table
 * tests go through run_parser, which packs the three into an Outcome, so one comparison covers
 * them and a mismatch prints in full. Fixed tables hold the edges of the 32-bit and 64-bit ranges.
 * A seeded sweep then sets the 64-bit parsers against strtoll and strtoull, once library_outcome
 * has levelled the intended differences. Null text is tested apart: gen_strtoul answers zero,
 * while the 64-bit parsers end the process and so run in a child.
 */
#include "gen_number.h"

#include <ctype.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>

#include "child_process.h"
#include "genout.h"
#include "output_capture.h"

namespace {

// What a parse left behind: the value, how far it read and errno.
struct Outcome {
  // Signed results are kept as their 64-bit pattern, so -16 is compared as (u64)-16.
  u64 value;
  // Offset from the start of the text, or -1 if the parser left the end pointer null.
  long end;
  int error;
  bool operator==(const Outcome &o) const {
    return value == o.value && end == o.end && error == o.error;
  }
};

std::ostream &operator<<(std::ostream &out, const Outcome &o) {
  // std::hex sticks to the stream, so std::dec has to come before the end and errno or they would
  // print in hex too.
  return out << "{value 0x" << std::hex << o.value << std::dec << ", end " << o.end << ", errno "
             << o.error << "}";
}

template <typename Parser>
Outcome run_parser(Parser parse, const char *text, int base) {
  char *end = nullptr;
  // A successful parse leaves errno as it was, so an older error would be taken for this one's
  // unless it is cleared first.
  errno = 0;
  u64 value = (u64)parse(text, &end, base);
  int error = errno;
  return {value, end != nullptr ? end - text : -1, error};
}

Outcome ours_signed(const std::string &text, int base) {
  return run_parser(gen_strtoll, text.c_str(), base);
}
Outcome ours_unsigned(const std::string &text, int base) {
  return run_parser(gen_strtoull, text.c_str(), base);
}

// ---------------------------------------------------------------- 32-bit strtoul

// A text, its base, and what the parser must give: value, end offset, errno.
struct ParseCase {
  const char *text;
  int base;
  u64 value;
  long end;
  int error;
};

// A minus sign negates modulo 2^32, and only the size of the number decides on overflow:
// -4294967295 fits and gives 2^32 - 4294967295 = 1, while -4294967296 does not fit and gives the
// maximum with ERANGE.
TEST(Strtoul32Test, BehavesAsAThirtyTwoBitUnsignedLong) {
  const ParseCase cases[] = {
      {"4294967295", 10, 0xFFFFFFFF, 10, 0},
      {"4294967296", 10, 0xFFFFFFFF, 10, ERANGE},
      {"99999999999999999999999", 10, 0xFFFFFFFF, 23, ERANGE},
      {"-1", 10, 0xFFFFFFFF, 2, 0},
      {"-4294967295", 10, 1, 11, 0},
      {"-4294967296", 10, 0xFFFFFFFF, 11, ERANGE},
      {"-18446744073709551615", 10, 0xFFFFFFFF, 21, ERANGE},
      {" \t0x1fZ", 0, 0x1F, 6, 0},
      {"0x", 0, 0, 1, 0},  // the C library reads the "0"
      {"017", 0, 15, 3, 0},
      {"  12abc", 10, 12, 4, 0},
      {"abc", 10, 0, 0, 0},
      {"-", 10, 0, 0, 0},
      {"1", 1, 0, 0, EINVAL},
      {"1", 37, 0, 0, EINVAL},
  };
  for (const ParseCase &t : cases) {
    SCOPED_TRACE(std::string(t.text) + " base " + std::to_string(t.base));
    EXPECT_EQ(run_parser(gen_strtoul, t.text, t.base), (Outcome{t.value, t.end, t.error}));
    EXPECT_EQ(run_parser(gen_strtou32, t.text, t.base), (Outcome{t.value, t.end, t.error}));
  }
}

TEST(Strtoul32Test, NullTextGivesZeroAndANullEnd) {
  // Starts as a non-null pointer, so the check below proves that the parser itself stored the
  // null.
  char *end = (char *)"x";
  EXPECT_EQ(gen_strtoul(nullptr, &end, 10), 0u);
  EXPECT_EQ(end, nullptr);
  EXPECT_EQ(gen_strtoul(nullptr, nullptr, 10), 0u);
}

TEST(Strtoul32Test, LeavesErrnoAloneWithoutAnError) {
  // EDOM stands for an older error of the caller's: success must neither clear nor replace it.
  errno = EDOM;
  EXPECT_EQ(gen_strtoul("42", nullptr, 0), 42u);
  EXPECT_EQ(errno, EDOM);
}

TEST(Strtoul32Test, Strtou32ReportsNothingForNegativeNumbers) {
  // Must exist before the calls, so that anything they print is caught. The two inputs reach
  // 0xFFFFFFFF by different ways, one wrapped and one clamped, and both must stay silent.
  OutputCapture capture;
  EXPECT_EQ(gen_strtou32("-1", nullptr, 10), 0xFFFFFFFFu);
  EXPECT_EQ(gen_strtou32("4294967296", nullptr, 10), 0xFFFFFFFFu);
  EXPECT_EQ(capture.joined(), "");
}

// ---------------------------------------------------------------- own 64-bit parsers

TEST(Strtoll64Test, OverflowEdges) {
  // The limits are lopsided: 9223372036854775808 overflows, but with a minus sign it is exactly
  // the smallest value. Overflow clamps the value without stopping the scan, so the end lies
  // behind the last digit: 1 and 23 zeros after a minus sign end at 25.
  const ParseCase cases[] = {
      {"  -0x10", 0, (u64)-16, 7, 0},
      {"9223372036854775807", 10, 0x7FFFFFFFFFFFFFFF, 19, 0},
      {"9223372036854775808", 10, 0x7FFFFFFFFFFFFFFF, 19, ERANGE},
      {"-9223372036854775808", 10, 0x8000000000000000, 20, 0},
      {"-9223372036854775809", 10, 0x8000000000000000, 20, ERANGE},
      {"18446744073709551616", 10, 0x7FFFFFFFFFFFFFFF, 20, ERANGE},
      {"-100000000000000000000000", 10, 0x8000000000000000, 25, ERANGE},
      {"7fffffffffffffff", 16, 0x7FFFFFFFFFFFFFFF, 16, 0},
      {"-1000000000000000000000000000000000000000000000000000000000000000", 2, 0x8000000000000000,
       65, 0},
      {"111111111111111111111111111111111111111111111111111111111111111", 2, 0x7FFFFFFFFFFFFFFF, 63,
       0},
      {"1y2p0ij32e8e7", 36, 0x7FFFFFFFFFFFFFFF, 13, 0},
      {"1y2p0ij32e8e8", 36, 0x7FFFFFFFFFFFFFFF, 13, ERANGE},
  };
  for (const ParseCase &t : cases) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(ours_signed(t.text, t.base), (Outcome{t.value, t.end, t.error}));
  }
}

TEST(Strtoull64Test, OverflowEdges) {
  // As in the 32-bit parser, a negative number wraps and is no error while its size fits: -1 gives
  // 2^64 - 1, and -18446744073709551615 gives 1. The end counts the prefix as well, 2 + 16 = 18
  // for the full-width hex number.
  const ParseCase cases[] = {
      {"18446744073709551615", 10, UINT64_MAX, 20, 0},
      {"184467440737095516150", 10, UINT64_MAX, 21, ERANGE},
      {"18446744073709551616", 10, UINT64_MAX, 20, ERANGE},
      {"-1", 10, UINT64_MAX, 2, 0},
      {"-18446744073709551615", 10, 1, 21, 0},
      {"-18446744073709551616", 10, UINT64_MAX, 21, ERANGE},
      {"0XFFFFFFFFFFFFFFFF", 0, UINT64_MAX, 18, 0},
      {"0x10000000000000000", 16, UINT64_MAX, 19, ERANGE},
      {"3w5e11264sgsf", 36, UINT64_MAX, 13, 0},
      {"3w5e11264sgsg", 36, UINT64_MAX, 13, ERANGE},
  };
  for (const ParseCase &t : cases) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(ours_unsigned(t.text, t.base), (Outcome{t.value, t.end, t.error}));
  }
}

// Where the own parsers differ from the C library on purpose: the backspace
// counts as white space, a "0x" without digits reads nothing, and a bad base
// leaves the end at the text.
TEST(Strtoll64Test, DeparturesFromTheCLibrary) {
  const ParseCase cases[] = {
      {"\b12", 10, 12, 3, 0}, {" \b\t-7", 10, (u64)-7, 5, 0}, {"0x", 16, 0, 0, 0},
      {"0xg", 0, 0, 0, 0},    {" -0X", 0, 0, 0, 0},           {"+0x 1", 16, 0, 0, 0},
      {"1", 1, 0, 0, EINVAL}, {"1", 37, 0, 0, EINVAL},        {"1", -1, 0, 0, EINVAL},
  };
  // One expected value serves both parsers, since -7 has the same bits whether it is read as
  // signed or wrapped modulo 2^64.
  for (const ParseCase &t : cases) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(ours_signed(t.text, t.base), (Outcome{t.value, t.end, t.error}));
    EXPECT_EQ(ours_unsigned(t.text, t.base), (Outcome{t.value, t.end, t.error}));
  }
}

// White space and a sign that were skipped are given back when no digit follows: "  " ends at 0,
// not at 2. errno stays 0, so the end pointer is the caller's only sign that nothing was read.
TEST(Strtoll64Test, NoDigitLeavesTheEndAtTheText) {
  for (const char *text : {"abc", "", "  ", "-", " +", "+-1", "- 1"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ours_signed(text, 10), (Outcome{0, 0, 0}));
    EXPECT_EQ(ours_unsigned(text, 0), (Outcome{0, 0, 0}));
  }
}

TEST(Strtoll64Test, NullTextIsFatal) {
  for (bool is_signed : {true, false}) {
    ChildResult child = run_in_child([is_signed] {
      gen_setprogname("prog");
      if (is_signed) {
        gen_strtoll(nullptr, nullptr, 10);
      } else {
        gen_strtoull(nullptr, nullptr, 10);
      }
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.exit_code, 1);
    EXPECT_EQ(child.err, std::string("prog: fatal: ") +
                             (is_signed ? "gen_strtoll" : "gen_strtoull") + "(): str is NULL\n");
  }
}

// A random text made of white space, a sign, a prefix, digits around the
// overflow edges and a tail.
std::string random_number_text(std::mt19937_64 &random) {
  // The repeated empty entries in these lists make the plain case more frequent: two picks in
  // eight have no leading white space.
  static const char *const spaces[] = {"", "", " ", "\t", "\n \v", "\f\r", "\b", " \b"};
  static const char *const signs[] = {"", "", "-", "+", "--", "+-", "-+"};
  static const char *const prefixes[] = {"", "", "", "0", "0x", "0X", "00x", "x"};
  static const char *const tails[] = {"", "", " ", "g", "x1", "-3", "\xff", ".5", "Z"};
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFXYZ";
  // Takes the list by reference so that it stays an array: sizeof on a pointer would give a wrong
  // element count.
  auto pick = [&](auto &list) {
    return std::string(list[random() % (sizeof list / sizeof list[0])]);
  };

  std::string digits;
  switch (random() % 3) {
    case 0: {  // arbitrary digits
      int length = (int)(random() % 26);
      // The -1 keeps the terminating NUL of the alphabet out of the draw.
      for (int i = 0; i < length; i++) digits += alphabet[random() % (sizeof alphabet - 1)];
      break;
    }
    case 1: {  // a value near 2^63 or 2^64, in decimal
      // Needs 128 bits, as 2^64 and the values just above it do not fit in 64.
      unsigned __int128 edge = (unsigned __int128)1 << (63 + random() % 2);
      // Lands between two below and two above the edge, so both sides of each limit are met.
      unsigned __int128 value = edge + (unsigned __int128)(random() % 5) - 2;
      do {
        digits.insert(digits.begin(), (char)('0' + (int)(value % 10)));
        value /= 10;
      } while (value != 0);
      break;
    }
    default:  // a full-width hex value, sometimes with one digit more
      // Read as hex, a leading 7 gives the largest signed value; 8 or 9 overflows the signed
      // parser but still fits the unsigned one.
      digits = std::to_string(random() % 10) + "fffffffffffffff";
      if (random() % 2) digits += "f";
  }
  return pick(spaces) + pick(signs) + pick(prefixes) + digits + pick(tails);
}

// The C library's answer for text, made to agree with the own parsers where
// they differ on purpose.
template <typename Parser>
Outcome library_outcome(Parser parse, const std::string &text, int base) {
  // Answered without the library, which need not set the end pointer for a bad base.
  if (base != 0 && (base < 2 || base > 36)) return {0, 0, EINVAL};
  std::string translated = text;
  size_t p = 0;
  for (; p < translated.size() &&
         (translated[p] == ' ' || (translated[p] >= 8 && translated[p] <= 13));
       p++) {
    // One character replaces one, so the end offset still fits the original text: "\b12" becomes "
    // 12" and both end at 3.
    if (translated[p] == '\b') translated[p] = ' ';
  }
  if (p < translated.size() && (translated[p] == '-' || translated[p] == '+')) p++;
  bool hex_prefix = translated.compare(p, 2, "0x") == 0 || translated.compare(p, 2, "0X") == 0;
  // The prefix match puts p + 2 at most at the end of the string, where std::string yields a NUL,
  // which is no hex digit. The cast matters for the "\xff" tail, since isxdigit must not be given
  // a negative char.
  if ((base == 0 || base == 16) && hex_prefix && !isxdigit((unsigned char)translated[p + 2])) {
    return {0, 0, 0};
  }
  return run_parser(parse, translated.c_str(), base);
}

TEST(Strtoll64Test, AgreesWithTheCLibraryOnGeneratedTexts) {
  // The fixed seed lets a failing text turn up again on the next run.
  std::mt19937_64 random(20240611);
  static const int bases[] = {0, 0, 0, 2, 8, 10, 10, 16, 16, 36, 1, 37, -3};
  for (int i = 0; i < 40000; i++) {
    std::string text = random_number_text(random);
    // One text in five gets an arbitrary base from 2 to 36; the others draw from the weighted
    // list, which also holds the refused bases 1, 37 and -3.
    int base = random() % 5 == 0 ? 2 + (int)(random() % 35)
                                 : bases[random() % (sizeof bases / sizeof bases[0])];
    SCOPED_TRACE("text \"" + text + "\" base " + std::to_string(base));
    // ASSERT ends the sweep at the first mismatch instead of reporting up to 40000 of them.
    ASSERT_EQ(ours_signed(text, base), library_outcome(strtoll, text, base));
    ASSERT_EQ(ours_unsigned(text, base), library_outcome(strtoull, text, base));
  }
}

// 2^63 does not fit in an i64, so INT64_MIN has no positive counterpart and must come back
// unchanged.
TEST(LlabsTest, KeepsTheMostNegativeValue) {
  struct Case {
    i64 value, expected;
  } cases[] = {{5, 5},
               {-5, 5},
               {0, 0},
               {INT64_MAX, INT64_MAX},
               {-INT64_MAX, INT64_MAX},
               {INT64_MIN, INT64_MIN}};
  for (const Case &t : cases) EXPECT_EQ(gen_llabs(t.value), t.expected) << t.value;
}

}  // namespace
