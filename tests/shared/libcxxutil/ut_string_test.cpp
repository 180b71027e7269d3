/*
 * Checks the observable behaviour of UTString and UTNamedValue with GoogleTest: how text is held,
 * shared, edited, compared, searched, formatted and wrapped. Larger groups of cases sit in local
 * tables whose rows pair an input or a small closure with the expected result. A loop builds a
 * fresh string for each row and puts the row's name or input in the trace, so a failure points to
 * its row. The tests share no state and can run in any order. Comparing text() pointers shows
 * whether two strings share one block or whether an edit stayed in place, which comparing contents
 * could not tell.
 */
#include "ut_string.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Null and empty strings

TEST(UTStringNullAndEmpty, EveryWayToANullOrEmptyString) {
  // The closure builds the string when the row runs, so a row can start from existing text and
  // then change it. The flag holds the expected isNull(), the one property that separates the two
  // kinds of string tested here.
  struct Case {
    const char *name;
    std::function<UTString()> make;
    bool null;
  };
  const std::vector<Case> cases = {
      {"default", [] { return UTString(); }, true},
      {"from NULL", [] { return UTString((const char *)NULL); }, true},
      {"from NULL with a length", [] { return UTString(NULL, 5); }, true},
      {"cleared",
       [] {
         // Starting from real text proves that clear() itself brings back the null state, since a
         // default string would be null anyway.
         UTString s("text");
         s.clear();
         return s;
       },
       true},
      {"assigned NULL",
       [] {
         UTString s("text");
         s = (const char *)NULL;
         return s;
       },
       true},
      {"assignQuoted of an empty text",
       [] {
         UTString s("text");
         return s.assignQuoted("");
       },
       true},
      {"assignQuoted of 0 characters",
       [] {
         UTString s("text");
         return s.assignQuoted("abc", 0);
       },
       true},
      {"assignQuoted of NULL with a count",
       [] {
         // With an explicit count, a NULL source resets the string to null. The form without a
         // count, tested separately below, ignores NULL and keeps the old text.
         UTString s("text");
         return s.assignQuoted(NULL, 3);
       },
       true},
      {"assignConcat of two NULLs",
       [] {
         // With no part present at all the result is null. One part that is present but empty is
         // enough to make it an empty, non-null string, as the later assignConcat rows show.
         UTString s("text");
         return s.assignConcat(NULL, NULL);
       },
       true},
      {"substr past the end", [] { return UTString("hello").substr(5, 1); }, true},
      {"from an empty text", [] { return UTString(""); }, false},
      {"from a text with length 0", [] { return UTString("abc", 0); }, false},
      {"from an empty text with a length", [] { return UTString("", 4); }, false},
      {"assign of 0 bytes",
       [] {
         // The string starts out null here, so the non-null result must come from the zero-byte
         // assign.
         UTString s;
         return s.assign("abc", 0);
       },
       false},
      {"assignConcat of an empty and a NULL part",
       [] {
         UTString s;
         return s.assignConcat("", NULL);
       },
       false},
      {"assignConcat3 of empty parts",
       [] {
         UTString s;
         return s.assignConcat3(NULL, "", NULL);
       },
       false},
  };
  const UTString null_string;
  const UTString empty_string("");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UTString s = c.make();
    // Only isNull() may differ between rows. The checks after it are the same for both kinds, so
    // callers can read, measure and compare a null string without testing for it first.
    EXPECT_EQ(c.null, s.isNull());
    EXPECT_STREQ("", s.text());
    EXPECT_EQ(0u, s.length());
    // Both read as the empty text.
    EXPECT_TRUE(s == null_string);
    EXPECT_TRUE(s == empty_string);
    EXPECT_TRUE(s == (const char *)NULL);
    EXPECT_TRUE(s == "");
    // A NULL argument compares as the empty text, so the result is 0 for null and empty strings
    // alike.
    EXPECT_EQ(0, s.compare((const char *)NULL));
  }
}

TEST(UTStringNullAndEmpty, AssignQuotedOfNullLeavesTheStringAlone) {
  UTString s("keep");
  s.assignQuoted(NULL);
  EXPECT_STREQ("keep", s.text());
}

// Each call is a no-op for its own reason: position 0 already equals the length, so setChar and
// erase have no character to act on, and the other calls insert or append zero characters. None of
// them may turn the null string into an empty one.
TEST(UTStringNullAndEmpty, EditsOfANullStringThatChangeNothingKeepItNull) {
  UTString s;
  s.setChar(0, 'x');
  s.erase(0, 1);
  s.replace(0, 0, "");
  s.append("abc", 0);
  s += "";
  s += '\0';
  EXPECT_TRUE(s.isNull());
}

// ---------------------------------------------------------------------------
// Construction and assignment copy plain text

TEST(UTStringConstruction, PlainTextIsCopied) {
  char buffer[] = "hello";
  UTString whole(buffer);
  UTString counted(buffer, 3);
  UTString assigned;
  assigned = buffer;
  // Changing the source after the copies are made exposes a string that merely kept the pointer:
  // it would now read "Jello" or "Jel".
  buffer[0] = 'J';
  EXPECT_STREQ("hello", whole.text());
  EXPECT_STREQ("hel", counted.text());
  EXPECT_STREQ("hello", assigned.text());
}

