/*
 * Pins down the string functions with tables of cases, from blank tests and comparisons through
 * searches, tokenizers and glob matching to copies and concatenation. Several functions are also
 * run against their C library counterparts on short random texts from fixed seeds, leaving out
 * inputs on which the two differ by design. Search results are compared as offsets, and an
 * optional string keeps NULL apart from "". The allocation tests put recording functions into the
 * allocator hooks to check block sizes, which blocks are freed and in what order.
 */
#include "gen_string.h"

#include <fnmatch.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <strings.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gen_alloc.h"
#include "scoped_hook.h"
#include "taken_text.h"

namespace {

using Text = std::optional<std::string>;

// NULL becomes nullopt, so an expected NULL can never pass for an expected empty string.
Text text_or_null(const char *s) { return s != nullptr ? Text(s) : std::nullopt; }

// Offset of a result pointer into its text, -1 for NULL.
long offset_in(const char *text, const char *result) {
  return result != nullptr ? result - text : -1;
}

// Reduces a comparison result to -1, 0 or 1, because strcmp promises only the sign of its result,
// not its size.
int sign(int value) { return (value > 0) - (value < 0); }

// The length runs from 0 to max_length inclusive, so empty texts do occur. The alphabet must not
// be empty, or the modulo would divide by zero; a small one makes equal texts and matches
// frequent.
std::string random_text(std::mt19937 &random, const char *alphabet, int max_length) {
  size_t letters = strlen(alphabet);
  std::string text(random() % (max_length + 1), ' ');
  for (char &c : text) c = alphabet[random() % letters];
  return text;
}

// ---------------------------------------------------------------- blank texts

TEST(StringCharTest, BlankTexts) {
  // Only spaces and tabs count as blank: "\n" and "\v" make a text non-blank. An empty text is
  // blank, NULL is not.
  struct Case {
    const char *text;
    int blank;
  } cases[] = {{nullptr, 0}, {"", 1}, {" \t ", 1}, {" x ", 0}, {" \n", 0}, {"\v", 0}};
  for (const Case &t : cases) EXPECT_EQ(gen_strblank(t.text), t.blank) << t.text;
}

// ---------------------------------------------------------------- comparisons

TEST(StringCompareTest, EqualityFollowsTheNullRulesAndFoldsAsciiOnly) {
  // n reaches only the two counted forms. NULL equals nothing but NULL, even with n 0, whereas two
  // real texts are equal for any n of 0 or less: "x" and "y" match with n -4.
  struct Case {
    const char *a, *b;
    int n;
    bool eq, caseeq, neq, ncaseeq;
  } cases[] = {
      {nullptr, nullptr, 3, true, true, true, true},
      {nullptr, "", 3, false, false, false, false},
      {"", nullptr, 0, false, false, false, false},
      {"abc", "abc", 3, true, true, true, true},
      {"abc", "ABC", 3, false, true, false, true},
      {"abc", "abd", 2, false, false, true, true},
      {"ab", "abc", 3, false, false, false, false},  // the terminator takes part
      {"ab", "ab", 9, true, true, true, true},
      {"x", "y", 0, false, false, true, true},
      {"x", "y", -4, false, false, true, true},
      {"\xC9", "\xE9", 1, false, false, false, false},  // no folding above 0x7F
      {"[", "{", 1, false, false, false, false},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(testing::Message() << (t.a ? t.a : "NULL") << " / " << (t.b ? t.b : "NULL"));
    EXPECT_EQ(gen_streq(t.a, t.b), t.eq);
    EXPECT_EQ(gen_strcaseeq(t.a, t.b), t.caseeq);
    EXPECT_EQ(gen_strneq(t.a, t.b, t.n), t.neq);
    EXPECT_EQ(gen_strncaseeq(t.a, t.b, t.n), t.ncaseeq);
  }
}

TEST(StringCompareTest, ThreeWayOrderingOfTheOwnLoopIsSignedAndShorterFirst) {
  const int unlimited = INT_MAX;
  // Here NULL sorts like "", unlike in the equality functions. A limit of 0 or less makes the
  // counted forms return 0, and "abX" against "abY" with n 2 is 0 because the difference lies at
  // the third character.
  struct Case {
    const char *a, *b;
    int n;
    int strcmp_sign, casecmp, ncmp, ncasecmp;
  } cases[] = {
      {"ab", "AB", unlimited, 1, 0, 1, 0},
      {"ab", "abc", unlimited, -1, -1, -1, -1},
      {"abc", "ab", unlimited, 1, 1, 1, 1},
      // The shorter text sorts first even before a negative byte.
      {"ab", "ab\x80", unlimited, -1, -1, -1, -1},
      // Bytes from 0x80 up: below ASCII in the own loop, above it in strcmp.
      {"\x80", "a", unlimited, 1, -1, -1, -1},
      {"\xFF", "\x80", unlimited, 1, 1, 1, 1},
      {nullptr, "", unlimited, 0, 0, 0, 0},
      {nullptr, "a", unlimited, -1, -1, -1, -1},
      {"a", nullptr, unlimited, 1, 1, 1, 1},
      {"abX", "abY", 2, -1, -1, 0, 0},
      {"ABx", "aby", 3, -1, -1, -1, -1},
      {"a", "b", 0, -1, -1, 0, 0},
      {"a", "b", -1, -1, -1, 0, 0},
      // Folding goes to lower case, so '_' sorts before letters.
      {"_", "A", unlimited, 1, -1, 1, -1},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(testing::Message() << (t.a ? t.a : "NULL") << " / " << (t.b ? t.b : "NULL"));
    // Only this result is reduced to its sign; the other three functions must return exactly -1, 0
    // or 1.
    EXPECT_EQ(sign(gen_safe_strcmp(t.a, t.b)), t.strcmp_sign);
    EXPECT_EQ(gen_safe_strcasecmp(t.a, t.b), t.casecmp);
    EXPECT_EQ(gen_safe_strncmp(t.a, t.b, t.n), t.ncmp);
    EXPECT_EQ(gen_safe_strncasecmp(t.a, t.b, t.n), t.ncasecmp);
  }
}

TEST(StringCompareTest, AgreesWithTheCLibraryOnAscii) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 random(104);
  for (int i = 0; i < 3000; i++) {
    // '[' and '_' lie between 'Z' and 'a' in ASCII, so their order against a letter depends on
    // whether folding goes to lower or upper case. Bytes from 0x80 up are kept out because the own
    // loop orders them differently from strcmp.
    std::string a = random_text(random, "aAbB_[", 4), b = random_text(random, "aAbB_[", 4);
    SCOPED_TRACE(a + " / " + b);
    ASSERT_EQ(sign(gen_safe_strcmp(a.c_str(), b.c_str())), sign(strcmp(a.c_str(), b.c_str())));
    ASSERT_EQ(gen_safe_strncmp(a.c_str(), b.c_str(), INT_MAX), sign(strcmp(a.c_str(), b.c_str())));
    ASSERT_EQ(gen_safe_strcasecmp(a.c_str(), b.c_str()), sign(strcasecmp(a.c_str(), b.c_str())));
    // With texts of up to four characters, a limit of 2 often cuts off the part that differs.
    ASSERT_EQ(gen_safe_strncasecmp(a.c_str(), b.c_str(), 2),
              sign(strncasecmp(a.c_str(), b.c_str(), 2)));
  }
}

