/*
 * Feeds hand-built 64-bit trace words to PDtraceWordStream and checks how it splits them into
 * frames. The helpers pack fields into frames, frames into words and words into raw bytes; a
 * recording sink then logs the callbacks in order and can make the stream stop early by its
 * answers. A frame may begin in one word and end in a later one, so the tests also check what
 * stays in the queue and in the stall and word counters between calls. Tests that call feed twice
 * on one stream rely on that retained state.
 */
#include "pdtrace_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Packs fields LSB first, the way frames lie in the trace words.
struct Bits {
  // The first field put lands in the lowest bits, so put calls must follow the order in which the
  // stream reads the fields.
  u64 value = 0;
  u32 used = 0;
  Bits &put(u64 field, u32 width) {
    // Excess high bits are cut off so that a field cannot overwrite its neighbour. Width 64 skips
    // the mask because shifting a 64-bit value by 64 is undefined.
    if (width < 64) field &= (1ull << width) - 1;
    // Bits beyond 64 are dropped, while used goes on counting them; the guard avoids a shift by 64
    // or more.
    if (used < 64) value |= field << used;
    used += width;
    return *this;
  }
};

// The start nibble n also says how much of the payload continues an earlier frame: 1 means none,
// and a larger n means 4 * (n - 1) wrap bits, so 3 gives 8 and 8 gives 28. The payload has 56 bits
// with a 4-bit source and 52 with an 8-bit one; higher bits are shifted out. The source is not
// masked, so one that is too wide spills into the payload.
u64 make_word(u32 start, u32 source, u32 source_bits, u64 payload) {
  return (payload << (4 + source_bits)) | (u64)source << 4 | start;
}

// The raw bytes of words as the trace server hands them over.
std::vector<u8> raw_of(const std::vector<u64> &words) {
  // The high half of a word goes first, yet each half is stored lowest byte first:
  // 0x0000000000000301 becomes 00 00 00 00 01 03 00 00.
  std::vector<u8> raw;
  for (u64 w : words)
    for (u32 half : {(u32)(w >> 32), (u32)w})
      for (int b = 0; b < 4; ++b) raw.push_back((u8)(half >> (8 * b)));
  return raw;
}

// Stands in for the consumer of the stream. Callbacks append to lines in call order, so a test can
// check that a flush falls between the right frames; frames keeps full copies for checks on single
// fields.
struct RecordingSink : PDtraceWordSink {
  std::vector<std::string> lines;
  std::vector<RawTraceFrame> frames;
  std::vector<int> statuses;  // returned for the frames in turn, then GO_ON
  int rooms = 1 << 30;        // words allowed before roomForWord refuses

  // Counts down on each call: with rooms at 1 the first word is accepted and the second refused.
  bool roomForWord() override { return rooms-- > 0; }
  void debugText(const char *text) override { lines.push_back(std::string("debug ") + text); }
  void optionalDebugText(const char *text) override { lines.push_back(std::string("optional ") + text); }
  void string(const char *text) override { lines.push_back(std::string("string ") + text); }
  void flush(const RawTraceFrame *overflow) override {
    lines.push_back(overflow ? "flush overflow " + std::to_string(overflow->val) : "flush");
  }
  int processFrame(const RawTraceFrame &frame) override {
    frames.push_back(frame);
    // The text reads value/length/bits filled. The last two differ when a frame was cut short or
    // when the wrap bits brought more than it needed.
    lines.push_back("frame " + std::to_string(frame.val) + "/" + std::to_string(frame.bits) + "/" +
                    std::to_string(frame.bits_filled) + " tw " + std::to_string(frame.original_trace_word) +
                    " stalls " + std::to_string(frame.tw_stall_cycles));
    if (statuses.empty()) return PDTRACE_STATUS_GO_ON;
    // A scripted status is used once, so a later feed on the same sink gets GO_ON again once the
    // list is empty.
    int status = statuses.front();
    statuses.erase(statuses.begin());
    return status;
  }

  // The lines without the always-written word texts.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const std::string &l : lines)
      if (l.rfind("debug TW", 0) != 0) out.push_back(l);
    return out;
  }
};

PDtraceStreamConfig stream_config(u32 core = 0) {
  PDtraceStreamConfig c;
  c.frames.ad_bus_32bit = true;
  c.core_id = core;
  return c;
}

