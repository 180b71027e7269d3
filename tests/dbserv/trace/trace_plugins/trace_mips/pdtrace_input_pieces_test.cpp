// A chunk whose words reach memory as the decoder reads them (the service
// copies a trace server's chunk so) decodes exactly as the same chunk held in
// memory at once: the same records byte for byte, the same stops and end
// cookies, wherever its pieces end: after every word, or doubling from a
// first piece of any length; with stops for room resumed as a trace server
// resumes them, and with a fill marker that only an earlier piece holds.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pdtrace_decode_harness.h"
#include "pdtrace_test_encoder.h"
#include "pdtrace_words.h"
#include "xswitch.h"

namespace {

using namespace pdtrace_test;

// Hands a chunk's words over as they are asked for: its first `first`
// words at once, then what is asked, or twice what it holds when doubling.
// Words not handed over yet read as all ones.
class PieceInput : public DecodeInput {
 public:
  PieceInput(const uint8_t *words, size_t count, size_t first, bool doubling)
      : source_(words), count_(count), doubling_(doubling), copy_(8 * count + 8, 0xFF) {
    give(first);
  }
  const uint8_t *data() const { return copy_.data(); }
  u32 fetch(u32 packets) override {
    give(doubling_ ? std::max<size_t>(packets, 2 * held_) : packets);
    return (u32)held_;
  }
  void completeResult(DecodeResult *) override {}

 private:
  void give(size_t end) {
    end = std::min(end, count_);
    if (end > held_) memcpy(&copy_[8 * held_], source_ + 8 * held_, 8 * (end - held_));
    held_ = std::max(held_, end);
  }
  const uint8_t *source_;
  size_t count_, held_ = 0;
  bool doubling_;
  std::vector<uint8_t> copy_;
};

struct Way {
  bool pieces = false;  // false: the chunk in memory at once
  size_t first = 0;
  bool doubling = false;
};

struct Outcome {
  std::vector<TS_Packet> packets;
  std::vector<uint32_t> stops, end_offsets;
  std::vector<std::string> cookies;
  uint32_t final_pc = 0;
};

const uint32_t SMALL_BUFFER = 64 * 1024;

// The whole trace as one last chunk, resumed after each stop for room from
// where it stopped; buffer_bytes 0 keeps the default buffer.
Outcome decode(const RandomTrace &t, const std::vector<uint8_t> &raw, uint32_t buffer_bytes, const Way &way) {
  Outcome out;
  DecodeHarness h;
  h.setItems(t.items);
  if (buffer_bytes != 0) h.setItem("DEBUG_TRACE", "On");
  h.configure();
  h.setProgram(RANDOM_PROGRAM_BASE, t.program, false);
  u8 saved = xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM];
  if (buffer_bytes != 0) {
    xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM] = 1;
    h.decoder().setOutputBufferSize(buffer_bytes);
  }
  size_t words = raw.size() / 8;
  for (size_t at = 0, chunks = 0; chunks <= words; chunks++) {
    PieceInput input(raw.data() + 8 * at, words - at, way.first, way.doubling);
    ChunkOutcome o = way.pieces ? h.decodeChunk(input.data(), words - at, at == 0, true, &input)
                                : h.decodeChunk(raw.data() + 8 * at, words - at, at == 0, true);
    out.stops.push_back(o.stop_reason);
    out.end_offsets.push_back(o.end_offset);
    out.cookies.push_back(h.cookie);
    if (o.stop_reason != STOP_BUFFER_NEARLY_FULL || o.end_offset > words - at) break;
    at = words - o.end_offset;
  }
  xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM] = saved;
  out.packets = h.packets;
  out.final_pc = h.decoder().decodedTC().curr_pc;
  return out;
}

// Where a way's outcome parts from the whole's; "" when nowhere.
std::string difference(const Outcome &got, const Outcome &whole) {
  if (got.stops != whole.stops || got.end_offsets != whole.end_offsets) return "other stops";
  if (got.cookies != whole.cookies) return "other end cookies";
  if (got.packets.size() != whole.packets.size())
    return std::to_string(got.packets.size()) + " records, not " + std::to_string(whole.packets.size());
  for (size_t i = 0; i < got.packets.size(); i++)
    if (memcmp(&got.packets[i], &whole.packets[i], sizeof(TS_Packet)) != 0) return "record " + std::to_string(i);
  return "";
}

size_t instructions(const Outcome &o) {
  return (size_t)std::count_if(o.packets.begin(), o.packets.end(),
                               [](const TS_Packet &p) { return p.type == TSP_INSTRUCTION; });
}

TEST(PDtraceInputPieces, AChunkReadAPieceAtATimeDecodesAsTheChunkAtOnce) {
  for (uint32_t seed : {1u, 2u}) {
    RandomTrace t = random_trace(seed, 300);
    std::vector<uint8_t> raw = raw_bytes(pack_frames(t.frames, t.packing));
    // A fill marker as the second word, ending two instructions past where
    // the trace ends: it is the chunk's last marker, and only the first
    // pieces hold it.
    Outcome plain = decode(t, raw, 0, Way());
    std::vector<uint64_t> marker = {(uint64_t)(plain.final_pc + 8) << 32 | PDTRACE_MARKER_FILL};
    std::vector<uint8_t> marked = raw;
    std::vector<uint8_t> marker_bytes = raw_bytes(marker);
    marked.insert(marked.begin() + std::min<size_t>(8, marked.size()), marker_bytes.begin(), marker_bytes.end());
    struct Case {
      const char *what;
      const std::vector<uint8_t> &raw;
      uint32_t buffer_bytes;
    } cases[] = {{"a fill marker in the second word", marked, 0}, {"stops for room", raw, SMALL_BUFFER}};
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << ", " << c.what << ": " << t.description);
      Outcome whole = decode(t, c.raw, c.buffer_bytes, Way());
      if (c.buffer_bytes == 0) {
        ASSERT_EQ(instructions(whole), instructions(plain) + 2) << "the marker fills";
      } else {
        ASSERT_GT(whole.stops.size(), 1u) << "the buffer stops the chunk";
      }
      // A word at a time from the start ends a piece after every word; the
      // doubling pieces end at every multiple of their first piece's length.
      ASSERT_EQ(difference(decode(t, c.raw, c.buffer_bytes, Way{true, 0, false}), whole), "") << "a word at a time";
      size_t words = c.raw.size() / 8;
      for (size_t first = 0; first <= words; first += first < 32 ? 1 : 29) {
        std::string d = difference(decode(t, c.raw, c.buffer_bytes, Way{true, first, true}), whole);
        ASSERT_EQ(d, "") << "doubling from a first piece of " << first << " words of " << words;
      }
    }
  }
}

}  // namespace
