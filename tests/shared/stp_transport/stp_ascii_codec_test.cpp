/*
 * Checks the text form of message bodies in both directions. The writer tests compare the exact
 * characters that the put, append, begin and end calls leave behind the header; the reader tests
 * build a received message from text and take items out by name, at the cursor or by iteration.
 * All readers of one message share its cursor and current scope, so results depend on call order,
 * and entering a struct or array stores state in a caller's u32 that the matching leave call takes
 * back. The last group feeds damaged bodies and checks that reads end, counts stay bounded and
 * intact items remain reachable.
 */
#include "stp_ascii_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gen_alloc.h"
#include "output_capture.h"
#include "stp_message.h"
#include "stp_test_util.h"

namespace {

// Takes over a string returned by asciiGetString or asciiParseString: copies it, then hands the
// original to gen_free_hook, so the pointer must not be used afterwards. A null pointer becomes
// "<null>", which keeps it apart from an empty string in the expectations.
std::string take_string(char *text) {
  std::string copy = text != nullptr ? text : "<null>";
  gen_free_hook(text);
  return copy;
}

// The write offset counts from the buffer's base, so it includes the header; the body is what lies
// between STP_HEADER_SIZE and that offset. Bytes stored behind the offset don't show up here.
std::string body_text(const STPMessage &message) {
  const char *base = (const char *)message.buffer().base();
  return std::string(base + STP_HEADER_SIZE, base + message.buffer().writeOffset());
}

// A received ascii message whose body is the text, without the zero word.
MessagePtr received_text(const std::string &text) { return received_body(STP_MSG_ASCII, text_bytes(text)); }

// The word readers return a pointer into running text plus a length, with no terminator at the
// word's end, so the length has to bound the copy.
std::string word_of(const char *word, u32 length) { return std::string(word, length); }

struct WriterCase {
  const char *what;
  // A plain function pointer, so the lambdas in the table can't capture anything; each works only
  // on the message it is given.
  void (*write)(STPMessage &);
  const char *text;
};

TEST(StpAsciiWriter, WritesTheGrammar) {
  // Every item ends in a space, which is part of the expected text. A u64 is passed low word first
  // and written as the high word in hex followed by the low word padded to eight digits: (2, 1)
  // gives 0x1 then 00000002, and (5, 0) gives 0x0 then 00000005, hence nine digits.
  const WriterCase cases[] = {
      {"u32", [](STPMessage &m) { m.asciiPutU32("n", 0xABC); }, "n:0xabc "},
      {"u32 zero", [](STPMessage &m) { m.asciiPutU32("n", 0); }, "n:0x0 "},
      {"u64 small", [](STPMessage &m) { m.asciiPutU64("t", 5, 0); }, "t:0x000000005 "},
      {"u64 two words", [](STPMessage &m) { m.asciiPutU64("t", 2, 1); }, "t:0x100000002 "},
      {"escaped string", [](STPMessage &m) { m.asciiPutString("s", "a\\b\"c\nd"); }, "s:\"a\\\\b\\\"c\\nd\" "},
      {"null string", [](STPMessage &m) { m.asciiPutString("s", nullptr); }, "s:null "},
      {"word", [](STPMessage &m) { m.asciiPutWord("name", "plugin"); }, "name:plugin "},
      {"raw quoted", [](STPMessage &m) { m.asciiPutRawQuoted("fmt", "%s\\n"); }, "fmt:\"%s\\n\" "},
      {"counted array", [](STPMessage &m) {
         // The opening writes "[ ", each element brings its own trailing space and the end writes
         // " ] ", so two spaces stand before the closing bracket, even in an empty array. A count
         // of -1 leaves out the "(0x2 )" part.
         m.asciiBeginArray("tags", 2);
         m.asciiAppendWord("a");
         m.asciiAppendWord("b");
         m.asciiEndArray();
       }, "tags:(0x2 )[ a b  ] "},
      {"array without count", [](STPMessage &m) { m.asciiBeginArray("x", -1); m.asciiEndArray(); }, "x:[  ] "},
      {"structs", [](STPMessage &m) {
         // Structs pad like arrays: the item's trailing space and the closer's leading one add up,
         // and the two closers in a row give " }  } ".
         m.asciiBeginNamedStruct("s");
         m.asciiBeginStruct();
         m.asciiPutU32("id", 1);
         m.asciiEndStruct();
         m.asciiEndStruct();
       }, "s:{ { id:0x1  }  } "},
      {"unnamed values", [](STPMessage &m) {
         m.asciiBeginUnnamedArray(4);
         m.asciiAppendU32(0xABC);
         m.asciiAppendU64(5, 0);
         // Raw quoted text gets quotes but no escaping, so the backslash and the n stay two
         // characters as passed in. asciiPutString would double the backslash.
         m.asciiAppendRawQuoted("%s\\n");
         m.asciiAppendRaw("raw");
         m.asciiEndArray();
         m.asciiBeginUnnamedArray(-1);
         m.asciiEndArray();
       }, "(0x4 )[ 0xabc 0x000000005 \"%s\\n\" raw ] [  ] "},
  };
  for (const WriterCase &c : cases) {
    // A fresh message per case keeps one case's text out of the next comparison.
    MessagePtr message = new_message(STP_MSG_ASCII);
    c.write(*message);
    EXPECT_EQ(body_text(*message), c.text) << c.what;
  }
}

TEST(StpAsciiWriter, AMessageMadeFromATextCarriesItAsItsBody) {
  MessagePtr made(new STPMessage("a:0x1 s:\"x y\""));
  // The constructor adds the space that ends an item, so the last value is terminated like one
  // written by the put calls.
  EXPECT_EQ(body_text(*made), "a:0x1 s:\"x y\" ");
  // Four zero bytes follow the body in the buffer without being counted by the write offset, which
  // is why body_text doesn't return them.
  const u8 *behind = made->buffer().base() + made->buffer().writeOffset();
  EXPECT_EQ(std::string(behind, behind + 4), std::string(4, '\0'));
  EXPECT_EQ(made->senderRN(), 0u);
  EXPECT_EQ(made->receiverRN(), 0u);
  EXPECT_EQ(made->type(), 0u);
  EXPECT_EQ(made->id(), 0u);
  EXPECT_EQ(made->flags(), 0u);
  MessagePtr got = received_copy(*made);
  EXPECT_EQ(got->asciiGetU32("a"), 1u);
  EXPECT_EQ(take_string(got->asciiGetString("s")), "x y");
  // Empty and null texts both give an empty body; not even the closing space is added.
  EXPECT_EQ(body_text(*MessagePtr(new STPMessage(""))), "");
  EXPECT_EQ(body_text(*MessagePtr(new STPMessage(nullptr))), "");
}

TEST(StpAsciiReader, ValuesReadBackAsWritten) {
  MessagePtr sent = new_message(STP_MSG_ASCII);
  sent->asciiPutU32("u", 0xFFFFFFFF);
  sent->asciiPutU64("small", 5, 0);
  // Low word 2 and high word 0x100 combine to 0x100 * 2^32 + 2 = 0x10000000002.
  sent->asciiPutU64("big", 2, 0x100);
  sent->asciiPutString("s", "a\\b\"c\nd");
  sent->asciiPutString("n", nullptr);
  sent->asciiPutString("e", "");
  sent->asciiPutWord("w", "word");
  sent->asciiPutRawQuoted("r", "x\\\"y");
  MessagePtr got = received_copy(*sent);
  EXPECT_EQ(got->asciiGetU32("u"), 0xFFFFFFFFu);
  EXPECT_EQ(got->asciiGetU64("small"), 5u);
  EXPECT_EQ(got->asciiGetU64("big"), 0x10000000002ull);
  EXPECT_EQ(take_string(got->asciiGetString("s")), "a\\b\"c\nd");
  // A null string travels as the bare word null and comes back as a null pointer, while "" comes
  // back as an allocated empty string.
  EXPECT_EQ(take_string(got->asciiGetString("n")), "<null>");
  EXPECT_EQ(take_string(got->asciiGetString("e")), "");
  u32 length;
  const char *word = got->asciiGetWord("w", &length);
  EXPECT_EQ(word_of(word, length), "word");
  // The reference reader returns the characters between the quotes with escapes untouched: x,
  // backslash, quote, y, so the length is 4. The escaped quote doesn't end the string.
  const char *raw = got->asciiGetStringRef("r", &length);
  EXPECT_EQ(word_of(raw, length), "x\\\"y");
}

TEST(StpAsciiReader, InOrderReadsConsumeAndReadsAheadDoNot) {
  // Each name asked for stands right at the cursor, so reading it moves the cursor past it.
  // Lookups go forward only, which is why the second request for "a" yields 0.
  MessagePtr got = received_text("a:0x1 b:0x2 ");
  EXPECT_EQ(got->asciiGetU32("a"), 1u);
  EXPECT_EQ(got->asciiGetU32("b"), 2u);
  EXPECT_EQ(got->asciiGetU32("a"), 0u) << "an item behind the next-item position";

  MessagePtr ahead = received_text("a:0x1 b:0x2 ");
  // "b" isn't the next item, so it is found by looking ahead and the cursor stays before "a".
  EXPECT_EQ(ahead->asciiGetU32("b"), 2u);
  EXPECT_EQ(ahead->asciiGetU32("a"), 1u);
}

struct NumberCase {
  const char *text;
  u32 value;
};

TEST(StpAsciiReader, NumbersInEveryNotation) {
  // Negative and oversized numbers wrap to 32 bits: -0x10 is 2^32 - 16 = 4294967280, and
  // 99999999999 keeps its low word, 1215752191. Only a lowercase 0x starts a hex number, so 0X10
  // reads as 0. Junk and a missing name also give 0, so a caller can't tell them from a sent zero.
  const NumberCase cases[] = {
      {"v:0x10 ", 16},         {"v:-0x10 ", 4294967280u}, {"v:0X10 ", 0}, {"v:+12 ", 12},
      {"v:0xfFfF ", 0xFFFF},   {"v:99999999999 ", (u32)99999999999ull}, {"v:junk ", 0}, {"w:0x1 ", 0},
  };
  for (const NumberCase &c : cases) {
    MessagePtr got = received_text(c.text);
    EXPECT_EQ(got->asciiGetU32("v"), c.value) << c.text;
  }
}

TEST(StpAsciiReader, ArraysOfWordsAndOfStructs) {
  MessagePtr got = received_text(
      "name:plugin tags:(0x3 )[ alpha beta gamma  ] msgs:(0x2 )[ { id:0x0 name:A flags:0x2  } "
      "{ id:0x1 name:B flags:0x1  }  ] after:0x7 ");
  u32 length;
  const char *name = got->asciiGetWord("name", &length);
  EXPECT_EQ(word_of(name, length), "plugin");
  u32 saved;
  // Besides returning the count, this enters the array, so the following word reads are confined
  // to its elements until asciiLeaveArray gets the same saved value.
  u32 count = got->asciiGetArraySize(&saved, "tags");
  ASSERT_EQ(count, 3u);
  std::vector<std::string> tags;
  for (u32 i = 0; i < count; i++) {
    const char *word = got->asciiNextWord(&length);
    tags.push_back(word_of(word, length));
  }
  got->asciiLeaveArray(&saved);
  EXPECT_EQ(tags, (std::vector<std::string>{"alpha", "beta", "gamma"}));

  count = got->asciiGetArraySize(&saved, "msgs");
  ASSERT_EQ(count, 2u);
  std::vector<std::string> msgs;
  for (u32 i = 0; i < count; i++) {
    // Needs a variable of its own: saved still holds the state for leaving the outer array, and
    // overwriting it would break that leave.
    u32 element;
    got->asciiEnterNextStruct(&element);
    u32 id = got->asciiGetU32("id");
    name = got->asciiGetWord("name", &length);
    // Joins id, name and flags, so the first struct (0x0, A, 0x2) becomes "0A2".
    msgs.push_back(std::to_string(id) + word_of(name, length) + std::to_string(got->asciiGetU32("flags")));
    got->asciiLeaveStruct(&element);
  }
  got->asciiLeaveArray(&saved);
  EXPECT_EQ(msgs, (std::vector<std::string>{"0A2", "1B1"}));
  EXPECT_EQ(got->asciiGetU32("after"), 7u);
}

TEST(StpAsciiReader, QuotedStringsOfAnArrayAreParsedAcrossTheirSpaces) {
  MessagePtr got = received_text("list:(0x3 )[ \"x\" null \"y z\"  ] after:0x7 ");
  u32 saved;
  u32 count = got->asciiGetArraySize(&saved, "list");
  ASSERT_EQ(count, 3u);
  std::vector<std::string> strings;
  // The string is parsed at the cursor, from quote to quote, so "y z" counts as one element where
  // asciiNextWord would work on words. The bare word null gives a null pointer.
  for (u32 i = 0; i < count; i++) strings.push_back(take_string(got->asciiParseString()));
  got->asciiLeaveArray(&saved);
  EXPECT_EQ(strings, (std::vector<std::string>{"x", "<null>", "y z"}));
  EXPECT_EQ(got->asciiGetU32("after"), 7u);
}

TEST(StpAsciiReader, ArrayWithoutCountWarnsUnlessEmpty) {
  // Has to exist before the reads, since it collects the messages they emit.
  OutputCapture capture;
  MessagePtr got = received_text("tags:[ a b ] empty:[ ] ");
  u32 saved;
  EXPECT_EQ(got->asciiGetArraySize(&saved, "tags"), 0u);
  got->asciiLeaveArray(&saved);
  EXPECT_EQ(got->asciiGetArraySize(&saved, "empty"), 0u);
  got->asciiLeaveArray(&saved);
  // Both arrays report 0, but only the one with elements produces a message, so the total is one.
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0].text, "unspecified stp ascii array size\n");
}