TEST(StringCompareTest, Prefixes) {
  // The value must differ from every real limit in the table, which tests -1 as a limit too.
  const int whole = -100;  // marks the forms without a limit
  // With a limit, only the first n characters of the prefix have to match: "abx" has the prefix
  // "abc" for n 2 but not for n 3. A limit beyond the prefix demands all of it, so "ab" fails with
  // n 9. A limit of 0 or less accepts any real text, but not NULL.
  struct Case {
    const char *text, *prefix;
    int n;
    bool fold, expected;
  } cases[] = {
      {nullptr, nullptr, whole, false, true},
      {nullptr, "a", whole, false, false},
      {nullptr, "", whole, false, false},
      {"", "", whole, false, true},
      {"abc", "", whole, false, true},
      {"abc", "ab", whole, false, true},
      {"abc", "AB", whole, false, false},
      {"abc", "AB", whole, true, true},
      {"ab", "abc", whole, false, false},
      {"abx", "abc", 2, false, true},
      {"abx", "abc", 3, false, false},
      {"ABx", "abc", 2, true, true},
      {"ab", "abc", 9, false, false},
      {"x", "abc", 0, false, true},
      {"x", "abc", -1, false, true},
      {nullptr, "abc", 0, false, false},
      {nullptr, nullptr, 2, true, true},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(testing::Message() << (t.text ? t.text : "NULL") << " / "
                                    << (t.prefix ? t.prefix : "NULL") << " n=" << t.n);
    bool result;
    if (t.n == whole)
      result = t.fold ? gen_has_prefix_nocase(t.text, t.prefix) : gen_has_prefix(t.text, t.prefix);
    else
      result = t.fold ? gen_has_nprefix_nocase(t.text, t.prefix, t.n)
                      : gen_has_nprefix(t.text, t.prefix, t.n);
    EXPECT_EQ(result, t.expected);
  }
}

