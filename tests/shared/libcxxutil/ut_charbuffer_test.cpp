/*
 * Checks a growable character buffer by building small instances, editing them, and comparing
 * text, length and capacity with values worked out by hand. Tests are grouped into construction,
 * growth, appending, and trimming, and the larger ones run tables of cases whose lambdas make or
 * edit a fresh buffer. Two ideas run through them: consume() moves the start of the text forward
 * inside the storage, and the bytes behind the text stay zero. expect_zero_tail checks the second
 * and has to be told how far the start may have moved, because capacity() still counts the whole
 * storage.
 */
#include "ut_charbuffer.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "taken_text.h"

namespace {

// The bytes from the end of the text up to the end of the storage are all 0,
// as far as they can be seen from the start of the text.
void expect_zero_tail(const UTCharBuffer &buffer, u32 consumed) {
  const char *text = buffer.text();
  for (u32 i = (u32)buffer.length(); i < buffer.capacity() - consumed; i++) {
    // An ASSERT in a void helper returns from the helper only, so the first bad byte ends this
    // scan without flooding the log, and the calling test goes on.
    ASSERT_EQ('\0', text[i]) << "at " << i;
  }
}

// ---------------------------------------------------------------------------
// Construction

TEST(UTCharBufferConstruction, TextAndCapacity) {
  struct Case {
    const char *name;
    std::function<UTCharBuffer()> make;
    const char *text;
    u32 capacity;
  };
  // A buffer made from text has room for its characters and the ending NUL, so "hello" gives 6 and
  // its first three characters give 4. An explicit capacity is taken as it is but never falls
  // below 1, which leaves room for the NUL even for 0, -5 or NULL text.
  const std::vector<Case> cases = {
      {"default", [] { return UTCharBuffer(); }, "", 8},
      {"capacity", [] { return UTCharBuffer(20); }, "", 20},
      {"capacity 0", [] { return UTCharBuffer(0); }, "", 1},
      {"negative capacity", [] { return UTCharBuffer(-5); }, "", 1},
      {"text", [] { return UTCharBuffer("hello"); }, "hello", 6},
      {"NULL text", [] { return UTCharBuffer((const char *)NULL); }, "", 1},
      {"counted text", [] { return UTCharBuffer("hello", 3); }, "hel", 4},
      {"count past the end", [] { return UTCharBuffer("hi", 10); }, "hi", 3},
      {"negative count", [] { return UTCharBuffer("hello", -1); }, "", 1},
      {"NULL counted text", [] { return UTCharBuffer(NULL, 4); }, "", 1},
      {"string", [] { return UTCharBuffer(UTString("str")); }, "str", 4},
      {"null string", [] { return UTCharBuffer(UTString()); }, "", 1},
      {"copy from the start",
       [] {
         // The source has 7 bytes of storage and shows "cdef" after the consume. The copy is sized
         // by the visible text, 4 + 1 = 5, and does not take over the consumed front, which is why
         // the tail check below can pass 0 for this case too.
         UTCharBuffer source("abcdef");
         source.consume(2);
         return UTCharBuffer(source);
       },
       "cdef", 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UTCharBuffer buffer = c.make();
    EXPECT_STREQ(c.text, buffer.text());
    EXPECT_EQ((int)strlen(c.text), buffer.length());
    EXPECT_EQ(c.capacity, buffer.capacity());
    expect_zero_tail(buffer, 0);
  }
}

TEST(UTCharBufferConstruction, AssignCopiesFirst) {
  UTCharBuffer buffer("abcdef");
  buffer.consume(2);
  // The argument points into the buffer's own storage: "cdef" is visible after the consume, and
  // one further on is "def". Releasing or overwriting the storage before the new text is copied
  // would destroy the source.
  buffer.assignText(buffer.text() + 1);
  EXPECT_STREQ("def", buffer.text());
  EXPECT_EQ(4u, buffer.capacity());

  // Assigning a buffer to itself is the same hazard through the other entry point, and the text
  // has to survive it.
  buffer.assign(buffer);
  EXPECT_STREQ("def", buffer.text());

  UTCharBuffer other("other text");
  buffer = other;
  EXPECT_STREQ("other text", buffer.text());
  // This compares the pointers, not the characters. After an assignment each buffer needs storage
  // of its own, or an edit or the destruction of one would reach into the other.
  EXPECT_NE(other.text(), buffer.text());

  buffer.assignText(NULL);
  EXPECT_STREQ("", buffer.text());
  EXPECT_EQ(1u, buffer.capacity());
}

TEST(UTCharBufferConstruction, DetachAfterConsume) {
  // This buffer is on the heap and nothing here deletes it after detach(true). The second buffer
  // passes false and is a local, so its destructor still runs and must no longer own the detached
  // text.
  UTCharBuffer *buffer = new UTCharBuffer("abcdefg");
  buffer->consume(3);
  // The text handed over has to begin at the consumed position: "defg", not the full "abcdefg"
  // that the storage was filled with.
  EXPECT_EQ(take_text(buffer->detach(true)), "defg");

  UTCharBuffer kept("xyz");
  EXPECT_EQ(take_text(kept.detach(false)), "xyz");
}

// ---------------------------------------------------------------------------
// Growth

TEST(UTCharBufferGrowth, AnEighthCharacterGrowsTheDefaultBuffer) {
  UTCharBuffer buffer;
  // Appends 'a' to 'g'. Seven characters and the NUL fill the default 8 bytes exactly, so the
  // capacity must not have changed yet.
  for (char ch = 'a'; ch < 'h'; ch++) buffer.appendChar(ch);
  EXPECT_EQ(8u, buffer.capacity());
  buffer.appendChar('h');
  // Growth gives the missing bytes plus twice the old capacity: 1 + 2 * 8 = 17. The other growth
  // tests follow the same formula with their own numbers.
  EXPECT_EQ(17u, buffer.capacity());
  EXPECT_STREQ("abcdefgh", buffer.text());
  expect_zero_tail(buffer, 0);
}

TEST(UTCharBufferGrowth, GrowAndReserve) {
  UTCharBuffer buffer("abcd");
  buffer.consume(1);
  buffer.grow(3);
  EXPECT_EQ(3u + 2 * 5, buffer.capacity());
  EXPECT_STREQ("bcd", buffer.text());
  // One byte was consumed before the growth, so the visible part may end one byte earlier than the
  // capacity says; the scan covers 13 - 1 = 12 bytes from the text on.
  expect_zero_tail(buffer, 1);

  // reserve() counts characters without the NUL. Twelve need 13 bytes, which are there, so nothing
  // changes; twenty need 21, so 8 are missing and the new capacity is 8 + 2 * 13 = 34.
  buffer.reserve(12);
  EXPECT_EQ(13u, buffer.capacity());
  buffer.reserve(20);
  EXPECT_EQ(8u + 2 * 13, buffer.capacity());

  UTCharBuffer appended("ab");
  appended.appendN("cdefgh", 6);
  // "ab" starts with 3 bytes and six characters are added in one call, giving 6 + 2 * 3 = 12,
  // enough for the 8 characters and the NUL.
  EXPECT_EQ(6u + 2 * 3, appended.capacity());
  EXPECT_STREQ("abcdefgh", appended.text());
}

TEST(UTCharBufferGrowth, ManyAppends) {
  UTCharBuffer buffer;
  std::string expected;
  for (int i = 0; i < 20000; i++) {
    char piece[16];
    // The longest piece is "19999;", six characters and a NUL, so 16 bytes suffice. The whole text
    // comes to 108890 characters, which takes the buffer through many growths from its first 8
    // bytes.
    snprintf(piece, sizeof piece, "%d;", i);
    buffer.append(piece);
    expected += piece;
  }
  EXPECT_EQ(expected, buffer.text());
  expect_zero_tail(buffer, 0);
}

TEST(UTCharBufferGrowth, ClearZeroesTheStorage) {
  UTCharBuffer buffer("abcdef");
  buffer.consume(2);
  buffer.clear();
  EXPECT_STREQ("", buffer.text());
  EXPECT_EQ(7u, buffer.capacity());
  // Passing 0 makes the scan cover all 7 bytes from text() on. That holds only if clear() has also
  // moved the start of the text back to the start of the storage, undoing the consume.
  expect_zero_tail(buffer, 0);
}

// The memory this process holds in its pages, in bytes.
long resident_bytes() {
  long pages = 0, resident = 0;
  // The first two numbers in statm are the total and the resident size, both counted in pages.
  // When they can't be read the result is 0.
  FILE *f = fopen("/proc/self/statm", "r");
  if (f != nullptr) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// A clear costs the text it held, not the room: a reader that clears one
// buffer per line after one long line once paid that line's length for
// every short line after it. Room that was never written holds no pages, so
// a clear that wrote over all of it would make them all present.
TEST(UTCharBufferGrowth, ClearLeavesTheRoomBeyondTheTextUntouched) {
  const int room = 128 << 20;
  UTCharBuffer buffer(room);
  buffer.append("short line");
  // Measured after the append, so the page that holds the short line is already counted and the
  // difference shows only what clear() touches.
  long before = resident_bytes();
  buffer.clear();
  long touched = resident_bytes() - before;
  // Writing over the whole room would add about 128 MiB. The limit of 32 MiB lies far below that,
  // yet leaves slack for unrelated memory use in the process.
  EXPECT_LT(touched, room / 4) << "bytes made present by the clear";
  EXPECT_STREQ("", buffer.text());
  EXPECT_EQ((u32)room, buffer.capacity());
  buffer.append("next");
  EXPECT_STREQ("next", buffer.text());
}

// ---------------------------------------------------------------------------
// Appending

TEST(UTCharBufferAppend, CharactersTextsAndNuls) {
  UTCharBuffer buffer;
  // None of these four calls may add anything: a NUL character, a count of zero, and NULL text
  // with or without a count.
  buffer.appendChar('\0');
  buffer.appendN("abc", 0);
  buffer.appendN(NULL, 3);
  buffer.append(NULL);
  EXPECT_EQ(0, buffer.length());

  // A counted append stops at a NUL inside the count, so only "ab" arrives although 5 was passed.
  // appendNul() is the call that puts a NUL into the text and counts it.
  buffer.appendN("ab\0cd", 5);
  EXPECT_STREQ("ab", buffer.text());
  buffer.appendNul();
  buffer.append("x");
  buffer.appendString(UTString("yz"));
  buffer.appendString(UTString());
  EXPECT_EQ(6, buffer.length());
  // A string comparison would stop at the embedded NUL, so the bytes are compared directly: six of
  // text and the terminator.
  EXPECT_EQ(0, memcmp("ab\0xyz\0", buffer.text(), 7));
}

TEST(UTCharBufferAppend, FromItsOwnTextWhileGrowing) {
  struct Case {
    const char *name;
    std::function<void(UTCharBuffer &)> append;
    const char *expected;
  };
  // Each source points into the buffer that is appended to. With the default storage full, the
  // append has to move the text, and a source pointer used after the old storage is released would
  // be stale.
  const std::vector<Case> cases = {
      {"appendN", [](UTCharBuffer &b) { b.appendN(b.text(), 7); }, "abcdefgabcdefg"},
      {"append", [](UTCharBuffer &b) { b.append(b.text() + 1); }, "abcdefgbcdefg"},
      {"appendQuoted", [](UTCharBuffer &b) { b.appendQuoted(b.text()); }, "abcdefg\"abcdefg\""},
      {"appendWordN", [](UTCharBuffer &b) { b.appendWordN(b.text() + 3, 3); }, "abcdefgdef"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Seven characters fill the default storage.
    UTCharBuffer buffer;
    buffer.append("abcdefg");
    c.append(buffer);
    EXPECT_STREQ(c.expected, buffer.text());
  }
}

TEST(UTCharBufferAppend, QuotedAndWords) {
  struct Case {
    const char *text;
    int n;
    bool needs_quoting;
    const char *word;
  };
  // A count of -1 means up to the NUL. Blanks and both kinds of quote call for quoting, a
  // backslash alone does not, though it is doubled once the word is quoted. Only the counted part
  // matters: "ab cd" needs no quotes for 2 characters but does for 3, where the blank comes in.
  const Case cases[] = {
      {"plain", -1, false, "plain"},
      {"two words", -1, true, "\"two words\""},
      {"say \"hi\" \\o/", -1, true, "\"say \\\"hi\\\" \\\\o/\""},
      {"it's", -1, true, "\"it's\""},
      {"back\\slash", -1, false, "back\\slash"},
      {"ab cd", 2, false, "ab"},
      {"ab cd", 3, true, "\"ab \""},
      {"ab\0 cd", 6, false, "ab"},
      {"", -1, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(c.needs_quoting, UTCharBuffer::needsQuoting(c.text, c.n));
    UTCharBuffer word(">");
    if (c.n == -1) {
      word.appendWord(c.text);
    } else {
      word.appendWordN(c.text, c.n);
    }
    EXPECT_EQ(std::string(">") + c.word, word.text());
  }
  UTCharBuffer quoted;
  quoted.appendQuoted("a\"b");
  quoted.appendQuotedN("c\\de", 2);
  // Quoting an empty text gives a bare pair of quotes, while quoting NULL adds nothing. This
  // differs from appendWord(""), which leaves the buffer as it was.
  quoted.appendQuoted("");
  quoted.appendQuoted(NULL);
  EXPECT_STREQ("\"a\\\"b\"\"c\\\\\"\"\"", quoted.text());
}

template <typename... Args>
void expect_like_glibc(const char *format, Args... args) {
  // The C library's own result is the reference. The longest one here is 300 + 1 + 300 characters,
  // which fits; a longer case would be cut off in this array and then differ from the buffer.
  char expected[1024];
  snprintf(expected, sizeof expected, format, args...);
  UTCharBuffer buffer("=");
  buffer.appendf(format, args...);
  EXPECT_EQ(std::string("=") + expected, buffer.text()) << "format " << format;
}

TEST(UTCharBufferAppend, Printf) {
  expect_like_glibc("%d|%5d|%-5d|%05d", -7, 42, 42, 42);
  expect_like_glibc("%x %#X %o %llu", 0xbeefu, 0xbeefu, 8u, 18446744073709551615ull);
  expect_like_glibc("[%s][%.2s][%-6s]", "abc", "abc", "abc");
  expect_like_glibc("%c%c", 'o', 'k');
  const std::string wide(300, 'w');
  expect_like_glibc("%s|%s", wide.c_str(), wide.c_str());

  UTCharBuffer buffer;
  const char *no_format = NULL;
  buffer.appendf(no_format, 0);  // the argument keeps a non-literal format free of warnings
  EXPECT_EQ(0, buffer.length());
  // putc takes the character first and the buffer as an untyped second argument. It returns the
  // number of characters written, or -1 without a buffer.
  EXPECT_EQ(-1, UTCharBuffer::putc('x', NULL));
  EXPECT_EQ(1, UTCharBuffer::putc('x', &buffer));
  EXPECT_STREQ("x", buffer.text());
}

// ---------------------------------------------------------------------------
// Reading and trimming

TEST(UTCharBufferTrim, EndsAndBlanks) {
  struct Case {
    const char *name;
    const char *text;
    std::function<void(UTCharBuffer &)> edit;
    const char *expected;
  };
  // Blanks are space and tab only. Counts are clamped: consuming 10 of 3 characters leaves an
  // empty text, and a negative count leaves the text alone.
  const std::vector<Case> cases = {
      {"dropFirst", "abc", [](UTCharBuffer &b) { b.dropFirst(); }, "bc"},
      {"dropFirst empty", "", [](UTCharBuffer &b) { b.dropFirst(); }, ""},
      {"consume", "abcdef", [](UTCharBuffer &b) { b.consume(4); }, "ef"},
      {"consume all and more", "abc", [](UTCharBuffer &b) { b.consume(10); }, ""},
      {"consume nothing", "abc", [](UTCharBuffer &b) { b.consume(-2); }, "abc"},
      {"dropLast", "abc", [](UTCharBuffer &b) { b.dropLast(); }, "ab"},
      {"dropLast empty", "", [](UTCharBuffer &b) { b.dropLast(); }, ""},
      {"trimLeft", " \t a b ", [](UTCharBuffer &b) { b.trimLeft(); }, "a b "},
      {"trimRight", " a b \t ", [](UTCharBuffer &b) { b.trimRight(); }, " a b"},
      {"trim both", "\t \t",
       [](UTCharBuffer &b) {
         b.trimLeft();
         b.trimRight();
       },
       ""},
      {"newline is not a blank", "\nab\n",
       [](UTCharBuffer &b) {
         b.trimLeft();
         b.trimRight();
       },
       "\nab\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UTCharBuffer buffer(c.text);
    c.edit(buffer);
    EXPECT_STREQ(c.expected, buffer.text());
    EXPECT_EQ((int)strlen(c.expected), buffer.length());
    // The number of characters removed is an upper limit for the consumed front, because those
    // dropped at the right end are counted too. For dropLast on "abc" the scan stops one byte
    // early but still checks the place where 'c' stood.
    expect_zero_tail(buffer, (u32)(strlen(c.text) - strlen(c.expected)));
  }
}

TEST(UTCharBufferTrim, FirstAndLastChar) {
  UTCharBuffer buffer("xyz");
  EXPECT_EQ('x', buffer.firstChar());
  EXPECT_EQ('z', buffer.lastChar());
  buffer.consume(3);
  // With the text used up, lastChar() must not step back to the consumed 'z' in front of it.
  EXPECT_EQ('\0', buffer.firstChar());
  EXPECT_EQ('\0', buffer.lastChar());
}

TEST(UTCharBufferTrim, Erase) {
  struct Case {
    int pos;
    int n;
    const char *expected;
  };
  // A count of -1 erases to the end, and a count that is too large is cut to what is there. Other
  // counts below 1, a negative position and a position at the end change nothing.
  const Case cases[] = {
      {1, -1, "a"},  {0, 1, "bc"},   {1, 1, "ac"},  {1, 10, "a"},   {0, 3, ""},
      {3, 1, "abc"}, {-1, 1, "abc"}, {1, 0, "abc"}, {1, -2, "abc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.pos) + "," + std::to_string(c.n));
    UTCharBuffer buffer("abc");
    buffer.erase(c.pos, c.n);
    EXPECT_STREQ(c.expected, buffer.text());
    // Erasing moves the rest to the left, so the places it left must be zeroed: "abc" without its
    // 'a' would otherwise keep a second 'c' behind "bc".
    expect_zero_tail(buffer, 0);
  }
  // Positions count from the start of the text.
  UTCharBuffer consumed("xxabcd");
  consumed.consume(2);
  consumed.erase(1, 2);
  EXPECT_STREQ("ad", consumed.text());
}

TEST(UTCharBufferTrim, Substr) {
  struct Case {
    int pos;
    int n;
    const char *expected;
  };
  const Case cases[] = {
      {0, -1, "hello"}, {0, 5, "hello"}, {0, 99, "hello"}, {1, 2, "el"}, {3, -1, "lo"}, {3, 4, "lo"},
      {2, 99, "llo"},   {5, 1, ""},      {-1, 2, ""},      {1, 0, ""},   {1, -3, ""},
  };
  // The leading 'x' is consumed so that position 0 has to mean 'h'. One buffer serves the whole
  // table, so substr() must also leave its source unchanged.
  UTCharBuffer buffer("xhello");
  buffer.consume(1);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.pos) + "," + std::to_string(c.n));
    UTCharBuffer part = buffer.substr(c.pos, c.n);
    EXPECT_STREQ(c.expected, part.text());
  }
}

TEST(UTCharBufferTrim, CopyOutAndFind) {
  UTCharBuffer buffer("_abcabc");
  buffer.consume(1);
  char out[16];
  memset(out, '#', sizeof out);
  EXPECT_EQ(6, buffer.copyOut(out, -1, 0));
  // The '#' filling shows that copyOut writes no terminator: the seventh byte is untouched after
  // six characters were copied.
  EXPECT_EQ(0, memcmp(out, "abcabc#", 7));
  EXPECT_EQ(2, buffer.copyOut(out, 2, 4));
  // Copying "bc" to the front leaves the third byte from the previous copy, the 'c' of "abcabc",
  // hence "bcc".
  EXPECT_EQ(0, memcmp(out, "bcc", 3));
  EXPECT_EQ(1, buffer.copyOut(out, 5, 5));
  EXPECT_EQ(0, buffer.copyOut(out, 5, 6));
  EXPECT_EQ(0, buffer.copyOut(out, 5, 7));

  EXPECT_EQ(1, buffer.findChar('b', 0));
  EXPECT_EQ(4, buffer.findChar('b', 2));
  EXPECT_EQ(-1, buffer.findChar('z', 0));
  EXPECT_EQ(-1, buffer.findChar('a', 7));
  EXPECT_EQ(2, buffer.findText("cab"));
  // The '_' is still in front of the text in the storage but has been consumed, so a search must
  // not find it.
  EXPECT_EQ(-1, buffer.findText("_a"));
  EXPECT_EQ(-1, buffer.findText(NULL));
}

}  // namespace
