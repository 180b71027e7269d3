// Whole frames of a table of messages, written out by hand word by word from
// the wire format, against what the message and the codecs produce; and the
// same frames read back through the codecs.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "gen_alloc.h"
#include "stp_binary_codec.h"
#include "stp_message.h"
#include "stp_test_util.h"

namespace {

// The left operand is taken by value, so a chain of + extends a temporary copy and no operand is
// altered. Table rows use this to join header words, body words and text.
Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Text bytes padded with zeros to `size`.
Bytes text(const char *chars, size_t size) {
  // strlen leaves the terminator out, and the resize supplies it: "PDtrace" with size 8 gives
  // seven letters and one zero, matching the wire length 8 that counts the terminator. A size
  // below the text's length would cut the text.
  Bytes bytes(chars, chars + strlen(chars));
  bytes.resize(size, 0);
  return bytes;
}

// An ascii body: the text, zeros to the next word, and the zero word.
Bytes ascii_body(const std::string &chars) {
  Bytes bytes = text_bytes(chars);
  // The length is rounded up to a multiple of 4 and one more word is added. The negotiation text
  // has 141 characters, so it grows to 144 and then 148, the body size in that row's header.
  bytes.resize((bytes.size() + 3) / 4 * 4 + 4, 0);
  return bytes;
}

// Ends up in header word 9 of the binary and reply rows; the control and ascii rows pass 0 there.
const u32 kConversation = 0x00010001;

// The sequence is not an argument of create, so it is set here and shows up as header word 4. The
// rows hand their raw pointer to the returned MessagePtr and do not delete it themselves.
MessagePtr numbered(STPMessage *message, u32 sequence) {
  message->setSequence(sequence);
  return MessagePtr(message);
}

struct GoldenCase {
  const char *what;
  // A plain function pointer, so the lambdas in the table cannot capture anything; each call
  // builds a new message.
  MessagePtr (*make)();
  Bytes frame;
};

// The read-back test picks rows by index (0, 2, 4 and 7), so a new row belongs at the end unless
// those indices are changed with it.
std::vector<GoldenCase> golden_cases() {
  std::vector<GoldenCase> cases;
  cases.push_back(
      {"request: u8, u32, string, u64 high word first, null and empty string",
       [] {
         // The arguments land in the header as words 2, 3, 6, 7, 5, 8, 9 and 10, in that order.
         // Word 0 is the header size 44 and word 1 the body size, here 68.
         STPMessage *m = STPMessage::create(1, 2, STP_MSG_BINARY, 5, 0, STP_FLAG_REPLY_WANTED, kConversation, 1);
         // A tag word is the id shifted left by 8 plus the type: 97 is 0x61, so a u8 field starts
         // with 0x6121. Its single byte is then padded to the next word.
         m->binPutU8(97, 1);
         m->binPutU32(213, 7);
         m->binPutString(10, "PDtrace");
         // The low half is the first argument but the high half goes out first.
         m->binPutU64(106, 0x89ABCDEF, 0x01234567);
         // Null and empty differ only in length: null is length 0 with no bytes, empty is length 1
         // with the terminator, padded to a word.
         m->binPutString(174, nullptr);
         m->binPutString(45, "");
         return numbered(m, 2);
       },
       words({44, 68, 1, 2, 2, 0, 15, 5, 1, kConversation, 1}) +
           words({0x6121, 0x00000001, 0xD524, 7, 0x0A10, 8}) + text("PDtrace", 8) +
           words({0x6A28, 0x01234567, 0x89ABCDEF, 0xAE10, 0, 0x2D10, 1, 0, 0})});
  cases.push_back(
      {"struct whose length leaves out the padding behind its last byte",
       [] {
         STPMessage *m = STPMessage::create(1, 2, STP_MSG_BINARY, 4, 0, STP_FLAG_NO_RESPONSE, kConversation, 1);
         u32 mark;
         m->binBeginStruct(193, &mark);
         m->binPutU8(175, 1);
         m->binPutU64(172, 0x80001000, 0);
         m->binPutU8(180, 1);
         // The length counts 8 bytes for the first u8 with its padding, 12 for the u64 and 5 for
         // the last u8: 25. The three zeros that align the next tag come after the struct and are
         // not in it.
         m->binEndStruct(&mark);
         m->binPutU8(61, 1);
         m->binPutU8(105, 0);
         return numbered(m, 3);
       },
       words({44, 56, 1, 2, 3, 0, 15, 4, 2, kConversation, 1}) +
           words({0xC140, 25, 0xAF21, 1, 0xAC28, 0, 0x80001000, 0xB421, 1, 0x3D21, 1, 0x6921, 0, 0})});
  cases.push_back(
      {"body flag 0x200: u64 low word first, array with its element size",
       [] {
         static const u64 element = 0x0000000100000002ull;
         STPMessage *m = STPMessage::create(1, 2, STP_MSG_BINARY, 8, 0, 0x202, kConversation, 1);
         m->binPutU64(106, 0x11111111, 0x22222222);
         // Under this flag the length is 16: 4 for the count, 4 for the element size and 8 for the
         // element, whose low half 2 comes before its high half 1.
         m->binPutCountedArray(173, &element, 1, 8);
         return numbered(m, 4);
       },
       words({44, 40, 1, 2, 4, 0, 15, 8, 0x202, kConversation, 1}) +
           words({0x6A28, 0x11111111, 0x22222222, 0xAD50, 16, 1, 0x00000008, 2, 1, 0})});
  cases.push_back(
      {"counted arrays: empty, bytes, u64 high word first",
       [] {
         static const u8 bytes[] = {1, 2, 3};
         static const u64 element = 0x0000000100000002ull;
         STPMessage *m = STPMessage::create(1, 2, STP_MSG_BINARY, 9, 0, STP_FLAG_NO_RESPONSE, kConversation, 1);
         m->binPutCountedArray(44, nullptr, 0, 8);
         // Length 7 is the 4-byte count plus three bytes. The bytes 1, 2, 3 and one zero of
         // padding read as the little-endian word 0x00030201.
         m->binPutCountedArray(89, bytes, 3, 1);
         m->binPutCountedArray(173, &element, 1, 8);
         return numbered(m, 5);
       },
       words({44, 52, 1, 2, 5, 0, 15, 9, 2, kConversation, 1}) +
           words({0x2C50, 4, 0, 0x5950, 7, 3, 0x00030201, 0xAD50, 12, 1, 1, 2, 0})});
  cases.push_back(
      {"string array: named count, count 22, elements 23",
       [] {
         STPMessage *m = STPMessage::create(2, 1, STP_MSG_REPLY, STP_ID_BY_NAME, 6, 0, kConversation, 1);
         // The array's size is sent twice, first under its own field id and then under 22, before
         // one separately tagged field 23 per element.
         m->binPutU32(135, 2);
         m->binPutU32(STP_ARRAY_COUNT_ID, 2);
         m->binPutString(STP_ARRAY_ELEMENT_ID, "a");
         m->binPutString(STP_ARRAY_ELEMENT_ID, "bc");
         m->binPutU32(160, 1);
         return numbered(m, 7);
       },
       words({44, 52, 2, 1, 7, 6, 0xFFFFFFFF, 0xFFFFFFFF, 0, kConversation, 1}) +
           words({0x8724, 2, 0x1624, 2, 0x1710, 2, 0x00000061, 0x1710, 3, 0x00006362, 0xA024, 1, 0})});
  cases.push_back(
      {"struct array: one element struct 23",
       [] {
         STPMessage *m = STPMessage::create(1, 2, STP_MSG_BINARY, 3, 0, STP_FLAG_REPLY_WANTED, kConversation, 2);
         u32 mark;
         m->binPutU32(121, 1);
         m->binPutU32(STP_ARRAY_COUNT_ID, 1);
         m->binBeginStruct(STP_ARRAY_ELEMENT_ID, &mark);
         m->binPutU32(206, 2);
         m->binEndStruct(&mark);
         return numbered(m, 8);
       },
       words({44, 36, 1, 2, 8, 0, 15, 3, 1, kConversation, 2}) +
           words({0x7924, 1, 0x1624, 1, 0x1740, 8, 0xCE24, 2, 0})});
  cases.push_back(
      {"u16 at an even offset, f32 and f64",
       [] {
         STPMessage *m = STPMessage::create(1, 2, STP_MSG_BINARY, 0, 0, STP_FLAG_NO_RESPONSE, kConversation, 1);
         m->binPutU8(1, 0xFF);
         // The value takes two bytes right after its tag, and two zeros follow before the next
         // tag.
         m->binPutU16(2, 0xBEEF);
         m->binPutF32(3, 1.0f);
         m->binPutF64(4, 1.0);
         return numbered(m, 9);
       },
       words({44, 40, 1, 2, 9, 0, 15, 0, 2, kConversation, 1}) +
           words({0x0121, 0x000000FF, 0x0222, 0x0000BEEF, 0x0334, 0x3F800000, 0x0438, 0x3FF00000, 0, 0})});
  cases.push_back(
      {"negotiation: ascii control message",
       [] {
         STPMessage *m = STPMessage::create(1, 2, STP_MSG_CONTROL, CTL_MID_NEGOTIATE, 0, STP_FLAG_NO_RESPONSE, 0, 1);
         m->asciiPutWord("name", "plugin");
         m->asciiPutString("vstamp", "1");
         m->asciiPutU32("flags", 0);
         // The element count is written ahead of the elements, as (0x2 ), so it has to be known
         // before the first append.
         m->asciiBeginArray("tags", 2);
         m->asciiAppendWord("ASP_SockEmuCall_addr");
         m->asciiAppendWord("_aid_tcs_id");
         m->asciiEndArray();
         m->asciiBeginArray("msgs", 1);
         m->asciiBeginStruct();
         m->asciiPutU32("id", 0);
         m->asciiPutWord("name", "AddMemoryRanges");
         m->asciiPutU32("flags", 2);
         m->asciiEndStruct();
         m->asciiEndArray();
         return numbered(m, 2);
       },
       words({44, 148, 1, 2, 2, 0, 12, 1, 2, 0, 1}) +
           ascii_body("name:plugin vstamp:\"1\" flags:0x0 tags:(0x2 )[ ASP_SockEmuCall_addr _aid_tcs_id  ] "
                      "msgs:(0x1 )[ { id:0x0 name:AddMemoryRanges flags:0x2  }  ] ")});
  cases.push_back(
      {"ascii message: name word, u64, escaped and null strings",
       [] {
         STPMessage *m = STPMessage::create(3, 4, STP_MSG_ASCII, STP_ID_BY_NAME, 0, STP_FLAG_NO_RESPONSE, 0, 1);
         m->asciiAppendWord("Hello");
         // The high half is printed without padding and the low half as eight digits, so 5 becomes
         // 0x0 followed by 00000005.
         m->asciiPutU64("t", 5, 0);
         m->asciiPutU64("u", 2, 1);
         m->asciiPutString("s", "a\\b\"c\nd");
         // Null is written as a bare word without quotes, which keeps it apart from a quoted
         // string.
         m->asciiPutString("n", nullptr);
         return numbered(m, 10);
       },
       words({44, 60, 3, 4, 10, 0, 14, 0xFFFFFFFF, 2, 0, 1}) +
           ascii_body("Hello t:0x000000005 u:0x100000002 s:\"a\\\\b\\\"c\\nd\" n:null ")});
  return cases;
}

TEST(StpWireGolden, MessagesProduceTheHandWrittenFrames) {
  for (const GoldenCase &c : golden_cases()) {
    MessagePtr message = c.make();
    EXPECT_EQ(frame_of(*message), c.frame) << c.what;
    u32 header, body;
    message->frameBytes(&header, &body);
    // Compares the two sizes reported by frameBytes with the frame as a whole, separately from the
    // byte comparison above.
    EXPECT_EQ(header + body, c.frame.size()) << c.what;
  }
}

MessagePtr read_golden(const Bytes &frame) {
  u32 header, body;
  EXPECT_TRUE(stp_frame_check(frame.data(), &header, &body));
  return MessagePtr(STPMessage::fromBytesForReading(frame.data(), header, body));
}

// Copies the text before giving the block back through the allocator hook, so callers own nothing.
// Null turns into "<null>", which keeps an absent string apart from an empty one.
std::string take_string(char *text) {
  std::string copy = text != nullptr ? text : "<null>";
  gen_free_hook(text);
  return copy;
}

TEST(StpWireGolden, HandWrittenFramesReadBack) {
  std::vector<GoldenCase> cases = golden_cases();

  MessagePtr request = read_golden(cases[0].frame);
  EXPECT_EQ(request->flags(), STP_FLAG_REPLY_WANTED);
  EXPECT_EQ(request->binGetU8(97), 1u);
  EXPECT_EQ(request->binGetU32(213), 7u);
  EXPECT_EQ(take_string(request->binGetString(10)), "PDtrace");
  EXPECT_EQ(request->binGetU64(106), 0x0123456789ABCDEFull);
  EXPECT_EQ(take_string(request->binGetString(174)), "<null>");
  EXPECT_EQ(take_string(request->binGetString(45)), "");

  MessagePtr flagged = read_golden(cases[2].frame);
  // The same field id as in the first row, but the flag in this header makes the reader take
  // 0x11111111 as the low half.
  EXPECT_EQ(flagged->binGetU64(106), 0x2222222211111111ull);
  u32 count;
  u64 *elements = (u64 *)flagged->binGetArray(173, &count, 8);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(elements[0], 0x0000000100000002ull);
  gen_free_hook(elements);

  MessagePtr reply = read_golden(cases[4].frame);
  EXPECT_EQ(reply->type(), STP_MSG_REPLY);
  EXPECT_EQ(reply->answeredSequence(), 6u);
  EXPECT_EQ(reply->binGetU32(135), 2u);
  u32 next;
  // Sets next to the start of the elements; the element reads below move it on, so they must
  // follow this call and run in element order.
  ASSERT_EQ(reply->binGetElementCount(&next), 2u);
  EXPECT_EQ(take_string(reply->binGetElementString(&next)), "a");
  EXPECT_EQ(take_string(reply->binGetElementString(&next)), "bc");
  EXPECT_EQ(reply->binGetU32(160), 1u);

  MessagePtr negotiate = read_golden(cases[7].frame);
  u32 length, saved;
  // The word comes back as a pointer and a length, so the string is built from both. The same key
  // occurs again inside msgs with another value; the outer one must be found.
  const char *role = negotiate->asciiGetWord("name", &length);
  EXPECT_EQ(std::string(role, length), "plugin");
  EXPECT_EQ(take_string(negotiate->asciiGetString("vstamp")), "1");
  EXPECT_EQ(negotiate->asciiGetU32("flags"), 0u);
  EXPECT_EQ(negotiate->asciiGetArraySize(&saved, "tags"), 2u);
  const char *tag = negotiate->asciiNextWord(&length);
  EXPECT_EQ(std::string(tag, length), "ASP_SockEmuCall_addr");
}

}  // namespace