TEST(StringCompareTest, Suffixes) {
  // A NULL suffix fits any text, while a NULL text has no suffix but NULL, not even "". The last
  // row holds "cb" in the middle only, which must not count.
  struct Case {
    const char *text, *suffix;
    bool expected;
  } cases[] = {
      {nullptr, nullptr, true}, {"a", nullptr, true},   {nullptr, "", false},
      {"abc", "", true},        {"abc", "bc", true},    {"abc", "abc", true},
      {"bc", "abc", false},     {"abc", "BC", false},   {"abcbc", "cb", false},
  };
  for (const Case &t : cases)
    EXPECT_EQ(gen_has_suffix(t.text, t.suffix), t.expected)
        << (t.text ? t.text : "NULL") << " / " << (t.suffix ? t.suffix : "NULL");
}

// ---------------------------------------------------------------- searches

TEST(StringSearchTest, NullAndEmptyRulesAndPositions) {
  // The members are expected offsets. In "xAbab" the exact search for "ab" finds 3 and the folding
  // one 1; in "aaa" the last "aa" is at 1, so matches may overlap. An empty needle differs by
  // function: in "abc" gen_strstr finds nothing, gen_strcasestr finds offset 0, and both backward
  // searches return the end, 3.
  struct Case {
    const char *haystack, *needle;
    long first, first_nocase, last, last_nocase;
  } cases[] = {
      {nullptr, "a", -1, -1, -1, -1},
      {"a", nullptr, -1, -1, -1, -1},
      {"", "", -1, -1, 0, 0},
      {"abc", "", -1, 0, 3, 3},
      {"", "a", -1, -1, -1, -1},
      {"xAbab", "ab", 3, 1, 3, 3},
      {"xAbAB", "ab", -1, 1, -1, 3},
      {"aaa", "aa", 0, 0, 1, 1},
      {"ab", "abc", -1, -1, -1, -1},
      {"a\xC9", "\xE9", -1, -1, -1, -1},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(testing::Message() << (t.haystack ? t.haystack : "NULL") << " / "
                                    << (t.needle ? t.needle : "NULL"));
    EXPECT_EQ(offset_in(t.haystack, gen_strstr(t.haystack, t.needle)), t.first);
    EXPECT_EQ(offset_in(t.haystack, gen_strcasestr(t.haystack, t.needle)), t.first_nocase);
    EXPECT_EQ(offset_in(t.haystack, gen_strrstr(t.haystack, t.needle)), t.last);
    EXPECT_EQ(offset_in(t.haystack, gen_strrcasestr(t.haystack, t.needle)), t.last_nocase);
  }
  EXPECT_EQ(gen_strlen("abc"), 3);
  EXPECT_EQ(gen_strlen(""), 0);
}

TEST(StringSearchTest, FirstOccurrenceAgreesWithTheCLibrary) {
  std::mt19937 random(7);
  for (int i = 0; i < 3000; i++) {
    std::string haystack = random_text(random, "abA", 8);
    std::string needle = random_text(random, "abA", 3);
    // strstr finds an empty needle at the start of the text but gen_strstr returns NULL, so the
    // two cannot be compared on it.
    if (needle.empty()) continue;
    SCOPED_TRACE(haystack + " / " + needle);
    const char *h = haystack.c_str();
    ASSERT_EQ(gen_strstr(h, needle.c_str()), strstr(h, needle.c_str()));
    ASSERT_EQ(offset_in(h, gen_strcasestr(h, needle.c_str())),
              offset_in(h, strcasestr(h, needle.c_str())));
  }
}

// ---------------------------------------------------------------- tokenizers

// The bound is a promise not to read further: the text is a block of exactly
// its bytes, without a terminator, so ASan catches a read past it.
TEST(StringLengthTest, StrnlenStopsAtTheTerminatorOrTheBound) {
  // size is the number of bytes put into the block. "abc" with size 4 includes its terminator,
  // whereas "abcd" with size 4 does not, so there only max can end the count.
  struct Case {
    const char *bytes;
    size_t size;
    size_t max;
    size_t length;
  } cases[] = {
      {"abc", 4, 10, 3}, {"abc", 4, 3, 3}, {"abc", 4, 2, 2}, {"", 1, 5, 0}, {"abcd", 4, 4, 4}, {"abcd", 4, 0, 0},
  };
  for (const Case &c : cases) {
    // A heap block of exactly size bytes puts the very next byte outside the allocation, which a
    // string literal would not do.
    std::vector<char> block(c.bytes, c.bytes + c.size);
    EXPECT_EQ(gen_strnlen(block.data(), c.max), c.length) << c.bytes << " max " << c.max;
  }
}

