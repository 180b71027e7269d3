// The handlers of the trace-plugin service called directly, with the fake
// decoder and real input segments; the responses are taken where the
// service sends them, and due decodes run as the top level of the event
// loop runs them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "fake_decoder.h"
#include "gen_alloc.h"
#include "gen_shm.h"
#include "held_bytes.h"
#include "open_descriptors.h"
#include "output_capture.h"
#include "private_shm.h"
#include "trace_decoder_registry.h"
#include "trace_plugin_stp.h"
#include "unprivileged.h"
#include "ut_idle.h"

namespace {

const u32 FAKE_ARCH = 37;

struct Answer {
  u32 shm_key;
  u32 num_packets;
  u32 stop_reason;
  std::string error;
  u32 end_offset;
  // The first word the decoder read last.
  u64 first_word;
};

class RecordingService : public TracePluginSTP {
 public:
  explicit RecordingService(STPTransport *transport) : TracePluginSTP(transport, 1, 2) {}
  // The answer leaves; then, as in a send that waits for the socket, what
  // while_sending does arrives.
  void sendDecodeResponse(const ::DecodeResponse &r) override {
    answers.push_back({r.shm_key, r.num_packets, r.stop_reason, r.error_description ? r.error_description : "",
                       r.end_offset, FakeDecoder::record.first_word});
    std::function<void()> arriving;
    arriving.swap(while_sending);
    if (arriving) arriving();
  }
  std::vector<Answer> answers;
  std::function<void()> while_sending;
};

// An input segment of max words and max timestamps: word i is 0x100 + i,
// timestamp i is 0x200 + i.
struct InputSegment {
  explicit InputSegment(u32 max) {
    int handle = gen_shmget(&key, max * 16, 1);
    base = (u64 *)gen_shmat(handle, 0);
    for (u32 i = 0; i < max; i++) {
      base[i] = 0x100 + i;
      base[max + i] = 0x200 + i;
    }
  }
  ~InputSegment() { gen_shmdt(base); }
  u32 key = 0;
  u64 *base = nullptr;
};

class ServiceHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_decoder_register(FAKE_ARCH);
    FakeDecoder::packets_per_decode = 2;
    FakeDecoder::record = FakeDecodeRecord();
    FakeDecoder::stop_reason = 0;
    FakeDecoder::words_unread = 0;
    service = new RecordingService(transport);
  }
  void TearDown() override {
    if (service != nullptr) service->release();
    transport->release();
    TracePlugin_RegisterDecoder(FAKE_ARCH, NULL);
  }

  u32 initialize(u32 arch) { return initialize_service(service, arch); }

  void decode(u32 key, u32 offset, u32 count, u32 max, u8 last = 0, const char *cookie = NULL) {
    TraceTargetState state = TraceTargetState();
    service->Decode(key, offset, count, max, 0, &state, 1, last, cookie, NULL, NULL, 0, 0);
  }

  // Configure with the given flags; the reply's result.
  u32 configure(u8 reconstruct_gaps, u8 set_max_gap, u32 max_gap) {
    TraceConfigItems in, out;
    TraceTriggerCaps caps;
    TracePluginInfo info = TracePluginInfo();
    char *utdl = NULL, *text = NULL;
    char **osa = NULL;
    u32 raw_size = 0, result = 0, osa_count = 0, register_count = 0;
    u32 *registers = NULL;
    service->Configure(reconstruct_gaps, 0, 0, 0, 0, 0, set_max_gap, max_gap, &in, "utdl", &out, &utdl, &caps, &info,
                       &text, &raw_size, &result, &osa_count, &osa, &register_count, &registers);
    gen_free_hook(utdl);
    gen_free_hook(text);
    gen_free_hook(osa);
    gen_free_hook(registers);
    return result;
  }

  void runDueDecodes() { IdleNotifier::instance()->runTimers(false); }

  OutputCapture capture;
  STPTransport *transport = new STPTransport(32768);
  RecordingService *service = nullptr;
};

TEST_F(ServiceHandlers, BeforeInitializeCallsAnswerResultZeroAndDecodeIsAnswered) {
  EXPECT_EQ(configure(1, 1, 5), 0u);
  TraceConfigItems out;
  u32 result = 9;
  u8 header[4] = {1, 2, 3, 4};
  service->LoadRawHeader(4, header, 1, &out, &result);
  EXPECT_EQ(result, 9u) << "left at the dispatcher's initial value";
  u64 starts[1] = {0}, ends[1] = {1};
  service->SymbolLookupResult(1, starts, ends);
  service->ValidateReconstructorSetup(1, 1, starts, ends);
  service->ShmDone(3);
  InputSegment segment(8);
  decode(segment.key, 0, 4, 8);
  ASSERT_EQ(service->answers.size(), 1u);
  EXPECT_EQ(service->answers[0].stop_reason, (u32)STOP_FAILED);
  EXPECT_EQ(service->answers[0].error, "Decode before a successful Initialize");
}

// The reply stays empty; the Decodes after it say which codes are served.
TEST_F(ServiceHandlers, InitializeForAnArchitectureWithoutDecoderAnswersResultZero) {
  EXPECT_EQ(initialize(99), 0u);
  EXPECT_EQ(service->getDecoder(), nullptr);
  InputSegment segment(8);
  decode(segment.key, 0, 4, 8);
  ASSERT_EQ(service->answers.size(), 1u);
  EXPECT_EQ(service->answers[0].stop_reason, (u32)STOP_FAILED);
  EXPECT_EQ(service->answers[0].error,
            "Decode without a decoder: Initialize named the architecture code 99, which this plugin does not serve; "
            "Initialize again with one it serves (37)");
  EXPECT_EQ(initialize(FAKE_ARCH), 1u);
  decode(segment.key, 0, 4, 8);
  runDueDecodes();
  ASSERT_EQ(service->answers.size(), 2u);
  EXPECT_EQ(service->answers[1].error, "");
}