TEST(UTStringConstruction, CountedConstructionCopiesBytesPastANul) {
  // All 5 bytes are stored and a terminator follows at index 5, but length() counts only up to the
  // first NUL and gives 2. The bytes behind it are reachable through text() alone.
  UTString s("ab\0cd", 5);
  EXPECT_EQ(2u, s.length());
  EXPECT_EQ('c', s.text()[3]);
  EXPECT_EQ('d', s.text()[4]);
  EXPECT_EQ('\0', s.text()[5]);
}

TEST(UTStringConstruction, AssignmentFromItsOwnTextChangesNothing) {
  UTString s("hello");
  const char *text = s.text();
  const UTString &same = s;
  s = same;
  EXPECT_EQ(text, s.text());
  // The source is the string's own block. Releasing the old text before looking at the source
  // would leave a dangling pointer, so the address must stay the same.
  s = s.text();
  EXPECT_EQ(text, s.text());
  // The copy shares the block, so assigning it back must keep the same address as well.
  UTString copy(s);
  s = copy;
  EXPECT_EQ(text, s.text());
  EXPECT_STREQ("hello", s.text());
}

// The source lies inside the block being replaced, so it has to be copied before that block is
// released or overwritten. From "hello", offset 2 gives "llo", then one character from offset 1
// gives "l".
TEST(UTStringConstruction, AssignmentFromInsideItsOwnText) {
  UTString s("hello");
  s = s.text() + 2;
  EXPECT_STREQ("llo", s.text());
  s.assign(s.text() + 1, 1);
  EXPECT_STREQ("l", s.text());
  UTString t("ab");
  // The own text is both the first and the last part, so it must survive until the third part has
  // been copied.
  t.assignConcat3(t.text(), "-", t.text());
  EXPECT_STREQ("ab-ab", t.text());
}

TEST(UTStringConstruction, CopiesShareTheText) {
  UTString a("shared");
  UTString b(a);
  UTString c;
  c = b;
  EXPECT_EQ(a.text(), b.text());
  EXPECT_EQ(a.text(), c.text());
  // A count beyond the end is cut to the length. The range then covers the whole text, and the
  // result shares the block instead of copying it.
  UTString whole = a.substr(0, 99);
  EXPECT_EQ(a.text(), whole.text());
}

TEST(UTStringConstruction, NamedValue) {
  UTNamedValue empty;
  EXPECT_EQ(0, empty.value);
  EXPECT_TRUE(empty.name.isNull());
  EXPECT_EQ(0u, empty.word1);
  EXPECT_EQ(0u, empty.word2);

  UTString name("speed");
  UTNamedValue shared(name, 7);
  // Building from a UTString shares its block, so the two names have the same address.
  EXPECT_EQ(name.text(), shared.name.text());
  EXPECT_EQ(7, shared.value);

  UTNamedValue copied("depth", -3);
  EXPECT_STREQ("depth", copied.name.text());
  EXPECT_EQ(-3, copied.value);
  EXPECT_EQ(0u, copied.word1);
  EXPECT_EQ(0u, copied.word2);
}

// ---------------------------------------------------------------------------
// Copy on write: an edit is never seen by another holder of the text

TEST(UTStringCopyOnWrite, EditsLeaveOtherHoldersUnchanged) {
  struct Case {
    const char *name;
    // The edit is applied to a second holder of the text "hello". The expected text is what that
    // holder reads afterwards, while the first holder must still read "hello".
    std::function<void(UTString &)> edit;
    const char *expected;
  };
  // Some rows change the length in ways that are easy to miss. A NUL set at index 2 ends the text
  // there and leaves "he". Replacing the 3 characters from index 1 by "i" leaves h, i, o.
  // appendSpace(2) returns room that the caller has to fill before the text is read.
  const std::vector<Case> cases = {
      {"setChar", [](UTString &s) { s.setChar(0, 'J'); }, "Jello"},
      {"setChar NUL", [](UTString &s) { s.setChar(2, '\0'); }, "he"},
      {"replaceChar", [](UTString &s) { s.replaceChar(4, '!'); }, "hell!"},
      {"erase", [](UTString &s) { s.erase(1, 3); }, "ho"},
      {"replace longer", [](UTString &s) { s.replace(1, 1, "EEE"); }, "hEEEllo"},
      {"replace shorter", [](UTString &s) { s.replace(1, 3, "i"); }, "hio"},
      {"append", [](UTString &s) { s.append(" world", 6); }, "hello world"},
      {"+= text", [](UTString &s) { s += "!"; }, "hello!"},
      {"+= char", [](UTString &s) { s += '?'; }, "hello?"},
      {"+= string", [](UTString &s) { s += UTString("s"); }, "hellos"},
      {"appendQuoted", [](UTString &s) { s.appendQuoted("q"); }, "hello\"q\""},
      {"appendMaybeQuoted", [](UTString &s) { s.appendMaybeQuoted("a b"); }, "hello\"a b\""},
      {"appendf", [](UTString &s) { s.appendf("%d", 42); }, "hello42"},
      {"appendSpace", [](UTString &s) { memcpy(s.appendSpace(2), "xy", 2); }, "helloxy"},
      {"wrap", [](UTString &s) { s.wrap(80, "> ", NULL, NULL); }, "> hello"},
  };
  // Each edit meets the shared text in both forms: as built from plain text
  // and after an earlier append made it growable.
  for (bool growable : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (growable ? ", growable" : ", exact"));
      // Both starts end up as "hello". Only the growable one gets its last letter by an append,
      // which leaves spare room behind the text, and an edit that wrote into that room would
      // damage the shared block.
      UTString original(growable ? "hell" : "hello");
      if (growable) original += "o";
      const char *shared_text = original.text();
      UTString edited(original);
      c.edit(edited);
      EXPECT_STREQ(c.expected, edited.text());
      // The edited string has to move to a block of its own. The original must keep its address as
      // well as its content.
      EXPECT_EQ(shared_text, original.text());
      EXPECT_STREQ("hello", original.text());
      EXPECT_EQ(5u, original.length());
    }
  }
}