// A quote is the first 80 characters, "..." marking a cut; it reads no
// further than one character past them.
TEST(StringLengthTest, AQuoteTakesEightyCharactersAndMarksACut) {
  // The lengths 79, 80 and 81 surround the limit: at 80 the text still fits and no "..." appears,
  // at 81 it is cut.
  const struct {
    size_t length;
    int quoted;
    const char *rest;
  } cases[] = {{0, 0, ""}, {79, 79, ""}, {80, 80, ""}, {81, 80, "..."}, {100000, 80, "..."}};
  for (const auto &c : cases) {
    std::string text(c.length, 'q');
    EXPECT_EQ(gen_quote_length(text.c_str()), c.quoted) << c.length;
    EXPECT_STREQ(gen_quote_rest(text.c_str()), c.rest) << c.length;
  }
  // One character past the limit is enough to see that the text goes on. Nothing terminates this
  // block, so taking the length of the whole text would read out of it.
  std::vector<char> unterminated(GEN_QUOTE_LIMIT + 1, 'q');
  EXPECT_EQ(gen_quote_length(unterminated.data()), GEN_QUOTE_LIMIT);
  EXPECT_STREQ(gen_quote_rest(unterminated.data()), "...");
  EXPECT_EQ(gen_quote_length(NULL), 0);
  EXPECT_STREQ(gen_quote_rest(NULL), "");
}

TEST(StringTokenTest, StrtokSkipsDelimitersAndSetsNext) {
  char text[] = ",,a,,b";
  char *next = nullptr;
  EXPECT_STREQ(gen_strtok(text, ",", &next), "a");
  // The token "a" is at index 2 and the delimiter at 3 is overwritten with its terminator, so next
  // points to 4. That is another comma, which the following call skips before it finds "b".
  EXPECT_EQ(next, text + 4);
  EXPECT_STREQ(gen_strtok(next, ",", &next), "b");
  EXPECT_EQ(next, nullptr);
  // A NULL text leaves next as it was, whereas a text of nothing but delimiters, below, sets it to
  // NULL.
  char *untouched = text;
  EXPECT_EQ(gen_strtok(nullptr, ",", &untouched), nullptr);
  EXPECT_EQ(untouched, text);

  char only_delimiters[] = ",;,";
  next = text;
  EXPECT_EQ(gen_strtok(only_delimiters, ",;", &next), nullptr);
  EXPECT_EQ(next, nullptr);

  char no_delimiters[] = "a,b c";
  next = text;
  // With an empty delimiter set the whole text is one token; gen_strsep returns NULL for the same
  // input.
  EXPECT_STREQ(gen_strtok(no_delimiters, "", &next), "a,b c");
  EXPECT_EQ(next, nullptr);

  char without_next[] = "x y";
  EXPECT_STREQ(gen_strtok(without_next, " ", nullptr), "x");
}

TEST(StringTokenTest, StrsepKeepsEmptyTokens) {
  char text[] = "a,,b";
  char *next = nullptr;
  EXPECT_STREQ(gen_strsep(text, ",", &next), "a");
  // The comma at index 1 ends "a", so next is 2. That is a comma itself, which gives the empty
  // token and moves next to 3.
  EXPECT_EQ(next, text + 2);
  EXPECT_STREQ(gen_strsep(next, ",", &next), "");
  EXPECT_EQ(next, text + 3);
  EXPECT_STREQ(gen_strsep(next, ",", &next), "b");
  EXPECT_EQ(next, nullptr);

  char empty[] = "";
  next = text;
  // An empty text yields no token and leaves next alone, while strsep would return one empty
  // token.
  EXPECT_EQ(gen_strsep(empty, ",", &next), nullptr);
  EXPECT_EQ(next, text);
  EXPECT_EQ(gen_strsep(nullptr, ",", &next), nullptr);
  EXPECT_EQ(next, text);

  char no_delimiters[] = "a,b";
  // Without delimiters there is no token at all: next is cleared and the text is left uncut.
  EXPECT_EQ(gen_strsep(no_delimiters, "", &next), nullptr);
  EXPECT_EQ(next, nullptr);
  EXPECT_STREQ(no_delimiters, "a,b");
}

