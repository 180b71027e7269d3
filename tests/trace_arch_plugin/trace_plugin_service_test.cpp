// The trace-plugin service driven by the stand-in trace server
// (tests/peers/trace_server_peer.cpp), a separate process, over a real
// loopback socket and real shared memory, with the fake decoder. The
// service runs in this process in the real event loop.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fake_decoder.h"
#include "output_capture.h"
#include "stp_dispatch.h"
#include "stp_transport.h"
#include "temp_dir.h"
#include "scoped_hook.h"
#include "trace_decoder_registry.h"
#include "trace_plugin_error_hook.h"
#include "trace_plugin_factory.h"
#include "trace_plugin_stp.h"
#include "trace_server_session.h"

namespace {

// SetUp fills this decoder slot and TearDown empties it; a test that needs another decoder
// registers it under the same number before its session runs.
const u32 FAKE_ARCH = 37;

// The loop turn the last Decode arrived in, and the one its decode ran in.
u32 loop_turn;
// Written by CountingService::Decode and read by TurnRecordingDecoder::decode. loop_turn is not
// reset between sessions, so only the difference of the two means anything.
u32 decode_arrived_turn;

class CountingService : public TracePluginSTP {
 public:
  using TracePluginSTP::TracePluginSTP;
  void Decode(u32 shm_key, u32 packet_offset, u32 num_packets, u32 max_packets, u32 trigger_packet,
              TraceTargetState *target_state, u8 first_chunk, u8 last_chunk, const char *start_cookie,
              const char *end_cookie, const char *secondary_sync_cookie, u64 last_timestamp,
              u8 last_timestamp_set) override {
    // The stamp has to come before the forwarding call: a decode run from inside that call would
    // otherwise be measured against the arrival of the previous chunk. Arrival in turn 7 and
    // decode in turn 8 gives 1; a decode nested in the call gives 0.
    decode_arrived_turn = loop_turn;
    TracePluginSTP::Decode(shm_key, packet_offset, num_packets, max_packets, trigger_packet, target_state,
                           first_chunk, last_chunk, start_cookie, end_cookie, secondary_sync_cookie, last_timestamp,
                           last_timestamp_set);
  }
};

// Records the turn of every decode.
class TurnRecordingDecoder : public FakeDecoder {
 public:
  using FakeDecoder::FakeDecoder;
  void decode(DecodeArgs *args, DecodeResult *result) override {
    // Unsigned subtraction, so the distance stays right even if loop_turn wraps between arrival
    // and decode.
    turns_between.push_back(loop_turn - decode_arrived_turn);
    FakeDecoder::decode(args, result);
  }
  // Static because the decoder is created through create_recording and the test holds no pointer
  // to it. The entries outlive each decoder, so a test clears the list before its session.
  static std::vector<u32> turns_between;
};
std::vector<u32> TurnRecordingDecoder::turns_between;

// Handed to a Session in place of its default factory, so that the service it creates stamps the
// arrival of each Decode.
class CountingFactory : public ServiceFactory {
 public:
  CountingFactory() : ServiceFactory("Counting", -1, 0) {}
  STPSpecClass *createService(STPTransport *transport, u32 serviceRN, u32 remoteRN) override {
    return new CountingService(transport, serviceRN, remoteRN);
  }
};

TracePlugin *create_recording(TraceFrameSink *sink, const TraceInitData *init) {
  return new TurnRecordingDecoder(sink, init);
}

// Reports through the message hook while it decodes.
class ChattyDecoder : public FakeDecoder {
 public:
  using FakeDecoder::FakeDecoder;
  void decode(DecodeArgs *args, DecodeResult *result) override {
    // Each decode reports one warning and then one error, so chunk n (from 0) gives messages 2n
    // and 2n+1; the pane checks index by that order.
    gen_warning("chunk of %u bytes", args->raw_size);
    gen_error("chunk %s", args->last_chunk ? "last" : "not last");
    FakeDecoder::decode(args, result);
  }
};

TracePlugin *create_chatty(TraceFrameSink *sink, const TraceInitData *init) { return new ChattyDecoder(sink, init); }

void count_turn() { loop_turn++; }

// One stand-in trace server session against a service of this process.
struct Session : TraceServerSession {
  explicit Session(const std::vector<std::string> &arguments, ServiceFactory *use = nullptr)
      : TraceServerSession(TRACE_SERVER_PEER, arguments, use) {}
  // Hides the base run() to pass count_turn along, so a session started through this type advances
  // loop_turn.
  std::string run() { return TraceServerSession::run(count_turn); }
};

class TracePluginService : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_decoder_register(FAKE_ARCH);
    // The fake decoder's settings and record are static and would carry over from the previous
    // test, so they are set afresh here.
    FakeDecoder::packets_per_decode = 16;
    FakeDecoder::record = FakeDecodeRecord();
  }
  // Empties the slot whichever decoder a test left in it, the recording and chatty ones included.
  void TearDown() override { TracePlugin_RegisterDecoder(FAKE_ARCH, NULL); }
};