// With one holder and spare room no edit needs a new block. The text goes from "abc" to "Abc",
// "Abcd", "Acd" and "xcd" at one address, so a caller's pointer stays valid through these steps.
TEST(UTStringCopyOnWrite, EditingTheOnlyHolderOfAGrowableTextWorksInPlace) {
  UTString s("ab");
  s += "c";
  const char *text = s.text();
  s.setChar(0, 'A');
  s += "d";
  s.erase(1, 1);
  s.replace(0, 1, "x");
  EXPECT_EQ(text, s.text());
  EXPECT_STREQ("xcd", s.text());
}

TEST(UTStringCopyOnWrite, RepeatedAppendsMoveTheTextRarely) {
  UTString s;
  std::string expected;
  int moves = 0;
  const char *last = s.text();
  for (int i = 0; i < 100000; i++) {
    char ch = (char)('a' + i % 26);
    s += ch;
    expected += ch;
    // The first append leaves the null string's text and may count as a move too. 2 to the 17th is
    // 131072, so about 17 doublings reach 100000 characters, and the limit of 20 leaves a little
    // slack. Growth by a fixed step would exceed it by far.
    if (s.text() != last) moves++;
    last = s.text();
  }
  EXPECT_EQ(expected, s.text());
  EXPECT_EQ(expected.size(), s.length());
  // Doubling growth: about log2(100000) moves.
  EXPECT_LE(moves, 20);
}

// ---------------------------------------------------------------------------
// Appending from the string's own text

TEST(UTStringSelfAppend, SourceInsideTheOwnText) {
  struct Case {
    const char *name;
    std::function<void(UTString &)> append;
    const char *expected;
  };
  // The argument pointers are taken before the call and point into the text being changed. In the
  // last row, "ab" is replaced by the tail "c" of "abc": the source must be read before the tail
  // is moved over it, or the result is not "cc".
  const std::vector<Case> cases = {
      {"+= itself", [](UTString &s) { s += s; }, "abcabc"},
      {"+= own text", [](UTString &s) { s += s.text(); }, "abcabc"},
      {"append own middle", [](UTString &s) { s.append(s.text() + 1, 2); }, "abcbc"},
      {"appendQuoted own text", [](UTString &s) { s.appendQuoted(s.text()); }, "abc\"abc\""},
      {"appendMaybeQuoted own text", [](UTString &s) { s.appendMaybeQuoted(s.text() + 1); }, "abcbc"},
      {"appendf own text twice", [](UTString &s) { s.appendf("<%s|%s>", s.text(), s.text() + 2); },
       "abc<abc|c>"},
      {"sprintf own text", [](UTString &s) { s.sprintf("[%s]", s.text()); }, "[abc]"},
      {"replace with own text", [](UTString &s) { s.replace(1, 1, s.text()); }, "aabcc"},
      {"replace own tail", [](UTString &s) { s.replace(0, 2, s.text() + 2); }, "cc"},
  };
  // Exact and unshared: the old block goes when the append moves the text.
  // Growable and unshared with room: the append happens in place.
  // Shared: the other holder keeps the old text.
  for (int form = 0; form < 3; form++) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", form " + std::to_string(form));
      UTString s("abc");
      // The append of "c" makes the block growable with spare room, while the text is still "abc"
      // as in the other forms.
      if (form == 1) {
        s = "ab";
        s += "c";
      }
      UTString other;
      // The second holder forces a detach. In the other two forms it stays null and is not
      // checked.
      if (form == 2) other = s;
      c.append(s);
      EXPECT_STREQ(c.expected, s.text());
      EXPECT_EQ(strlen(c.expected), s.length());
      if (form == 2) {
        EXPECT_STREQ("abc", other.text());
      }
    }
  }
}