// Both tokenizers against strtok_r and strsep. A text that ends in a
// delimiter differs from strsep by design (the final "" is not returned),
// so such texts are left out of the strsep comparison.
TEST(StringTokenTest, AgreeWithTheCLibrary) {
  std::mt19937 random(11);
  for (int i = 0; i < 2000; i++) {
    std::string text = random_text(random, "ab,;", 8);
    SCOPED_TRACE(text);
    std::vector<std::string> ours, theirs;

    // Each tokenizer needs a buffer of its own, because it writes terminators into the text it
    // cuts.
    std::string ours_buffer = text, theirs_buffer = text;
    // The function moves p on by itself. After the last token p is NULL, and a NULL text returns
    // NULL, which ends the loop.
    for (char *p = ours_buffer.data(), *token; (token = gen_strtok(p, ",;", &p)) != nullptr;)
      ours.push_back(token);
    char *save = nullptr;
    for (char *token = strtok_r(theirs_buffer.data(), ",;", &save); token != nullptr;
         token = strtok_r(nullptr, ",;", &save))
      theirs.push_back(token);
    ASSERT_EQ(ours, theirs);

    if (text.empty() || text.back() == ',' || text.back() == ';') continue;
    ours.clear();
    theirs.clear();
    // The first comparison has cut up both buffers, so they are filled again from the original
    // text.
    ours_buffer = theirs_buffer = text;
    for (char *p = ours_buffer.data(), *token; (token = gen_strsep(p, ",;", &p)) != nullptr;)
      ours.push_back(token);
    for (char *p = theirs_buffer.data(), *token; (token = strsep(&p, ",;")) != nullptr;)
      theirs.push_back(token);
    ASSERT_EQ(ours, theirs);
  }
}

TEST(StringTokenTest, NextWordQuoted) {
  // rest is the offset after the single space that ends the word, or -1 at the end of the text. In
  // "\"a b\" c" the space at 5 ends the word, so rest is 6. A leading space therefore gives an
  // empty word. Quotes are removed only where they enclose the whole word: an unclosed quote
  // stays, and so does a pair that starts inside the word.
  struct Case {
    const char *text;
    const char *word;
    long rest;
  } cases[] = {
      {"abc def", "abc", 4},
      {"abc", "abc", -1},
      {"", "", -1},
      {" a", "", 1},
      {"\"a b\" c", "a b", 6},
      {"a\\\"b c", "a\\\"b", 5},            // \" is plain; the backslash stays
      {"\"a\\\" b\" c", "a\\\" b", 8},      // \" does not close the quotes
      {"\\\\\" x\"", "\\\\\" x\"", -1},     // \\ is plain, so the quote opens
      {"\"\"ab\"\" z", "ab", 7},            // a second pair is removed
      {"\"\"\"\"", "", -1},
      {"\"\"\"x\"\"\"", "\"x\"", -1},       // but not a third
      {"\"", "\"", -1},
      {"\"open to the end", "\"open to the end", -1},
      {"x\"y\"", "x\"y\"", -1},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.text);
    char *word = nullptr, *rest = nullptr;
    int length = gen_nextword_quoted(t.text, &word, &rest);
    // The returned length is that of the word after its enclosing quotes are gone, not of the
    // stretch of text it came from.
    EXPECT_EQ(length, (int)strlen(t.word));
    EXPECT_EQ(take_text(word), Text(t.word));
    EXPECT_EQ(offset_in(t.text, rest), t.rest);
  }
  // Both pointers start out non-null to show that a NULL text resets them.
  char *word = (char *)"unset", *rest = word;
  EXPECT_EQ(gen_nextword_quoted(nullptr, &word, &rest), 0);
  EXPECT_EQ(word, nullptr);
  EXPECT_EQ(rest, nullptr);
}

// ---------------------------------------------------------------- glob

TEST(StringGlobTest, MatchesExactlyLengthCharacters) {
  // The pattern has to cover exactly the first length characters: "a*c" fits "abbc" with length 4,
  // but with 3 it sees "abb" and fails. Brackets and backslashes are plain characters. The row
  // with many stars has no 'b' in its text; a matcher that tried each way of sharing out the
  // letters would practically never finish.
  struct Case {
    const char *pattern, *text;
    int length, case_sensitive;
    bool expected;
  } cases[] = {
      {"a*c", "abbc", 4, 1, true},
      {"a*c", "abbc", 3, 1, false},
      {"ab", "abc", 2, 1, true},
      {"", "abc", 0, 1, true},
      {"*", "", 0, 1, true},
      {"", "a", 1, 1, false},
      {"a?c", "abc", 3, 1, true},
      {"a?c", "a?c", 3, 1, true},
      {"a??", "ab", 2, 1, false},
      // A '*' stays a wildcard even where the text holds a '*'.
      {"a*", "a*bc", 4, 1, true},
      {"*c", "**c", 3, 1, true},
      {"a*b*", "a*xb", 4, 1, true},
      {"AB*", "abx", 3, 0, true},
      {"AB*", "abx", 3, 1, false},
      {"\xC9", "\xE9", 1, 0, false},
      {"[a]", "[a]", 3, 1, true},
      {"[a]", "a", 1, 1, false},
      {"a\\b", "a\\b", 3, 1, true},
      {"*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 60, 1,
       false},
      // The text must hold the characters: nothing is read past its end.
      {"???", "a", 3, 1, false},
      {"a*", "a", 3, 1, false},
      {"*", "", 1, 1, false},
      {"*", "abc", -1, 1, false},
      {nullptr, "abc", 3, 1, false},
      {"*", nullptr, 0, 1, false},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(testing::Message() << (t.pattern ? t.pattern : "NULL") << " / "
                                    << (t.text ? t.text : "NULL") << " / " << t.length);
    EXPECT_EQ(gen_glob_match(t.pattern, t.text, t.length, t.case_sensitive), t.expected);
  }
}