TEST_F(ServiceHandlers, ConfigureSetsTheEffectiveReconstructionSettings) {
  initialize(FAKE_ARCH);
  TracePlugin *decoder = service->getDecoder();
  ASSERT_NE(decoder, nullptr);
  struct Case {
    u8 requested, has_gaps, validate, expected;
  } cases[] = {{1, 0, 0, 0}, {1, 1, 0, 1}, {0, 1, 0, 0}, {0, 0, 1, 1}, {1, 0, 1, 1}};
  for (const Case &c : cases) {
    decoder->plugin_info.has_gaps = c.has_gaps;
    decoder->validate_reconstruction = c.validate;
    EXPECT_EQ(configure(c.requested, 0, 0), 1u);
    EXPECT_EQ(decoder->reconstruct_gaps, c.expected)
        << (int)c.requested << " " << (int)c.has_gaps << " " << (int)c.validate;
  }
  EXPECT_EQ(decoder->max_gap, 40u) << "set_max_gap 0 keeps the gap";
  configure(0, 1, 12);
  EXPECT_EQ(decoder->max_gap, 12u);
  EXPECT_STREQ(decoder->utdl_string, "utdl");
}

TEST_F(ServiceHandlers, TheDecoderSeesTimestampsOnlyWhenItsFlagsAskForTheTimestampArea) {
  initialize(FAKE_ARCH);
  TracePlugin *decoder = service->getDecoder();
  InputSegment segment(8);
  struct Case {
    u8 has_timestamps, embedded, cycle_counts;
    bool sees_timestamps;
  } cases[] = {{0, 0, 0, false}, {1, 0, 0, true}, {1, 1, 0, false}, {0, 0, 1, true}, {1, 1, 1, true}};
  for (const Case &c : cases) {
    decoder->plugin_info.has_timestamps = c.has_timestamps;
    decoder->plugin_info.timestamps_embedded_in_packets = c.embedded;
    decoder->plugin_info.use_timestamp_buffer_for_cycle_counts = c.cycle_counts;
    decode(segment.key, 2, 3, 8);
    runDueDecodes();
    SCOPED_TRACE(testing::Message() << (int)c.has_timestamps << (int)c.embedded << (int)c.cycle_counts);
    EXPECT_EQ(FakeDecoder::record.raw_size, 24u);
    EXPECT_EQ(FakeDecoder::record.first_word, 0x102u);
    EXPECT_EQ(FakeDecoder::record.timestamps_size, c.sees_timestamps ? 24u : 0u);
    EXPECT_EQ(FakeDecoder::record.first_timestamp, c.sees_timestamps ? 0x202u : 0u);
    decoder->shmDone(decoder->cur_buf()->shm_key);
  }
}

TEST_F(ServiceHandlers, ADisabledDecoderAnswersAtOnceWithoutOpeningTheSegment) {
  initialize(FAKE_ARCH);
  service->getDecoder()->plugin_info.disabled = 1;
  decode(0x7FFFFFFF, 0, 4, 8, 0);
  decode(0x7FFFFFFF, 0, 4, 8, 1);
  ASSERT_EQ(service->answers.size(), 2u) << "answered before any timer ran";
  EXPECT_EQ(service->answers[0].shm_key, 1u);
  EXPECT_EQ(service->answers[0].stop_reason, 0u);
  EXPECT_EQ(service->answers[1].stop_reason, 1u);
  EXPECT_EQ(service->answers[1].error, "");
  runDueDecodes();
  EXPECT_EQ(FakeDecoder::record.decodes, 0u);
}

TEST_F(ServiceHandlers, RequestsOutsideTheirSegmentOrWithBadCookiesAreAnsweredInTheirTurn) {
  initialize(FAKE_ARCH);
  service->getDecoder()->plugin_info.has_timestamps = 1;
  InputSegment segment(8);
  // A cookie whose tree would pass the bound of one text.
  std::string oversized = "[";
  while (oversized.size() < (4u << 20)) oversized += "[],";
  oversized += "0]";
  struct Case {
    u32 offset, count, max;
    const char *cookie;
    const char *error_start;
  } cases[] = {
      {4, 5, 8, NULL, "Decode: packets 4 to 9 of 8"},
      {0xFFFFFFFF, 2, 0xFFFFFFFF, NULL, "Decode: packets 4294967295 to 4294967297 of 4294967295"},
      {0, 1, 0x20000000, NULL, "Decode: packets 0 to 1 of 536870912"},
      {0, 8, 9, NULL, "Decode: packets 0 to 8 of 9"},
      {0, 1, 8, "{\"a\":", "Decode start_cookie JsParse error: "},
      {0, 1, 8, oversized.c_str(),
       "Decode start_cookie JsParse error: Error: the values of the text take more than 8388608 bytes"},
  };
  for (const Case &c : cases) decode(segment.key, c.offset, c.count, c.max, 0, c.cookie);
  decode(segment.key, 0, 8, 8);
  EXPECT_TRUE(service->answers.empty()) << "answered in order, when their turn comes";
  runDueDecodes();
  ASSERT_EQ(service->answers.size(), 7u);
  for (size_t i = 0; i < 6; i++) {
    EXPECT_EQ(service->answers[i].stop_reason, (u32)STOP_FAILED);
    EXPECT_EQ(service->answers[i].error.rfind(cases[i].error_start, 0), 0u) << service->answers[i].error;
  }
  EXPECT_EQ(service->answers[6].num_packets, 2u);
  EXPECT_EQ(FakeDecoder::record.decodes, 1u);
}

// Decodes that wait hold their cookies as the texts they came as: each is
// parsed when its turn comes, so a peer that queues many Decodes with
// cookies that cost many times their size is not holding their trees.
TEST_F(ServiceHandlers, WaitingDecodesHoldTheirCookiesAsText) {
  initialize(FAKE_ARCH);
  InputSegment segment(8);
  std::string cookie = "[";
  while (cookie.size() < 200000) cookie += "[],";
  cookie += "0]";
  HeldBytes held;
  for (int i = 0; i < 10; i++) decode(segment.key, 0, 1, 8, 0, cookie.c_str());
  EXPECT_LT(held.peak(), 4 * 10 * (long long)cookie.size());
  EXPECT_TRUE(service->answers.empty());
}

