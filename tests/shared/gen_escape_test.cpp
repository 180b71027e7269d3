/*
 * Checks C-style escaping and quoting and their inverses, mostly with tables of input and expected
 * text. Results go through take_text into optional strings, which keeps a null result apart from
 * an empty one. A round trip over random texts ties both directions together: what gen_escape and
 * gen_dquote write, gen_unescape and gen_unquote must read back unchanged.
 */
#include "gen_escape.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <optional>
#include <random>
#include <string>

#include "gen_alloc.h"
#include "taken_text.h"
#include "gen_locale.h"

namespace {

using Text = std::optional<std::string>;


// ---------------------------------------------------------------- decoding one escape

TEST(UnescapeCharTest, DecodesOneEscapeAndMovesPastIt) {
  struct Case {
    const char *text;
    char value;
    // How far the cursor must move. Octal takes up to three digits and hex up to two: "\0123" uses
    // four characters, gives 10 and leaves the 3. "\777" is 511, of which the low eight bits
    // remain. "\x" without a digit gives 0, as does a lone backslash, which moves the cursor by
    // just one.
    int consumed;
  } cases[] = {
      {"a", 'a', 1},      {"\\b", 8, 2},      {"\\f", 12, 2},      {"\\n", 10, 2},
      {"\\r", 13, 2},     {"\\t", 9, 2},      {"\\v", 11, 2},      {"\\a", 7, 2},
      {"\\\\", '\\', 2},  {"\\?", '?', 2},    {"\\'", '\'', 2},    {"\\\"", '"', 2},
      {"\\101x", 'A', 4}, {"\\18", 1, 2},     {"\\0123", 10, 4},   {"\\777", '\xff', 4},
      {"\\x4", 4, 3},     {"\\x41z", 'A', 4}, {"\\x4142", 'A', 4}, {"\\xfF", '\xff', 4},
      {"\\x", 0, 2},      {"\\xg", 0, 2},     {"\\q", 'q', 2},     {"\\", 0, 1},
  };
  for (const Case &t : cases) {
    const char *cursor = t.text;
    EXPECT_EQ(gen_unescapechar(&cursor), t.value) << t.text;
    EXPECT_EQ(cursor - t.text, t.consumed) << t.text;
  }
}

// ---------------------------------------------------------------- escaping and quoting

TEST(QuoteTest, EscapesQuotesAndBackslashesAndOptionallyControls) {
  struct Case {
    const char *text;
    // Quoting escapes both kinds of quote whichever one surrounds the text, and leaves control
    // bytes alone; gen_escape also rewrites the controls, but not 0x04, 0x1b or 0x7f.
    Text escaped, dquoted, squoted;
  } cases[] = {
      {"a\tb'", "a\\tb\\'", "\"a\tb\\'\"", "'a\tb\\''"},
      {"\\\"", "\\\\\\\"", "\"\\\\\\\"\"", "'\\\\\\\"'"},
      {"\n\r\t\a\b\v\f\x01\x02\x03", "\\n\\r\\t\\a\\b\\v\\f\\1\\2\\3",
       "\"\n\r\t\a\b\v\f\x01\x02\x03\"", "'\n\r\t\a\b\v\f\x01\x02\x03'"},
      {"\x04\x1b\x7f\xc3\xa9", "\x04\x1b\x7f\xc3\xa9", "\"\x04\x1b\x7f\xc3\xa9\"",
       "'\x04\x1b\x7f\xc3\xa9'"},
      {"", "", "\"\"", "''"},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.text);
    EXPECT_EQ(take_text(gen_escape(t.text)), t.escaped);
    EXPECT_EQ(take_text(gen_dquote(t.text)), t.dquoted);
    EXPECT_EQ(take_text(gen_squote(t.text)), t.squoted);
  }
  EXPECT_EQ(take_text(gen_escape(nullptr)), std::nullopt);
  // A backtick used as the surrounding quote is not escaped inside the text.
  EXPECT_EQ(take_text(gen_quote_ex("a`b", '`', false)), "`a`b`");
}

TEST(QuoteTest, LowControlBytesBeforeAnOctalDigitUseThreeDigits) {
  // The literal is split because a hex escape in C++ takes in all hex digits that follow. In the
  // output a short "\1" before the 7 would read back as "\17", the single byte 15, hence the three
  // digits.
  EXPECT_EQ(take_text(gen_escape("\x01"
                            "7")),
            "\\0017");
  // The 0 is an octal digit and forces "\003"; the 8 is not, so "\2" can stay short.
  EXPECT_EQ(take_text(gen_escape("\x03"
                            "0\x02"
                            "8")),
            "\\0030\\28");
}