TEST(StringGlobTest, AgreesWithFnmatch) {
  std::mt19937 random(3);
  for (int i = 0; i < 5000; i++) {
    // No brackets in the alphabet: fnmatch would read them as a set, gen_glob_match takes them
    // literally. The text has '?' but no '*', so a '?' also meets itself.
    std::string pattern = random_text(random, "aAb?*", 6);
    std::string text = random_text(random, "aAbB?", 6);
    int case_sensitive = (int)(random() % 2);
    int flags = FNM_NOESCAPE | (case_sensitive ? 0 : FNM_CASEFOLD);
    SCOPED_TRACE(pattern + " / " + text + (case_sensitive ? "" : " (folded)"));
    ASSERT_EQ(gen_glob_match(pattern.c_str(), text.c_str(), (int)text.size(), case_sensitive),
              fnmatch(pattern.c_str(), text.c_str(), flags) == 0);
  }
}

// ---------------------------------------------------------------- case

TEST(StringCaseTest, KindsAndCopies) {
  // kind is 0 for text whose letters are all upper case, 1 for all lower case, 2 for a mixture and
  // 3 when there are no letters, as with NULL. The characters "@[`{" are the direct neighbours of
  // the two letter ranges and must not change. Bytes above 0x7F are not letters here.
  struct Case {
    const char *text;
    int kind;
    const char *lower, *upper;
  } cases[] = {
      {nullptr, 3, nullptr, nullptr},
      {"", 3, "", ""},
      {"12-_", 3, "12-_", "12-_"},
      {"ABC1", 0, "abc1", "ABC1"},
      {"abc1", 1, "abc1", "ABC1"},
      {"aB@[`{", 2, "ab@[`{", "AB@[`{"},
      {"\xC9t\xE9", 1, "\xC9t\xE9", "\xC9T\xE9"},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.text ? t.text : "NULL");
    EXPECT_EQ(gen_strcase_kind(t.text), t.kind);
    EXPECT_EQ(take_text(gen_strlowerdup(t.text)), text_or_null(t.lower));
    EXPECT_EQ(take_text(gen_strupperdup(t.text)), text_or_null(t.upper));
  }
}

// ---------------------------------------------------------------- allocation

// Records what the string functions ask of the allocator hooks.
class StringAllocTest : public testing::Test {
 protected:
  // The hooks are plain functions without a context argument, so they reach the running test
  // through this static pointer. It is set only between SetUp and TearDown; a hooked allocation
  // outside that span would go through a null pointer.
  void SetUp() override { recording_ = this; }
  void TearDown() override { recording_ = nullptr; }

  // Holds the bytes asked for by each call, count times size; freed_ keeps the blocks in the order
  // they were freed.
  std::vector<unsigned> requested_;
  std::vector<void *> freed_;

 private:
  // The request is passed on to the default allocator after it is noted, so the functions under
  // test get real blocks.
  static void *record_calloc(unsigned count, unsigned size) {
    recording_->requested_.push_back(count * size);
    return gen_default_calloc(count, size);
  }

  static void record_free(void *block) {
    recording_->freed_.push_back(block);
    gen_default_free(block);
  }

  static StringAllocTest *recording_;
  ScopedHook<gen_calloc_fn> calloc_hook_{gen_calloc_hook, record_calloc};
  ScopedHook<gen_free_fn> free_hook_{gen_free_hook, record_free};
};

StringAllocTest *StringAllocTest::recording_ = nullptr;

