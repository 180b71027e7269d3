/*
 * Checks the text helpers that attribute reading rests on: decoding and quoting strings, finding
 * closing braces and comments, and scanning names and numbers. Most helpers return a pointer into
 * the given text, so the checks compare either the remaining text or the exact position. Quoting
 * is also tested against decoding with random strings.
 */
#include "ut_attrscan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "gen_alloc.h"

namespace {

// Decoding does not lengthen a text, so a buffer of the quoted length plus one is enough.
// Returning through c_str() drops the unused zeros and stops at the first one.
std::string decoded(const char *quoted) {
  std::string out(strlen(quoted) + 1, '\0');
  attrDecodeQuoted(quoted, &out[0]);
  return out.c_str();
}

TEST(AttrScanTest, Decoding) {
  struct Case {
    const char *quoted;
    const char *text;
  };
  // An octal escape needs three digits: "\3777" is byte 0xff and then '7', while "\47x" just loses
  // its backslash. An unclosed string ends with the text.
  const Case cases[] = {
      {"\"a\\x41\\101\\n\"", "aAA\n"},
      {"\"\\a\\b\\f\\n\\r\\t\\v\"", "\a\b\f\n\r\t\v"},
      {"\"\\\\\\\"\\'\\?\\q\"", "\\\"'?q"},
      {"\"\\x4a\\x4Bz\\x\"", "JKzx"},
      {"\"\\3777\"", "\xff" "7"},
      {"\"\\47x\"", "47x"},
      {"\"ab\"cd", "ab"},
      {"\"open", "open"},
      {"\"cut\\0here\"", "cut"},
      {"\"end\\", "end\\"},
  };
  for (const Case &c : cases) EXPECT_EQ(c.text, decoded(c.quoted)) << c.quoted;
  const char *end = nullptr;
  char *copy = attrCopyQuoted("\"x\\\"y\" rest", &end);
  EXPECT_STREQ("x\"y", copy);
  EXPECT_STREQ(" rest", end);
  gen_free_hook(copy);
}

TEST(AttrScanTest, QuotingDecodesBack) {
  // The fixed seed gives the same 5000 texts on each run. Bytes run from 1 to 255, since a zero
  // would end the C string early.
  std::mt19937 rng(11);
  for (int round = 0; round < 5000; round++) {
    std::string text;
    int n = (int)(rng() % 24);
    for (int i = 0; i < n; i++) text += (char)(1 + rng() % 255);
    char *quoted = attrQuote(text.c_str());
    EXPECT_EQ(text, decoded(quoted)) << quoted;
    EXPECT_EQ(strlen(quoted), (size_t)(attrScanQuoted(quoted) - quoted));
    gen_free_hook(quoted);
  }
  char *quoted = attrQuote("a\t$\"\x01");
  EXPECT_STREQ("\"a\\t\\$\\\"\\\x01\"", quoted);
  gen_free_hook(quoted);
}

// The '}' of each "${" along a text, looked up from positions that move
// forward: the first '}' at or after each, and none once none is left.
TEST(AttrScanTest, BraceFinderFindsTheNextCloseOfEachReference) {
  const char *text = "${a ${b} ${ ${c}d ${ ${";
  // One finder serves all the lookups, so they have to run forward through the text.
  AttrBraceFinder braces;
  EXPECT_EQ(braces.find(text + 2), text + 7);
  EXPECT_EQ(braces.find(text + 6), text + 7);
  EXPECT_EQ(braces.find(text + 7), text + 7);
  EXPECT_EQ(braces.find(text + 11), text + 15);
  EXPECT_EQ(braces.find(text + 14), text + 15);
  EXPECT_EQ(braces.find(text + 19), nullptr);
  EXPECT_EQ(braces.find(text + 22), nullptr);
}

TEST(AttrScanTest, Scanners) {
  EXPECT_STREQ("x ", attrSkipBlanks(" \t x "));
  const char *text = "ab \t";
  EXPECT_EQ(text + 2, attrTrimEnd(text));
  struct Comment {
    const char *text;
    const char *rest;
  };
  // The rest starts at the blanks before the '#', and a '#' inside either kind of quotes does not
  // count.
  const Comment comments[] = {
      {"a = 1  # c", "  # c"}, {"\"#\" x", ""}, {"'#' # c", " # c"}, {"\"\\\"#\" #", " #"}, {"none", ""}};
  for (const Comment &c : comments) EXPECT_STREQ(c.rest, attrFindComment(c.text)) << c.text;
  EXPECT_STREQ(".c", attrScanName("ab/1_.c"));
  EXPECT_STREQ(" x", attrScanName("\"a b\" x"));
  // A quoted name may hold blanks but stops at a line end.
  EXPECT_STREQ("\nb\"", attrScanName("\"a\nb\""));
  char *name = attrCopyName("\"a b\" x");
  EXPECT_STREQ("a b", name);
  gen_free_hook(name);
  EXPECT_STREQ("/x", attrScanIdent("_a1/x"));
  EXPECT_STREQ("1a", attrScanIdent("1a"));
  EXPECT_TRUE(attrIsNameStart('"'));
  EXPECT_FALSE(attrIsIdentStart('1'));
  EXPECT_EQ('n', attrEscapeLetter('\n'));
  EXPECT_EQ('\x02', attrEscapeLetter('\x02'));
  // Zero means that there is no escape letter, although attrQuote() does put a backslash before
  // '$'.
  EXPECT_EQ(0, attrEscapeLetter('$'));
  const char *end;
  EXPECT_EQ(31u, attrParseNumber("0x1Fz", &end));
  EXPECT_STREQ("z", end);
  // 4294967296 is 2^32, one more than fits. The result stays at the maximum and does not wrap to
  // 0.
  EXPECT_EQ(0xFFFFFFFFu, attrParseNumber("4294967296", &end));
  EXPECT_EQ(0x1Fu, attrParseHex("1f", &end));
  EXPECT_STREQ("g", attrScanHex("ffg"));
}

}  // namespace