// A struct or array the sender left out reads as empty and does not hide the
// elements after it.
TEST(StpAsciiReader, MissingStructInsideElementsKeepsTheRest) {
  MessagePtr got = received_text("msgs:(0x2 )[ { id:0x5  } { id:0x6  }  ] after:0x7 ");
  u32 saved, element, inner;
  u32 count = got->asciiGetArraySize(&saved, "msgs");
  ASSERT_EQ(count, 2u);
  std::vector<u32> ids;
  for (u32 i = 0; i < count; i++) {
    got->asciiEnterNextStruct(&element);
    ids.push_back(got->asciiGetU32("id"));
    // Entering a missing struct still opens a scope, an empty one, and must be paired with its
    // leave call just like a struct that was found.
    got->asciiEnterStruct(&inner, "optional");
    EXPECT_EQ(got->asciiGetU32("id"), 0u) << "nothing is found inside a missing struct";
    got->asciiLeaveStruct(&inner);
    // inner can be reused here because the scope it served has already been left. The same rule
    // holds for arrays: a missing one returns 0 and still needs asciiLeaveArray.
    EXPECT_EQ(got->asciiGetArraySize(&inner, "missing"), 0u);
    got->asciiLeaveArray(&inner);
    got->asciiLeaveStruct(&element);
  }
  got->asciiLeaveArray(&saved);
  EXPECT_EQ(ids, (std::vector<u32>{5, 6}));
  EXPECT_EQ(got->asciiGetU32("after"), 7u);
}

