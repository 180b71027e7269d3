// One trace word can release hundreds of waiting frames at once (a load
// whose value comes late): the decoder tests the packet buffer's free room
// per handled frame, stops with stop reason 4 when it runs low, and the
// next chunk goes on from the cookie as if nothing had happened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdtrace_decode_harness.h"
#include "pdtrace_test_encoder.h"
#include "xswitch.h"

namespace {

using pdtrace_test::Frame;

const uint32_t BASE = 0x00400000;
const uint32_t WAITING = 450;  // frames queued behind the load

Frame tf4_value(uint32_t inscomp, uint32_t value, uint32_t data_order = 0) {
  return Frame{(uint64_t)inscomp << 2 | 4ull << 5 | 1ull << 8 | 1ull << 9 | (uint64_t)data_order << 10 |
                   (uint64_t)value << 14,
               46};
}

std::vector<uint8_t> late_value_stream() {
  std::vector<Frame> frames = {pdtrace_test::tf3(pdtrace_test::IPC, 5, 0x8000),
                               pdtrace_test::tf3(pdtrace_test::NI, 1, BASE), pdtrace_test::tf2(2 /* IL */)};
  for (uint32_t i = 0; i < WAITING; ++i) frames.push_back(pdtrace_test::tf2(pdtrace_test::I));
  frames.push_back(tf4_value(pdtrace_test::I, 0x1234));
  return pdtrace_test::raw_bytes(pdtrace_test::pack_frames(frames, 0, 4));
}

struct Outcome {
  std::vector<std::string> instructions, data;
  std::vector<uint32_t> stops;
};

Outcome decode(uint32_t buffer_bytes) {
  pdtrace_test::DecodeHarness h;
  std::vector<pdtrace_test::ElfSegment> none;
  h.setItem("Data Value Capture (Core 0)", "Loads");
  h.setItem("DEBUG_TRACE", "On");
  h.configure();
  for (uint32_t i = 0; i < WAITING + 8; ++i) h.decoder().opcode_cache.pokeU32(BASE + 4 * i, i == 1 ? 0x8F880010 : 0);
  u8 saved = xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM];
  xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM] = 1;
  h.decoder().setOutputBufferSize(buffer_bytes);
  EXPECT_TRUE(h.decodeAll(late_value_stream(), 0)) << h.error;
  xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM] = saved;
  return Outcome{pdtrace_test::instruction_lines(h.packets), pdtrace_test::data_lines(h.packets), h.stop_reasons};
}

TEST(PacketBufferFull, ALateValueReleasingManyFramesStopsAndResumes) {
  Outcome roomy = decode(0x200000);
  ASSERT_EQ(roomy.instructions.size(), WAITING + 3);
  EXPECT_EQ(roomy.data, std::vector<std::string>{"11 00000000 4 00001234"});
  EXPECT_EQ(roomy.stops, std::vector<uint32_t>{STOP_LAST_CHUNK_DONE});

  Outcome tight = decode(64 * 1024);
  EXPECT_EQ(tight.instructions, roomy.instructions);
  EXPECT_EQ(tight.data, roomy.data);
  EXPECT_GT(tight.stops.size(), 3u) << "the released frames need several chunks";
  for (size_t i = 0; i + 1 < tight.stops.size(); ++i) EXPECT_EQ(tight.stops[i], (uint32_t)STOP_BUFFER_NEARLY_FULL);
  EXPECT_EQ(tight.stops.back(), (uint32_t)STOP_LAST_CHUNK_DONE);
}

// Streams in which one handled frame writes far more than a frame's share of
// the buffer: the decoder must test its room while it writes, stop with
// stop reason 4 and resume, whatever the buffer's size.
const uint32_t LW_T0_GP = 0x8F880010;
const uint32_t B_PLUS_12 = 0x10000002;  // beq zero,zero: to BASE + 12 from BASE
const uint32_t ILB = 6, IL = 2;