// The raw buffer lives only for this call; whatever the stream needs later must be in its own
// queue and counters.
PDtraceWordStream::Result feed(PDtraceWordStream *stream, const PDtraceStreamConfig &config,
                               const std::vector<u64> &words, RecordingSink *sink) {
  std::vector<u8> raw = raw_of(words);
  return stream->decodeWords(config, raw.data(), words.size(), sink);
}

// In these 4-bit frames bit 0 is 1 and the three bits above hold the instruction completion code:
// 0x3 has code 1, 0x1 code 0 and 0xB code 5. A TF3 begins with two 0 bits instead, so zero padding
// in a word reads as the start of a 42-bit TF3.
const u64 TF2_I = 0x3, TF2_NI = 0x1, TF2_IB = 0xB;

// A TF3 on the 32-bit bus: 42 bits.
u64 tf3(u32 inscomp, u32 ttype, u32 ad) {
  return Bits().put(0, 2).put(inscomp, 3).put(ttype, 3).put(1, 1).put(1, 1).put(ad, 32).value;
}

// One run on a fresh stream, with the words handed over in a single call. The expected events
// leave out the per-word debug texts.
struct StreamCase {
  const char *name;
  PDtraceStreamConfig config;
  std::vector<u64> words;
  std::vector<std::string> events;
  size_t queued_after;  // records left in the queue
};