// A struct or array the text ends inside holds everything after its
// opening: the reader stays at the end, so a loop over the announced
// elements finds no more structs instead of entering an earlier one again.
TEST(StpAsciiReader, UnclosedScopeEndsTheReading) {
  const char *const texts[] = {
      "msgs:(0x4 )[ { id:0x5  } { id:0x6 inner:[ x ",
      "msgs:(0x4 )[ { id:0x5  } { id:0x6 inner:{ x:0x1 ",
      "msgs:(0x4 )[ { id:0x5  } { id:0x6 ",
  };
  for (const char *text : texts) {
    SCOPED_TRACE(text);
    OutputCapture capture;
    MessagePtr got = received_text(text);
    u32 saved, element, inner;
    u32 count = got->asciiGetArraySize(&saved, "msgs");
    std::vector<u32> ids;
    for (u32 i = 0; i < count; i++) {
      got->asciiEnterNextStruct(&element);
      ids.push_back(got->asciiGetU32("id"));
      got->asciiEnterStruct(&inner, "inner");
      got->asciiLeaveStruct(&inner);
      got->asciiLeaveStruct(&element);
    }
    got->asciiLeaveArray(&saved);
    // Four structs are announced and two exist. The last two rounds enter nothing and read id as
    // 0; a cursor that moved back would repeat 5 or 6 instead.
    EXPECT_EQ(ids, (std::vector<u32>{5, 6, 0, 0}));
    EXPECT_EQ(got->asciiGetU32("id"), 0u);
  }
}