// A load whose value never comes, then more frames than the queue holds,
// each carrying a PC nobody wants: the load is forced out with event 43 and
// every unused PC is reported as it is dropped. Repeated, so that the
// buffer runs short at every point of the dropping.
std::vector<uint8_t> dropped_pcs_stream(uint32_t repeats) {
  std::vector<Frame> frames;
  for (uint32_t rep = 0; rep < repeats; ++rep) {
    frames.push_back(pdtrace_test::tf3(pdtrace_test::IPC, 5, 0x8000));
    frames.push_back(pdtrace_test::tf3(pdtrace_test::NI, 1, BASE));
    frames.push_back(pdtrace_test::tf2(IL));
    frames.push_back(pdtrace_test::tf2(pdtrace_test::I));
    for (uint32_t i = 0; i < 520 + rep; ++i) frames.push_back(pdtrace_test::tf3(pdtrace_test::NI, 1, BASE + 4 * i));
  }
  return pdtrace_test::raw_bytes(pdtrace_test::pack_frames(frames, 0, 4));
}

// A load after a branch waiting for its value, with values of later loads
// queued behind it: every new frame matches the load against all of them
// again, each match a debug text.
std::vector<uint8_t> skipped_values_stream(uint32_t values) {
  std::vector<Frame> frames = {pdtrace_test::tf3(pdtrace_test::IPC, 5, 0x8000),
                               pdtrace_test::tf3(pdtrace_test::NI, 1, BASE), pdtrace_test::tf2(pdtrace_test::I),
                               pdtrace_test::tf2(ILB), pdtrace_test::tf2(pdtrace_test::I)};
  for (uint32_t i = 0; i < values; ++i) frames.push_back(tf4_value(pdtrace_test::NI, i, 1));
  frames.push_back(tf4_value(pdtrace_test::NI, 0xBEEF, 0));
  return pdtrace_test::raw_bytes(pdtrace_test::pack_frames(frames, 0, 4));
}

// Instructions, data and events in their order.
std::vector<std::string> packet_lines(const std::vector<TS_Packet> &packets) {
  std::vector<std::string> lines;
  char line[80];
  for (const TS_Packet &p : packets) {
    if (p.type == TSP_INSTRUCTION)
      snprintf(line, sizeof line, "I %08x", (unsigned)p.instruction.address);
    else if (p.type == TSP_DATA)
      snprintf(line, sizeof line, "D %02x %08llx", p.data.access, (unsigned long long)p.data.value);
    else if (p.type == TSP_EVENT)
      snprintf(line, sizeof line, "E%u", p.event.event);
    else
      continue;
    lines.push_back(line);
  }
  return lines;
}

struct Decoded {
  bool finished;
  std::vector<std::string> lines;
  std::vector<uint32_t> stops;
};

Decoded decode_stream(const std::vector<uint8_t> &raw, const char *capture, bool debug, uint32_t buffer_bytes) {
  pdtrace_test::DecodeHarness h;
  h.setItem("Data Value Capture (Core 0)", capture);
  h.setItem("DEBUG_TRACE", debug ? "On" : "Off");
  h.configure();
  for (uint32_t i = 0; i < 600; ++i)
    h.decoder().opcode_cache.pokeU32(BASE + 4 * i, i == 0 ? B_PLUS_12 : i == 1 || i == 3 ? LW_T0_GP : 0);
  u8 saved = xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM];
  xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM] = 1;
  h.decoder().setOutputBufferSize(buffer_bytes);
  bool finished = h.decodeAll(raw, 0);
  xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM] = saved;
  return Decoded{finished, packet_lines(h.packets), h.stop_reasons};
}

