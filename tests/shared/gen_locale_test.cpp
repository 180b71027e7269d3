/*
 * Checks the multibyte text helpers: the cached maximum character size, single character lengths,
 * the scans that stop near a byte limit, and reversal by whole characters. Fixed examples show the
 * rules; random texts are then scanned at a range of limits and compared with Model, which works
 * out the same stops from known character lengths. The locale belongs to the whole process, so the
 * fixture switches to C.UTF-8 and restores C afterwards, skipping its tests when that locale is
 * missing. Tests outside the fixture that depend on a locale set it themselves.
 */
#include "gen_locale.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "taken_text.h"

namespace {

// Read before any test changes the locale.
const int initial_mbcurmax = gen_mbcurmax();

class LocaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (gen_setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  }
  void TearDown() override { gen_setlocale(LC_CTYPE, "C"); }
};

const char *const e_acute = "\xc3\xa9";         // 2 bytes
const char *const euro = "\xe2\x82\xac";        // 3 bytes
const char *const smiley = "\xf0\x9f\x98\x80";  // 4 bytes

TEST(MbCurMaxTest, StartsAtEightAndFollowsTheLocale) {
  EXPECT_EQ(initial_mbcurmax, 8);
  if (gen_setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  EXPECT_EQ(gen_mbcurmax(), (int)MB_CUR_MAX);
  EXPECT_GT(gen_mbcurmax(), 1);
  EXPECT_NE(gen_setlocale(LC_CTYPE, nullptr), nullptr);  // a query keeps the cache
  EXPECT_EQ(gen_mbcurmax(), (int)MB_CUR_MAX);
  EXPECT_EQ(gen_setlocale(LC_CTYPE, "no_such_locale"), nullptr);
  // A failed change leaves the C library's locale in force but puts the cached value back to the
  // starting 8. The next successful change brings in the real value again.
  EXPECT_EQ(gen_mbcurmax(), 8);
  ASSERT_NE(gen_setlocale(LC_CTYPE, "C"), nullptr);
  EXPECT_EQ(gen_mbcurmax(), 1);
}

TEST(NonAsciiTest, TestsTheTopBit) {
  EXPECT_FALSE(gen_isnonascii('a'));
  EXPECT_FALSE(gen_isnonascii('\x7f'));
  // Plain char may be signed, in which case this byte arrives as -128; a comparison with 127 would
  // miss it.
  EXPECT_TRUE(gen_isnonascii('\x80'));
  EXPECT_TRUE(gen_isnonascii('\xff'));
}

TEST_F(LocaleTest, CharacterLengths) {
  // Malformed input counts as one byte: \xff never occurs in UTF-8, \xc3 and \xe2\x82 break off
  // early, and \xa9 is a continuation byte without a start. A caller that steps by the result
  // therefore moves on past bad bytes, but must stop at 0 and -1.
  struct Case {
    const char *text;
    int length;
  } cases[] = {
      {nullptr, -1}, {"", 0},     {"ab", 1},   {e_acute, 2}, {euro, 3},
      {smiley, 4},   {"\xff", 1}, {"\xc3", 1}, {"\xa9x", 1}, {"\xe2\x82", 1},
  };
  for (const Case &t : cases)
    EXPECT_EQ(gen_mbcharlen(t.text), t.length) << (t.text ? t.text : "NULL");
  // After an invalid byte, the next character is read afresh.
  EXPECT_EQ(gen_mbcharlen("\xe2"), 1);
  EXPECT_EQ(gen_mbcharlen(euro), 3);
}

TEST(CharacterLengthTest, EveryByteIsACharacterInTheCLocale) {
  ASSERT_NE(gen_setlocale(LC_CTYPE, "C"), nullptr);
  EXPECT_EQ(gen_mbcharlen(e_acute), 1);
  EXPECT_EQ(gen_mbcharlen("\xff"), 1);
}

// A scan's three out-parameters.
struct Stop {
  int offset, count, length;
  bool operator==(const Stop &o) const {
    return offset == o.offset && count == o.count && length == o.length;
  }
};

// Lets a failed comparison print the three fields by name.
std::ostream &operator<<(std::ostream &out, const Stop &s) {
  return out << "{offset " << s.offset << ", count " << s.count << ", length " << s.length << "}";
}

TEST_F(LocaleTest, ScanExamples) {
  std::string a_e = std::string("a") + e_acute;
  // The two-character text has starts 0 and 1 and its terminator at 3. At limit 2 the accented
  // letter, ending at 3, is too long: fit falls back to 0, the last character that ends in time,
  // and prefix gives 1, the first that doesn't. Cover at limit 1 passes both starts and reaches
  // the terminator, so its count is 2 and its length 0. For "abc" in 3 bytes fit gives 2, the last
  // place where a terminator would still be inside.
  struct Case {
    const char *what;
    int value, expected;
  } cases[] = {
      {"fit abc 3", gen_mbfit_off("abc", 3), 2},
      {"fit abc 4", gen_mbfit_off("abc", 4), 3},
      {"fit abc 0", gen_mbfit_off("abc", 0), 0},
      {"fit abc -5", gen_mbfit_off("abc", -5), 0},
      {"prefix abc 2", gen_mbprefix_off("abc", 2), 2},
      {"prefix abc -1", gen_mbprefix_off("abc", -1), 0},
      {"cover abc 1", gen_mbcover_off("abc", 1), 2},
      {"cover abc 9", gen_mbcover_off("abc", 9), 3},
      {"fit a-e 2", gen_mbfit_off(a_e.c_str(), 2), 0},
      {"prefix a-e 2", gen_mbprefix_off(a_e.c_str(), 2), 1},
      {"prefix a-e 2 count", gen_mbprefix_count(a_e.c_str(), 2), 1},
      {"prefix a-e 2 len", gen_mbprefix_len(a_e.c_str(), 2), 2},
      {"cover a-e 1", gen_mbcover_off(a_e.c_str(), 1), 3},
      {"cover a-e 1 count", gen_mbcover_count(a_e.c_str(), 1), 2},
      {"cover a-e 1 len", gen_mbcover_len(a_e.c_str(), 1), 0},
      {"fit abc 3 count", gen_mbfit_count("abc", 3), 2},
      {"fit abc 3 len", gen_mbfit_len("abc", 3), 1},
  };
  for (const Case &t : cases) EXPECT_EQ(t.value, t.expected) << t.what;
  const char *abc = "abc";
  EXPECT_EQ(gen_mbfit_ptr(abc, 3), abc + 2);
  EXPECT_EQ(gen_mbprefix_ptr(abc, 2), abc + 2);
  EXPECT_EQ(gen_mbcover_ptr(abc, 1), abc + 2);
}

TEST_F(LocaleTest, NullTextGivesTheMarker) {
  int forms[] = {
      gen_mbfit_off(nullptr, 3),    gen_mbfit_count(nullptr, 3),    gen_mbfit_len(nullptr, 3),
      gen_mbprefix_off(nullptr, 3), gen_mbprefix_count(nullptr, 3), gen_mbprefix_len(nullptr, 3),
      gen_mbcover_off(nullptr, 3),  gen_mbcover_count(nullptr, 3),  gen_mbcover_len(nullptr, 3)};
  // The marker is negative as an int, so it can't be confused with a real offset, count or length.
  for (int value : forms) EXPECT_EQ(value, (int)0xF0000000u);
  EXPECT_EQ(gen_mbfit_ptr(nullptr, 3), nullptr);
  EXPECT_EQ(gen_mbprefix_ptr(nullptr, 3), nullptr);
  EXPECT_EQ(gen_mbcover_ptr(nullptr, 3), nullptr);
  // Starting from 0 shows that the call itself stores the marker in each of them.
  int offset = 0, count = 0, length = 0;
  EXPECT_EQ(gen_mbscan(nullptr, 3, GEN_MBSCAN_PREFIX, false, &offset, &count, &length), nullptr);
  EXPECT_EQ(Stop({offset, count, length}),
            Stop({GEN_MB_NULL_TEXT, GEN_MB_NULL_TEXT, GEN_MB_NULL_TEXT}));
}

// The expected stops, worked out from the lengths of the characters that a
// text was built from.
struct Model {
  std::vector<int> lengths;
  // With i equal to size() this is the offset of the terminator.
  int starts(int i) const {
    int offset = 0;
    for (int k = 0; k < i; k++) offset += lengths[k];
    return offset;
  }
  int size() const { return (int)lengths.size(); }
  Stop at(int i) const { return {starts(i), i, i < size() ? lengths[i] : 0}; }

  // The last character, or the terminator taken as one byte, that ends
  // within limit; the first character when none does.
  Stop fit(int limit) const {
    // With lengths {1, 2}, limit 2 keeps the first character, as the second ends at 3. Limit 4
    // also admits the terminator, 3 + 1, and gives offset 3. For an empty text, at(0) already is
    // the terminator.
    Stop result = at(0);
    for (int i = 0; i <= size(); i++) {
      int length = i < size() ? lengths[i] : 1;
      if (starts(i) + length <= limit) result = at(i);
    }
    return result;
  }
  // The first character that ends beyond limit, or the terminator.
  Stop prefix(int limit) const {
    int i = 0;
    while (i < size() && starts(i) + lengths[i] <= limit) i++;
    return at(i);
  }
  // The first character that starts beyond limit, or the terminator.
  Stop cover(int limit) const {
    // Tests starts where prefix tests ends: with lengths {1, 2} and limit 1, cover passes both
    // characters and stops at 3, while prefix stops at 1.
    int i = 0;
    while (i < size() && starts(i) <= limit) i++;
    return at(i);
  }
};

Stop scan(const std::string &text, int limit, int mode, bool with_count) {
  // No scan of a real text can yield -1, so a value that was not stored stands out.
  Stop stop = {-1, -1, -1};
  const char *result = gen_mbscan(text.c_str(), limit, mode, false, &stop.offset,
                                  with_count ? &stop.count : nullptr, &stop.length);
  EXPECT_EQ(result, text.c_str() + stop.offset);
  return stop;
}

TEST_F(LocaleTest, ScansStopOnCharacterBoundaries) {
  const char *const pieces[] = {"a", e_acute, euro, smiley};
  // The fixed seed gives the same texts on each run, so a reported round and limit can be
  // repeated.
  std::mt19937 random(5);
  for (int round = 0; round < 300; round++) {
    std::string text;
    Model model;
    int characters = (int)(random() % 12);
    for (int i = 0; i < characters; i++) {
      int piece = (int)(random() % 4);
      text += pieces[piece];
      // Relies on pieces being sorted by size: entry 0 has one byte, entry 3 has four.
      model.lengths.push_back(piece + 1);
    }
    // Runs from a negative limit to past size + 1, the first limit at which the terminator fits.
    for (int limit = -1; limit <= (int)text.size() + 2; limit++) {
      SCOPED_TRACE("round " + std::to_string(round) + " limit " + std::to_string(limit));
      int counted = limit < 0 ? 0 : limit;  // a negative limit counts as 0
      Stop fit = model.fit(counted), prefix = model.prefix(counted), cover = model.cover(counted);
      ASSERT_EQ(scan(text, limit, GEN_MBSCAN_FIT, true), fit);
      ASSERT_EQ(scan(text, limit, GEN_MBSCAN_PREFIX, true), prefix);
      ASSERT_EQ(scan(text, limit, GEN_MBSCAN_COVER, true), cover);
      // Without the count, a scan may start near the limit; offset and
      // length must not change.
      ASSERT_EQ(gen_mbfit_off(text.c_str(), limit), fit.offset);
      ASSERT_EQ(gen_mbfit_len(text.c_str(), limit), fit.length);
      ASSERT_EQ(gen_mbprefix_off(text.c_str(), limit), prefix.offset);
      ASSERT_EQ(gen_mbprefix_len(text.c_str(), limit), prefix.length);
      ASSERT_EQ(gen_mbcover_off(text.c_str(), limit), cover.offset);
      ASSERT_EQ(gen_mbcover_len(text.c_str(), limit), cover.length);
    }
  }
}

TEST(WideLengthTest, CountsUnitsBeforeTheTerminator) {
  const u16 empty[] = {0};
  // 0xFFFF and 0x8000 are negative as signed 16-bit values and must not end the count; the 5
  // behind the terminator must not be counted.
  const u16 three[] = {1, 0xFFFF, 0x8000, 0, 5};
  EXPECT_EQ(gen_wcslen16(nullptr), 0);
  EXPECT_EQ(gen_wcslen16(empty), 0);
  EXPECT_EQ(gen_wcslen16(three), 3);
}

std::optional<std::string> reversed(const char *text) {
  return take_text(gen_mbsreverse(text));
}

TEST_F(LocaleTest, ReversesWholeCharacters) {
  // Reversing byte by byte would put \xa9 before \xc3 and break the character.
  EXPECT_EQ(reversed((std::string(e_acute) + "a").c_str()), std::string("a") + e_acute);
  EXPECT_EQ(reversed((std::string("x") + euro + smiley).c_str()), std::string(smiley) + euro + "x");
  EXPECT_EQ(reversed("abc"), "cba");
  EXPECT_EQ(reversed("z"), "z");
  // An empty text gives no result instead of an empty one, just like NULL and unconvertible text,
  // so the three look alike to a caller.
  EXPECT_EQ(reversed(""), std::nullopt);
  EXPECT_EQ(reversed(nullptr), std::nullopt);
  EXPECT_EQ(reversed("a\xff"), std::nullopt);  // not convertible
}

}  // namespace
