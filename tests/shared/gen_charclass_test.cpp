/*
 * Pins down the character predicates and the scanner's character classes through tables of inputs
 * and expected numbers. It moves from single characters to a character judged with its neighbours
 * and two flags, and ends with the choice of a quote character for a whole word. The expected
 * values are exact class numbers, not just zero or nonzero, so renumbering a class breaks these
 * tables.
 */
#include "gen_charclass.h"

#include <gtest/gtest.h>

namespace {

// ---------------------------------------------------------------- character tests

TEST(CharClassTest, ClassifiesBoundaryCharacters) {
  // Vertical tab is a separator but not a space, unlike form feed. Codes beyond ASCII count as
  // separators and nothing else, whether they arrive as 0xC9 or as -55, the same byte in a signed
  // char.
  struct Case {
    int c;
    int space, alnum, upper, blank, separator;
  } cases[] = {
      {' ', 1, 0, 0, 1, 1},   {'\t', 1, 0, 0, 1, 1},  {'\n', 1, 0, 0, 0, 1},
      {'\r', 1, 0, 0, 0, 1},  {'\f', 1, 0, 0, 0, 1},  {'\v', 0, 0, 0, 0, 1},
      {'!', 0, 0, 0, 0, 0},   {';', 0, 0, 0, 0, 1},   {'~', 0, 0, 0, 0, 0},
      {127, 0, 0, 0, 0, 1},   {0xC9, 0, 0, 0, 0, 1},  {-1, 0, 0, 0, 0, 1},
      {-55, 0, 0, 0, 0, 1},   {'A', 0, 1, 1, 0, 0},   {'Z', 0, 1, 1, 0, 0},
      {'z', 0, 1, 0, 0, 0},   {'0', 0, 1, 0, 0, 0},   {'9', 0, 1, 0, 0, 0},
      {'@', 0, 0, 0, 0, 0},   {'[', 0, 0, 0, 0, 0},   {'_', 0, 0, 0, 0, 0},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.c);
    EXPECT_EQ(gen_isspace(t.c), t.space);
    EXPECT_EQ(gen_isalnum(t.c), t.alnum);
    EXPECT_EQ(gen_isupper(t.c), t.upper);
    EXPECT_EQ(gen_isblank(t.c), t.blank);
    EXPECT_EQ(gen_isseparator(t.c), t.separator);
  }
}

// ---------------------------------------------------------------- scanner classes

TEST(CharClassScannerTest, SimpleClasses) {
  // Here '$' is an identifier character and the underscore is not. 0xE9 must answer the same as a
  // positive int and as a char that may be negative. Space, tab and newline share class 2, while
  // carriage return and form feed fall to 3.
  struct Case {
    int c;
    int opchar, white, slash, ident, charclass;
  } cases[] = {
      {'a', 0, 0, 0, 1, 0},   {'Z', 0, 0, 0, 1, 0},    {'7', 0, 0, 0, 1, 0},
      {'$', 0, 0, 0, 1, 0},   {'_', 0, 0, 0, 0, 0},    {0xE9, 0, 0, 0, 1, 0},
      {(char)0xE9, 0, 0, 0, 1, 0},                     {' ', 0, 2, 0, 0, 2},
      {'\t', 0, 2, 0, 0, 2},  {'\n', 0, 2, 0, 0, 2},   {'\r', 0, 0, 0, 0, 3},
      {'\f', 0, 0, 0, 0, 3},  {'\0', 0, 0, 0, 0, -1},  {'/', 9, 0, 1, 0, 3},
      {'\\', 0, 0, 1, 0, 3},  {'.', 0, 0, 0, 0, 3},    {'%', 0, 0, 0, 0, 3},
      {'=', 9, 0, 0, 0, 3},   {'>', 9, 0, 0, 0, 3},    {'<', 9, 0, 0, 0, 3},
      {':', 9, 0, 0, 0, 3},   {'!', 9, 0, 0, 0, 3},    {'+', 9, 0, 0, 0, 3},
      {'-', 9, 0, 0, 0, 3},   {'*', 9, 0, 0, 0, 3},    {'|', 9, 0, 0, 0, 3},
      {'&', 9, 0, 0, 0, 3},   {'^', 0, 0, 0, 0, 3},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.c);
    EXPECT_EQ(gen_isopchar(t.c), t.opchar);
    EXPECT_EQ(gen_iswhite(t.c), t.white);
    EXPECT_EQ(gen_isslash(t.c), t.slash);
    EXPECT_EQ(gen_isidentchar(t.c), t.ident);
    EXPECT_EQ(gen_charclass(t.c), t.charclass);
  }
}