TEST(PacketBufferFull, FramesThatWriteMoreThanTheirShareStopAndResumeAtEveryBufferSize) {
  // Each stream long enough to run its buffer short where a frame writes
  // most, and compared with one chunk of a buffer that holds everything.
  struct Case {
    const char *name;
    uint32_t buffer_bytes;
    bool debug;
    std::vector<uint8_t> raw;
    size_t min_lines;
  };
  const uint32_t default_size = 0x200000, minimum = 0x10000;
  const Case cases[] = {
      {"unused PCs dropped behind a forced load", default_size, false, dropped_pcs_stream(40), 40 * 505},
      {"unused PCs dropped behind a forced load", default_size, true, dropped_pcs_stream(40), 40 * 505},
      {"unused PCs dropped behind a forced load", minimum, false, dropped_pcs_stream(2), 2 * 505},
      {"unused PCs dropped behind a forced load", minimum, true, dropped_pcs_stream(2), 2 * 505},
      {"values skipped while a branch load waits", default_size, true, skipped_values_stream(400), 6},
      {"values skipped while a branch load waits", minimum, true, skipped_values_stream(150), 6},
  };
  for (const Case &c : cases) {
    std::string label =
        std::string(c.name) + (c.debug ? ", debug texts" : "") + ", buffer " + std::to_string(c.buffer_bytes);
    Decoded reference = decode_stream(c.raw, "Loads", c.debug, 0x4000000);
    ASSERT_TRUE(reference.finished) << label;
    ASSERT_GE(reference.lines.size(), c.min_lines) << label;
    Decoded run = decode_stream(c.raw, "Loads", c.debug, c.buffer_bytes);
    ASSERT_TRUE(run.finished) << label;
    EXPECT_EQ(run.lines, reference.lines) << label;
    EXPECT_GT(run.stops.size(), 1u) << label;
    for (size_t i = 0; i + 1 < run.stops.size(); ++i) EXPECT_EQ(run.stops[i], (uint32_t)STOP_BUFFER_NEARLY_FULL) << label;
    EXPECT_EQ(run.stops.back(), (uint32_t)STOP_LAST_CHUNK_DONE) << label;
  }
}

// The stream cut in two at word `cut` of the raw words: the first chunk
// ends there (resumed after stops for room), the second runs to the end.
Decoded decode_cut(const std::vector<uint8_t> &raw, bool debug, uint32_t buffer_bytes, size_t cut) {
  pdtrace_test::DecodeHarness h;
  h.setItem("Data Value Capture (Core 0)", "Loads");
  h.setItem("DEBUG_TRACE", debug ? "On" : "Off");
  h.configure();
  for (uint32_t i = 0; i < 600; ++i)
    h.decoder().opcode_cache.pokeU32(BASE + 4 * i, i == 0 ? B_PLUS_12 : i == 1 || i == 3 ? LW_T0_GP : 0);
  u8 saved = xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM];
  xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM] = 1;
  h.decoder().setOutputBufferSize(buffer_bytes);
  xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM] = saved;
  size_t words = raw.size() / 8, at = 0;
  bool finished = false;
  for (int stalls = 0; stalls < 3;) {
    size_t end = at < cut ? cut : words;
    pdtrace_test::ChunkOutcome outcome = h.decodeChunk(raw.data() + 8 * at, end - at, at == 0, end == words);
    if (outcome.stop_reason == STOP_LAST_CHUNK_DONE) {
      finished = true;
      break;
    }
    if (outcome.stop_reason != STOP_BUFFER_NEARLY_FULL && outcome.stop_reason != STOP_CHUNK_DONE) break;
    size_t read = end - at - outcome.end_offset;
    stalls = read == 0 ? stalls + 1 : 0;
    at += read;
  }
  return Decoded{finished, packet_lines(h.packets), h.stop_reasons};
}

TEST(PacketBufferFull, ACutStreamThatFillsTheSmallestBufferDecodesAsOneChunk) {
  struct Case {
    const char *name;
    std::vector<uint8_t> raw;
  };
  const Case cases[] = {
      {"unused PCs dropped behind a forced load", dropped_pcs_stream(1)},
      {"values skipped while a branch load waits", skipped_values_stream(150)},
  };
  for (const Case &c : cases) {
    for (bool debug : {false, true}) {
      std::string label = std::string(c.name) + (debug ? ", debug texts" : "");
      Decoded reference = decode_stream(c.raw, "Loads", debug, 0x200000);
      ASSERT_TRUE(reference.finished) << label;
      // Cuts spread over the stream, each decoded from the start.
      size_t words = c.raw.size() / 8;
      for (size_t cut = 1; cut < words; cut += 61) {
        Decoded run = decode_cut(c.raw, debug, 0x10000, cut);
        ASSERT_TRUE(run.finished) << label << ", cut at word " << cut;
        ASSERT_EQ(run.lines, reference.lines) << label << ", cut at word " << cut;
      }
    }
  }
}

}  // namespace