TEST(StpAsciiReader, StructItemsAndItemsBehindIt) {
  MessagePtr got = received_text("s:{ x:0x1 inner:{ y:\"}\" } z:0x3 } t:0x4 ");
  u32 saved;
  got->asciiEnterStruct(&saved, "s");
  // Looking ahead for "z" steps over x and the whole inner struct. The brace inside the quoted "}"
  // closes nothing; if it did, the scope would end before z.
  EXPECT_EQ(got->asciiGetU32("z"), 3u);
  EXPECT_EQ(got->asciiGetU32("t"), 0u) << "items outside the struct are not found inside";
  // Leaving moves the cursor behind the struct's closing brace although x and inner were never
  // consumed.
  got->asciiLeaveStruct(&saved);
  EXPECT_EQ(got->asciiGetU32("t"), 4u);
}

TEST(StpAsciiReader, CommandNameIsPeekedBeforeTheItems) {
  MessagePtr got = received_text("DoThing __action:0x2 ");
  u32 length;
  // Peeking leaves the cursor in place. The command name has no colon, so the lookup that follows
  // steps over it as a bare value.
  const char *word = got->asciiPeekWord(&length);
  EXPECT_EQ(word_of(word, length), "DoThing");
  EXPECT_EQ(got->asciiGetU32("__action"), 2u);
}