// A text too long for the printf core's fixed block is formatted a second
// time after the room is made: its own text must still read whole then,
// in place, after a move and while shared.
TEST(UTStringSelfAppend, LongPrintfOfTheOwnText) {
  // The start has 1503 characters, so the appended result has 1503 + 1 + 1503 + 1 + 1502 + 1 =
  // 4511.
  const std::string start = std::string(1500, 'q') + "end";
  const std::string expected = start + "<" + start + "|" + start.substr(1) + ">";
  for (int form = 0; form < 3; form++) {
    SCOPED_TRACE(form);
    UTString s(start.c_str());
    if (form == 1) {
      // A growable block with room for the whole result.
      s.appendf("%s", std::string(8000, 'x').c_str());
      // This removes the 9503 characters held by now but keeps the block, so the start text goes
      // back into room well above 4511 characters.
      s.erase(0, 8000 + (u32)start.size());
      s += start.c_str();
    }
    const char *block = s.text();
    UTString other;
    if (form == 2) other = s;
    // Both arguments end at the terminator of the own text, which is where an append in place puts
    // its first character. Without care, the "<" would join the old text to the new output while
    // the arguments are still being read.
    s.appendf("<%s|%s>", s.text(), s.text() + 1);
    EXPECT_EQ(expected, s.text());
    EXPECT_EQ(expected.size(), s.length());
    if (form == 1) {
      EXPECT_EQ(block, s.text()) << "appended in place";
    }
    if (form == 2) {
      EXPECT_EQ(start, other.text());
    }
  }
}

// ---------------------------------------------------------------------------
// Quoting

