/*
 * Checks that the fields a binary STP message is written with come back the same, and that damaged
 * bodies cannot lead a read outside its scope. The well-formed cases mostly build a message with
 * the binPut calls, pass it through received_copy and read the result with the binGet calls; cases
 * a sender would not produce assemble the body word by word and hand it to received_body. Reads
 * share a position inside the received message, so the order of the binGet calls is part of what
 * each test checks. Strings and arrays that a read allocates are released with gen_free_hook,
 * while warnings are gathered by an OutputCapture that must exist before the reads.
 */
#include "stp_binary_codec.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "gen_alloc.h"
#include "output_capture.h"
#include "stp_message.h"
#include "stp_test_util.h"

namespace {

// Takes ownership of text: the content is copied first and the original then freed. A null pointer
// becomes "<null>", so a comparison can tell a missing or null string from an empty one.
std::string take_string(char *text) {
  std::string copy = text != nullptr ? text : "<null>";
  gen_free_hook(text);
  return copy;
}

// Three u32 fields a=1, b=2, c=3 (ids 1, 2, 3).
MessagePtr three_fields() {
  MessagePtr sent = new_message(STP_MSG_BINARY);
  sent->binPutU32(1, 1);
  sent->binPutU32(2, 2);
  sent->binPutU32(3, 3);
  return received_copy(*sent);
}

TEST(StpBinaryReader, FieldsReadInOrderAreConsumed) {
  MessagePtr got = three_fields();
  EXPECT_EQ(got->binGetU32(1), 1u);
  EXPECT_EQ(got->binGetU32(2), 2u);
  // The failed lookup must not move the position either: field 3 is still found by the next read.
  EXPECT_EQ(got->binGetU32(1), 0u) << "a consumed field is not found again";
  EXPECT_EQ(got->binGetU32(3), 3u);
}

// Reading 3 first passes over 1 and 2 without consuming them, so a reader that simply moved its
// position behind the field found would fail here.
TEST(StpBinaryReader, FieldReadAheadLeavesEarlierFieldsInPlace) {
  MessagePtr got = three_fields();
  EXPECT_EQ(got->binGetU32(3), 3u);
  EXPECT_EQ(got->binGetU32(1), 1u);
  EXPECT_EQ(got->binGetU32(2), 2u);
}

TEST(StpBinaryReader, MissingPeerFieldReadsZeroWithoutConsuming) {
  MessagePtr got = three_fields();
  // Neither -1 nor 9 was sent. Fields 1 and 2 must still read afterwards, which shows that a miss
  // leaves the position alone, for numbers and strings alike.
  EXPECT_EQ(got->binGetU32(-1), 0u);
  EXPECT_EQ(got->binGetString(-1), nullptr);
  EXPECT_EQ(got->binGetU32(9), 0u);
  EXPECT_EQ(got->binGetU32(1), 1u);
  EXPECT_EQ(got->binGetU32(2), 2u);
}

TEST(StpBinaryReader, ValuesOfEveryTypeReadBack) {
  MessagePtr sent = new_message(STP_MSG_BINARY);
  sent->binPutU8(1, 0xAB);
  sent->binPutU16(2, 0xBEEF);
  // The low word is passed first: 0x89ABCDEF and 0x01234567 read back as 0x0123456789ABCDEF.
  sent->binPutU64(3, 0x89ABCDEF, 0x01234567);
  // Null and "" are different values on the wire: field 4 must come back as null and field 5 as an
  // empty string.
  sent->binPutString(4, nullptr);
  sent->binPutString(5, "");
  sent->binPutString(6, "text");
  sent->binPutF32(7, 1.5f);
  sent->binPutF64(8, -2.25);
  MessagePtr got = received_copy(*sent);
  EXPECT_EQ(got->binGetU8(1), 0xABu);
  EXPECT_EQ(got->binGetU16(2), 0xBEEFu);
  EXPECT_EQ(got->binGetU64(3), 0x0123456789ABCDEFull);
  EXPECT_EQ(take_string(got->binGetString(4)), "<null>");
  EXPECT_EQ(take_string(got->binGetString(5)), "");
  // The Ref variant's result is not handed to gen_free_hook, unlike that of binGetString.
  EXPECT_STREQ(got->binGetStringRef(6), "text");
  // 1.5 and -2.25 are exact in binary floating point, so plain equality is enough.
  EXPECT_EQ(got->binGetF32(7), 1.5f);
  EXPECT_EQ(got->binGetF64(8), -2.25);
}

// Body flag 0x200: u64 low word first and arrays carrying their element
// size, which the reader converts to the size it asks for.
TEST(StpBinaryReader, BodyFlagSwitchesWordOrderAndElementSizes) {
  // The array's size word is 10: 4 bytes for the count of 2, 2 for the element size and its
  // padding, and 4 for two u16 elements.
  Bytes body = words({stp_field_tag(3, STP_FIELD_U64), 0x89ABCDEF, 0x01234567, stp_field_tag(4, STP_FIELD_ARRAY),
                      10, 2});
  body.push_back(2);  // the sender's element size, then padding to 2
  body.push_back(0);
  // The elements 0x1234 and 0x5678, low byte first.
  body.insert(body.end(), {0x34, 0x12, 0x78, 0x56});
  body.resize(body.size() + 2, 0);  // padding behind the 10-byte field, then the end tag
  put_word(body, 0);
  MessagePtr got = received_body(STP_MSG_BINARY, body, STP_FLAG_BODY_BYTE_ORDER);
  EXPECT_EQ(got->binGetU64(3), 0x0123456789ABCDEFull);
  u32 count = 0;
  // Asks for 4-byte elements although 2-byte ones were sent, so each must be widened and not two
  // of them merged into one u32.
  u32 *values = (u32 *)got->binGetArray(4, &count, 4);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(values[0], 0x1234u);
  EXPECT_EQ(values[1], 0x5678u);
  gen_free_hook(values);
}

TEST(StpBinaryReader, StructsNestAndLeaveToTheFieldBehindThem) {
  MessagePtr sent = new_message(STP_MSG_BINARY);
  // Each open struct needs its own mark, filled by binBeginStruct and handed back to binEndStruct,
  // the inner one first.
  u32 outer, inner;
  sent->binBeginStruct(10, &outer);
  sent->binPutU32(1, 11);
  sent->binBeginStruct(20, &inner);
  sent->binPutU8(1, 1);
  sent->binEndStruct(&inner);
  sent->binPutU32(2, 12);
  sent->binEndStruct(&outer);
  sent->binPutU32(1, 99);
  MessagePtr got = received_copy(*sent);

  // Each entered scope keeps what is needed to return in its own two words, so nested scopes need
  // separate storage and are left in reverse order.
  u32 savedOuter[2], savedInner[2];
  got->binEnterField(savedOuter, 10);
  EXPECT_EQ(got->binGetU32(1), 11u);
  got->binEnterField(savedInner, 20);
  EXPECT_EQ(got->binGetU8(1), 1u);
  EXPECT_EQ(got->binGetU32(2), 0u) << "a field of the outer struct is not in the inner scope";
  got->binLeaveField(savedInner);
  EXPECT_EQ(got->binGetU32(2), 12u);
  // Id 1 occurs in the outer struct, the inner struct and behind both. Reading 99 next proves that
  // leaving moves behind the struct instead of searching it again.
  got->binLeaveField(savedOuter);
  EXPECT_EQ(got->binGetU32(1), 99u) << "after leaving, id 1 is the field behind the struct";
}

TEST(StpBinaryReader, AbsentStructIsAnEmptyScope) {
  MessagePtr got = three_fields();
  u32 saved[2];
  // Entering a missing struct still has to be paired with a leave. In between, id 1 reads 0
  // although the surrounding scope has it, and after the leave it is found there.
  got->binEnterField(saved, 42);
  EXPECT_EQ(got->binGetU32(1), 0u);
  got->binLeaveField(saved);
  EXPECT_EQ(got->binGetU32(1), 1u);
}

// The fixed ids 22 and 23 may equal named ids of the same scope; reading in
// the written order keeps them apart.
TEST(StpBinaryReader, ElementArraysReadInOrderBesideCollidingNames) {
  MessagePtr sent = new_message(STP_MSG_BINARY);
  sent->binPutU32(121, 2);
  sent->binPutU32(STP_ARRAY_COUNT_ID, 2);
  for (u32 i = 0; i < 2; i++) {
    u32 mark;
    sent->binBeginStruct(STP_ARRAY_ELEMENT_ID, &mark);
    // The string inside the element struct carries the element id too, so the same id is used at
    // two depths.
    sent->binPutString(STP_ARRAY_ELEMENT_ID, i == 0 ? "first" : "second");
    sent->binEndStruct(&mark);
  }
  sent->binPutString(STP_ARRAY_COUNT_ID, "named 22");
  MessagePtr got = received_copy(*sent);

  EXPECT_EQ(got->binGetU32(121), 2u);
  u32 next;
  // next carries the position from one element to the following one; binGetElementCount sets it
  // and each binEnterElement takes it.
  u32 count = got->binGetElementCount(&next);
  ASSERT_EQ(count, 2u);
  std::vector<std::string> names;
  for (u32 i = 0; i < count; i++) {
    u32 saved[2];
    ASSERT_TRUE(got->binEnterElement(saved, &next));
    names.push_back(take_string(got->binGetString(STP_ARRAY_ELEMENT_ID)));
    got->binLeaveField(saved);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
  // The count with this same id was consumed earlier, so the lookup now reaches the string behind
  // the elements.
  EXPECT_EQ(take_string(got->binGetString(STP_ARRAY_COUNT_ID)), "named 22");
}

// A field the sender left out must not make later reads find consumed
// elements again.
TEST(StpBinaryReader, MissingFieldKeepsElementsInOrder) {
  MessagePtr sent = new_message(STP_MSG_BINARY);
  sent->binPutU32(STP_ARRAY_COUNT_ID, 3);
  for (const char *name : {"x", "y", "z"}) sent->binPutString(STP_ARRAY_ELEMENT_ID, name);
  sent->binPutU32(7, 70);
  MessagePtr got = received_copy(*sent);
  EXPECT_EQ(got->binGetU32(5), 0u) << "not sent";
  u32 next;
  u32 count = got->binGetElementCount(&next);
  ASSERT_EQ(count, 3u);
  std::string names;
  for (u32 i = 0; i < count; i++) {
    // A miss before every element: if it sent the search back to the start, "x" would be found
    // again instead of "y".
    names += take_string(got->binGetString(6));  // also not sent
    names += take_string(got->binGetElementString(&next));
  }
  EXPECT_EQ(names, "<null>x<null>y<null>z");
  EXPECT_EQ(got->binGetU32(7), 70u);
}

TEST(StpBinaryReader, CountedArraysOfEverySizeReadBack) {
  const u8 bytes[] = {1, 2, 3};
  const u16 halves[] = {0x1111, 0x2222};
  const u64 longs[] = {0x0000000100000002ull, 0xFFFFFFFF00000000ull};
  MessagePtr sent = new_message(STP_MSG_BINARY);
  sent->binPutCountedArray(1, bytes, 3, 1);
  sent->binPutCountedArray(2, halves, 2, 2);
  sent->binPutCountedArray(3, longs, 2, 8);
  sent->binPutCountedArray(4, nullptr, 0, 8);
  MessagePtr got = received_copy(*sent);
  u32 count;
  u8 *gotBytes = (u8 *)got->binGetArray(1, &count, 1);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(memcmp(gotBytes, bytes, 3), 0);
  u16 *gotHalves = (u16 *)got->binGetArray(2, &count, 2);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(memcmp(gotHalves, halves, 4), 0);
  u64 *gotLongs = (u64 *)got->binGetArray(3, &count, 8);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(memcmp(gotLongs, longs, 16), 0);
  // An empty array gives null and a count of 0, so there is nothing to free for field 4.
  EXPECT_EQ(got->binGetArray(4, &count, 8), nullptr);
  EXPECT_EQ(count, 0u);
  gen_free_hook(gotBytes);
  gen_free_hook(gotHalves);
  gen_free_hook(gotLongs);
}

TEST(StpBinaryReader, UncountedArrayFillsTheCallersStorage) {
  const u32 values[] = {7, 8};
  MessagePtr sent = new_message(STP_MSG_BINARY);
  sent->binPutArray(5, values, 2, 4);
  MessagePtr got = received_copy(*sent);
  // Filled with ones so that the zero expected in the last element must have been written by the
  // reader. The field's 8 bytes supply two of the three u32 elements.
  u32 into[3] = {1, 1, 1};
  got->binGetArrayInto(5, into, 3, 4);
  EXPECT_EQ(into[0], 7u);
  EXPECT_EQ(into[1], 8u);
  EXPECT_EQ(into[2], 0u) << "elements the field lacks are zero";
}

// ---------------------------------------------------------------- peer faults

struct FaultCase {
  // Shown by SCOPED_TRACE to tell which case failed.
  const char *what;
  Bytes body;
  // Whether reading the body must produce at least one captured message.
  bool warns;
};

// Each body is followed by a u32 field id 9 = 0x99 outside the faulty part
// where that makes sense; no case may read outside its scope or hang.
TEST(StpBinaryFaults, SizesBeyondTheirScopeEndTheScope) {
  // As signed numbers 0xFFFFFFF8 is -8 and 0xFFFFFFFC is -4; adding either to a position would
  // step backwards and could repeat forever. In the third case an intact field 9 follows, yet it
  // must read 0, because a broken size ends the scope.
  const FaultCase cases[] = {
      {"size word past the body", words({stp_field_tag(5, STP_FIELD_STRUCT), 0x1000, 0}), true},
      {"negative size word", words({stp_field_tag(5, STP_FIELD_STRUCT), 0xFFFFFFF8u, 0, 0}), true},
      {"size word of a skipped field negative",
       words({stp_field_tag(5, STP_FIELD_ARRAY), 0xFFFFFFFCu, stp_field_tag(9, STP_FIELD_U32), 0x99, 0}), true},
      {"string length past the body", words({stp_field_tag(5, STP_FIELD_STRING), 0x7FFFFFFF, 0}), true},
      {"tag cut short by the body end", {0x24, 0x09}, true},
  };
  for (const FaultCase &c : cases) {
    SCOPED_TRACE(c.what);
    OutputCapture capture;
    MessagePtr got = received_body(STP_MSG_BINARY, c.body);
    EXPECT_EQ(got->binGetU32(9), 0u);
    EXPECT_EQ(got->binGetString(5), nullptr);
    EXPECT_EQ(!capture.messages().empty(), c.warns) << capture.joined();
  }
}

TEST(StpBinaryFaults, InnerFieldCannotReachOutOfItsStruct) {
  // Struct 5 of 12 bytes holds a string claiming 100 bytes; field 9 follows
  // the struct.
  Bytes body = words({stp_field_tag(5, STP_FIELD_STRUCT), 12, stp_field_tag(6, STP_FIELD_STRING), 100, 0x41414141,
                      stp_field_tag(9, STP_FIELD_U32), 0x99, 0});
  OutputCapture capture;
  MessagePtr got = received_body(STP_MSG_BINARY, body);
  u32 saved[2];
  got->binEnterField(saved, 5);
  EXPECT_EQ(got->binGetString(6), nullptr);
  EXPECT_EQ(got->binGetU32(9), 0u);
  got->binLeaveField(saved);
  // Leaving relies on the struct's own size, not on the string's claim, so field 9 is found
  // directly behind it.
  EXPECT_EQ(got->binGetU32(9), 0x99u);
  EXPECT_FALSE(capture.messages().empty());
}

TEST(StpBinaryFaults, BrokenFieldIsReportedOnceAndFieldsBeforeItStay) {
  Bytes body = words({stp_field_tag(1, STP_FIELD_U32), 11, stp_field_tag(5, STP_FIELD_STRUCT), 0xFFFFFFF8u,
                      stp_field_tag(2, STP_FIELD_U32), 22, 0});
  OutputCapture capture;
  MessagePtr got = received_body(STP_MSG_BINARY, body);
  // The search for 2 meets the broken field 5 and stops there. The search for 5 runs into the same
  // fault, which must not be reported again, and field 1 in front of it stays readable.
  EXPECT_EQ(got->binGetU32(2), 0u);
  EXPECT_EQ(got->binGetU32(5), 0u);
  EXPECT_EQ(got->binGetU32(1), 11u);
  EXPECT_EQ(capture.messages().size(), 1u) << capture.joined();
}

TEST(StpBinaryFaults, ArrayCountsAreBoundByTheBytesPresent) {
  // Counted array field 4 announcing 0xFFFFFFFF u64 elements with 8 bytes.
  Bytes body = words({stp_field_tag(4, STP_FIELD_ARRAY), 12, 0xFFFFFFFFu, 1, 2,
                      stp_field_tag(STP_ARRAY_COUNT_ID, STP_FIELD_U32), 0x40000000, 0});
  OutputCapture capture;
  MessagePtr got = received_body(STP_MSG_BINARY, body);
  // Starts at 7 so that the 0 expected below must have been stored by the call.
  u32 count = 7;
  EXPECT_EQ(got->binGetArray(4, &count, 8), nullptr);
  EXPECT_EQ(count, 0u);
  u32 next;
  EXPECT_EQ(got->binGetElementCount(&next), 0u) << "only the end tag is left for elements";
  // One message for the array's count and one for the element count.
  EXPECT_EQ(capture.messages().size(), 2u) << capture.joined();
}

// A peer's count decides nothing about storage: an array holds at most the
// element fields present behind its count, and each is read once, also when
// the scope is read out of order and every read is a scan.
TEST(StpBinaryFaults, ElementArraysHoldOnlyTheElementFieldsPresent) {
  // One element of 4096 bytes: a limit worked out from the bytes left, not from the fields
  // present, would allow far more than one element.
  const std::string longText(4096, 'L');
  struct Case {
    const char *what;
    // Reads field 9, which lies behind the elements, before anything else, so that the later reads
    // have to go back.
    bool readAhead;
    u32 announced;
    std::vector<std::string> elements;
    std::string expected;
  } cases[] = {
      {"in order, count beyond the elements", false, 1000, {"a", "b"}, "a,b,"},
      {"out of order, elements in turn", true, 3, {"x", "y", "z"}, "x,y,z,"},
      {"out of order, count of 2^31 before one long string", true, 0x80000000u, {longText}, longText + ","},
      {"out of order, fewer announced than present", true, 1, {"p", "q"}, "p,"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    MessagePtr sent = new_message(STP_MSG_BINARY);
    sent->binPutU32(5, 50);
    sent->binPutU32(STP_ARRAY_COUNT_ID, c.announced);
    for (const std::string &text : c.elements) sent->binPutString(STP_ARRAY_ELEMENT_ID, text.c_str());
    // Room in the scope for many more elements than are present.
    for (u32 i = 0; i < 64; i++) sent->binPutU32(9, 90 + i);
    MessagePtr got = received_copy(*sent);
    OutputCapture capture;
    if (c.readAhead) {
      EXPECT_EQ(got->binGetU32(9), 90u);
    }
    EXPECT_EQ(got->binGetU32(5), 50u);
    u32 next;
    u32 count = got->binGetElementCount(&next);
    std::string texts;
    for (u32 i = 0; i < count; i++) texts += take_string(got->binGetElementString(&next)) + ",";
    EXPECT_EQ(texts, c.expected);
    // Only a count above the elements present is reported. Announcing 1 with "p" and "q" present
    // yields "p," and no message.
    EXPECT_EQ(capture.messages().size(), c.announced > c.elements.size() ? 1u : 0u) << capture.joined();
  }
}

// An array announcing more elements than follow it keeps only its own: the
// elements of the next array are not counted into it.
TEST(StpBinaryFaults, AnArrayEndsAtTheFirstFieldThatIsNoElement) {
  MessagePtr sent = new_message(STP_MSG_BINARY);
  sent->binPutU32(STP_ARRAY_COUNT_ID, 3);
  sent->binPutString(STP_ARRAY_ELEMENT_ID, "a");
  sent->binPutU32(9, 90);
  sent->binPutU32(STP_ARRAY_COUNT_ID, 2);
  sent->binPutString(STP_ARRAY_ELEMENT_ID, "x");
  sent->binPutString(STP_ARRAY_ELEMENT_ID, "y");
  MessagePtr got = received_copy(*sent);
  OutputCapture capture;
  std::string arrays;
  // The first round announces 3 but meets field 9 after "a", so it yields one element. Reading
  // field 9 then leads on to the second count, whose 2 elements match, hence a single message
  // overall.
  for (int array = 0; array < 2; array++) {
    u32 next;
    u32 count = got->binGetElementCount(&next);
    for (u32 i = 0; i < count; i++) arrays += take_string(got->binGetElementString(&next)) + ",";
    arrays += "|";
    if (array == 0) {
      EXPECT_EQ(got->binGetU32(9), 90u);
    }
  }
  EXPECT_EQ(arrays, "a,|x,y,|");
  EXPECT_EQ(capture.messages().size(), 1u) << capture.joined();
}

}  // namespace
