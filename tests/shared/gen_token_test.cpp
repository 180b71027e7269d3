/*
 * Checks the text helpers: finding, unquoting and splitting tokens, joining and wrapping text,
 * converting between tab columns and indexes, and parsing booleans. Most tests run small tables or
 * single calls against exact results. Returned arrays go through take_array(), which copies the
 * items and frees the original, and returned strings go through take_text(), so that both compare
 * as plain values. Null input has its own checks, since it often gives a different result from
 * empty text.
 */
#include "gen_token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen_strarray.h"
#include "taken_text.h"

namespace {

// Takes over a NULL-terminated array: its items, and a check that the NULL
// stands where the count says.
std::vector<std::string> take_array(char **items, int count) {
  std::vector<std::string> out;
  // A null array and an array without items both come out empty; a test that needs to tell them
  // apart has to look at the pointer itself.
  if (items == nullptr) return out;
  EXPECT_EQ(items[count], nullptr);
  for (int i = 0; i < count; i++) out.emplace_back(items[i]);
  // Clears only the local copies of pointer and count. The caller's own pointer is stale
  // afterwards and must be set again before use.
  gen_strarray_free(&items, &count);
  return out;
}

using Lines = std::vector<std::string>;

// The count is read only after the call that sets it.
template <class Make>
Lines array_of(Make make) {
  int count = -1;
  // A statement of its own, because C++ does not fix the order in which the arguments of one call
  // are evaluated.
  char **items = make(&count);
  return take_array(items, count);
}

TEST(Tokens, TokenEndsAtDelimitersQuotesAndLineEnds) {
  // n is the number of delimiter bytes, or -1 to use the whole string; null delims stand for
  // blanks. A quoted token ends after its closing quote, and the escaped quote does not close it:
  // the quoted case ends at 8, before the blank.
  const struct {
    const char *text;
    const char *delims;
    int n;
    int end;
  } cases[] = {
      {"abc def", nullptr, -1, 3},
      {" abc", nullptr, -1, 1},  // a leading delimiter is a token of its own
      {"ab\ncd", ",", 1, 2},     // LF always ends a token
      {"\rx", ",", 1, 1},
      {"a,b c", ",", 1, 1},
      {"a b,c", ",", 1, 3},  // only the given delimiters count
      {"a,b", ",;", 0, 3},   // n = 0: none
      {"\"a \\\" b\" c", nullptr, -1, 8},
      {"\"open to end", nullptr, -1, 12},
      {"", nullptr, -1, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(gen_tokenend(c.text, c.delims, c.n) - c.text, c.end) << c.text;
  EXPECT_EQ(gen_tokenend(nullptr, nullptr, -1), nullptr);
}

TEST(Tokens, GetTokenSkipsBlanksAndUnquotesOnRequest) {
  const char *text = "  \"a b\\\"\"   rest";
  const char *next = nullptr;
  // The blanks on both sides are skipped: the token starts at the quote, and next lands on the r
  // of rest.
  EXPECT_EQ(take_text(gen_gettoken(text, nullptr, -1, &next, false)), "\"a b\\\"\"");
  EXPECT_STREQ(next, "rest");
  EXPECT_EQ(take_text(gen_gettoken(text, nullptr, -1, &next, true)), "a b\"");
  EXPECT_EQ(take_text(gen_nexttoken(next, &next)), "rest");
  EXPECT_STREQ(next, "");
  EXPECT_EQ(gen_nexttoken(next, &next), nullptr);
  EXPECT_EQ(gen_gettoken(nullptr, nullptr, -1, &next, true), nullptr);
  EXPECT_EQ(next, nullptr);
  // gen_cuttoken leaves next on the delimiter instead of moving past it.
  EXPECT_EQ(take_text(gen_cuttoken("x=y", "=", 1, &next, false)), "x");
  EXPECT_STREQ(next, "=y");
}

TEST(Tokens, SplitCommandSeparatesTheFirstTokenFromTheRest) {
  int argc = -1;
  char **argv = nullptr;
  char *first = gen_splitcommand("run:  a \"b c\" \"d\\\\e\"", &argc, &argv, ":", nullptr, true);
  EXPECT_EQ(take_text(first), "run");
  // The colon is a token of its own for the rest, which splits at blanks.
  EXPECT_EQ(take_array(argv, argc), (Lines{":", "a", "b c", "d\\e"}));

  // With the last argument false the enclosing quotes still go, but the two backslashes stay two;
  // with true, as above, they become one.
  first = gen_splitcommand("run \"b c\" \"d\\\\e\"", &argc, &argv, nullptr, nullptr, false);
  EXPECT_EQ(take_text(first), "run");
  EXPECT_EQ(take_array(argv, argc), (Lines{"b c", "d\\\\e"}));

  first = gen_splitcommand("alone  ", &argc, &argv, nullptr, nullptr, true);
  EXPECT_EQ(take_text(first), "alone");
  // argc and argv still hold the values of the previous call, so both have to be reset here.
  EXPECT_EQ(argc, 0);
  EXPECT_EQ(argv, nullptr);
  EXPECT_EQ(take_text(gen_splitcommand("x y z", nullptr, nullptr, nullptr, nullptr, true)), "x");
  EXPECT_EQ(gen_splitcommand(nullptr, &argc, &argv, nullptr, nullptr, true), nullptr);
}

TEST(Tokens, StripQuotesRemovesOneEnclosingPair) {
  // Quote 0 accepts a pair without being told which character it is. A lone quote is both first
  // and last byte, but it is no pair and stays.
  const struct {
    const char *text;
    char quote;
    const char *expected;
  } cases[] = {
      {"\"ab\"", '"', "ab"}, {"''x''", 0, "'x'"}, {"\"", '"', "\""},
      {"\"ab", '"', "\"ab"}, {"ab", 0, "ab"},     {"", 0, ""},
  };
  for (const auto &c : cases) EXPECT_EQ(take_text(gen_stripquotes(c.text, c.quote)), c.expected);
  EXPECT_EQ(gen_stripquotes(nullptr, 0), nullptr);
}

TEST(Splitting, FieldsBetweenSeparatorsKeepEmptyOnes) {
  // There is one field more than there are separators, so empty text still gives one empty field.
  EXPECT_EQ(array_of([](int *n) { return gen_splitchar("a,,b", ',', n); }), (Lines{"a", "", "b"}));
  EXPECT_EQ(array_of([](int *n) { return gen_splitchar("", ',', n); }), (Lines{""}));
  EXPECT_EQ(array_of([](int *n) { return gen_splitchars(",a;b,", ",;", n); }),
            (Lines{"", "a", "b", ""}));
}

TEST(Splitting, JoinUsesTheSeparatorBetweenOrAfterItems) {
  char a[] = "a", b[] = "b", c[] = "c";
  char *items[] = {a, b, c, nullptr};
  // -1 counts up to the terminating NULL. The last argument puts a separator after the final item
  // too.
  EXPECT_EQ(take_text(gen_joinstrings(items, -1, ", ", false)), "a, b, c");
  EXPECT_EQ(take_text(gen_joinstrings(items, 2, ";", true)), "a;b;");
  EXPECT_EQ(gen_joinstrings(items, 0, ";", true), nullptr);
  EXPECT_EQ(gen_joinstrings(nullptr, -1, ";", true), nullptr);
}

TEST(Wrapping, LinesEndAtTokenBoundariesBelowTheWidth) {
  // Widths are exclusive: a line holds at most width - 1 bytes.
  EXPECT_EQ(
      array_of([](int *n) { return gen_wraptext("aa bb cc dd", 6, 6, nullptr, -1, true, n); }),
      (Lines{"aa bb", "cc dd"}));
  // The flag drops blanks at the start of a following line. The first line takes "aa " with 3
  // bytes; the second blank opens the next line here and vanishes in the case below.
  EXPECT_EQ(array_of([](int *n) { return gen_wraptext("aa  bb", 4, 4, nullptr, -1, false, n); }),
            (Lines{"aa ", " bb"}));
  EXPECT_EQ(array_of([](int *n) { return gen_wraptext("aa  bb", 4, 4, nullptr, -1, true, n); }),
            (Lines{"aa ", "bb"}));
  // The first width is for the first line only: "aa" stays below 3, then "bb cc " with 6 bytes
  // stays below 7.
  EXPECT_EQ(
      array_of([](int *n) { return gen_wraptext("aa bb cc dd", 3, 7, nullptr, -1, true, n); }),
      (Lines{"aa", "bb cc ", "dd"}));
  // A token longer than the width is kept whole on its own line.
  EXPECT_EQ(
      array_of([](int *n) { return gen_wraptext("overlong word", 4, 4, nullptr, -1, true, n); }),
      (Lines{"overlong", "word"}));
  EXPECT_EQ(array_of([](int *n) { return gen_wraptext("a,b,c", 4, 4, ",", -1, false, n); }),
            (Lines{"a,b", ",c"}));
  EXPECT_EQ(array_of([](int *n) { return gen_wraptext("", 4, 4, nullptr, -1, false, n); }),
            Lines{});
  int count = -1;
  EXPECT_EQ(gen_wraptext(nullptr, 4, 4, nullptr, -1, false, &count), nullptr);
  EXPECT_EQ(count, 0);
}

TEST(Wrapping, EachLineIsWrappedOnItsOwn) {
  // The first width applies again after each line end, so "dd " stays below 4 and "ee ff" below 6.
  // CR LF leaves an empty line between bb and cc, just as the two LFs do.
  EXPECT_EQ(array_of([](int *n) {
              return gen_wraplines("aa bb\r\ncc\n\ndd ee ff", 4, 6, nullptr, -1, true, n);
            }),
            (Lines{"aa ", "bb", "", "cc", "", "dd ", "ee ff"}));
}

TEST(Layout, CountsLineFeedsAndTheBytesAfterTheLast) {
  int last = -1;
  EXPECT_EQ(gen_countnewlines("a\nbc\ndef", -1, &last), 2);
  EXPECT_EQ(last, 3);
  // Only the first 4 bytes count: one line feed, then "bc".
  EXPECT_EQ(gen_countnewlines("a\nbc\ndef", 4, &last), 1);
  EXPECT_EQ(last, 2);
  EXPECT_EQ(gen_countnewlines(nullptr, -1, &last), 0);
  EXPECT_EQ(last, 0);
}

TEST(Layout, ExpandTabsToTheNextStop) {
  // Tabs fill up to the next multiple of width: with 4, the x after the first tab stands in column
  // 4 and the second tab adds three blanks to reach 8. With leading_only, a tab after other text
  // is kept.
  const struct {
    const char *text;
    int width;
    bool leading_only;
    const char *expected;
  } cases[] = {
      {"abc\tx", 8, false, "abc     x"},
      {"\tx\ty", 4, false, "    x   y"},
      {" \tx\ty", 4, true, "    x\ty"},
      {"no tabs", 4, false, "no tabs"},
      {"a\tb", -1, false, "a\tb"},
      {"a\tb", 0, false, "a\tb"},  // no stops to expand to: kept, never divided by
      {"a\tb", 1, false, "a b"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(take_text(gen_expandtabs(c.text, c.width, c.leading_only)), c.expected) << c.text;
  EXPECT_EQ(gen_expandtabs(nullptr, 8, false), nullptr);
}

TEST(Layout, ColumnsAndIndexesAgreeAcrossTabs) {
  const char *text = "ab\tc\td";
  // The tab at index 2 covers columns 2 and 3, so c stands in column 4; the tab at 5 minus 1 ends
  // at 8, where d stands.
  const struct {
    int index;
    int column;
  } pairs[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 5}, {5, 8}};
  for (const auto &p : pairs) {
    EXPECT_EQ(gen_tabcolumn(text, -1, p.index, 4), p.column) << p.index;
    EXPECT_EQ(gen_columnindex(text, -1, p.column, 4, false), p.index) << p.column;
  }
  // Column 3 lies inside the first tab: after it, or on it with before.
  EXPECT_EQ(gen_columnindex(text, -1, 3, 4, false), 3);
  EXPECT_EQ(gen_columnindex(text, -1, 3, 4, true), 2);
  // The length 2 cuts the text before index 5, so the column stops at 2.
  EXPECT_EQ(gen_tabcolumn(text, 2, 5, 4), 2);
  EXPECT_EQ(gen_tabcolumn(text, -1, 5, 1), 5);
  EXPECT_EQ(gen_columnindex(nullptr, -1, 7, 4, false), 7);
}

TEST(Parsing, BooleansWordsAndNumbers) {
  // Leading blanks are skipped, trailing ones are not. A number has to be complete, so "2x" and
  // "0x" are neither true nor false, while blank text is false.
  const struct {
    const char *text;
    int expected;
  } cases[] = {
      {"On", 1},  {"  yes", 1}, {"T", 1},     {"0x10", 1},   {"7", 1},
      {"off", 0}, {"N", 0},     {"FALSE", 0}, {"0", 0},      {"   ", 0},
      {"", 0},    {"2x", -1},   {"yes ", -1}, {"maybe", -1}, {"0x", -1},
  };
  for (const auto &c : cases) EXPECT_EQ(gen_parsebool(c.text), c.expected) << c.text;
  EXPECT_EQ(gen_parsebool(nullptr), -1);
}

TEST(Parsing, PathCharacters) {
  // Bytes from 0x80 up are negative where char is signed, and they have to be accepted all the
  // same.
  for (char c : std::string("./:\\_$azAZ09\x80\xff")) EXPECT_TRUE(gen_ispathchar(c)) << int(c);
  for (char c : std::string(" \t*?\"'-<>|")) EXPECT_FALSE(gen_ispathchar(c)) << c;
  EXPECT_FALSE(gen_ispathchar('\0'));
}

}  // namespace