TEST(UTStringQuoting, QuotedForms) {
  struct Case {
    const char *text;
    bool needs_quotes;
    const char *quoted;
  };
  // Blanks and both kinds of quote mark ask for quotes; a backslash or a tab alone does not. Once
  // a text is quoted, double quotes and backslashes get a backslash in front, while single quotes
  // and tabs stay as they are.
  const Case cases[] = {
      {"x\"y\\z", true, "\"x\\\"y\\\\z\""},
      {"plain", false, "\"plain\""},
      {"a b", true, "\"a b\""},
      {"it's", true, "\"it's\""},
      {"back\\slash", false, "\"back\\\\slash\""},
      {"tab\there", false, "\"tab\there\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    int n = (int)strlen(c.text);
    EXPECT_EQ(c.needs_quotes, UTString::needsQuotes(c.text, n));
    // The length is the text plus 2 outer quotes plus 1 for each escaped character. For the row
    // with one backslash that is 10 + 2 + 1 = 13.
    EXPECT_EQ(strlen(c.quoted), UTString::quotedLength(c.text, n));

    UTString appended("=");
    appended.appendQuoted(c.text);
    EXPECT_EQ(std::string("=") + c.quoted, appended.text());

    UTString assigned("old");
    assigned.assignQuoted(c.text);
    EXPECT_STREQ(c.quoted, assigned.text());

    UTString maybe("=");
    maybe.appendMaybeQuoted(c.text);
    // A text that needs no quotes is appended unchanged, so its backslash is not doubled either.
    EXPECT_EQ(std::string("=") + (c.needs_quotes ? c.quoted : c.text), maybe.text());
  }
}

TEST(UTStringQuoting, TheFiveCharacterExampleAppendsNine) {
  UTString s;
  s.appendQuoted("x\"y\\z", 5);
  EXPECT_EQ(9u, s.length());
  EXPECT_STREQ("\"x\\\"y\\\\z\"", s.text());
}

TEST(UTStringQuoting, CountsAndGuards) {
  // needsQuotes stops at a NUL; the quoted form takes the n characters as
  // they stand.
  EXPECT_FALSE(UTString::needsQuotes("ab\0 c", 5));
  // The blank is at index 2, so a count of 3 sees it and a count of 2 does not.
  EXPECT_TRUE(UTString::needsQuotes("ab c", 3));
  EXPECT_FALSE(UTString::needsQuotes("ab c", 2));
  UTString s;
  s.assignQuoted("a b", 1);
  EXPECT_STREQ("\"a\"", s.text());

  UTString unchanged("u");
  // NULL and counts of zero or less add nothing, not even a pair of quotes.
  unchanged.appendQuoted(NULL, 3);
  unchanged.appendQuoted("abc", 0);
  unchanged.appendQuoted("abc", -1);
  unchanged.appendQuoted(NULL);
  unchanged.appendMaybeQuoted(NULL);
  EXPECT_STREQ("u", unchanged.text());

  UTString empty_quoted("u");
  // An empty text appends no quotes either, so a reader of the result cannot tell that an empty
  // value was appended.
  empty_quoted.appendQuoted("");
  EXPECT_STREQ("u", empty_quoted.text());
}

// ---------------------------------------------------------------------------
// Hash

// The ELF symbol hash, which folds from the first character on.
u32 elf_hash(const char *text) {
  u32 h = 0;
  for (; *text != '\0'; text++) {
    // The cast keeps bytes from 0x80 up positive; as signed characters they would be subtracted
    // from the hash.
    h = (h << 4) + (unsigned char)*text;
    u32 g = h & 0xF0000000u;
    // The top four bits move down to bits 4 to 7 and are then cleared, so the next shift by four
    // loses nothing. A g of 0x10000000 folds in as 0x10.
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

TEST(UTStringHash, ThreeCharacters) {
  const char *texts[] = {"abc", "ZZZ", "\x01\x02\x03"};
  const u32 moduli[] = {1, 7, 97, 65536, 0xFFFFFFFFu};
  for (const char *text : texts) {
    const unsigned char *u = (const unsigned char *)text;
    for (u32 n : moduli) {
      // Two shifts by four give the first byte the weight 256 and the second 16. For "abc" that is
      // 24832 + 1568 + 99 = 26499, and 26499 % 97 is 18. The largest modulus leaves the value as
      // it is.
      EXPECT_EQ((u[0] * 256u + u[1] * 16u + u[2]) % n, UTString::hash(text, n)) << text << " " << n;
    }
  }
}

TEST(UTStringHash, MatchesTheElfHashOnSevenBitText) {
  std::string text;
  for (int length = 1; length <= 40; length++) {
    // The formula stays between 32 and 126, so the text is printable seven-bit. Six such
    // characters reach at most 0x877776F, below bit 28, so skipping the fold for them makes no
    // difference to the ELF hash.
    text += (char)(' ' + (length * 37) % 95);
    for (u32 n : {1u, 13u, 1024u, 0xFFFFFFFFu}) {
      EXPECT_EQ(elf_hash(text.c_str()) % n, UTString::hash(text.c_str(), n)) << text << " " << n;
    }
  }
}

TEST(UTStringHash, NoFoldingInTheFirstSixCharacters) {
  // The ELF hash would fold the sixth 0xFF already and give 0xFFFFFF.
  EXPECT_EQ(0x10FFFFEFu, UTString::hash("\xff\xff\xff\xff\xff\xff", 0xFFFFFFFFu));
  // The seventh shift pushes the leading 1 of 0x10FFFFEF out of the 32 bits and leaves 0x0FFFFEF0.
  // Adding 0xFF gives 0x0FFFFFEF, whose top four bits are clear, so there is nothing to fold.
  EXPECT_EQ(0x0FFFFFEFu, UTString::hash("\xff\xff\xff\xff\xff\xff\xff", 0xFFFFFFFFu));
}

TEST(UTStringHash, EmptyTextHashesToZero) {
  EXPECT_EQ(0u, UTString::hash("", 1));
  EXPECT_EQ(0u, UTString::hash("", 97));
  EXPECT_EQ(0u, UTString::hash(NULL, 97));
}

// ---------------------------------------------------------------------------
// Order and equality

int sign(int value) { return (value > 0) - (value < 0); }

TEST(UTStringOrder, FirstByteSignedTheRestUnsigned) {
  struct Case {
    const char *a;
    const char *b;
    int expected;
  };
  // As a signed first byte 0xE9 is -23, which sorts below "A" at 65 and even below the terminator
  // 0 of an empty text. In second place it counts as 233 and sorts above "A". Code that keeps
  // strings sorted depends on this mixed order, so a plain strcmp cannot replace it.
  const Case cases[] = {
      {"B", "a", -1},     {"\xe9", "A", -1},     {"\xe9z", "Az", -1}, {"\x80", "\xff", -1},
      {"a\xe9", "aA", 1}, {"a\x80", "a\x7f", 1}, {"", "a", -1},       {"", "\xe9", 1},
      {"abc", "abd", -1}, {"ab", "abc", -1},     {"same", "same", 0}, {"", "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    UTString a(c.a);
    UTString b(c.b);
    // Only the sign of compare() is checked, since its size carries no promise. The operators
    // below must agree with that sign for both UTString and plain text.
    EXPECT_EQ(c.expected, sign(a.compare(b)));
    EXPECT_EQ(-c.expected, sign(b.compare(a)));
    EXPECT_EQ(c.expected, sign(a.compare(c.b)));
    EXPECT_EQ(c.expected < 0, a < b);
    EXPECT_EQ(c.expected > 0, b < a);
    EXPECT_EQ(c.expected < 0, a < c.b);
    EXPECT_EQ(c.expected == 0, a == b);
    EXPECT_EQ(c.expected == 0, a == c.b);
    EXPECT_EQ(c.expected != 0, a != b);
    EXPECT_EQ(c.expected != 0, a != c.b);
  }
}

TEST(UTStringOrder, NullPlainText) {
  UTString a("a");
  // NULL orders as the empty text: "a" comes after it and the null string equals it, so neither is
  // less.
  EXPECT_FALSE(a < (const char *)NULL);
  EXPECT_FALSE(UTString() < (const char *)NULL);
  EXPECT_GT(a.compare((const char *)NULL), 0);
  EXPECT_TRUE(a != (const char *)NULL);
  EXPECT_FALSE(a == (const char *)NULL);
  EXPECT_TRUE(a == a.text());
}

// ---------------------------------------------------------------------------
// Substrings, searches, copying out

TEST(UTStringQueries, Substr) {
  struct Case {
    int pos;
    int n;
    const char *expected;  // NULL: the null string
  };
  // A count of -1 means up to the end, while 0 and other negative counts give the null string. So
  // does a position of -1 or one equal to the length. Counts that are too large are cut to the
  // rest of the text.
  const Case cases[] = {
      {2, -1, "llo"}, {5, 1, NULL},  {0, 99, "hello"}, {0, 5, "hello"}, {1, 2, "el"},     {3, 99, "lo"},
      {4, 1, "o"},    {-1, 2, NULL}, {1, 0, NULL},     {1, -2, NULL},   {0, -1, "hello"},
  };
  UTString s("hello");
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.pos) + "," + std::to_string(c.n));
    UTString part = s.substr(c.pos, c.n);
    EXPECT_EQ(c.expected == NULL, part.isNull());
    EXPECT_STREQ(c.expected != NULL ? c.expected : "", part.text());
  }
}

TEST(UTStringQueries, Find) {
  UTString s("abcabc");
  EXPECT_EQ(1, s.find('b'));
  EXPECT_EQ(4, s.find('b', 2));
  EXPECT_EQ(-1, s.find('z'));
  // Searching for NUL finds the terminator at index 6, equal to the length. A start of 7 lies
  // behind it and finds nothing.
  EXPECT_EQ(6, s.find('\0'));
  EXPECT_EQ(-1, s.find('a', 7));
  // The result counts from the start of the string, not from the search position.
  EXPECT_EQ(3, s.find("abc", 1));
  EXPECT_EQ(0, s.find("abc"));
  EXPECT_EQ(-1, s.find("abd"));
  EXPECT_EQ(-1, s.find("abc", 4));
}

TEST(UTStringQueries, Rfind) {
  struct Case {
    const char *text;
    const char *needle;
    int pos;
    int expected;
  };
  // The position limits where a match may end, not where it starts, and -1 means the end of the
  // text. In "abcab" the match at 3 ends at 5, so a limit of 5 finds it and a limit of 4 falls
  // back to 0. A limit beyond the length gives -1.
  const Case cases[] = {
      {"abcab", "ab", -1, 3}, {"abc", "ab", 1, -1},   {"abcab", "ab", 4, 0},  {"abcab", "ab", 5, 3},
      {"abcab", "ab", 2, 0},  {"abcab", "ab", 6, -1}, {"abcab", "x", -1, -1}, {"aaa", "aa", -1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text) + " " + c.needle + " " + std::to_string(c.pos));
    EXPECT_EQ(c.expected, UTString(c.text).rfind(c.needle, c.pos));
  }
}