TEST_F(TracePluginService, ChunksDecodeThroughSharedMemoryAndEveryPacketSegmentIsGivenBack) {
  OutputCapture capture;
  // Three chunks of 8 words; at 8 bytes a word each decode gets the 64 bytes checked below.
  Session session({"decode", "3", "8"});
  std::string out = session.run();
  EXPECT_EQ(session.exit_status, 0) << out;
  // No CPU plugin is installed here, so the decoder stays with result 0.
  EXPECT_EQ(lines_starting(out, "init ").size(), 1u) << out;
  EXPECT_EQ(lines_starting(out, "configure result=1 raw_packet_size=8").size(), 1u) << out;
  EXPECT_EQ(lines_starting(out, "appinfo have_plugin_info=1").size(), 1u) << out;
  std::vector<std::string> responses = lines_starting(out, "response ");
  // Fatal on a wrong count, because the lines below index the responses.
  ASSERT_EQ(responses.size(), 3u) << out;
  // The first 8 packets carry the chunk's words (c << 32 | i), which sit in
  // the second half of each segment.
  EXPECT_NE(responses[0].find("num_packets=16 stop_reason=0 error=\"\" first=0x0 last=0xf"), std::string::npos)
      << responses[0];
  // For chunk 1 the first word is 1 << 32 | 0 = 0x100000000. Reading from the start of the segment
  // instead of its second half would not give this value.
  EXPECT_NE(responses[1].find("num_packets=16 stop_reason=0 error=\"\" first=0x100000000 last=0xf"),
            std::string::npos)
      << responses[1];
  // Only the last chunk ends with stop reason 1; the two before it report 0.
  EXPECT_NE(responses[2].find("stop_reason=1 error=\"\" first=0x200000000"), std::string::npos) << responses[2];
  EXPECT_EQ(FakeDecoder::record.decodes, 3u);
  EXPECT_EQ(FakeDecoder::record.raw_size, 64u);
  EXPECT_TRUE(FakeDecoder::record.had_start_cookie) << "end cookies go back as the next start cookies";
  EXPECT_EQ(FakeDecoder::record.message_depth, 0) << "a decode runs at the top level of the loop";
  // The memory ranges: widened file offsets, the added range in the
  // supervisor address space.
  TracePlugin *decoder = session.service->getDecoder();
  // The session is still in scope, so its service and the decoder's app_info can be inspected
  // after the run.
  ASSERT_NE(decoder, nullptr);
  ASSERT_EQ(decoder->app_info.num_address_spaces, 1);
  const AddressSpace &space = decoder->app_info.as_info[0];
  ASSERT_EQ(space.num_mem_ranges, 3);
  EXPECT_EQ(space.mem_range_info[0].file_offset_64, 0x1000u);
  EXPECT_EQ(space.mem_range_info[1].file_offset_64, 0x20000u);
  EXPECT_EQ(space.mem_range_info[2].file_offset_64, 0x3000u);
  EXPECT_STREQ(space.mem_range_info[2].host_exec_name, "extra.bin");
}

TEST_F(TracePluginService, DecodeRunsInTheLoopTurnAfterItsArrivalNeverInANestedWait) {
  OutputCapture capture;
  TracePlugin_RegisterDecoder(FAKE_ARCH, create_recording);
  TurnRecordingDecoder::turns_between.clear();
  CountingFactory counting;
  Session session({"decode", "4", "4"}, &counting);
  std::string out = session.run();
  // The count is checked first, since the loop below would pass on an empty list without testing
  // anything.
  ASSERT_EQ(TurnRecordingDecoder::turns_between.size(), 4u) << out;
  for (u32 turns : TurnRecordingDecoder::turns_between) EXPECT_EQ(turns, 1u);
  EXPECT_EQ(FakeDecoder::record.message_depth, 0);
}

TEST_F(TracePluginService, MessagesGoToTheCommandPaneOfTheConnectedTraceServer) {
  // Declared outside the inner block, so the hook is still in place when the session and its
  // service are gone.
  ScopedHook hook(gen_output_hook, TracePluginErrorHook);
  TracePlugin_RegisterDecoder(FAKE_ARCH, create_chatty);
  {
    Session session({"decode", "2", "4"});
    std::string out = session.run();
    EXPECT_EQ(session.exit_status, 0) << out;
    std::vector<std::string> pane = lines_starting(out, "pane ");
    // Two chunks with two messages each. Index 3 is the error of the last chunk, and 4 words of 8
    // bytes make the 32 in the warning.
    ASSERT_EQ(pane.size(), 4u) << out;
    EXPECT_NE(pane[0].find("error=0 message=\""), std::string::npos) << pane[0];
    EXPECT_NE(pane[0].find("warning: chunk of 32 bytes\\n\""), std::string::npos) << pane[0];
    EXPECT_NE(pane[1].find("error=1 message=\""), std::string::npos) << pane[1];
    EXPECT_NE(pane[1].find("error: chunk not last\\n\""), std::string::npos) << pane[1];
    EXPECT_NE(pane[3].find("error: chunk last\\n\""), std::string::npos) << pane[3];
    // The cast yields the address of the service's CommandPaneSink part, which is the pointer type
    // the pane function returns.
    EXPECT_EQ(trace_plugin_command_pane(), static_cast<CommandPaneSink *>(session.service));
  }
  EXPECT_EQ(trace_plugin_command_pane(), nullptr) << "no sink outlives its service";
}