// A trace server leaves its segment at size 0 between creating and sizing
// it; Decodes that name it then are answered and keep no descriptor.
TEST_F(ServiceHandlers, DecodesOfAnEmptySegmentAreAnsweredAndHoldNothing) {
  initialize(FAKE_ARCH);
  const u32 key = 0x80000000u | ((u32)getpid() << 4) | 1;
  const std::string name = "/QZT_" + std::to_string(key);
  int peer = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(peer, 0);
  close(peer);
  const int descriptors = open_descriptors();
  for (int i = 0; i < DECODES_WAITING_MAX; i++) decode(key, 0, 1, 8);
  runDueDecodes();
  EXPECT_EQ(open_descriptors(), descriptors);
  ASSERT_EQ(service->answers.size(), (size_t)DECODES_WAITING_MAX);
  EXPECT_EQ(service->answers.back().stop_reason, (u32)STOP_FAILED);
  EXPECT_EQ(service->answers.back().error,
            "Decode: packets 0 to 1 of 8 (8 bytes each, timestamps none) do not fit the 0 bytes of segment " +
                std::to_string(key));
  shm_unlink(name.c_str());
  decode(key, 0, 1, 8);
  runDueDecodes();
  EXPECT_EQ(service->answers.back().error,
            "Decode: shared memory segment " + std::to_string(key) + " cannot be opened");
  EXPECT_EQ(FakeDecoder::record.decodes, 0u);
}

// The trace server owns its segments and may cut one while Decodes of it
// wait for their turn: those are answered with the reason, and nothing
// faults on the missing pages.
TEST_F(ServiceHandlers, ASegmentCutWhileItsDecodeWaitsIsAnsweredWithTheReason) {
  initialize(FAKE_ARCH);
  service->getDecoder()->plugin_info.has_timestamps = 1;
  const u32 max = 4096;
  for (off_t cut_to : {(off_t)0, (off_t)max * 8 - 4096, (off_t)max * 8, (off_t)max * 8 + 4096}) {
    InputSegment segment(max);
    decode(segment.key, 0, max, max);
    int peer = shm_open(("/QZT_" + std::to_string(segment.key)).c_str(), O_RDWR, 0);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(ftruncate(peer, cut_to), 0);
    close(peer);
    service->answers.clear();
    runDueDecodes();
    SCOPED_TRACE(cut_to);
    ASSERT_EQ(service->answers.size(), 1u);
    EXPECT_EQ(service->answers[0].stop_reason, (u32)STOP_FAILED);
    EXPECT_EQ(service->answers[0].error, "Decode: packets 0 to 4096 of 4096 (8 bytes each, timestamps after them) do "
                                         "not fit the " + std::to_string(cut_to) + " bytes of segment " +
                                             std::to_string(segment.key));
  }
  EXPECT_EQ(FakeDecoder::record.decodes, 0u);
}

// The input is read when the decode's turn comes, whole, so a segment the
// trace server refills before then is decoded as it is by then.
TEST_F(ServiceHandlers, TheDecoderReadsTheSegmentAsItIsWhenTheDecodeBegins) {
  initialize(FAKE_ARCH);
  service->getDecoder()->plugin_info.has_timestamps = 1;
  InputSegment segment(8);
  decode(segment.key, 2, 3, 8);
  segment.base[2] = 0x777;
  segment.base[8 + 2] = 0x888;
  runDueDecodes();
  ASSERT_EQ(service->answers.size(), 1u);
  EXPECT_EQ(service->answers[0].error, "");
  EXPECT_EQ(FakeDecoder::record.first_word, 0x777u);
  EXPECT_EQ(FakeDecoder::record.first_timestamp, 0x888u);
  EXPECT_EQ(FakeDecoder::record.raw_size, 24u);
  EXPECT_EQ(FakeDecoder::record.timestamps_size, 24u);
}

// Decodes one after another, larger and smaller, of segments of different
// sizes: each reads its own words and timestamps, all of them, never what an
// earlier one left in the service's memory. The fake decoder writes one
// packet per word, its address the word and its timestamp the word's.
TEST_F(ServiceHandlers, EachDecodeReadsItsOwnWordsAndTimestampsWhateverCameBefore) {
  initialize(FAKE_ARCH);
  service->getDecoder()->plugin_info.has_timestamps = 1;
  struct Case {
    u32 max, offset, count;
  } cases[] = {{8, 2, 3}, {4096, 10, 4000}, {8, 7, 1}, {4096, 4095, 1}, {64, 0, 64}, {8, 0, 0}, {16, 3, 13}};
  for (const Case &c : cases) {
    InputSegment segment(c.max);
    decode(segment.key, c.offset, c.count, c.max);
    service->answers.clear();
    FakeDecoder::packets_per_decode = c.count;
    runDueDecodes();
    SCOPED_TRACE(testing::Message() << c.max << " " << c.offset << " " << c.count);
    ASSERT_EQ(service->answers.size(), 1u);
    EXPECT_EQ(service->answers[0].error, "");
    ASSERT_EQ(service->answers[0].num_packets, c.count);
    EXPECT_EQ(FakeDecoder::record.raw_size, 8 * c.count);
    EXPECT_EQ(FakeDecoder::record.timestamps_size, 8 * c.count);
    const TS_Packet *packets = (const TS_Packet *)service->getDecoder()->cur_buf()->base;
    u32 wrong = 0;
    for (u32 i = 0; i < c.count; i++)
      if (packets[i].instruction.address != 0x100u + c.offset + i ||
          packets[i].instruction.timestamp != 0x200u + c.offset + i)
        wrong++;
    EXPECT_EQ(wrong, 0u);
    service->ShmDone(service->answers[0].shm_key);
  }
}

// Cuts its packet buffer's segment to `cut_to` bytes (none when negative),
// as a hostile trace server may, before it writes its packets.
class CuttingDecoder : public FakeDecoder {
 public:
  using FakeDecoder::FakeDecoder;
  void decode(DecodeArgs *args, DecodeResult *result) override {
    int reader = cut_to < 0 ? -1 : shm_open(("/QZT_" + std::to_string(cur_buf()->shm_key)).c_str(), O_RDWR, 0);
    if (reader >= 0 && ftruncate(reader, cut_to) == 0) cut_keys.push_back(cur_buf()->shm_key);
    if (reader >= 0) close(reader);
    FakeDecoder::decode(args, result);
  }
  static TracePlugin *create(TraceFrameSink *sink, const TraceInitData *init) { return new CuttingDecoder(sink, init); }
  static off_t cut_to;
  static std::vector<u32> cut_keys;
};
off_t CuttingDecoder::cut_to;
std::vector<u32> CuttingDecoder::cut_keys;