TEST(WordStream, ScenarioTable) {
  PDtraceStreamConfig core3 = stream_config(3);
  PDtraceStreamConfig system = stream_config();
  system.system_trace = true;
  // The configured width of 30 is cut to 8. The test word's source 0x100 then reads as 0, and its
  // ninth bit falls on payload bit 0, which TF2_I sets anyway.
  PDtraceStreamConfig wide_source = stream_config();
  wide_source.source_bits = 30;
  // Leaves 52 payload bits. In its scenario 42 go to a whole frame and 10 wait; start nibble 15
  // then declares 56 wrap bits, but only 52 exist, so the frame ends with 10 + 52 = 62 bits
  // filled.
  PDtraceStreamConfig source8 = stream_config();
  source8.source_bits = 8;
  // Cut across two words in one scenario: the first carries 4 + 36 bits of short frames and 16
  // bits of this one, the later word 28 more. That makes 44 bits filled for a length of 42, and
  // the frame keeps the index of the word it began in.
  const u64 absolute_pc = tf3(5, 1, 0x80001000);
  // 14 TF2 frames fill a word's 56 bits exactly.
  u64 fourteen_i = 0;
  for (int i = 0; i < 14; ++i) fourteen_i |= TF2_I << (4 * i);
  // Most words end in zero padding, which explains the extra zero frames and the queue counts.
  // After a 4-bit frame, 52 bits remain: one 42-bit frame of zeros is handed on and a 10-bit piece
  // waits as the single queued record. In the last case 14 waiting bits and 56 wrap bits would
  // make 70, but the value and its fill count stop at 64.
  const StreamCase cases[] = {
      {"56 frame bits from bit 8 with W 4 and core 3", core3, {0x0000000000000031ull},
       {"frame 0/42/42 tw 0 stalls 0"}, 1},
      {"a word filled with frames hands them all on", stream_config(), {make_word(1, 0, 4, fourteen_i)},
       std::vector<std::string>(14, "frame 3/4/4 tw 0 stalls 0"), 0},
      {"a frame cut by the word end is completed by the next word's wrap bits, other sources between",
       stream_config(),
       {make_word(1, 0, 4, Bits().put(TF2_I, 4).put(fourteen_i, 36).put(absolute_pc, 16).value),
        make_word(1, 15, 4, 0x5), make_word(1, 2, 4, 0x5),
        make_word(8, 0, 4, Bits().put(absolute_pc >> 16, 28).put(TF2_NI, 4).value)},
       {"frame 3/4/4 tw 0 stalls 0", "frame 3/4/4 tw 0 stalls 0", "frame 3/4/4 tw 0 stalls 0",
        "frame 3/4/4 tw 0 stalls 0", "frame 3/4/4 tw 0 stalls 0", "frame 3/4/4 tw 0 stalls 0",
        "frame 3/4/4 tw 0 stalls 0", "frame 3/4/4 tw 0 stalls 0", "frame 3/4/4 tw 0 stalls 0",
        "frame 3/4/4 tw 0 stalls 0", "string CM Packet: 00000000:000005f1, TW: 1",
        "frame " + std::to_string(absolute_pc) + "/42/44 tw 0 stalls 0", "frame 1/4/4 tw 3 stalls 0"},
       1},
      {"wrap bits with nothing to continue are dropped", stream_config(), {make_word(3, 0, 4, 0xA5 | TF2_I << 8)},
       {"optional Leftover wrap bits: 000000a5", "frame 3/4/4 tw 0 stalls 0", "frame 0/42/42 tw 0 stalls 0"}, 1},
      {"no frame start", stream_config(), {make_word(0, 0, 4, TF2_I)}, {"optional NULL start"}, 0},
      {"system trace only when enabled", stream_config(), {make_word(1, 12, 4, 1), make_word(1, 13, 4, 1)}, {}, 0},
      {"system trace words of both sources", system, {make_word(1, 12, 4, 1), make_word(1, 13, 4, 1)},
       {"string System Trace Packet: 00000000:000001c1", "string System Trace Packet: 00000000:000001d1"}, 0},
      {"flush marker empties the queue", stream_config(),
       {make_word(1, 0, 4, Bits().put(TF2_I, 4).put(0, 52).value), 0x4B500000ull, make_word(1, 0, 4, TF2_I)},
       {"frame 3/4/4 tw 0 stalls 0", "frame 0/42/42 tw 0 stalls 0", "optional Injected: 000000004b500000", "flush",
        "frame 3/4/4 tw 2 stalls 0", "frame 0/42/42 tw 2 stalls 0"},
       1},
      {"fill and unknown markers do nothing", stream_config(), {0x800010104B500300ull, 0x4B507700ull},
       {"optional Injected: 800010104b500300", "optional Injected: 000000004b507700"}, 0},
      {"FIFO overflow at a word start drops the waiting frame", stream_config(),
       {make_word(1, 0, 4, Bits().put(0, 56).value),
        make_word(1, 0, 4, Bits().put(2, 3).put(15, 4).put(1, 8).put(TF2_IB, 4).put(0, 37).value)},
       {"frame 0/42/42 tw 0 stalls 0", "flush overflow 250", "frame 11/4/4 tw 1 stalls 0"}, 1},
      {"a word that continues nothing ends the waiting frame as it is", stream_config(),
       {make_word(1, 0, 4, Bits().put(0, 42).put(1 << 5, 14).value), make_word(1, 0, 4, TF2_I)},
       {"frame 0/42/42 tw 0 stalls 0", "frame 32/42/14 tw 0 stalls 0", "frame 3/4/4 tw 1 stalls 0",
        "frame 0/42/42 tw 1 stalls 0"},
       1},
      {"a source wider than 8 bits is read as 8 bits", wide_source, {make_word(1, 0x100, 8, TF2_I)},
       {"frame 3/4/4 tw 0 stalls 0", "frame 0/42/42 tw 0 stalls 0"}, 1},
      {"a start nibble declaring more wrap bits than an 8-bit source leaves", source8,
       {make_word(1, 0, 8, Bits().put(0, 42).put(0, 10).value), make_word(15, 0, 8, ~0ull)},
       {"frame 0/42/42 tw 0 stalls 0", "frame " + std::to_string(((1ull << 52) - 1) << 10) + "/42/62 tw 0 stalls 0"}, 0},
      {"more wrap bits than the word holds", stream_config(),
       {make_word(1, 0, 4, Bits().put(0, 42).put(0, 14).value), make_word(15, 0, 4, ~0ull)},
       {"frame 0/42/42 tw 0 stalls 0", "frame " + std::to_string(~0ull << 14) + "/42/64 tw 0 stalls 0"}, 0},
  };
  // Words of other sources, markers and null starts also count as read and advance the word index,
  // so both totals must equal the number of words fed.
  for (const StreamCase &c : cases) {
    PDtraceWordStream stream;
    RecordingSink sink;
    PDtraceWordStream::Result r = feed(&stream, c.config, c.words, &sink);
    EXPECT_EQ(sink.events(), c.events) << c.name;
    EXPECT_EQ(stream.queue().size(), c.queued_after) << c.name;
    EXPECT_EQ(r.words_read, c.words.size()) << c.name;
    EXPECT_EQ(stream.trace_word_index, c.words.size()) << c.name;
  }
}