TEST_F(StringAllocTest, NewStringsAreClearedBlocks) {
  char *copy = gen_strndup("abc", 5);
  // The block is sized by the limit, not by the text: 5 plus a terminator is 6, although "abc"
  // needs only 4.
  ASSERT_EQ(requested_, std::vector<unsigned>{6});
  // The literal is six bytes long: three letters, two zeros and its own terminator. The comparison
  // therefore also proves that the unused tail is zero.
  EXPECT_EQ(memcmp(copy, "abc\0\0", 6), 0);
  gen_free_hook(copy);

  requested_.clear();
  // A negative limit and a NULL source both give NULL before any memory is requested.
  EXPECT_EQ(gen_strndup("abc", -1), nullptr);
  EXPECT_EQ(gen_strdup(nullptr), nullptr);
  EXPECT_TRUE(requested_.empty());

  char *joined = gen_concat5("ab", nullptr, "c", "", "de");
  // One allocation holds the whole result: 2 + 1 + 2 characters and a terminator make 6. NULL and
  // "" add nothing.
  EXPECT_EQ(requested_, std::vector<unsigned>{6});
  EXPECT_STREQ(joined, "abcde");
  gen_free_hook(joined);
}

// Each _free form builds its result from the first argument before freeing
// it, and frees nothing else.
TEST_F(StringAllocTest, FreeFormsFreeTheirFirstArgumentOnly) {
  struct Case {
    const char *name;
    char *(*build)(char *first);
    const char *expected;       // with first = "ab"
    const char *without_first;  // with first = NULL
  } cases[] = {
      {"strdup_free", [](char *f) { return gen_strdup_free(f, "x"); }, "x", "x"},
      {"strndup_free", [](char *f) { return gen_strndup_free(f, "xyz", 2); }, "xy", "xy"},
      {"concat2", [](char *f) { return gen_concat2_free(f, "x"); }, "abx", "x"},
      {"concat2n", [](char *f) { return gen_concat2n_free(f, "xyz", 1); }, "abx", "x"},
      {"concat3", [](char *f) { return gen_concat3_free(f, "x", "y"); }, "abxy", "xy"},
      {"concat_sep", [](char *f) { return gen_concat_sep_free(f, '/', "x"); }, "ab/x", "x"},
      {"concat4", [](char *f) { return gen_concat4_free(f, "1", "2", "3"); }, "ab123", "123"},
      {"concat5", [](char *f) { return gen_concat5_free(f, "1", "2", "3", "4"); }, "ab1234",
       "1234"},
      {"concat6", [](char *f) { return gen_concat6_free(f, "1", "2", "3", "4", "5"); },
       "ab12345", "12345"},
      {"concat7", [](char *f) { return gen_concat7_free(f, "1", "2", "3", "4", "5", "6"); },
       "ab123456", "123456"},
      {"concat8",
       [](char *f) { return gen_concat8_free(f, "1", "2", "3", "4", "5", "6", "7"); },
       "ab1234567", "1234567"},
      {"concat9",
       [](char *f) { return gen_concat9_free(f, "1", "2", "3", "4", "5", "6", "7", "8"); },
       "ab12345678", "12345678"},
      {"concat_int", [](char *f) { return gen_concat_int_free(f, -7); }, "ab-7", "-7"},
      {"concat_sep_long", [](char *f) { return gen_concat_sep_long_free(f, ':', 5000000000L); },
       "ab:5000000000", "5000000000"},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.name);
    // The first argument has to come from the allocator, since the build function frees it.
    // Clearing freed_ afterwards leaves only the frees of this case.
    char *first = gen_strdup("ab");
    freed_.clear();
    EXPECT_EQ(take_text(t.build(first)), Text(t.expected));
    ASSERT_GE(freed_.size(), 1u);
    EXPECT_EQ(freed_[0], first);
    EXPECT_EQ(freed_.size(), 2u);  // the first argument, then the result in take_text()

    freed_.clear();
    // A NULL first argument must not be handed to the free hook, or freed_ would hold a second
    // entry.
    EXPECT_EQ(take_text(t.build(nullptr)), Text(t.without_first));
    EXPECT_EQ(freed_.size(), 1u);  // only the result
  }
}

TEST_F(StringAllocTest, SourceMayLieInsideTheStringBeingReplaced) {
  char *s = gen_strdup("abc");
  // The source lies in the very block this call frees, so the copy must be complete before the
  // free. The same holds for each step below: "bcbc" joined with its own tail from offset 2 gives
  // "bcbc-bc".
  s = gen_strdup_free(s, s + 1);
  EXPECT_STREQ(s, "bc");
  s = gen_concat2_free(s, s);
  EXPECT_STREQ(s, "bcbc");
  s = gen_concat_sep_free(s, '-', s + 2);
  EXPECT_STREQ(s, "bcbc-bc");
  s = gen_strndup_free(s, s + 5, 1);
  EXPECT_STREQ(s, "b");
  gen_free_hook(s);
}