// The packet buffer is the trace server's to read, and it may cut it while
// the decoder writes: the chunk fails with the reason, nothing faults, and
// the next chunk gets buffers of its own.
TEST_F(ServiceHandlers, APacketBufferCutUnderTheDecoderFailsItsChunkAndIsReplaced) {
  TracePlugin_RegisterDecoder(FAKE_ARCH, CuttingDecoder::create);
  initialize(FAKE_ARCH);
  FakeDecoder::packets_per_decode = 300;
  InputSegment segment(8);
  for (off_t cut_to : {(off_t)0, (off_t)4096}) {
    CuttingDecoder::cut_to = cut_to;
    CuttingDecoder::cut_keys.clear();
    service->answers.clear();
    decode(segment.key, 0, 8, 8);
    runDueDecodes();
    SCOPED_TRACE(cut_to);
    ASSERT_EQ(CuttingDecoder::cut_keys.size(), 1u);
    u32 key = CuttingDecoder::cut_keys[0];
    ASSERT_EQ(service->answers.size(), 1u);
    EXPECT_EQ(service->answers[0].shm_key, key);
    EXPECT_EQ(service->answers[0].stop_reason, (u32)STOP_FAILED);
    EXPECT_EQ(service->answers[0].num_packets, 0u);
    EXPECT_EQ(service->answers[0].error,
              "The packet buffer segment " + std::to_string(key) + " was cut while the decoder wrote to it");
  }
  // Uncut, the next chunk is decoded whole into a new segment.
  CuttingDecoder::cut_to = -1;
  service->answers.clear();
  decode(segment.key, 0, 8, 8);
  runDueDecodes();
  ASSERT_EQ(service->answers.size(), 1u);
  EXPECT_EQ(service->answers[0].error, "");
  EXPECT_EQ(service->answers[0].num_packets, 300u);
  EXPECT_NE(service->answers[0].shm_key, CuttingDecoder::cut_keys[0]);
}

TEST_F(ServiceHandlers, ASecondInitializeAnswersTheDecodesOfTheDecoderItReplaces) {
  initialize(FAKE_ARCH);
  InputSegment segment(8);
  decode(segment.key, 0, 4, 8);
  decode(segment.key, 4, 4, 8);
  initialize(FAKE_ARCH);
  ASSERT_EQ(service->answers.size(), 2u);
  for (const Answer &answer : service->answers) {
    EXPECT_EQ(answer.stop_reason, (u32)STOP_FAILED);
    EXPECT_EQ(answer.error, "Decode cancelled: a new Initialize replaced the decoder");
  }
  runDueDecodes();
  EXPECT_EQ(FakeDecoder::record.decodes, 0u);
  EXPECT_EQ(service->answers.size(), 2u);
}

// A decoder during whose decode a new Initialize arrives, as one may while
// the response waits to be written.
RecordingService *reentered_service;
class ReenteringDecoder : public FakeDecoder {
 public:
  using FakeDecoder::FakeDecoder;
  void decode(DecodeArgs *args, DecodeResult *result) override {
    FakeDecoder::decode(args, result);
    TracePlugin_RegisterDecoder(FAKE_ARCH, create_plain);
    initialize_service(reentered_service, FAKE_ARCH);
  }
  static TracePlugin *create(TraceFrameSink *sink, const TraceInitData *init) {
    return new ReenteringDecoder(sink, init);
  }
  static TracePlugin *create_plain(TraceFrameSink *sink, const TraceInitData *init) {
    return new FakeDecoder(sink, init);
  }
};

TEST_F(ServiceHandlers, AnInitializeDuringADecodeKeepsTheOldDecoderUntilTheDecodeHasAnswered) {
  TracePlugin_RegisterDecoder(FAKE_ARCH, ReenteringDecoder::create);
  initialize(FAKE_ARCH);
  TracePlugin *first = service->getDecoder();
  reentered_service = service;
  InputSegment segment(8);
  decode(segment.key, 0, 4, 8);
  runDueDecodes();
  ASSERT_EQ(service->answers.size(), 1u);
  EXPECT_EQ(service->answers[0].num_packets, 2u) << "the decode ran to its end";
  EXPECT_NE(service->getDecoder(), nullptr);
  EXPECT_NE(service->getDecoder(), first);
}

TEST_F(ServiceHandlers, DestroyingTheServiceCancelsItsDecodesAndDeletesItsDecoder) {
  initialize(FAKE_ARCH);
  EXPECT_EQ(current_plugin, service->getDecoder());
  InputSegment segment(8);
  decode(segment.key, 0, 4, 8);
  service->release();
  service = nullptr;
  EXPECT_EQ(current_plugin, nullptr) << "no error-hook target left behind";
  runDueDecodes();
  EXPECT_EQ(FakeDecoder::record.decodes, 0u);
}

TEST_F(ServiceHandlers, MemoryRangesKeepA32BitFileOffsetWhenThe64BitOneIsUnset) {
  initialize(FAKE_ARCH);
  TracePlugin *decoder = service->getDecoder();
  TraceAppInfo info;
  info.num_address_spaces = 1;
  info.as_info = new AddressSpace[1];
  MemRangeInfo ranges[2] = {{0x1000, 0x10, 4, 0x1000, 0, NULL}, {0x2000, 0x10, 4, 0x1000, 0x20000, NULL}};
  info.as_info[0].addMemoryRanges(ranges, 2);
  TracePluginInfo plugin_info = TracePluginInfo();
  u8 have = 0;
  service->AppInfoUpdated(&info, &plugin_info, &have);
  EXPECT_EQ(have, 1);
  const AddressSpace &space = decoder->app_info.as_info[0];
  EXPECT_EQ(space.mem_range_info[0].file_offset_64, 0x1000u);
  EXPECT_EQ(space.mem_range_info[1].file_offset_64, 0x20000u);
  MemRangeInfo added[1] = {{0x3000, 0x10, 4, 0x44, 0, NULL}};
  service->AddMemoryRanges(0, 1, added);
  service->AddMemoryRanges(0x1234, 1, added);
  ASSERT_EQ(space.num_mem_ranges, 3) << "an unknown address space takes nothing";
  EXPECT_EQ(space.mem_range_info[2].file_offset_64, 0x44u);
}