TEST(WordStream, RemembersTheLastMarkerOfTheCall) {
  PDtraceWordStream stream;
  RecordingSink sink;
  // An ordinary word follows the marker, so the result must keep the marker after later words are
  // decoded.
  PDtraceWordStream::Result r = feed(&stream, stream_config(), {0x800010104B500300ull, make_word(1, 0, 4, 1)}, &sink);
  ASSERT_TRUE(r.has_marker);
  EXPECT_EQ(r.marker_high, 0x80001010u);
  EXPECT_EQ(r.marker_low, PDTRACE_MARKER_FILL);
}

// After a stop, older complete frames wait in the queue with the newest,
// incomplete one; the next word's wrap bits belong to the newest.
TEST(WordStream, WrapBitsCompleteTheNewestFrameAfterAStop) {
  PDtraceWordStream stream;
  RecordingSink sink;
  // This status stops the call but consumes its frame: TF2_I is gone, while TF2_IB, the zero frame
  // and the 6-bit piece of pc remain.
  sink.statuses = {PDTRACE_STATUS_OPCODE_MISSING};
  const u64 pc = tf3(5, 1, 0x80001000);
  PDtraceWordStream::Result r =
      feed(&stream, stream_config(), {make_word(1, 0, 4, Bits().put(TF2_I, 4).put(TF2_IB, 4).put(0, 42).put(pc, 6).value)},
           &sink);
  EXPECT_EQ(r.status, PDTRACE_STATUS_OPCODE_MISSING);
  EXPECT_EQ(r.words_read, 1u);
  ASSERT_EQ(stream.queue().size(), 3u);
  sink.frames.clear();
  // Start nibble 10 declares 36 wrap bits, just what the 6 bits already queued lack to reach 42.
  r = feed(&stream, stream_config(), {make_word(10, 0, 4, pc >> 6)}, &sink);
  EXPECT_EQ(r.status, PDTRACE_STATUS_GO_ON);
  ASSERT_EQ(sink.frames.size(), 3u);
  EXPECT_EQ(sink.frames[0].val, TF2_IB);
  EXPECT_EQ(sink.frames[1].val, 0u);
  EXPECT_EQ(sink.frames[2].val, pc);
  EXPECT_EQ(sink.frames[2].bits_filled, 42);
}

TEST(WordStream, AFrameWithoutRoomStaysFirstInTheQueue) {
  PDtraceWordStream stream;
  RecordingSink sink;
  // Unlike a missing opcode, NO_ROOM leaves the refused frame in the queue, to be offered again by
  // the next call.
  sink.statuses = {PDTRACE_STATUS_GO_ON, PDTRACE_STATUS_NO_ROOM};
  PDtraceWordStream::Result r = feed(
      &stream, stream_config(),
      {make_word(1, 0, 4, Bits().put(TF2_I, 4).put(TF2_IB, 4).put(TF2_NI, 4).put(0, 44).value), make_word(1, 0, 4, 1)},
      &sink);
  EXPECT_EQ(r.status, PDTRACE_STATUS_NO_ROOM);
  EXPECT_EQ(r.words_read, 1u) << "the word's frames are queued: it counts as read";
  // TF2_IB, TF2_NI, the 42-bit zero frame and the 2 bits left over.
  ASSERT_EQ(stream.queue().size(), 4u);
  EXPECT_EQ(stream.queue().front().val, TF2_IB);
  sink.frames.clear();
  r = feed(&stream, stream_config(), {make_word(1, 0, 4, TF2_I)}, &sink);
  ASSERT_GE(sink.frames.size(), 3u);
  EXPECT_EQ(sink.frames[0].val, TF2_IB);
  EXPECT_EQ(sink.frames[1].val, TF2_NI);
}

TEST(WordStream, StopsBeforeAWordWithoutRoom) {
  PDtraceWordStream stream;
  RecordingSink sink;
  sink.rooms = 1;
  PDtraceWordStream::Result r = feed(&stream, stream_config(), {make_word(1, 0, 4, TF2_I), make_word(1, 0, 4, TF2_I)}, &sink);
  EXPECT_TRUE(r.out_of_room);
  EXPECT_EQ(r.words_read, 1u);
  EXPECT_EQ(stream.trace_word_index, 1u);
}