TEST(CharClassScannerTest, ClassInContext) {
  // NUL gives 0 even after a backslash, and an escaped bracket gives 8 even where the pair "()"
  // would give 12. With comments on, '/' and '*' give 10 when a neighbour completes a comment
  // marker, so the slash in "a/b" stays 13. An apostrophe is a word character, 1, between two
  // letters and 13 at either end of a word.
  struct Case {
    char previous, current, next;
    bool escapes, comments;
    int expected;
  } cases[] = {
      {'\\', '\0', 'a', true, true, 0},
      {'\\', '(', ')', true, false, 8},
      {'a', '\\', 'a', true, false, 8},
      {'a', '\\', 'a', false, false, 13},
      {'\\', 'a', ' ', false, false, 1},
      {' ', (char)0xE9, ' ', false, false, 1},
      {' ', '$', ' ', false, false, 1},
      {'a', '\n', 'a', false, false, 2},
      {'a', '\r', 'a', false, false, 13},
      {'a', '-', 'a', false, false, 9},
      {'/', '/', 'a', false, false, 13},
      {'a', '/', '*', false, true, 10},
      {'*', '/', 'a', false, true, 10},
      {'a', '/', '/', false, true, 10},
      {'a', '/', 'b', false, true, 13},
      {'/', '*', 'a', false, true, 10},
      {'a', '*', '/', false, true, 10},
      {'*', '*', '*', false, true, 13},
      {'/', '*', 'a', false, false, 13},
      {'a', '\'', 'b', false, false, 1},
      {' ', '\'', 'b', false, false, 13},
      {'a', '\'', '\0', false, false, 13},
      {' ', '_', ' ', false, false, 1},
      {' ', ';', ' ', false, false, 3},
      {' ', ',', ' ', false, false, 4},
      {' ', '(', ')', false, false, 12},
      {' ', '(', 'a', false, false, 5},
      {'(', ')', ' ', false, false, 12},
      {'(', '+', ' ', false, false, 5},
      {' ', '{', '}', false, false, 12},
      {'{', '=', ' ', false, false, 6},
      {' ', '[', ']', false, false, 12},
      {' ', '[', ' ', false, false, 7},
      {'[', ']', ' ', false, false, 12},
      {'{', '(', ' ', false, false, 5},   // the current bracket before the previous one
      {'(', ']', ' ', false, false, 5},
      {'a', ')', ' ', false, false, 13},
      {' ', '.', ' ', false, false, 13},
      {' ', '"', ' ', false, false, 13},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(testing::Message() << "'" << t.previous << t.current << t.next << "' "
                                    << t.escapes << t.comments);
    EXPECT_EQ(gen_charclass_ctx(t.previous, t.current, t.next, t.escapes, t.comments),
              t.expected);
  }
}

TEST(CharClassScannerTest, QuoteCharacterForAWord) {
  // Zero covers two situations: "plain" needs no quotes, and it's"x" already holds both kinds, so
  // neither would do. A closed pair of backquotes also gives zero despite the space inside, while
  // an unclosed one does not.
  struct Case {
    const char *text;
    char expected;
  } cases[] = {
      {"", '"'},          {nullptr, '"'},       {"plain", 0},       {"a b", '"'},
      {"a\tb", '"'},      {"a\vb", '"'},        {"f(x", '"'},       {"x)", '"'},
      {"a;b", '"'},       {"say\"hi\"", '\''},  {"it's", '"'},      {"it's\"x\"", 0},
      {"a'b c\"", '"'},   {"`a b`", 0},         {"`a(b)`", 0},      {"`a b", '"'},
      {"`", 0},
  };
  for (const Case &t : cases)
    EXPECT_EQ(gen_quotechar_for(t.text), t.expected) << (t.text ? t.text : "NULL");
}

}  // namespace