TEST_F(TracePluginService, WithoutADecoderNoConnectionTakesTheMessages) {
  OutputCapture capture;
  // SetUp has still registered the fake decoder; it is the extra argument 99 that makes Initialize
  // answer with result 0.
  Session session({"decode", "1", "4", "99"});
  std::string out = session.run();
  EXPECT_NE(out.find("init result=0"), std::string::npos) << out;
  // Checked while the session is alive, so the null pointer does not come from the service's
  // destruction.
  EXPECT_EQ(trace_plugin_command_pane(), nullptr);
}

TEST_F(TracePluginService, RequestsThatCannotRunAreAnsweredWithStopReason3AndTheReason) {
  OutputCapture capture;
  Session session({"faults"});
  std::string out = session.run();
  EXPECT_EQ(session.exit_status, 0) << out;
  std::vector<std::string> responses = lines_starting(out, "response ");
  // Also keeps cases[i] within its table, as the loop runs over the responses.
  ASSERT_EQ(responses.size(), 6u) << out;
  // The table follows the order of the scenario's requests. Packets 6 to 10 run past a count of 8,
  // whereas 0 to 4 lie inside 4294967295, so comparing the range with the count is not enough to
  // refuse that one. The sixth request shows that the service still decodes after five refusals.
  struct Case {
    const char *expected;
  } cases[] = {
      {"shm_key=1 num_packets=0 stop_reason=3 error=\"Decode before a successful Initialize\""},
      {"num_packets=0 stop_reason=3 error=\"Decode: shared memory segment"},
      {"num_packets=0 stop_reason=3 error=\"Decode start_cookie JsParse error: "},
      {"num_packets=0 stop_reason=3 error=\"Decode: packets 6 to 10 of 8"},
      {"num_packets=0 stop_reason=3 error=\"Decode: packets 0 to 4 of 4294967295"},
      {"num_packets=16 stop_reason=1 error=\"\""},
  };
  for (size_t i = 0; i < responses.size(); i++)
    EXPECT_NE(responses[i].find(cases[i].expected), std::string::npos) << responses[i];
  // The five refused requests never reached the decoder.
  EXPECT_EQ(FakeDecoder::record.decodes, 1u);
}

TEST_F(TracePluginService, ARawTraceFileIsFedInChunksWithItsMemoryRanges) {
  OutputCapture capture;
  TempDir dir;
  std::string trace = dir.path() + "/trace.raw", ranges = dir.path() + "/ranges.txt";
  {
    std::ofstream out(trace, std::ios::binary);
    // Each word holds its own index, so a packet's address tells which word it came from.
    for (u64 word = 0; word < 5000; word++) out.write((const char *)&word, 8);
    std::ofstream list(ranges);
    // Sizes appear in hex and in decimal, the comment line must yield no range, and the last
    // offset needs more than 32 bits.
    list << "0x80000000 0x4000 vmlinux 0x1000\n# a comment line\n0x9000 16 ramdisk.img 0x123456789\n";
  }
  // Two packets for each of two chunks give four in all, so packets[2] is the first of the second
  // chunk.
  FakeDecoder::packets_per_decode = 2;
  Session session({"file", trace, ranges});
  std::string out = session.run();
  EXPECT_EQ(session.exit_status, 0) << out;
  std::vector<std::string> packets = lines_starting(out, "packet ");
  ASSERT_EQ(packets.size(), 4u) << out;
  EXPECT_NE(packets[0].find("address=0x0"), std::string::npos) << packets[0];
  EXPECT_NE(packets[2].find("address=0x1000"), std::string::npos) << "the second chunk starts at word 4096";
  std::vector<std::string> responses = lines_starting(out, "response ");
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_NE(responses[1].find("stop_reason=1"), std::string::npos) << responses[1];
  // 5000 words less the first chunk's 4096 leave 904; the record holds the latest decode.
  EXPECT_EQ(FakeDecoder::record.raw_size, 904u * 8) << "the last chunk holds what is left";
  EXPECT_EQ(FakeDecoder::record.timestamps_size, 0u) << "the fake decoder has no timestamps";
  const AddressSpace &space = session.service->getDecoder()->app_info.as_info[0];
  ASSERT_EQ(space.num_mem_ranges, 2);
  EXPECT_EQ(space.mem_range_info[0].file_offset_64, 0x1000u);
  // Cut to 32 bits this offset would read 0x23456789.
  EXPECT_EQ(space.mem_range_info[1].file_offset_64, 0x123456789u);
  EXPECT_STREQ(space.mem_range_info[1].host_exec_name, "ramdisk.img");
}

}  // namespace