// Word counts past 2^31 and 2^32 stay exact in the texts and the frames.
TEST(WordStream, WordIndexIsSixtyFourBitsAndUnsigned) {
  for (u64 index : {0x80000000ull, 0x100000000ull, 0xFFFFFFFFFFull}) {
    PDtraceWordStream stream;
    stream.trace_word_index = index;
    RecordingSink sink;
    feed(&stream, stream_config(), {make_word(1, 0, 4, TF2_I)}, &sink);
    ASSERT_FALSE(sink.frames.empty());
    EXPECT_EQ(sink.frames[0].original_trace_word, index);
    // Read from lines, because events() filters this text out.
    EXPECT_EQ(sink.lines[0], "debug TW" + std::to_string(index) + ": 0000000000000301");
    EXPECT_EQ(stream.trace_word_index, index + 1);
  }
}

// A frame marker consumed at the end of the previous word is not looked
// for again: a FIFO overflow opening the word is recognised at bit 0.
TEST(WordStream, OverflowAfterAConsumedMarkerStartsAtBitZero) {
  PDtraceStreamConfig config = stream_config();
  config.frames.cycle_accurate = true;
  PDtraceWordStream stream;
  stream.skip_stall_proc = true;
  // A frame with 20 of its 42 bits waits; the overflow must discard it rather than hand it on.
  stream.queue().push_back(RawTraceFrame{0, 42, 20, 0, 0});
  RecordingSink sink;
  // The overflow's lowest bit is 0, so a search for a marker would swallow it and shift the rest
  // by one bit. The marker before TF2_I is still needed, since the skip covers only the word's
  // opening.
  feed(&stream, config, {make_word(1, 0, 4, Bits().put(2, 3).put(15, 4).put(1, 8).put(0, 1).put(TF2_I, 4).value)},
       &sink);
  EXPECT_EQ(sink.events(), (std::vector<std::string>{"flush overflow 250", "frame 3/4/4 tw 0 stalls 0"}));
}

// In cycle-accurate trace every frame follows a run of 1 bits (stall
// cycles) and a 0 marker.
TEST(WordStream, CycleAccurateStallsAndMarkers) {
  PDtraceStreamConfig config = stream_config();
  config.frames.cycle_accurate = true;
  PDtraceWordStream stream;
  RecordingSink sink;
  // 56 stall bits: nothing queued, the count carries on.
  feed(&stream, config, {make_word(1, 0, 4, ~0ull)}, &sink);
  EXPECT_TRUE(stream.queue().empty());
  EXPECT_EQ(stream.stall_cycle_count, 56u);
  // 3 more stalls, a marker, a frame; then 50 stall bits, and a marker that
  // ends the word: the next frame starts the next word without a marker,
  // and no record stands for the stalls.
  feed(&stream, config,
       {make_word(1, 0, 4, Bits().put(7, 3).put(0, 1).put(TF2_I, 4).put((1ull << 47) - 1, 47).put(0, 1).value)},
       &sink);
  EXPECT_TRUE(stream.skip_stall_proc);
  EXPECT_EQ(stream.stall_cycle_count, 47u);
  feed(&stream, config, {make_word(1, 0, 4, Bits().put(TF2_IB, 4).put(0, 1).put(TF2_NI, 4).put(~0ull, 47).value)},
       &sink);
  ASSERT_EQ(sink.frames.size(), 3u);
  EXPECT_EQ(sink.frames[0].val, TF2_I);
  // The 56 stall bits of the first word plus the 3 that open the second.
  EXPECT_EQ(sink.frames[0].tw_stall_cycles, 59u);
  EXPECT_EQ(sink.frames[1].val, TF2_IB);
  // The 47 stalls counted before the marker at the end of the previous word belong to the frame
  // that opens this one.
  EXPECT_EQ(sink.frames[1].tw_stall_cycles, 47u);
  EXPECT_EQ(sink.frames[2].val, TF2_NI);
  EXPECT_EQ(sink.frames[2].tw_stall_cycles, 0u);
  // The 47 stall bits closing the last word have no frame yet, so they stay in the counter.
  EXPECT_EQ(stream.stall_cycle_count, 47u);
}

}  // namespace