TEST_F(StringAllocTest, Assignment) {
  char *slot = gen_strdup("abc");
  char *original = slot;

  freed_.clear();
  gen_strassign(&slot, slot);  // the same pointer: nothing changes
  EXPECT_EQ(slot, original);
  EXPECT_TRUE(freed_.empty());

  gen_strassign(&slot, slot + 1);
  EXPECT_STREQ(slot, "bc");
  EXPECT_EQ(freed_, std::vector<void *>{original});

  // The counted form cannot stop at equal pointers as gen_strassign does, because the limit still
  // has to shorten the text to "b".
  gen_strnassign(&slot, slot, 1);
  EXPECT_STREQ(slot, "b");

  gen_strassign(&slot, nullptr);
  EXPECT_EQ(slot, nullptr);
  gen_strassign(&slot, "new");
  EXPECT_STREQ(slot, "new");
  // A negative limit assigns NULL, just as gen_strndup returns NULL for it.
  gen_strnassign(&slot, "xyz", -1);
  EXPECT_EQ(slot, nullptr);
}

// ---------------------------------------------------------------- concatenation

TEST(StringConcatTest, NullAndEmptyRules) {
  // When the first text is NULL or empty, gen_concat2 goes by the second: ("", NULL) gives NULL
  // and (NULL, "") gives "". gen_concat4 returns "" even when all its arguments are NULL. A
  // separator is dropped if either side is NULL but kept next to an empty text, so "" and "b" with
  // '/' give "/b"; the separator '\0' means none.
  struct Case {
    const char *name;
    char *(*build)();
    const char *expected;
  } cases[] = {
      {"concat2 empty NULL", [] { return gen_concat2("", nullptr); }, nullptr},
      {"concat2 NULL empty", [] { return gen_concat2(nullptr, ""); }, ""},
      {"concat2 a empty", [] { return gen_concat2("a", ""); }, "a"},
      {"concat2 a b", [] { return gen_concat2("a", "b"); }, "ab"},
      {"concat2n NULL b", [] { return gen_concat2n(nullptr, "bcd", 2); }, "bc"},
      {"concat2n empty NULL", [] { return gen_concat2n("", nullptr, 2); }, nullptr},
      {"concat2n negative", [] { return gen_concat2n("", "b", -1); }, nullptr},
      {"concat2n a NULL", [] { return gen_concat2n("a", nullptr, 2); }, "a"},
      {"concat2n n 0", [] { return gen_concat2n("a", "bcd", 0); }, "a"},
      {"concat2n long n", [] { return gen_concat2n("a", "bcd", 99); }, "abcd"},
      {"concat2n cut", [] { return gen_concat2n("a", "bcd", 2); }, "abc"},
      {"concat3 a NULL c", [] { return gen_concat3("a", nullptr, "c"); }, "ac"},
      {"concat3 NULL b NULL", [] { return gen_concat3(nullptr, "b", nullptr); }, "b"},
      {"concat3 NULL empty NULL", [] { return gen_concat3(nullptr, "", nullptr); }, nullptr},
      {"concat3 empties", [] { return gen_concat3("", "", ""); }, ""},
      {"concat3 empty middle", [] { return gen_concat3("a", "", "c"); }, "ac"},
      {"concat3 a b NULL", [] { return gen_concat3("a", "b", nullptr); }, "ab"},
      {"sep empty a", [] { return gen_concat_sep("", '/', "b"); }, "/b"},
      {"sep 0 empty a", [] { return gen_concat_sep("", '\0', "b"); }, "b"},
      {"sep 0", [] { return gen_concat_sep("a", '\0', "b"); }, "ab"},
      {"sep NULL a", [] { return gen_concat_sep(nullptr, '/', "b"); }, "b"},
      {"sep NULL b", [] { return gen_concat_sep("a", '/', nullptr); }, "a"},
      {"sep empty b", [] { return gen_concat_sep("a", '/', ""); }, "a/"},
      {"concat4 NULLs", [] { return gen_concat4(nullptr, nullptr, nullptr, nullptr); }, ""},
      {"concat9 mixed",
       [] { return gen_concat9("1", nullptr, "3", "", "5", "6", nullptr, "8", "9"); },
       "135689"},
      {"int min", [] { return gen_concat_int("n=", INT_MIN); }, "n=-2147483648"},
      {"int NULL", [] { return gen_concat_int(nullptr, 42); }, "42"},
      {"long max", [] { return gen_concat_sep_long("v", '=', LONG_MAX); }, "v=9223372036854775807"},
      {"long min", [] { return gen_concat_sep_long("", ' ', LONG_MIN); }, " -9223372036854775808"},
      {"long sep 0", [] { return gen_concat_sep_long("v", '\0', -1); }, "v-1"},
  };
  for (const Case &t : cases) EXPECT_EQ(take_text(t.build()), text_or_null(t.expected)) << t.name;
}

}  // namespace