// Every item of a body, nested ones inside brackets, read with the
// iteration readers: "name=value" for values, "name{...}" and "name[...]"
// for structs and arrays.
std::string walk_items(STPMessage &message);

// Expects the cursor to stand at value, as asciiNextItem leaves it, and picks the form by the
// first character. Structs recurse through walk_items; array elements are listed as raw text
// without descending, so a struct element appears as "{ k:0x3 }".
std::string walk_value(STPMessage &message, const char *value) {
  u32 saved, length;
  std::string text;
  if (*value == '{') {
    message.asciiEnterNextStruct(&saved);
    text = "{" + walk_items(message) + "}";
    message.asciiLeaveStruct(&saved);
  } else if (*value == '(' || *value == '[') {
    u32 count = message.asciiEnterNextArray(&saved);
    text = std::to_string(count) + "[";
    while (const char *element = message.asciiNextValue(&length)) text += word_of(element, length) + ",";
    text += "]";
    message.asciiLeaveArray(&saved);
  } else {
    // Only measures the value and doesn't move the cursor; the next asciiNextItem passes over it.
    // asciiSkipValue also runs over the spaces behind the value, so these end up in the output:
    // "0x1 " plus the separator from walk_items gives "a=0x1  ".
    text = "=" + word_of(value, (u32)(STPMessage::asciiSkipValue(value) - value));
  }
  return text;
}

std::string walk_items(STPMessage &message) {
  std::string text;
  u32 length;
  const char *value;
  while (const char *name = message.asciiNextItem(&length, &value))
    text += word_of(name, length) + walk_value(message, value) + " ";
  return text;
}