TEST_F(ServiceHandlers, ValidateReconstructorSetupArmsTheSelfCheckAndMergesDeviceRanges) {
  initialize(FAKE_ARCH);
  TracePlugin *decoder = service->getDecoder();
  service->ValidateReconstructorSetup(5, 0, NULL, NULL);
  EXPECT_EQ(decoder->validate_reconstruction, 1);
  EXPECT_EQ(decoder->validation_seed, 5u);
  EXPECT_EQ(decoder->has_device_ranges, 0) << "no ranges leave the flag";
  u64 starts[3] = {0x100, 0x180, 0x500}, ends[3] = {0x200, 0x300, 0x400};
  service->ValidateReconstructorSetup(6, 3, starts, ends);
  EXPECT_EQ(decoder->has_device_ranges, 1);
  EXPECT_TRUE(decoder->device_ranges.contains(0x2ff));
  EXPECT_FALSE(decoder->device_ranges.contains(0x450)) << "a reversed range is ignored";
}

// Mappings of segments in this process: lines of /proc/self/maps under
// /dev/shm.
int segment_mappings() {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);)
    if (line.find("/dev/shm/QZT_") != std::string::npos) count++;
  return count;
}

// A Decode waiting for its turn holds its fields, not its segment: however
// many wait, they hold no descriptor and no mapping, and each opens its
// segment, to read only, when it runs.
TEST_F(ServiceHandlers, WaitingDecodesHoldNoDescriptorAndNoMapping) {
  initialize(FAKE_ARCH);
  InputSegment segment(8);
  decode(segment.key, 0, 8, 8);
  runDueDecodes();  // the packet ring is made
  const int descriptors = open_descriptors(), mappings = segment_mappings();
  for (int i = 0; i < DECODES_WAITING_MAX; i++) decode(segment.key, 0, 8, 8);
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(segment_mappings(), mappings);
  segment.base[0] = 0x777;
  runDueDecodes();
  ASSERT_EQ(service->answers.size(), 1u + DECODES_WAITING_MAX);
  EXPECT_EQ(service->answers.back().error, "");
  EXPECT_EQ(FakeDecoder::record.first_word, 0x777u);
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(segment_mappings(), mappings);
}

