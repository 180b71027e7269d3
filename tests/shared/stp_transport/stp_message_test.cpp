/*
 * Checks how STPMessage lays out an outgoing frame and reads one back, and how the frame size
 * helpers and STPError act at their limits. The outgoing tests compare bytes against a layout of
 * eleven header words (44 bytes), the body padded to whole words and one zero word. They set the
 * sequence after filling the body and before frame_of takes the bytes. The receiving tests feed
 * sent or hand-built frames to fromBytes and fromBytesForReading, with headers shorter and longer
 * than 44 bytes among them.
 */
#include "stp_message.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "stp_test_util.h"

namespace {

TEST(StpMessageOutgoing, EmptyBodyGoesOutAsA48ByteFrame) {
  // The argument order differs from the word order: id 7 is the fourth argument but the eighth
  // word, because the sequence and the answered sequence come before the type in the frame.
  MessagePtr message(STPMessage::create(1, 2, STP_MSG_BINARY, 7, 0, STP_FLAG_REPLY_WANTED, 0x12340001, 1));
  message->setSequence(2);
  Bytes expected = words({44, 4, 1, 2, 2, 0, 15, 7, 1, 0x12340001, 1, 0});
  EXPECT_EQ(frame_of(*message), expected);
  EXPECT_EQ(message->bodySize(), 4u);
  EXPECT_EQ(message->sequence(), 2u);
}

TEST(StpMessageOutgoing, TerminatorLandsOnTheNextWordAfterAnOddBody) {
  MessagePtr message(STPMessage::create(3, 4, STP_MSG_ASCII, STP_ID_BY_NAME, 0, STP_FLAG_NO_RESPONSE, 0, 1));
  message->buffer().putText("abcde");
  message->setSequence(9);
  Bytes frame = frame_of(*message);
  // Five text bytes are padded to 8 and the zero word adds 4, so the body counts 12 bytes and the
  // frame 44 + 12 = 56.
  ASSERT_EQ(frame.size(), 56u);
  EXPECT_EQ(message->bodySize(), 12u);
  EXPECT_EQ(memcmp(frame.data() + 44, "abcde\0\0\0\0\0\0\0", 12), 0);
}

TEST(StpMessageOutgoing, HeaderWordsKeepTheirOrderUnderTheBodyByteOrderFlag) {
  MessagePtr message(STPMessage::create(1, 2, STP_MSG_BINARY, 0, 0, STP_FLAG_BODY_BYTE_ORDER, 0, 1));
  EXPECT_EQ(message->buffer().byteOrderFlag, 1);
  message->buffer().putU64(0x1111111122222222ull);
  message->setSequence(5);
  EXPECT_EQ(message->buffer().byteOrderFlag, 1);
  // Flag 0x200 puts the low half of the 64-bit value first. The body size is 8 + 4 = 12, with the
  // zero word counted.
  Bytes expected = words({44, 12, 1, 2, 5, 0, 15, 0, 0x200, 0, 1, 0x22222222, 0x11111111, 0});
  EXPECT_EQ(frame_of(*message), expected);
}

TEST(StpMessageOutgoing, ReplyCarriesTheAnsweredSequence) {
  MessagePtr message(STPMessage::create(2, 1, STP_MSG_REPLY, STP_ID_BY_NAME, 41, 0, 0x00050003, 2));
  message->setSequence(17);
  // The answered sequence, 41, is the sixth word, right after the message's own 17. The type and
  // the id both go out as 0xFFFFFFFF here.
  Bytes expected = words({44, 4, 2, 1, 17, 41, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0x00050003, 2, 0});
  EXPECT_EQ(frame_of(*message), expected);
}

TEST(StpMessageReceived, SentFrameReadsBackWithItsHeader) {
  MessagePtr sent(STPMessage::create(6, 7, STP_MSG_CONTROL, CTL_MID_NEGOTIATE, 3, 0x12, 0xABCD0002, 4));
  sent->buffer().putText("name:x ");
  sent->setSequence(11);
  Bytes frame = frame_of(*sent);
  MessagePtr got(STPMessage::fromBytesForReading(frame.data(), 44, (u32)frame.size() - 44));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->senderRN(), 6u);
  EXPECT_EQ(got->receiverRN(), 7u);
  EXPECT_EQ(got->sequence(), 11u);
  EXPECT_EQ(got->answeredSequence(), 3u);
  EXPECT_EQ(got->type(), STP_MSG_CONTROL);
  EXPECT_EQ(got->id(), CTL_MID_NEGOTIATE);
  EXPECT_EQ(got->flags(), 0x12u);
  EXPECT_EQ(got->conversation(), 0xABCD0002u);
  EXPECT_EQ(got->depth(), 4u);
  EXPECT_EQ(got->buffer().readOffset(), 44u);
  EXPECT_FALSE(got->delayed());
}