TEST(StpAsciiReader, IterationVisitsEveryItemInOrder) {
  MessagePtr got = received_text(
      "a:0x1 s:\"x } y\" st:{ i:0x2 in:{ j:w  }  } arr:(0x3 )[ 1 \"two 2\" { k:0x3 }  ] :bare  last:0x9 ");
  // The item ":bare" has an empty name, yet iteration goes on, because the end is marked by a null
  // name pointer and not by a zero length.
  EXPECT_EQ(walk_items(*got),
            "a=0x1  s=\"x } y\"  st{i=0x2  in{j=w   } } arr3[1,\"two 2\",{ k:0x3 },] =bare   last=0x9  ");
  u32 length;
  const char *value;
  // At the end the out parameters are reset too, so no stale length or value pointer remains from
  // the last item.
  EXPECT_EQ(got->asciiNextItem(&length, &value), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(value, nullptr);
}

// The next item's name, "<none>" at the end.
std::string next_item_name(STPMessage &message) {
  u32 length;
  const char *value;
  const char *name = message.asciiNextItem(&length, &value);
  return name != nullptr ? word_of(name, length) : "<none>";
}

TEST(StpAsciiReader, IterationMixesWithTheNamedReaders) {
  MessagePtr got = received_text("a:0x1 b:\"text\" c:0x3 d:0x4 ");
  // A value passed over, one read at the cursor, then an in-order read by
  // name.
  EXPECT_EQ(next_item_name(*got), "a");
  EXPECT_EQ(next_item_name(*got), "b");
  // Works because asciiNextItem stops at the value of "b" and not behind it.
  EXPECT_EQ(take_string(got->asciiParseString()), "text");
  EXPECT_EQ(got->asciiGetU32("c"), 3u);
  EXPECT_EQ(next_item_name(*got), "d");
  EXPECT_EQ(next_item_name(*got), "<none>");

  // A word without a colon where an item should stand ends the reading.
  MessagePtr broken = received_text("a:0x1 junk b:0x2 ");
  EXPECT_EQ(next_item_name(*broken), "a");
  EXPECT_EQ(next_item_name(*broken), "<none>");
  // The failed iteration has ended the reading, so even the intact "b" is gone. A lookup by name
  // with no iteration before it would step over a bare word.
  EXPECT_EQ(broken->asciiGetU32("b"), 0u);
}

TEST(StpAsciiReader, AnArrayOpensAtTheCursorAsByName) {
  struct Case {
    const char *text;
    u32 count;
    const char *after;  // the value read after leaving the array
  } cases[] = {
      {"(0x2 )[ p q  ] 0x7 ", 2, "0x7"},
      {"[  ] 0x7 ", 0, "0x7"},
      {"0x5 0x7 ", 0, nullptr},  // no array there: nothing is found inside
  };
  for (const Case &c : cases) {
    MessagePtr got = received_text(c.text);
    u32 saved, length;
    EXPECT_EQ(got->asciiEnterNextArray(&saved), c.count) << c.text;
    for (u32 i = 0; i < c.count; i++) EXPECT_NE(got->asciiNextValue(&length), nullptr) << c.text;
    // One read more than the count must give null: iteration stops at the closing bracket and
    // doesn't run on to 0x7.
    EXPECT_EQ(got->asciiNextValue(&length), nullptr) << c.text;
    got->asciiLeaveArray(&saved);
    const char *after = got->asciiNextValue(&length);
    // With no array at the cursor, only the empty scope is checked; what the next read returns
    // after leaving it is left open.
    if (c.after == nullptr) continue;
    ASSERT_NE(after, nullptr) << c.text;
    EXPECT_EQ(word_of(after, length), c.after);
  }
}

TEST(StpAsciiReader, SkipValueStepsOverEachKind) {
  const char *text = "(0x2 )[ a { b:\"]\" } ] \"q\\\"\" {x:[1]} word next";
  // A count and the array behind it are skipped together as one value, along with the spaces that
  // follow. The "]" in quotes doesn't close the array, and below, the escaped quote doesn't end
  // the string.
  const char *p = STPMessage::asciiSkipValue(text);
  EXPECT_STREQ(p, "\"q\\\"\" {x:[1]} word next");
  p = STPMessage::asciiSkipValue(p);
  EXPECT_STREQ(p, "{x:[1]} word next");
  p = STPMessage::asciiSkipValue(p);
  EXPECT_STREQ(p, "word next");
  p = STPMessage::asciiSkipValue(p);
  EXPECT_STREQ(p, "next");
}

// ---------------------------------------------------------------- peer faults

struct FaultCase {
  const char *what;
  // A std::string and not a literal pointer, since some bodies are built by repetition.
  std::string text;
};

// Broken bodies: no reader may read past the text, loop, or take the count
// for granted. Each body has no zero word of its own.
TEST(StpAsciiFaults, BrokenBodiesReadAsAbsent) {
  // The long bodies test cost as well as bounds: a reader using one stack frame per bracket would
  // need 200000 of them for the deep nesting, and one that rescans the text for every parenthesis
  // would take quadratic time.
  const FaultCase cases[] = {
      {"empty body", ""},
      {"name without colon", "name"},
      {"open quote", "s:\"abc"},
      {"quote ending in a backslash", "s:\"abc\\"},
      {"open struct", "s:{ a:{ b:["},
      {"open count", "tags:(0x5 "},
      {"count without array", "tags:(0x2 ) x"},
      {"stray closers", "] } ] a:0x1"},
      {"deep nesting", std::string(100000, '{') + std::string(100000, '[')},
      {"colons only", std::string(1000, ':')},
      {"parentheses", std::string(50000, '(') + ")"},
  };
  for (const FaultCase &c : cases) {
    SCOPED_TRACE(c.what);
    OutputCapture capture;
    MessagePtr got = received_text(c.text);
    u32 saved, element, length;
    // The value isn't compared because the bodies differ; what counts is that the call returns.
    got->asciiGetU32("a");
    gen_free_hook(got->asciiGetString("s"));
    got->asciiEnterStruct(&saved, "s");
    got->asciiGetStringRef("b", &length);
    got->asciiLeaveStruct(&saved);
    u32 count = got->asciiGetArraySize(&saved, "tags");
    // Every element takes up text, so a believable count can't exceed the body's size. This also
    // bounds the loop below.
    EXPECT_LE(count, c.text.size());
    for (u32 i = 0; i < count; i++) {
      got->asciiEnterNextStruct(&element);
      got->asciiNextWord(&length);
      got->asciiLeaveStruct(&element);
    }
    got->asciiLeaveArray(&saved);
    // No body contains this name, so the search has to run out and report 0.
    EXPECT_EQ(got->asciiGetU32("zz"), 0u);
  }
}

// A '(' that no count and ')' follow is a word of its own: the reader once
// searched the rest of the text for a ')', which cost the rest of the text
// for every such item and, when a later count had one, skipped every item up
// to it.
TEST(StpAsciiFaults, AnUnclosedCountIsAWordAndHidesNothingBehindIt) {
  const char *text = "x:( a:0x5 y:(0x1 b:0x6 tags:(0x2 )[ p q ] ";
  MessagePtr got = received_text(text);
  // "x:(" has the single word "(" as its value, so "a" is the next item. Likewise "(0x1" is the
  // whole value of "y", although a complete count "(0x2 )" follows later.
  EXPECT_EQ(got->asciiGetU32("a"), 5u);
  EXPECT_EQ(got->asciiGetU32("b"), 6u);
  u32 saved, length;
  ASSERT_EQ(got->asciiGetArraySize(&saved, "tags"), 2u);
  const char *word = got->asciiNextWord(&length);
  EXPECT_EQ(word_of(word, length), "p");
  EXPECT_STREQ(STPMessage::asciiSkipValue("( a:0x5"), "a:0x5");
  EXPECT_STREQ(STPMessage::asciiSkipValue("(0x1 b:0x6 (0x2 )[ p ] z"), "b:0x6 (0x2 )[ p ] z");
}

// A bare value among the items of a struct is stepped over as one value:
// the reader once searched for the next colon anywhere behind it, which cost
// the rest of the text for every field looked up in every struct, skipped
// the item after it and found items outside the struct.
TEST(StpAsciiFaults, ABareValueIsSteppedOverAsOneValue) {
  MessagePtr got = received_text("s:{ a id:0x5 } t:{ b } x:{ } id:0x7 ");
  u32 saved;
  got->asciiEnterStruct(&saved, "s");
  EXPECT_EQ(got->asciiGetU32("id"), 5u) << "the item behind a bare word is found";
  got->asciiLeaveStruct(&saved);
  got->asciiEnterStruct(&saved, "t");
  EXPECT_EQ(got->asciiGetU32("id"), 0u) << "items outside the struct are not found inside";
  got->asciiLeaveStruct(&saved);
  // Leaving "t" puts the cursor before "x", and the lookup passes over that empty struct to reach
  // the outer id.
  EXPECT_EQ(got->asciiGetU32("id"), 7u);
}

TEST(StpAsciiFaults, HugeCountIsCutToTheText) {
  OutputCapture capture;
  MessagePtr got = received_text("tags:(0xffffffff )[ a b ] ");
  u32 saved;
  // The announced 4294967295 is cut down to what the remaining text could hold, so a caller can
  // loop or allocate by the result. The cut is reported with one message.
  u32 count = got->asciiGetArraySize(&saved, "tags");
  EXPECT_LE(count, 5u);
  EXPECT_EQ(capture.messages().size(), 1u);
}

}  // namespace