TEST(UTStringQueries, CopyOut) {
  UTString s("hello");
  char buffer[16];
  memset(buffer, '#', sizeof buffer);
  // The arguments are the buffer, the largest number of bytes (-1 for no limit) and the start. The
  // result counts the terminator when it is copied, hence 6 for "hello".
  EXPECT_EQ(6, s.copyOut(buffer, -1, 0));
  EXPECT_STREQ("hello", buffer);

  memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(3, s.copyOut(buffer, -1, 3));
  EXPECT_STREQ("lo", buffer);

  memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(2, s.copyOut(buffer, 2, 1));
  // A limit reached before the end leaves the output without a terminator. The "#" filler shows
  // that nothing was written past the 2 bytes, so callers must terminate such a copy themselves.
  EXPECT_EQ(0, memcmp(buffer, "el##", 4));

  EXPECT_EQ(1, s.copyOut(buffer, 10, 5));
  EXPECT_EQ('\0', buffer[0]);
  // Outside [0, length] nothing is copied.
  EXPECT_EQ(0, s.copyOut(buffer, 10, 6));
  EXPECT_EQ(0, s.copyOut(buffer, 10, -1));
}

// ---------------------------------------------------------------------------
// In-place edits

TEST(UTStringEdits, SetAndReplaceChar) {
  UTString s("hello");
  // A NUL shortens the text, and the length has to follow, because the next append must start at
  // index 1 rather than behind the old "hello".
  s.setChar(1, '\0');
  EXPECT_STREQ("h", s.text());
  EXPECT_EQ(1u, s.length());
  s += "ey";
  EXPECT_STREQ("hey", s.text());
  EXPECT_EQ(3u, s.length());

  EXPECT_EQ('e', s.replaceChar(1, 'a'));
  EXPECT_STREQ("hay", s.text());
  // Index 3 equals the length and is already out of range. The returned NUL reports that no
  // character was replaced.
  EXPECT_EQ('\0', s.replaceChar(3, 'x'));
  EXPECT_EQ('\0', s.replaceChar(-1, 'x'));
  s.setChar(3, 'x');
  EXPECT_STREQ("hay", s.text());
}

TEST(UTStringEdits, Erase) {
  struct Case {
    int pos;
    u32 n;
    const char *expected;
  };
  // The count is cut to what is left after the position. This must happen before adding the two: 2
  // + 0xFFFFFFFF wraps to 1 in 32 bits. A position at or past the end, or a negative one, changes
  // nothing.
  const Case cases[] = {
      {2, 0xFFFFFFFFu, "he"}, {0, 1, "ello"},  {1, 3, "ho"},     {3, 2, "hel"},  {3, 99, "hel"}, {0, 5, ""},
      {2, 0, "hello"},        {5, 1, "hello"}, {-1, 1, "hello"}, {4, 1, "hell"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.pos) + "," + std::to_string(c.n));
    UTString s("hello");
    s.erase(c.pos, c.n);
    EXPECT_STREQ(c.expected, s.text());
    EXPECT_EQ(strlen(c.expected), s.length());
    // The text stays terminated for what follows.
    s += "!";
    EXPECT_EQ(std::string(c.expected) + "!", s.text());
  }
}

