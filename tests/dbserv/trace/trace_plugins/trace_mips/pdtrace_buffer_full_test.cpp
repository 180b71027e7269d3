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

Frame tf4_value(uint32_t inscomp, uint32_t value) {
  return Frame{(uint64_t)inscomp << 2 | 4ull << 5 | 1ull << 8 | 1ull << 9 | (uint64_t)value << 14, 46};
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

}  // namespace