// Past DECODES_WAITING_MAX waiting Decodes of one connection, each further
// one is refused, and answered in its turn: after the Decodes that waited
// before it, before those that came after.
TEST_F(ServiceHandlers, DecodesPastTheWaitingBoundAreRefusedInTheirTurn) {
  const std::string refused =
      "Decode refused: " + std::to_string(DECODES_WAITING_MAX) + " Decodes of this connection were already waiting";
  const std::string cancelled = "Decode cancelled: a new Initialize replaced the decoder";
  struct Case {
    const char *what;
    bool initialize_before_their_turn;
  } cases[] = {{"run in their turn", false}, {"cancelled by an Initialize", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    initialize(FAKE_ARCH);
    service->answers.clear();
    InputSegment segment(8);
    for (int i = 0; i < DECODES_WAITING_MAX + 3; i++) decode(segment.key, 0, 8, 8);
    if (c.initialize_before_their_turn) initialize(FAKE_ARCH);
    runDueDecodes();
    decode(segment.key, 0, 8, 8);
    runDueDecodes();
    ASSERT_EQ(service->answers.size(), DECODES_WAITING_MAX + 4u);
    for (int i = 0; i < DECODES_WAITING_MAX; i++)
      EXPECT_EQ(service->answers[i].error, c.initialize_before_their_turn ? cancelled : "") << i;
    for (int i = DECODES_WAITING_MAX; i < DECODES_WAITING_MAX + 3; i++) {
      EXPECT_EQ(service->answers[i].stop_reason, (u32)STOP_FAILED);
      EXPECT_EQ(service->answers[i].error, refused) << i;
    }
    EXPECT_EQ(service->answers.back().error, "") << "a Decode after the crowd is served";
    EXPECT_EQ(service->answers.back().num_packets, 2u);
  }
}

// Runs what while_decoding does while its next decode runs, as messages
// arrive during a decode's waits.
class InterruptedDecoder : public FakeDecoder {
 public:
  using FakeDecoder::FakeDecoder;
  void decode(DecodeArgs *args, DecodeResult *result) override {
    std::function<void()> arriving;
    arriving.swap(while_decoding);
    if (arriving) arriving();
    FakeDecoder::decode(args, result);
  }
  static TracePlugin *create(TraceFrameSink *sink, const TraceInitData *init) {
    return new InterruptedDecoder(sink, init);
  }
  static std::function<void()> while_decoding;
};
std::function<void()> InterruptedDecoder::while_decoding;

// What a connection is sent, as a script: D a Decode (the n-th reads word n
// first), - and + the decoder disabled and enabled, I an Initialize, X the
// connection down, T a top-level turn; (...) arrives while the next answer
// sent from here on leaves, [...] while the next decode runs.
class OwedAnswerOrder : public ServiceHandlers {
 protected:
  void SetUp() override {
    ServiceHandlers::SetUp();
    TracePlugin_RegisterDecoder(FAKE_ARCH, InterruptedDecoder::create);
    initialize(FAKE_ARCH);
  }
  void TearDown() override {
    InterruptedDecoder::while_decoding = nullptr;
    ServiceHandlers::TearDown();
  }

  void play(const std::string &script) {
    for (size_t at = 0; at < script.size(); at++) {
      char c = script[at];
      if (c == '(' || c == '[') {
        size_t end = script.find(c == '(' ? ')' : ']', at);
        std::string inner = script.substr(at + 1, end - at - 1);
        (c == '(' ? service->while_sending : InterruptedDecoder::while_decoding) = [this, inner] { play(inner); };
        at = end;
      } else if (c == 'D') {
        decode(segment.key, decodes++, 1, 64);
      } else if (c == '-' || c == '+') {
        service->getDecoder()->plugin_info.disabled = c == '-';
      } else if (c == 'I') {
        initialize(FAKE_ARCH);
      } else if (c == 'X') {
        service->markDown();
      } else if (c == 'T') {
        runDueDecodes();
      }
    }
  }

  // The answers as letters: r run, d a disabled decoder's, f refused, c
  // cancelled, n no decoder. A run answer must be its own Decode's.
  std::string kinds() {
    std::string letters;
    for (size_t i = 0; i < service->answers.size(); i++) {
      const Answer &a = service->answers[i];
      char kind = '?';
      if (a.error.empty()) kind = a.shm_key == 1 && a.num_packets == 0 ? 'd' : 'r';
      static const std::pair<const char *, char> failures[] = {
          {"Decode refused", 'f'}, {"Decode cancelled", 'c'}, {"Decode before a successful Initialize", 'n'}};
      for (const auto &[start, letter] : failures)
        if (a.error.rfind(start, 0) == 0) kind = letter;
      if (kind == 'r' && a.first_word != 0x100 + i) kind = 'R';
      letters += kind;
    }
    return letters;
  }

  InputSegment segment{64};
  u32 decodes = 0;
};

// Each Decode is answered in the order it came, whatever its answer and
// whatever arrives meanwhile; a connection owes at most DECODES_WAITING_MAX
// answers besides refusals.
TEST_F(OwedAnswerOrder, AnswersLeaveInTheOrderTheDecodesCame) {
  const std::string full(DECODES_WAITING_MAX, 'D'), runs(DECODES_WAITING_MAX, 'r'),
      cancels(DECODES_WAITING_MAX, 'c');
  struct Case {
    std::string script, answers;
  } cases[] = {
      {"DD-DT", "rrd"},
      {"D-D+DT", "rdr"},
      {"DD[-D]T", "rrd"},
      {"DD[I]T", "rc"},
      {"DD(D)I", "ccn"},
      {"-(+D)DT", "dr"},
      {"D[DD]T", "r"},
      {"D[DD]TT", "rrr"},
      {"DDXT", ""},
      {full + "DDT", runs + "ff"},
      {full + "D-D+DT", runs + "fff"},
      {full + "DD[D]TT", runs + "ffr"},
      {full + "D[DD]TT", runs + "frf"},
      {full + "DIDT", cancels + "fr"},
      {full + "D[I]T", "r" + cancels.substr(1) + "f"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.script);
    initialize(FAKE_ARCH);
    service->answers.clear();
    decodes = 0;
    play(c.script);
    EXPECT_EQ(kinds(), c.answers);
    if (service->isDown()) {
      service->release();
      service = new RecordingService(transport);
    }
  }
}

// A segment that holds no pages (sized, never written) may claim a chunk far
// larger than what a decode can use: a decode copies one window of it,
// decodes it as a chunk that is not the last, and asks for the rest from
// where it stopped, its own stops included; the copy never grows with the
// claim, a chunk of more than 4 GiB included.
TEST_F(ServiceHandlers, AChunkLargerThanTheWindowIsDecodedAWindowAtATime) {
  initialize(FAKE_ARCH);
  const u32 window = DECODE_WINDOW_BYTES / 8;
  const u32 max = 0x20000000u + 100;
  const u32 key = 0x80000000u | ((u32)getpid() << 4) | 2;
  const std::string name = "/QZT_" + std::to_string(key);
  int peer = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(ftruncate(peer, (off_t)max * 8), 0);
  close(peer);
  struct Case {
    u32 decoder_stop, words_unread;
    u32 offset, count;
    u8 last;
    u32 stop_reason, end_offset;
    u8 decoder_saw_last;
  } cases[] = {
      {0, 0, 0, max, 1, STOP_BUFFER_NEARLY_FULL, max - window, 0},
      {0, 0, 100, 8 * window, 0, STOP_BUFFER_NEARLY_FULL, 7 * window, 0},
      {0, 0, 8 * window, 100, 1, STOP_LAST_CHUNK_DONE, 0, 1},
      {0, 0, 7 * window, window, 1, STOP_LAST_CHUNK_DONE, 0, 1},
      {STOP_BUFFER_NEARLY_FULL, 10, 0, max, 1, STOP_BUFFER_NEARLY_FULL, max - window + 10, 0},
      {STOP_OPCODE_MISSING, 10, 0, max, 0, STOP_OPCODE_MISSING, max - window + 10, 0},
      {STOP_FAILED, 0, 0, max, 0, STOP_FAILED, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.decoder_stop << " " << c.offset << " " << c.count);
    FakeDecoder::stop_reason = c.decoder_stop;
    FakeDecoder::words_unread = c.words_unread;
    service->answers.clear();
    HeldBytes held;
    decode(key, c.offset, c.count, max, c.last);
    runDueDecodes();
    ASSERT_EQ(service->answers.size(), 1u);
    EXPECT_EQ(service->answers[0].stop_reason, c.stop_reason);
    EXPECT_EQ(service->answers[0].end_offset, c.end_offset);
    EXPECT_EQ(FakeDecoder::record.raw_size, 8 * std::min(c.count, window));
    EXPECT_EQ(FakeDecoder::record.last_chunk, c.decoder_saw_last);
    EXPECT_LT(held.peak(), DECODE_WINDOW_BYTES + (1 << 20));
    service->ShmDone(service->answers[0].shm_key);
  }
  shm_unlink(name.c_str());
}

// Bytes this process has read through read calls so far (the kernel's
// count), reading this count included.
u64 bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  u64 value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// A Decode copies its window as its decoder reads it: a first piece, then
// twice what it holds each time the decoder has read it all and asks for
// more. A decoder that stops for room early costs about what it read,
// however large the window; the words it reads are the segment's, in order,
// wherever the copy grew; and resumed from where each answer says, the
// chunk is read whole, each word once. Stops at every end of a doubling
// piece and beside it, with and without timestamps.
TEST_F(ServiceHandlers, ADecodeCopiesWhatItsDecoderReads) {
  initialize(FAKE_ARCH);
  for (u8 timestamps : {0, 1}) {
    service->getDecoder()->plugin_info.has_timestamps = timestamps;
    const u32 per_packet = timestamps ? 16 : 8;
    const u32 window = DECODE_WINDOW_BYTES / per_packet, piece = DECODE_FIRST_PIECE_BYTES / per_packet;
    const u32 offset = 5, count = window + 100, max = offset + count;
    InputSegment segment(max);
    std::vector<u32> stops = {0, 1, 9000};
    for (u32 end = piece; end <= window; end *= 2)
      for (u32 stop : {end - 1, end, end + 1})
        if (stop <= window) stops.push_back(stop);
    for (u32 stop : stops) {
      SCOPED_TRACE(testing::Message() << "timestamps " << (int)timestamps << ", stop after " << stop);
      FakeDecoder::stop_reason = STOP_BUFFER_NEARLY_FULL;
      FakeDecoder::words_unread = window - stop;
      service->answers.clear();
      u64 before = bytes_read_so_far();
      decode(segment.key, offset, count, max, 1);
      runDueDecodes();
      u64 copied = bytes_read_so_far() - before;
      ASSERT_EQ(service->answers.size(), 1u);
      EXPECT_EQ(service->answers[0].stop_reason, (u32)STOP_BUFFER_NEARLY_FULL);
      ASSERT_EQ(service->answers[0].end_offset, count - stop);
      ASSERT_EQ(FakeDecoder::record.words_read, stop);
      EXPECT_EQ(FakeDecoder::record.words_digest, fake_words_digest(segment.base + offset, stop));
      EXPECT_GE(copied, (u64)per_packet * stop);
      EXPECT_LE(copied, (u64)per_packet * std::max(piece, 2 * stop) + 4096);
      service->ShmDone(service->answers[0].shm_key);
      // The trace server sends the rest from there; the decoder reads all.
      FakeDecoder::stop_reason = 0;
      u32 read = stop, left = count - stop;
      for (int turn = 0; turn < 3 && left > 0; turn++) {
        service->answers.clear();
        decode(segment.key, max - left, left, max, 1);
        runDueDecodes();
        ASSERT_EQ(service->answers.size(), 1u);
        EXPECT_EQ(FakeDecoder::record.words_digest,
                  fake_words_digest(segment.base + max - left, FakeDecoder::record.words_read));
        read += FakeDecoder::record.words_read;
        bool more = service->answers[0].stop_reason == STOP_BUFFER_NEARLY_FULL;
        left = more ? service->answers[0].end_offset : 0;
        EXPECT_EQ(service->answers[0].stop_reason, more ? (u32)STOP_BUFFER_NEARLY_FULL : (u32)STOP_LAST_CHUNK_DONE);
        service->ShmDone(service->answers[0].shm_key);
      }
      EXPECT_EQ(read, count);
    }
  }
}

// Reads its whole window and its timestamps without asking the frame for
// them, as a decoder that does not know its input arrives in pieces.
class HeedlessDecoder : public FakeDecoder {
 public:
  using FakeDecoder::FakeDecoder;
  void decode(DecodeArgs *args, DecodeResult *result) override {
    words.assign((const u64 *)args->raw_data, (const u64 *)args->raw_data + args->raw_size / 8);
    stamps.assign(args->timestamps, args->timestamps + args->timestamps_size / 8);
    endChunk(result);
  }
  static TracePlugin *create(TraceFrameSink *sink, const TraceInitData *init) {
    return new HeedlessDecoder(sink, init);
  }
  static std::vector<u64> words, stamps;
};
std::vector<u64> HeedlessDecoder::words, HeedlessDecoder::stamps;

// A decoder that reads past what it asked for reads its own chunk's first
// piece and zeros after it, never what an earlier Decode read there.
TEST_F(ServiceHandlers, WhatADecoderDidNotAskForIsNeverAnEarlierDecodesInput) {
  for (u8 timestamps : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "timestamps " << (int)timestamps);
    const u32 per_packet = timestamps ? 16 : 8, piece = DECODE_FIRST_PIECE_BYTES / per_packet, max = 4 * piece;
    InputSegment earlier(max), later(max);
    for (u32 i = 0; i < max; i++) {
      earlier.base[i] = 0xE0000 + i;
      earlier.base[max + i] = 0xF0000 + i;
    }
    fake_decoder_register(FAKE_ARCH);
    initialize(FAKE_ARCH);
    service->getDecoder()->plugin_info.has_timestamps = timestamps;
    service->answers.clear();
    decode(earlier.key, 0, max, max, 1);
    runDueDecodes();
    ASSERT_EQ(FakeDecoder::record.words_read, max);
    service->ShmDone(service->answers.at(0).shm_key);

    TracePlugin_RegisterDecoder(FAKE_ARCH, HeedlessDecoder::create);
    initialize(FAKE_ARCH);
    service->getDecoder()->plugin_info.has_timestamps = timestamps;
    service->answers.clear();
    decode(later.key, 0, max, max, 1);
    runDueDecodes();
    service->ShmDone(service->answers.at(0).shm_key);
    ASSERT_EQ(HeedlessDecoder::words.size(), max);
    ASSERT_EQ(HeedlessDecoder::stamps.size(), timestamps ? max : 0u);
    u32 wrong_words = 0, wrong_stamps = 0;
    for (u32 i = 0; i < max; i++) {
      if (HeedlessDecoder::words[i] != (i < piece ? 0x100u + i : 0)) wrong_words++;
      if (timestamps && HeedlessDecoder::stamps[i] != (i < piece ? 0x200u + i : 0)) wrong_stamps++;
    }
    EXPECT_EQ(wrong_words, 0u);
    EXPECT_EQ(wrong_stamps, 0u);
  }
}