TEST(StpMessageReceived, ShortHeaderLeavesTheMissingWordsZero) {
  // Eight header words end with the id, so 0xDEAD is already the body. Reading it as the ninth
  // header word would turn it into flags.
  Bytes frame = words({32, 4, 1, 2, 3, 0, 15, 9, 0xDEAD});
  MessagePtr got(STPMessage::fromBytes(frame.data(), 32, 4));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->id(), 9u);
  EXPECT_EQ(got->flags(), 0u);
  EXPECT_EQ(got->conversation(), 0u);
  EXPECT_EQ(got->depth(), 0u);
  EXPECT_EQ(got->buffer().readOffset(), 32u);
  EXPECT_EQ(got->buffer().getU32(), 0xDEADu);
}

TEST(StpMessageReceived, LongHeaderIsSkippedUpToTheBody) {
  Bytes frame = words({128, 4, 1, 2, 3, 0, 15, 9, 0x200, 5, 6});
  // The filler from byte 44 up to 128 must be neither parsed nor returned as body; the first read
  // has to give 0xBEEF.
  frame.resize(128, 0xEE);
  put_word(frame, 0xBEEF);
  MessagePtr got(STPMessage::fromBytesForReading(frame.data(), 128, 4));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->depth(), 6u);
  EXPECT_EQ(got->buffer().byteOrderFlag, 1);
  EXPECT_EQ(got->buffer().readOffset(), 128u);
  EXPECT_EQ(got->buffer().getU32(), 0xBEEFu);
}

// A peer may leave out the zero word; the copy is followed by zeros anyway,
// outside the readable data.
TEST(StpMessageReceived, BodyWithoutTerminatorIsFollowedByZeros) {
  Bytes frame = words({44, 5, 1, 2, 3, 0, 14, STP_ID_BY_NAME, 0, 0, 1});
  for (char c : std::string("hello")) frame.push_back((u8)c);
  MessagePtr got(STPMessage::fromBytesForReading(frame.data(), 44, 5));
  ASSERT_NE(got, nullptr);
  // 44 + 5 = 49: the zeros behind the text are not counted as written data.
  EXPECT_EQ(got->buffer().writeOffset(), 49u);
  EXPECT_STREQ((const char *)got->buffer().base() + 44, "hello");
}

TEST(StpMessageReceived, RefusedSizesGiveNoMessage) {
  Bytes frame(200, 0);
  EXPECT_EQ(STPMessage::fromBytes(frame.data(), 28, 0), nullptr);
  EXPECT_EQ(STPMessage::fromBytes(frame.data(), 46, 0), nullptr);
  // The buffer holds 200 bytes, so this size has to be refused before any body is copied.
  EXPECT_EQ(STPMessage::fromBytes(frame.data(), 44, 0x80000000u), nullptr);
}

struct FrameCase {
  u32 header;
  u32 body;
  bool valid;
};

TEST(StpFrame, HeaderAndBodySizesAreChecked) {
  const FrameCase cases[] = {
      {32, 0, true},           {44, 5, true},           {128, 0, true},         {28, 0, false},
      {30, 0, false},          {132, 0, false},         {46, 0, false},         {44, 0x80000000u, false},
      {44, 0xFFFFFFF8u, false}, {44, STP_MAX_BODY_SIZE, true}, {44, STP_MAX_BODY_SIZE + 1, false},
  };
  for (const FrameCase &c : cases) {
    Bytes first = words({c.header, c.body});
    u32 header = 0, body = 0;
    // The two sizes are handed back for refused frames too, so a caller can still report them.
    EXPECT_EQ(stp_frame_check(first.data(), &header, &body), c.valid) << c.header << " " << c.body;
    EXPECT_EQ(header, c.header);
    EXPECT_EQ(body, c.body);
  }
}

TEST(StpFrame, FrameLengthRoundsUpToWholeWords) {
  EXPECT_EQ(stp_frame_length(44, 5), 52u);
  EXPECT_EQ(stp_frame_length(44, 4), 48u);
  EXPECT_EQ(stp_frame_length(32, 0), 32u);
  // 0x7FFFFFFF rounds up to 0x80000000, which no longer fits a signed 32-bit integer.
  EXPECT_EQ(stp_frame_length(128, 0x7FFFFFFF), 128ull + 0x80000000ull);
}

TEST(StpError, CopiesIntoTheCallersRecordOnly) {
  STPError own;
  own.set(STP_ERR_PEER_CLOSED, "[handleRead]: peer has closed connection");
  STPError out;
  own.copyTo(&out);
  EXPECT_EQ(out.code, STP_ERR_PEER_CLOSED);
  EXPECT_STREQ(out.message, "[handleRead]: peer has closed connection");
  // A null target and the record itself must both be accepted as targets.
  own.copyTo(nullptr);
  own.copyTo(&own);
  own.clear();
  EXPECT_EQ(own.code, STP_ERR_NONE);
  EXPECT_STREQ(own.message, "");
}

}  // namespace