TEST(UTStringEdits, Replace) {
  struct Case {
    int pos;
    u32 n;
    const char *text;
    const char *expected;
  };
  // Unlike erase, a position equal to the length is valid here and appends; 6 and -1 do nothing. A
  // NULL text inserts nothing, so that row only removes a character.
  const Case cases[] = {
      {0, 0, "<<", "<<hello"}, {5, 0, ">>", "hello>>"}, {1, 3, "ipp", "hippo"},     {1, 1, "EEE", "hEEEllo"},
      {1, 3, "", "ho"},        {3, 99, "p!", "help!"},  {0, 0xFFFFFFFFu, "x", "x"}, {2, 2, "L", "heLo"},
      {6, 0, "x", "hello"},    {-1, 1, "x", "hello"},   {2, 1, NULL, "helo"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.pos) + "," + std::to_string(c.n));
    UTString s("hello");
    s.replace(c.pos, c.n, c.text);
    EXPECT_STREQ(c.expected, s.text());
    EXPECT_EQ(strlen(c.expected), s.length());
  }
}

TEST(UTStringEdits, AllocateAndAppendSpace) {
  UTString s("old");
  // The old text is dropped and the room comes back zeroed. The 5 bytes compared are the 4
  // requested plus the terminator, so the caller may fill all 4 without ending the text itself.
  char *area = s.allocate(4);
  EXPECT_EQ(area, s.text());
  EXPECT_EQ(0, memcmp(area, "\0\0\0\0", 5));
  memcpy(area, "fill", 4);
  EXPECT_STREQ("fill", s.text());

  // The returned pointer is the place right after the old text, so filling the 3 bytes extends
  // "fill" to "filling". The terminator after them is already there.
  char *tail = s.appendSpace(3);
  memcpy(tail, "ing", 3);
  EXPECT_STREQ("filling", s.text());
  EXPECT_EQ(7u, s.length());
}

// ---------------------------------------------------------------------------
// Concatenation

TEST(UTStringConcatenation, Operators) {
  UTString a("ab");
  UTString b("cd");
  EXPECT_STREQ("abcd", (a + b).text());
  EXPECT_STREQ("xcd", ("x" + b).text());
  EXPECT_STREQ("aby", (a + "y").text());
  EXPECT_STREQ("ab", (a + (const char *)NULL).text());
  EXPECT_STREQ("ab", a.text());
  EXPECT_STREQ("cd", b.text());
  EXPECT_STREQ("a-b-c", UTString().assignConcat3("a-", "b-", "c").text());
}

// ---------------------------------------------------------------------------
// printf

// glibc's snprintf agrees with our engine on these formats.
template <typename... Args>
void expect_like_glibc(const char *prefix, const char *format, Args... args) {
  char expected[4096];
  // The prefix goes in first, and its length marks where the formatted part begins. That lets one
  // buffer serve both checks: all of it for appendf, and the part after the prefix for sprintf,
  // which must drop the stale text.
  int length = snprintf(expected, sizeof expected, "%s", prefix);
  snprintf(expected + length, sizeof expected - length, format, args...);
  UTString s(prefix);
  s.appendf(format, args...);
  EXPECT_STREQ(expected, s.text()) << "format " << format;
  EXPECT_EQ(strlen(expected), s.length()) << "format " << format;

  UTString replaced("stale text");
  replaced.sprintf(format, args...);
  EXPECT_STREQ(expected + length, replaced.text()) << "format " << format;
}

TEST(UTStringPrintf, AgreesWithGlibcOnTheSharedFormats) {
  const std::string wide(1000, 'w');
  for (const char *prefix : {"", "prefix:"}) {
    SCOPED_TRACE(prefix);
    expect_like_glibc(prefix, "%d|%i|%u", -42, 17, 4000000000u);
    expect_like_glibc(prefix, "[%5d][%-5d][%05d][%+d][% d]", 42, 42, -42, 7, 7);
    expect_like_glibc(prefix, "%x %X %#x %08x %o %#o", 0xbeefu, 0xbeefu, 255u, 0x1234u, 8u, 8u);
    expect_like_glibc(prefix, "%lld %llu %llx", -1234567890123ll, 18446744073709551615ull,
                      0x123456789abcdefull);
    // The short forms keep only the low bits of the int passed: 300 - 256 = 44 and 70000 - 65536 =
    // 4464.
    expect_like_glibc(prefix, "%hhd %hd %hhu %hu", 300, 70000, 300, 70000);
    expect_like_glibc(prefix, "%c%c%c", 'a', 'b', 'c');
    expect_like_glibc(prefix, "[%s][%.3s][%-8s][%8.2s]", "text", "abcdef", "left", "right");
    // Each star takes its own int before the value it applies to: width 6 for 1, width 6 for 2,
    // then precision 2, which cuts "xyz" to "xy".
    expect_like_glibc(prefix, "[%*d][%-*d][%.*s]", 6, 1, 6, 2, 2, "xyz");
    expect_like_glibc(prefix, "%.3f %.2e %g %g", 1.5, 12345.678, 0.5, 100000.0);
    expect_like_glibc(prefix, "%d%% sure", 100);
    expect_like_glibc(prefix, "%s|%s", wide.c_str(), wide.c_str());
  }
}