// Cuts its Decode's input segment to `cut_to` bytes (none when negative)
// before it reads past what the service copied before it began, as a
// hostile trace server may.
class InputCuttingDecoder : public FakeDecoder {
 public:
  using FakeDecoder::FakeDecoder;
  void decode(DecodeArgs *args, DecodeResult *result) override {
    int peer = cut_to < 0 ? -1 : shm_open(("/QZT_" + std::to_string(input_key)).c_str(), O_RDWR, 0);
    cut = peer >= 0 && ftruncate(peer, cut_to) == 0;
    if (peer >= 0) close(peer);
    FakeDecoder::decode(args, result);
  }
  static TracePlugin *create(TraceFrameSink *sink, const TraceInitData *init) {
    return new InputCuttingDecoder(sink, init);
  }
  static u32 input_key;
  static off_t cut_to;
  static bool cut;
};
u32 InputCuttingDecoder::input_key;
off_t InputCuttingDecoder::cut_to;
bool InputCuttingDecoder::cut;

// The trace server may cut its segment while the decoder reads it: what the
// decoder asks for then is not there, so the chunk fails with the reason
// and no packets, nothing faults, and the next Decode reads as ever.
TEST_F(ServiceHandlers, ASegmentCutWhileTheDecoderReadsFailsItsChunk) {
  TracePlugin_RegisterDecoder(FAKE_ARCH, InputCuttingDecoder::create);
  initialize(FAKE_ARCH);
  struct Case {
    u8 timestamps;
    const char *missing;
  } cases[] = {{0, "packets"}, {1, "timestamps"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.missing);
    service->getDecoder()->plugin_info.has_timestamps = c.timestamps;
    const u32 per_packet = c.timestamps ? 16 : 8, piece = DECODE_FIRST_PIECE_BYTES / per_packet, max = 4 * piece;
    InputSegment segment(max);
    // Past the first piece: of the packets, or (the packets whole) of the
    // timestamps after them.
    InputCuttingDecoder::input_key = segment.key;
    InputCuttingDecoder::cut_to = (off_t)8 * (piece + 10) + (c.timestamps ? (off_t)8 * max : 0);
    service->answers.clear();
    decode(segment.key, 0, max, max, 1);
    runDueDecodes();
    ASSERT_TRUE(InputCuttingDecoder::cut);
    ASSERT_EQ(service->answers.size(), 1u);
    EXPECT_EQ(service->answers[0].stop_reason, (u32)STOP_FAILED);
    EXPECT_EQ(service->answers[0].num_packets, 0u);
    EXPECT_EQ(service->answers[0].error, "Decode: segment " + std::to_string(segment.key) +
                                             " was cut while it was read and no longer holds the chunk's " +
                                             c.missing);
    EXPECT_EQ(FakeDecoder::record.words_read, piece);
    service->ShmDone(service->answers[0].shm_key);
  }
  InputSegment whole(64);
  InputCuttingDecoder::cut_to = -1;
  service->answers.clear();
  decode(whole.key, 0, 64, 64, 1);
  runDueDecodes();
  ASSERT_EQ(service->answers.size(), 1u);
  EXPECT_EQ(service->answers[0].error, "");
  EXPECT_EQ(FakeDecoder::record.words_read, 64u);
}