TEST(QuoteTest, EscapingThenUnescapingGivesTheTextBack) {
  // A fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 random(11);
  for (int round = 0; round < 2000; round++) {
    std::string text(random() % 12, ' ');
    // Mostly the bytes that matter: low controls, octal digits, quotes and
    // backslashes.
    static const char interesting[] = "\x01\x02\x03\x07\x08\t\n\v\f\r01789x\\'\"?a";
    for (char &c : text) {
      // Three bytes in four come from the set above, without its terminating NUL. The others are 1
      // to 255, since a 0 would end the C string early.
      c = random() % 4 != 0 ? interesting[random() % (sizeof interesting - 1)]
                            : (char)(1 + random() % 255);
    }
    SCOPED_TRACE(text);
    char *escaped = gen_escape(text.c_str());
    EXPECT_EQ(take_text(gen_unescape(escaped)), text);
    // The escaped text served as input to gen_unescape and is still owned here.
    gen_free_hook(escaped);
    char *quoted = gen_dquote(text.c_str());
    EXPECT_EQ(take_text(gen_unquote(quoted)), text);
    gen_free_hook(quoted);
  }
}

TEST(QuoteTest, CopiesMultibyteCharactersWhole) {
  if (gen_setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  EXPECT_EQ(take_text(gen_escape("\xc3\xa9'\xe2\x82\xac\n")), "\xc3\xa9\\'\xe2\x82\xac\\n");
  gen_setlocale(LC_CTYPE, "C");
}

// ---------------------------------------------------------------- unquoting

TEST(UnquoteTest, DropsUnescapedQuotesAndDecodesEscapes) {
  struct Case {
    const char *text;
    // The first character decides: a leading quote of either kind is dropped wherever it stands
    // unescaped, so a quote in the middle goes too, and no closing one is required. A backslash at
    // the very end vanishes.
    Text unquoted;
  } cases[] = {
      {"\"a\\\"b\"", "a\"b"},   {"\"a\"b\"", "ab"},   {"'it\\'s'", "it's"},
      {"'a\"b'", "a\"b"},                              // only the leading kind of quote goes
      {"a\\tb", "a\tb"},        {"a\"b\"", "a\"b\""},  // no leading quote: escapes only
      {"\"\\101\\x42\"", "AB"}, {"\"a\\", "a"},       {"", ""},
      {nullptr, std::nullopt},
  };
  for (const Case &t : cases) {
    EXPECT_EQ(take_text(gen_unquote(t.text)), t.unquoted) << (t.text ? t.text : "NULL");
  }
}

TEST(UnquoteTest, ExplicitQuoteAndDecodingChoices) {
  struct Case {
    const char *text;
    char quote;
    // With decode false a backslash is plain text and does not protect the quote after it, so
    // "a\"b" becomes a\b. A quote of 0 removes no quotes at all.
    bool decode;
    Text result;
  } cases[] = {
      {"\"a\\\"b\"", '"', false, "a\\b"}, {"\"a\\\"b\"", '"', true, "a\"b"},
      {"\"a\\tb'", 0, false, "\"a\\tb'"}, {"\"a\\tb'", 0, true, "\"a\tb'"},
      {"`a`b`", '`', true, "ab"},
  };
  for (const Case &t : cases)
    EXPECT_EQ(take_text(gen_unquote_ex(t.text, t.quote, t.decode)), t.result) << t.text;

  EXPECT_EQ(take_text(gen_unsquote("'x\\'y\"z'")), "x'y\"z");
  EXPECT_EQ(take_text(gen_undquote("x'\"y\\\"\"")), "x'y\"");
  EXPECT_EQ(take_text(gen_unescape("\\x41'\"")), "A'\"");
  EXPECT_EQ(take_text(gen_unescape(nullptr)), std::nullopt);
}

// ---------------------------------------------------------------- quoting words

TEST(QuoteWordTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char *text;
    bool needs;
    // The two results of gen_quoteifneeded: true wraps in double quotes and escapes inner ones,
    // false wraps in single quotes and leaves the inside as it is. Empty text gets no quotes.
    Text escaped, plain;
  } cases[] = {
      {"a b", true, "\"a b\"", "'a b'"},
      {"a\tb", true, "\"a\tb\"", "'a\tb'"},
      {"a\"b", true, "\"a\\\"b\"", "'a\"b'"},
      {"ab", false, "ab", "ab"},
      {"it's", false, "it's", "it's"},
      {"", false, "", ""},
      {nullptr, false, std::nullopt, std::nullopt},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(t.text ? t.text : "NULL");
    EXPECT_EQ(gen_needsquotes(t.text), t.needs);
    EXPECT_EQ(take_text(gen_quoteifneeded(t.text, true)), t.escaped);
    EXPECT_EQ(take_text(gen_quoteifneeded(t.text, false)), t.plain);
  }
}

TEST(QuoteWordTest, UnquoteWordStripsSingleQuotesWithoutDecoding) {
  struct Case {
    const char *text;
    // A word in double quotes is decoded, one in single quotes is not. Without a leading quote the
    // text stays as it is, a trailing quote included.
    Text word;
  } cases[] = {
      {"'abc'", "abc"},
      {"'abc", "abc"},
      {"'", ""},
      {"''", ""},
      {"'a\\tb'", "a\\tb"},
      {"\"a\\tb\"", "a\tb"},
      {"plain\\t", "plain\\t"},
      {"a'", "a'"},
      {nullptr, std::nullopt},
  };
  for (const Case &t : cases)
    EXPECT_EQ(take_text(gen_unquoteword(t.text)), t.word) << (t.text ? t.text : "NULL");
}

}  // namespace