TEST(UTStringPrintf, AppendsInTurn) {
  UTString s;
  std::string expected;
  for (int i = 0; i < 500; i++) {
    s.appendf("%d,", i);
    expected += std::to_string(i) + ",";
  }
  EXPECT_EQ(expected, s.text());
  EXPECT_EQ(expected.size(), s.length());
}

TEST(UTStringPrintf, OurOwnDialect) {
  // The engine's own length modifiers: I64 reads 64 bits, l reads 32.
  const char *i64_format = "%I64x";
  const char *long_format = "%lx";
  UTString s;
  // All sixteen digits have to appear, which shows that the full 64 bits were read. The 32-bit
  // value after it shows that l takes a plain unsigned argument here.
  s.appendf(i64_format, 0x1122334455667788ull);
  s += ' ';
  s.appendf(long_format, 0xdeadbeefu);
  EXPECT_STREQ("1122334455667788 deadbeef", s.text());
}

// An empty output still reserves its (empty) room, so the string is no
// longer the null string.
TEST(UTStringPrintf, EmptyOutputLeavesAnEmptyStringThatIsNotNull) {
  UTString s;
  s.appendf("%s", "");
  EXPECT_FALSE(s.isNull());
  EXPECT_STREQ("", s.text());
  EXPECT_EQ(0u, s.length());
  UTString t("x");
  t.sprintf("%s", "");
  EXPECT_FALSE(t.isNull());
  EXPECT_STREQ("", t.text());
  UTString u("abc");
  UTString shared(u);
  // Appending nothing to a shared text must still leave both holders reading "abc".
  u.appendf("%s", "");
  EXPECT_STREQ("abc", u.text());
  EXPECT_EQ(3u, u.length());
  EXPECT_STREQ("abc", shared.text());
}

// ---------------------------------------------------------------------------
// Word wrap

TEST(UTStringWordWrap, Breaks) {
  struct Case {
    const char *text;
    int width;
    const char *first;
    const char *next;
    const char *expected;
    int breaks;
  };
  // A line that ends at a blank holds at most width - 2 characters including its prefix, and the
  // last line at most width - 1. At width 10, "aaaa bbbb" has 9 characters and is too long for a
  // broken line, yet "bbbb cccc" with 9 fits as the last. The blank or tab at a break is replaced
  // by the newline.
  const Case cases[] = {
      {"aaaa bbbb cccc", 10, "", "", "aaaa\nbbbb cccc", 1},
      {"aaaa bbbb cccc", 10, NULL, NULL, "aaaa\nbbbb cccc", 1},
      // A newline always breaks, even when the rest would fit.
      {"ab\ncd", 80, "", "", "ab\ncd", 1},
      {"ab\ncd", 80, "* ", "  ", "* ab\n  cd", 1},
      // A word longer than the width is not split.
      {"abcdefghijkl xy", 5, "", "", "abcdefghijkl\nxy", 1},
      {"abcdefghijkl", 5, "", "", "abcdefghijkl", 0},
      {"one two three four five", 12, "> ", ". ", "> one two\n. three\n. four five", 2},
      {"one two three four five", 10, "> ", ". ", "> one\n. two\n. three\n. four\n. five", 4},
      {"fits exactly", 13, "", "", "fits exactly", 0},
      {"fits exactly", 12, "", "", "fits\nexactly", 1},
      {"a\tb c", 3, "", "", "a\nb\nc", 2},
      {"", 10, "pre", "", "pre", 0},
      {"trailing ", 5, "", "", "trailing ", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    UTString s(c.text);
    // The -1 makes sure that a row expecting 0 breaks passes only if the call really stores the
    // count.
    int breaks = -1;
    UTString wrapped = s.wordWrap(c.width, c.first, c.next, &breaks);
    EXPECT_STREQ(c.expected, wrapped.text());
    EXPECT_EQ(c.breaks, breaks);
    EXPECT_STREQ(c.text, s.text());

    // wordWrap returned a new string and left the source alone; wrap changes the string itself and
    // accepts NULL for the count.
    s.wrap(c.width, c.first, c.next, NULL);
    EXPECT_STREQ(c.expected, s.text());
  }
}

TEST(UTStringWordWrap, NoLineBrokenAtABlankExceedsWidthLessTwo) {
  UTString text("the quick brown fox jumps over the lazy dog and keeps on running far away");
  // The longest word, "running", has 7 letters, so 9 is the smallest width at which each word fits
  // into width - 2. Below that, an unsplit word would break the limit.
  for (int width = 9; width <= 30; width++) {
    UTString wrapped = text.wordWrap(width, "", "", NULL);
    std::string lines = wrapped.text();
    size_t start = 0;
    while (true) {
      size_t end = lines.find('\n', start);
      size_t length = (end == std::string::npos ? lines.size() : end) - start;
      if (end == std::string::npos) {
        // The last line ends with the text and not at a blank, so it may be one character longer
        // than the others.
        EXPECT_LE(length, (size_t)width - 1) << width;
        break;
      }
      EXPECT_LE(length, (size_t)width - 2) << width;
      start = end + 1;
    }
  }
}

}  // namespace