// A packet ring that cannot be made (the process has no descriptor left for
// its segments, say) fails its Decode, and the next Decode tries again.
TEST_F(ServiceHandlers, ADecodeWithoutAPacketRingIsAnsweredWithTheReason) {
  initialize(FAKE_ARCH);
  InputSegment segment(8);
  // Every step of a decode taken once before the descriptors run out, as in
  // the program (and as the sanitizers' own checks need).
  decode(segment.key, 0, 8, 8);
  runDueDecodes();
  ChildResult child = run_in_child([&] {
    initialize(FAKE_ARCH);  // a decoder that has no ring yet
    service->answers.clear();
    // Every descriptor number taken but one, which the input takes and
    // gives back, and the first packet buffer then takes.
    std::vector<int> fillers;
    struct rlimit limit = {0, 0};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = (rlim_t)open_descriptors() + 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
    close(fillers.back());
    fillers.pop_back();
    decode(segment.key, 0, 8, 8);
    runDueDecodes();
    for (int fd : fillers) close(fd);
    decode(segment.key, 0, 8, 8);
    runDueDecodes();
    // The child ends without its exit handlers: its packet segments lose
    // their names now.
    gen_shm_unlink_created();
    ASSERT_EQ(service->answers.size(), 2u);
    printf("%u %u [%s] %u %s", service->answers[0].shm_key, service->answers[0].stop_reason,
           service->answers[0].error.c_str(), service->answers[1].num_packets, service->answers[1].error.c_str());
  });
  EXPECT_TRUE(child.exited && child.exit_code == 0) << child.exit_code << child.err;
  EXPECT_EQ(child.out.rfind("1 3 [TS_Packet_Buf::TS_Packet_Buf shm", 0), 0u) << child.out;
  EXPECT_NE(child.out.find("failed: Too many open files] 2 "), std::string::npos) << child.out;
}

// The program opens a Decode's segment to read only: a segment this user
// may read and not write (another user's, of mode 0644) is decoded.
TEST_F(ServiceHandlers, ASegmentThisUserMayOnlyReadIsDecoded) {
  initialize(FAKE_ARCH);
  const u32 key = 0x80000000u | ((u32)getpid() << 4) | 3;
  const std::string name = "/QZT_" + std::to_string(key);
  int peer = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(peer, 0);
  const u64 word = 0x4321;
  ASSERT_EQ(ftruncate(peer, 64), 0);
  ASSERT_EQ(pwrite(peer, &word, sizeof word, 0), (ssize_t)sizeof word);
  ASSERT_EQ(fchmod(peer, geteuid() == 0 ? 0644 : 0444), 0);
  close(peer);
  ChildResult child = run_in_child([&] {
    if (!become_unprivileged()) _exit(2);
    decode(key, 0, 8, 8);
    runDueDecodes();
    gen_shm_unlink_created();
    ASSERT_EQ(service->answers.size(), 1u);
    printf("%s|%u|%llx", service->answers[0].error.c_str(), service->answers[0].num_packets,
           (unsigned long long)FakeDecoder::record.first_word);
  });
  shm_unlink(name.c_str());
  EXPECT_EQ(child.out, "|2|4321") << child.err;
}

// Another user may fill /dev/shm: the packet segments are then made (they
// are sparse) but their pages cannot be. The chunk fails saying so, not as a
// cut segment, and nothing faults; once there is room again, the next chunk
// is decoded whole into new segments. In a /dev/shm of the child's own.
TEST_F(ServiceHandlers, APacketBufferWhosePagesCannotBeHadFailsItsChunkUntilThereIsRoom) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a /dev/shm of its own";
  initialize(FAKE_ARCH);
  ChildResult child = run_in_child([&] {
    if (!use_private_shm(1 << 20)) _exit(2);
    InputSegment segment(8);
    // What is left of the file system, taken by another user's file.
    int filler = open("/dev/shm/filler", O_RDWR | O_CREAT | O_EXCL, 0600);
    std::vector<char> block(4096, 'x');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    close(filler);
    FakeDecoder::packets_per_decode = 300;
    decode(segment.key, 0, 8, 8);
    runDueDecodes();
    unlink("/dev/shm/filler");
    decode(segment.key, 0, 8, 8);
    runDueDecodes();
    ASSERT_EQ(service->answers.size(), 2u);
    const Answer &full = service->answers[0], &again = service->answers[1];
    EXPECT_EQ(full.stop_reason, (u32)STOP_FAILED);
    EXPECT_EQ(full.num_packets, 0u);
    EXPECT_EQ(full.error, "The system has no room for the packet buffer segment " + std::to_string(full.shm_key) +
                              ": its shared memory is full");
    EXPECT_EQ(again.error, "") << "after room came back";
    EXPECT_EQ(again.num_packets, 300u);
    EXPECT_NE(again.shm_key, full.shm_key) << "the segment without room was kept";
  });
  EXPECT_TRUE(child.exited) << "signal " << child.signal << child.err;
  EXPECT_EQ(child.exit_code, 0) << child.err;
}

}  // namespace
