/*
 * Runs the trace decoder frame from end to end with a scripted decoder in place of a real one, and
 * checks what reaches the trace server. A test builds a Frame, gives it a script of writer calls
 * and calls decode, which goes through runDecode. The sink then stores the response together with
 * a copy of the packets in the current buffer, and the test compares these with expected records.
 * The later tests also put a recording CPU-plugin bridge and task tracker behind global hooks.
 * Those log each call in one shared list, so a test must clear the list before the step it wants
 * to observe.
 */
#include "trace_plugin.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "gen_alloc.h"
#include "gen_string.h"
#include "genout.h"
#include "json_parse.h"
#include "output_capture.h"
#include "scoped_hook.h"
#include "ut_string.h"
#include "xswitch.h"

namespace {

// Holds the cookie and error texts and the packets by value, so a test can compare them without
// depending on how long the frame keeps its own strings and buffer.
struct Sent {
  DecodeResponse response;
  std::string start_cookie, end_cookie, error;
  std::vector<TS_Packet> packets;
};

// Records what the frame sends, with the packets of the named buffer as the
// trace server would read them at that moment.
class RecordingSink : public TraceFrameSink {
 public:
  void sendDecodeResponse(const DecodeResponse &response) override {
    // error_description may be NULL when the decode did not fail. A std::string cannot be built
    // from NULL, so it is stored as an empty text.
    Sent sent{response,
              response.start_cookie,
              response.end_cookie,
              response.error_description != NULL ? response.error_description : "",
              {}};
    // Needs the plugin pointer, which Frame sets before any decode can run. The response names its
    // buffer by shm_key, and this must be the buffer that is current at the time of sending.
    TS_Packet_Buf *buf = plugin->cur_buf();
    EXPECT_EQ(buf->shm_key, response.shm_key);
    const TS_Packet *at = (const TS_Packet *)buf->base;
    // Copies from the base of the buffer, so an index in this vector equals the packet number
    // within the chunk.
    sent.packets.assign(at, at + response.num_packets);
    responses.push_back(sent);
  }
  void notifyUserOfTraceProblem(const char *message, const char *help_key) override {
    notices.push_back(std::string(message) + "|" + help_key);
  }
  // Set after construction, because the plugin takes the sink in its constructor and the sink must
  // therefore exist first.
  TracePlugin *plugin = NULL;
  std::vector<Sent> responses;
  std::vector<std::string> notices;
};

// A decoder whose decode runs a script given by the test.
class ScriptedDecoder : public TracePlugin {
 public:
  ScriptedDecoder(TraceFrameSink *sink, const TraceInitData *init) : TracePlugin(sink, init) {}
  const char *getArchName() override { return "Scripted"; }
  const char *getInfoString() override { return "scripted decoder"; }
  u32 getRawPacketSize() override { return 8; }
  // Notes the raw pointer first, so that a test can compare it with the one
  // prepareRandomDecompression received. A script is optional; without one the chunk has no
  // packets from the decoder. Clearing end_chunk returns with the chunk still open.
  void decode(DecodeArgs *args, DecodeResult *result) override {
    seen_raw = args->raw_data;
    if (script) script(this, args, result);
    if (end_chunk) endChunk(result);
  }
  // The extra key shows in the end cookie that this override ran, whoever ended the chunk.
  void saveChunkState(DecodeResult *result) override { JsObjectAddInt64(result->end_cookie, "decoder_key", 42); }
  void prepareRandomDecompression(DecodeArgs *args) override { prepared_raw = args->raw_data; }
  std::function<void(ScriptedDecoder *, DecodeArgs *, DecodeResult *)> script;
  bool end_chunk = true;
  const u8 *seen_raw = NULL;
  const u8 *prepared_raw = NULL;
};

// The member order matters: init and sink are constructed before plugin, which receives the
// addresses of both, and they are destroyed after it.
struct Frame {
  explicit Frame(const TraceInitData &given = {}) : init(given), plugin(&sink, &init) { sink.plugin = &plugin; }
  TraceInitData init;
  RecordingSink sink;
  ScriptedDecoder plugin;
  // One decode of an empty chunk; cookie texts are parsed as the service
  // would parse them.
  const Sent &decode(const char *start_cookie = NULL, u8 first = 0, u8 last = 0) {
    DecodeArgs args = {};
    // Static, so each call passes the same address and the pointers noted by the decoder can be
    // compared between decodes.
    static const u8 raw[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    args.raw_data = raw;
    args.raw_size = sizeof raw;
    args.first_chunk = first;
    args.last_chunk = last;
    UTString error;
    // With no cookie text the decoder gets NULL, which is the fresh start. A parsed cookie belongs
    // to this method, and it is freed as soon as runDecode returns.
    args.start_cookie = start_cookie != NULL ? JsParse(start_cookie, error) : NULL;
    plugin.runDecode(&args);
    JsFree(args.start_cookie);
    // Refers into a growing vector, so the next decode may invalidate it. Read what you need from
    // one result, or copy it, before decoding again.
    return sink.responses.back();
  }
};

// Without a start cookie the tid and the last written value begin at 0xFFFFFFFF, printed as
// 4294967295, and the aid at 0. The decoder's own key follows the frame's three keys.
TEST(TracePluginDecode, FreshStartAndCookies) {
  Frame frame;
  const Sent &sent = frame.decode();
  EXPECT_EQ(sent.start_cookie, "");
  EXPECT_EQ(sent.end_cookie,
            "{ \"last_tid_write_address_value\" : 4294967295, \"curr_tid\" : 4294967295, \"curr_aid\" : 0, "
            "\"decoder_key\" : 42 }");
  EXPECT_EQ(sent.response.stop_reason, (u32)STOP_CHUNK_DONE);
  EXPECT_EQ(sent.response.num_packets, 0u);

  // Values come from three places here. The script's 0x77 replaces the cookie's tid 5 and is saved
  // as 119, the aid is a text instead of a number and so stays 0, and the 9 is carried over
  // untouched. The script also supplies an empty start cookie, which is printed with two spaces
  // between the braces.
  frame.plugin.script = [](ScriptedDecoder *d, DecodeArgs *, DecodeResult *result) {
    d->curr_tid = 0x77;
    result->start_cookie = JsNewObject();
  };
  const Sent &next =
      frame.decode("{ \"curr_tid\" : 5, \"curr_aid\" : \"text\", \"last_tid_write_address_value\" : 9 }");
  EXPECT_EQ(next.start_cookie, "{  }");
  EXPECT_EQ(next.end_cookie,
            "{ \"last_tid_write_address_value\" : 9, \"curr_tid\" : 119, \"curr_aid\" : 0, \"decoder_key\" : 42 }");
}

TEST(TracePluginDecode, EndCookieReadByAnIndependentParser) {
  Frame frame;
  frame.plugin.script = [](ScriptedDecoder *d, DecodeArgs *, DecodeResult *) {
    // Wider than 32 bits on purpose: 0x123456789 is 4886718345, and the cookie has to carry it
    // without truncation.
    d->last_tid_write_address_value = 0x123456789ull;
  };
  std::string cookie = frame.decode(nullptr).end_cookie;
  // Python formats each value with %d, so a cookie that is not valid JSON, or that holds a text
  // for a number, prints no line and makes fgets fail. The quoted EOF keeps the shell from
  // expanding anything inside the cookie.
  std::string command =
      "python3 -c 'import json,sys; d=json.loads(sys.stdin.read()); "
      "print(\",\".join(\"%s=%d\" % kv for kv in d.items()))' <<'EOF'\n" +
      cookie + "\nEOF\n";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512] = {};
  ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
  pclose(pipe);
  EXPECT_STREQ(line, "last_tid_write_address_value=4886718345,curr_tid=4294967295,curr_aid=0,decoder_key=42\n");
}

TEST(TracePluginDecode, StopReasonsAndMissAddressSpace) {
  // The last-chunk flag turns a decoder reason of 0 into 1. The reasons 2, 3 and 4 survive the
  // flag, and a 1 set by the decoder itself stays 1 when the flag is clear.
  struct Case {
    u32 decoder_reason;
    u8 last;
    u32 sent_reason;
  } cases[] = {{0, 0, 0}, {0, 1, 1}, {2, 1, 2}, {3, 1, 3}, {4, 1, 4}, {1, 0, 1}};
  for (const Case &c : cases) {
    Frame frame;
    frame.plugin.script = [&](ScriptedDecoder *, DecodeArgs *, DecodeResult *result) {
      result->stop_reason = c.decoder_reason;
      if (c.decoder_reason == STOP_FAILED) result->error_description = gen_strdup("broken");
    };
    const Sent &sent = frame.decode("{ \"curr_aid\" : 3 }", 0, c.last);
    EXPECT_EQ(sent.response.stop_reason, c.sent_reason) << c.decoder_reason << "/" << +c.last;
    // The aid 3 from the cookie is sent with every stop reason in the table, not just with one of
    // them.
    EXPECT_EQ(sent.response.opcode_miss_aid, 3u);
    EXPECT_EQ(sent.error, c.decoder_reason == STOP_FAILED ? "broken" : "");
  }
}

TEST(TracePluginDecode, AChunkTheDecoderLeftOpenIsEndedByTheFrame) {
  Frame frame;
  // The decoder returns without calling endChunk. The event must still be counted and decoder_key
  // must still be in the cookie, so the frame has to finish the chunk itself, including the
  // saveChunkState call.
  frame.plugin.end_chunk = false;
  frame.plugin.script = [](ScriptedDecoder *d, DecodeArgs *, DecodeResult *) { d->addEventPacket(3); };
  const Sent &sent = frame.decode();
  EXPECT_EQ(sent.response.num_packets, 1u);
  EXPECT_NE(sent.end_cookie.find("\"decoder_key\" : 42"), std::string::npos);
}

TEST(TracePluginDecode, FirstChunkBannerAndNotices) {
  Frame frame;
  frame.plugin.display_raw_packets = 1;
  // Raises two problems in each decode, yet over the three decodes the sink receives two notices.
  // The first chunk lets "first" through and holds back "second", the following chunk sends none,
  // and a new first chunk allows one again.
  frame.plugin.script = [](ScriptedDecoder *d, DecodeArgs *, DecodeResult *) {
    d->notifyUserOfTraceProblem("first", "k1");
    d->notifyUserOfTraceProblem("second", "k2");
  };
  gen_setprogname("tracedecoder");
  const Sent &sent = frame.decode(nullptr, 1);
  ASSERT_GE(sent.packets.size(), 1u);
  EXPECT_EQ(sent.packets[0].type, TSP_TEXT_START);
  // The program name and the comma with its space make 14 characters, so they fit in the 16 of a
  // single text packet.
  EXPECT_EQ(std::string(sent.packets[0].text.text, 14), "tracedecoder, ");
  // With raw display still on but the first-chunk flag clear, no banner is written.
  EXPECT_EQ(frame.decode(nullptr, 0).packets.size(), 0u);
  frame.decode(nullptr, 1);
  EXPECT_EQ(frame.sink.notices, (std::vector<std::string>{"first|k1", "first|k1"}));
}

// The buffers are used in the order a, b, a. Giving back a, the buffer in use, lets the next
// decode take a again; when nothing is given back, the frame moves on to b.
TEST(TracePluginDecode, RingOfTwoBuffers) {
  Frame frame;
  u32 a = frame.decode().response.shm_key;
  u32 b = frame.decode().response.shm_key;
  EXPECT_NE(a, b);
  EXPECT_EQ(frame.decode().response.shm_key, a);
  frame.plugin.shmDone(a);
  EXPECT_EQ(frame.decode().response.shm_key, a);
  frame.plugin.shmDone(0xFFFF0000u);  // no buffer has it: nothing is freed
  EXPECT_EQ(frame.decode().response.shm_key, b);
}

TEST(TracePluginDecode, RandomDecompressionWorksOnAPrivateCopy) {
  Frame frame;
  frame.plugin.in_random_decompression = 1;
  frame.decode();
  ASSERT_NE(frame.plugin.prepared_raw, nullptr);
  EXPECT_EQ(frame.plugin.prepared_raw, frame.plugin.seen_raw);
  frame.plugin.in_random_decompression = 0;
  frame.decode();
  // prepared_raw still holds the pointer from the first decode. The second decode works on the
  // caller's bytes, so a difference here shows that the first one ran on another block of memory.
  EXPECT_NE(frame.plugin.seen_raw, frame.plugin.prepared_raw);
}

// Refuses requests of 2 GiB and above and passes the rest to the default allocator, so that the
// frame's smaller allocations go on working. The product is taken in 64 bits because a 32-bit one
// could wrap to a small number and be let through.
void *no_memory_for_chunks(unsigned count, unsigned size) {
  return (u64)count * size >= 0x80000000u ? NULL : gen_default_calloc(count, size);
}

// A chunk of 2 GiB or more once became a negative copy size and the decoder
// read through NULL; a copy that cannot be made is a failed decode.
TEST(TracePluginDecode, AChunkTooBigToCopyFailsWithItsReason) {
  // Both sizes have the top bit set and would be negative as signed 32-bit numbers: the first is
  // the smallest the hook refuses, the second would be -8.
  for (u32 size : {0x80000000u, 0xFFFFFFF8u}) {
    Frame frame;
    frame.plugin.in_random_decompression = 1;
    bool decoded = false;
    frame.plugin.script = [&](ScriptedDecoder *, DecodeArgs *, DecodeResult *) { decoded = true; };
    ScopedHook calloc_hook(gen_calloc_hook, no_memory_for_chunks);
    DecodeArgs args = {};
    // Just 8 bytes stand behind a raw_size of gigabytes, so nothing may read the chunk. The failed
    // allocation has to stop the decode before any copy starts.
    static const u8 raw[8] = {};
    args.raw_data = raw;
    args.raw_size = size;
    frame.plugin.runDecode(&args);
    const Sent &sent = frame.sink.responses.back();
    EXPECT_FALSE(decoded) << size;
    EXPECT_EQ(sent.response.stop_reason, (u32)STOP_FAILED) << size;
    EXPECT_EQ(sent.error, "No memory for a private copy of the " + std::to_string(size) +
                              "-byte chunk; it was not decoded.");
    // A failed decode still delivers an end cookie.
    EXPECT_FALSE(sent.end_cookie.empty());
  }
}

TEST(TracePluginWriters, PidPacketsAgainstTheApplicationInfo) {
  // The application info knows tid 5 and address space 9. With has_tids clear nothing is written.
  // The tid 0xFFFFFFFF and the aid 0 pass without complaint. The unknown aid 4 is reported as a
  // message, but its packet is written as given. The unknown tid 6 is reported inside the trace
  // instead, and the PID packet then carries 0xFFFFFFFF in place of 6.
  struct Case {
    u8 has_tids;
    u64 tid, aid;
    const char *messages;
    std::vector<u8> types;
    u64 written_tid;
  } cases[] = {
      {0, 5, 0, "", {}, 0},
      {1, 0xFFFFFFFF, 0, "", {TSP_PID}, 0xFFFFFFFF},
      {1, 5, 9, "", {TSP_PID}, 5},
      {1, 5, 0, "", {TSP_PID}, 5},
      {1, 5, 4, "4:Adding PID packet for unknown AddressSpace. aid=0x4", {TSP_PID}, 5},
      {1, 6, 9, "", {TSP_EVENT, TSP_TEXT_START, TSP_TEXT_MORE, TSP_TEXT_MORE, TSP_PID}, 0xFFFFFFFF},
  };
  for (const Case &c : cases) {
    Frame frame;
    AddressSpace *spaces = new AddressSpace[1];
    spaces[0]._aid_tcs_id = TCS_ID::fromId64(9, TCS_ENTITY_ADDRESS_SPACE, 0, 0);
    frame.plugin.app_info.as_info = spaces;
    frame.plugin.app_info.num_address_spaces = 1;
    frame.plugin.app_info.task_info = new Task[1];
    frame.plugin.app_info.num_tasks = 1;
    frame.plugin.app_info.task_info[0].setRaw(9, 5, 0, NULL, 0);
    frame.plugin.plugin_info.has_tids = c.has_tids;
    OutputCapture capture;
    frame.plugin.script = [&](ScriptedDecoder *d, DecodeArgs *, DecodeResult *) { d->addPidPacket(c.tid, c.aid, 1); };
    const Sent &sent = frame.decode();
    EXPECT_EQ(capture.joined(), c.messages) << c.tid << "/" << c.aid;
    std::vector<u8> types;
    for (const TS_Packet &p : sent.packets) types.push_back(p.type);
    EXPECT_EQ(types, c.types) << c.tid << "/" << c.aid;
    if (!types.empty() && types.back() == TSP_PID) {
      EXPECT_EQ(sent.packets.back().pid.tid, c.written_tid);
      EXPECT_EQ(sent.packets.back().pid.aid, c.aid);
    }
    // An unknown task puts an event and a text ahead of the PID packet. The text has 36
    // characters, which split into 16, 16 and 4 and so take three packets.
    if (types.size() > 1) {
      EXPECT_EQ(sent.packets[0].event.event, 42u);
      std::string text;
      // A full text packet has no terminator, hence the bound of 16 on the length.
      for (int i = 1; i <= 3; i++)
        text += std::string(sent.packets[i].text.text, strnlen(sent.packets[i].text.text, 16));
      EXPECT_EQ(text, "Adding PID for unknown Task. tid=0x6");
    }
  }
}

// Writes to the kernel's current-thread variable switch tasks whether or not
// a CPU plugin is loaded; this frame has none.
TEST(TracePluginWriters, ThreadWritesBecomePidPacketsWithoutABridge) {
  const u8 STORE = 2;
  struct Write {
    u8 access;
    u64 address;
    u8 size;
    u64 value;
  };
  // In the expected text D is a data packet with its address and P a PID packet with its tid, both
  // in hex. The tasks are 0x105 first and 5 second, and 0x8000 is the watched address. A 4-byte 5
  // finds the second task, while a 1-byte 5 is compared under the mask 0xFF and finds 0x105 first.
  // Repeating that byte switches nothing, because 5 is what was remembered, not 0x105. The 8-byte
  // 0x100000005 must not be cut down to 5.
  struct Case {
    const char *what;
    std::vector<Write> writes;
    std::string packets;
  } cases[] = {
      {"4-byte writes compare all 32 bits; a repeat switches nothing",
       {{STORE, 0x8000, 4, 5}, {STORE, 0x8000, 4, 5}, {STORE, 0x8000, 4, 0x105}, {STORE, 0x8004, 4, 5}},
       "D8000 P5 D8000 D8000 P105 D8004 "},
      {"a 1-byte write matches the first task under the mask; the value written is remembered",
       {{STORE, 0x8000, 1, 5}, {STORE, 0x8000, 1, 5}}, "D8000 P105 D8000 "},
      {"an unknown value, a value of no task, a value above 32 bits",
       {{STORE | TSP_ACCESS_VALUE_UNKNOWN, 0x8000, 4, 0}, {STORE, 0x8000, 4, 6}, {STORE, 0x8000, 8, 0x100000005ull}},
       "D8000 Pffffffff D8000 D8000 "},
  };
  for (const Case &c : cases) {
    Frame frame;
    AddressSpace *spaces = new AddressSpace[1];
    spaces[0]._aid_tcs_id = TCS_ID::fromId64(9, TCS_ENTITY_ADDRESS_SPACE, 0, 0);
    TraceAppInfo &app = frame.plugin.app_info;
    app.as_info = spaces;
    app.num_address_spaces = 1;
    app.task_info = new Task[2];
    app.num_tasks = 2;
    // This order is needed for the 1-byte case: the task whose low byte alone is 5 has to come
    // before the task that is exactly 5.
    app.task_info[0].setRaw(9, 0x105, 0, NULL, 0);
    app.task_info[1].setRaw(9, 5, 0, NULL, 0);
    app.tid_write_address = 0x8000;
    frame.plugin.appInfoUpdated();
    ASSERT_EQ(frame.plugin.cpu_plugin, nullptr);
    frame.plugin.script = [&](ScriptedDecoder *d, DecodeArgs *, DecodeResult *) {
      for (const Write &w : c.writes) d->addDataPacket(w.access, w.address, w.size, w.value, 0);
    };
    const Sent &sent = frame.decode();
    std::string got;
    char line[40];
    // Packets of another type are printed with their type number, so an unexpected one breaks the
    // comparison instead of going unnoticed.
    for (const TS_Packet &p : sent.packets) {
      if (p.type == TSP_DATA) snprintf(line, sizeof line, "D%llx ", (unsigned long long)p.data.address);
      else if (p.type == TSP_PID) snprintf(line, sizeof line, "P%llx ", (unsigned long long)p.pid.tid);
      else snprintf(line, sizeof line, "type%u ", p.type);
      got += line;
    }
    EXPECT_EQ(got, c.packets) << c.what;
  }
}

TEST(TracePluginWriters, RecordsOfTheOtherWriters) {
  Frame frame;
  // The item has to exist before configure reads it. With the value 0, addWallClockSyncPacket
  // writes nothing, and so the expected types contain no sync packet.
  frame.plugin.config_items.addBool("Wall Clock Sync", 0, 0);
  frame.plugin.configure();
  frame.plugin.script = [](ScriptedDecoder *d, DecodeArgs *, DecodeResult *) {
    // The cycle count 5 and the time 70 are used again below: adding 2 cycles gives 7, and 70 is
    // the timestamp found for packet 5. The length of 2 bytes is stored as length code 1.
    d->addInstructionPacket(0x100, 0xAABBCCDD, 2, 1, 5, 70, 0);
    d->addEventPacket(1);
    // The event written in between does not get in the way; the cycles go to the instruction
    // before it.
    EXPECT_EQ(d->cur_buf()->addCyclesToLastInstruction(2), 7);
    OutputCapture capture;
    // Nine bytes are more than a data packet can hold, so this call gives a message and no packet.
    // The call after the check uses 8, the largest size allowed, and is written.
    d->addDataPacket(1, 0x200, 9, 1, 0);
    EXPECT_EQ(capture.joined(),
              "4:The trace decoder attempted to add a data packet which exceeds the maximum size of 8 bytes.");
    d->addDataPacket(1, 0x200, 8, 1, 0);
    // An empty string takes no packet, so no text type appears among the expected types.
    d->addString("%s", "");
    d->addDebugText("%d bytes, done.", 15);
    d->addWallClockSyncPacket(1, 2, 3);
    d->rawDisplayPrintf("frame %d", 7);
    d->addInlineData(9, (const u8 *)"123456789", 99);
    d->addTimedValuePacket(1, 2, 3);
    d->addTimedMarkerPacket(4, 5);
  };
  const Sent &sent = frame.decode();
  std::vector<u8> types;
  for (const TS_Packet &p : sent.packets) types.push_back(p.type);
  EXPECT_EQ(types, (std::vector<u8>{0, 2, 1, 9, 9, 9, 9, 10, 11}));
  EXPECT_EQ(sent.packets[0].instruction.length_code, 1);
  EXPECT_EQ(sent.packets[0].instruction.cycles, 7);
  EXPECT_EQ(sent.packets[3].piece.piece, 0xC7);
  EXPECT_EQ(sent.packets[5].piece.piece, 0x81);
  EXPECT_EQ(TS_Packet_get_timestamp(&sent.packets[5]), 70u);
  EXPECT_EQ(sent.packets[6].piece.piece, 7);
  // The time 99 given to addInlineData is in the last record, while packet 5 before it still
  // yields 70.
  EXPECT_EQ(sent.packets[6].piece.timestamp, 99u);
  EXPECT_EQ(frame.plugin.raw_line_len, 1u);  // raw display is off

  frame.plugin.config_items.setBool("Wall Clock Sync", 1, 0);
  frame.plugin.configure();
  frame.plugin.display_raw_packets = 1;
  // Now the length code is the length itself, 3 for 3 bytes, and the opcode is cut to its low
  // three bytes: 0xAABBCCDD becomes 0xBBCCDD.
  frame.plugin.plugin_info.has_variable_length_instructions = 1;
  frame.plugin.script = [](ScriptedDecoder *d, DecodeArgs *, DecodeResult *) {
    d->addInstructionPacket(0x100, 0xAABBCCDD, 3, 1, 0, 0, 0);
    d->addWallClockSyncPacket(1, 2, 3);
    d->rawDisplayPrintf("pc %x", 0x100);
    d->rawDisplayFlush((const u8 *)"\x01\xfe", 2);
  };
  const Sent &more = frame.decode();
  ASSERT_EQ(more.packets.size(), 4u);
  EXPECT_EQ(more.packets[0].instruction.opcode, 0xBBCCDDu);
  EXPECT_EQ(more.packets[0].instruction.length_code, 3);
  EXPECT_EQ(more.packets[1].type, TSP_WALL_CLOCK_SYNC);
  // The flushed line has 18 characters, so the first packet is full and has to be read with an
  // explicit length of 16; the last two characters are in the second packet. The flush adds the
  // closing bracket and the raw bytes.
  EXPECT_EQ(std::string(more.packets[2].text.text, 16) + more.packets[3].text.text, "[pc 100] 0x01 0xfe");
  // After a flush the line starts again with its opening bracket, which is also why the length was
  // 1 above with raw display off.
  EXPECT_EQ(std::string(frame.plugin.raw_line), "[");
}

TEST(TracePluginAddresses, SchedulerRangeSwitchesToTheKernelTask) {
  Frame frame;
  frame.init.scheduler_start_addr = 0x1000;
  frame.init.scheduler_end_addr = 0x2000;
  // The plugin was constructed while both addresses were still zero, so the changed values have to
  // be assigned to it before the decode.
  frame.plugin.init_data = frame.init;
  frame.plugin.plugin_info.has_tids = 1;
  frame.plugin.script = [](ScriptedDecoder *d, DecodeArgs *, DecodeResult *) {
    // The range includes its start and excludes its end: 0x2000 is outside, while 0x1FFF is the
    // last address inside.
    EXPECT_FALSE(d->checkSchedulerRange(0x2000));
    EXPECT_TRUE(d->checkSchedulerRange(0x1000));
    EXPECT_EQ(d->curr_tid, 0xFFFFFFFFu);  // the kernel task is unknown to the application info
    EXPECT_TRUE(d->checkSchedulerRange(0x1FFF));
  };
  const Sent &sent = frame.decode();
  EXPECT_EQ(sent.packets.back().type, TSP_PID);
  EXPECT_EQ(sent.packets.back().pid.tid, 0xFFFFFFFFu);
  // A failed assertion ends the process, so this runs in a child, and the test reads its exit code
  // and error output. An aid of 5 breaks the rule that scheduler code runs in the kernel's address
  // space.
  ChildResult child = run_in_child([&] {
    frame.plugin.curr_aid = 5;
    frame.plugin.checkSchedulerRange(0x1000);
  });
  EXPECT_EQ(child.exit_code, 1);
  EXPECT_NE(child.err.find("Assertion (curr_aid == TSP_AID_Kernel)"), std::string::npos) << child.err;
}

TEST(TracePluginBuffers, OutputBufferSizeIsHeldToItsLimit) {
  // The switch is global to the process, so the value is saved here and put back at the end for
  // the tests that follow.
  u8 saved = xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM];
  xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM] = 1;
  {
    // The frame is built after the switch is set, because the buffer size is already checked right
    // after construction. The inner block ends its life before the switch changes.
    Frame frame;
    EXPECT_EQ(frame.plugin.plugin_info.output_buffer_size, 0x800000u);
    u32 first_key = frame.decode().response.shm_key;
    // Asks for 128 MiB and gets 64 MiB. Changing the size also drops the current buffer, so
    // cur_buf is null until the next decode makes one of the new size.
    frame.plugin.setOutputBufferSize(0x8000000);
    EXPECT_EQ(frame.plugin.plugin_info.output_buffer_size, 0x4000000u);
    EXPECT_EQ(frame.plugin.cur_buf(), nullptr);
    frame.decode();
    EXPECT_EQ(frame.plugin.cur_buf()->end - frame.plugin.cur_buf()->base, 0x4000000);
    frame.plugin.shmDone(first_key);  // a key of the ring that is gone
    // The old key must not release a buffer of the new ring, so the current one stays busy.
    EXPECT_EQ(frame.plugin.cur_buf()->busy, 1);
    frame.plugin.setOutputBufferSize(0x1000);
    EXPECT_EQ(frame.plugin.plugin_info.output_buffer_size, 0x10000u) << "too small for one word's room";
  }
  xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM] = 0;
  {
    Frame frame;
    EXPECT_EQ(frame.plugin.plugin_info.output_buffer_size, 0u);
    // With the switch off the size is 0, and a request for another size leaves it there.
    frame.plugin.setOutputBufferSize(0x1000);
    EXPECT_EQ(frame.plugin.plugin_info.output_buffer_size, 0u);
    EXPECT_EQ(current_plugin, &frame.plugin);
  }
  // The pointer names the plugin while its frame lives and is cleared when the frame is destroyed.
  EXPECT_EQ(current_plugin, nullptr);
  xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM] = saved;
}

// The calls the frame makes into the CPU-plugin bridge and the task tracker,
// in the order they arrive, each with its arguments.
std::vector<std::string> calls;

// What the fakes answer.
struct FakeScript {
  bool kernel_instrumented = false;
  bool table_loads = true;
  bool exception_return = true;
  // The instruction address that the bridge's lookup reports as an exception return. The default
  // of all ones matches none of the instructions written by these tests.
  u64 exception_return_address = ~0ull;
  // Makes the tracker write a packet of its own from inside onInstruction, while the frame is
  // still busy with an instruction.
  bool tracker_writes_on_instruction = false;
};
FakeScript fakes;

std::string hex(u64 value) {
  char text[24];
  snprintf(text, sizeof text, "%llx", (unsigned long long)value);
  return text;
}

class RecordingBridge : public TraceCpuPluginBridge {
 public:
  explicit RecordingBridge(TracePlugin *plugin) : plugin_(plugin) {}
  ~RecordingBridge() override { calls.push_back("bridge deleted"); }
  // The three digits in the log are data endianness, code endianness and gap reconstruction. The
  // pointer comparison records whether the frame passed the plugin's own info or some other one.
  // The values set afterwards are the bridge's answers, which the frame has to carry over into the
  // plugin.
  void configure(const TraceCpuType &cpu, u8 big_endian, u8 big_endian_code, u8 reconstruct_gaps, u32 aggressiveness,
                 const TracePluginInfo *info, u8 *kernel_uses_mva) override {
    calls.push_back("configure " + std::to_string(cpu.cpuMajorType) + "/" + std::to_string(cpu.cpuMinorType) + "/" +
                    std::to_string(cpu.cpuCoprocType) + " " + std::to_string(big_endian) +
                    std::to_string(big_endian_code) + std::to_string(reconstruct_gaps) + " " +
                    std::to_string(aggressiveness) + (info == &plugin_->plugin_info ? " own info" : " other info"));
    *kernel_uses_mva = 1;
    has_variable_length_instructions = 1;
    has_64bit_regs = 1;
  }
  void resetForChunk() override { calls.push_back("resetForChunk"); }
  void selectInsnAddressSpace(u64 aid) override { calls.push_back("select " + hex(aid)); }
  // The result points to a member that the next lookup overwrites, so it must be used before then.
  const TraceInsnInfo *lookupInsnInfo(const TS_Packet *instruction) override {
    calls.push_back("lookup " + hex(instruction->instruction.address));
    info_.flags = instruction->instruction.address == fakes.exception_return_address ? TRACE_INSN_EXCEPTION_RETURN : 0;
    return &info_;
  }
  // Names the previous instruction by its number and type, then forgets it
  // as the real replay does.
  void reconstruct_prev_inst(TracePlugin *plugin) override {
    // With no previous instruction the entry is a bare "reconstruct". Otherwise the packet must
    // lie in the current buffer for numberOf to find its number, and the type shows whether it
    // really is an instruction, which is type 0.
    TS_Packet *prev = plugin->prev_instr_packet;
    calls.push_back(prev == NULL ? "reconstruct"
                                 : "reconstruct #" + std::to_string(plugin->cur_buf()->numberOf(prev).value()) +
                                       " type " + std::to_string(prev->type));
    plugin->prev_instr_packet = NULL;
  }
  void onEventPacket(PacketNumber pn, const TS_Packet *event) override {
    calls.push_back("event " + std::to_string(event->event.event) + " at #" + std::to_string(pn.value()));
  }
  void onPidPacket(const TS_Packet *pid) override {
    calls.push_back("pid " + hex(pid->pid.tid) + " " + hex(pid->pid.aid));
  }

 private:
  TracePlugin *plugin_;
  TraceInsnInfo info_ = {};
};

// The bridge is created with new, and the "bridge deleted" entry shows when the frame destroys it.
TraceCpuPluginBridge *start_recording_bridge(TracePlugin *plugin, const TraceCpuType &cpu, bool *described) {
  calls.push_back("start " + std::to_string(cpu.cpuMajorType));
  *described = true;
  return new RecordingBridge(plugin);
}

class RecordingTracker : public ZephyneTaskTracker {
 public:
  explicit RecordingTracker(TracePlugin *plugin) : plugin_(plugin) {}
  ~RecordingTracker() override { calls.push_back("tracker deleted"); }
  bool loadTaskTable() override {
    calls.push_back("loadTaskTable");
    return fakes.table_loads;
  }
  void startChunk(const DecodeArgs *args) override {
    calls.push_back("startChunk " + hex(args->target_state.start_tid.getId()));
  }
  void onInstruction(u64 address) override {
    calls.push_back("onInstruction " + hex(address));
    // Calls back into the plugin before the instruction's own packet has been written, so the
    // event takes the lower packet number.
    if (fakes.tracker_writes_on_instruction) plugin_->addEventPacket(0);
  }
  void onFifoOverflow() override { calls.push_back("onFifoOverflow"); }
  void onException() override { calls.push_back("onException"); }
  bool onExceptionReturn() override {
    calls.push_back("onExceptionReturn");
    return fakes.exception_return;
  }

 private:
  TracePlugin *plugin_;
};

// These functions capture nothing, so they pass their results through the global call list and the
// global answers.
const ZephyneTaskTrackerHooks recording_tracker_hooks = {
    [](TracePlugin *) { calls.push_back("registerSymbols"); },
    [](TracePlugin *) {
      calls.push_back("isKernelInstrumented");
      return fakes.kernel_instrumented;
    },
    [](TracePlugin *plugin) -> ZephyneTaskTracker * {
      calls.push_back("create tracker");
      return new RecordingTracker(plugin);
    }};

// Both fakes reachable through their seams, task awareness on, an empty
// call list and the fakes' default answers.
struct Fakes {
  // Declare this before the Frame of a test: the plugin's constructor already calls
  // registerSymbols, and the frame's destructor still logs the deletions.
  Fakes() {
    calls.clear();
    fakes = FakeScript();
  }
  ScopedHook<TraceCpuPluginBridge *(*)(TracePlugin *, const TraceCpuType &, bool *)> bridge{
      trace_cpu_plugin_bridge_start_hook, start_recording_bridge};
  ScopedHook<const ZephyneTaskTrackerHooks *> tracker{zephyne_task_tracker_hooks, &recording_tracker_hooks};
  ScopedHook<u8> awareness{xswitch_values[XSWITCH_GENERIC_ZEPHYNE_TRACE_TASK_AWARENESS], 1};
};

TraceInitData zephyne_target() {
  TraceInitData init = {};
  init.os = 10;
  // Three different numbers, so that a mix-up of the CPU fields would show in the logged "7/8/9".
  init.cpu_type = {7, 8, 9};
  init.bigendian = 1;
  init.has_address_spaces = 1;
  return init;
}

std::vector<u8> types_of(const Sent &sent) {
  std::vector<u8> types;
  for (const TS_Packet &p : sent.packets) types.push_back(p.type);
  return types;
}

// Every writer once; the packet numbers in the comments are where each lands.
void write_one_of_each(ScriptedDecoder *d) {
  static const u8 bytes[16] = {};
  d->addInstructionPacket(0x100, 0, 4, 1, 1, 10, 0);  // #0
  d->addDataPacket(2, 0x200, 4, 5, 0);                // #1
  d->addEventPacket(4);                               // #2
  d->addPidPacket(0xFFFFFFFF, 0, 1);                  // #3
  d->addString("%s", "text");                         // #4
  d->addDebugText("%s", "debug");                     // #5
  d->addInlineData(3, bytes, 11);                     // #6
  d->addTimedValuePacket(1, 2, 12);                   // #7
  d->addTimedMarkerPacket(3, 13);
  d->addRawBytes(6, bytes);
  d->addOpaquePacket(bytes);
  // Writes no packet here, because the wall clock item is not switched on. The opaque packet, #10,
  // is therefore the last one.
  d->addWallClockSyncPacket(1, 2, 14);
}

TEST(TracePluginHooks, WithoutBridgeOrTrackerEverythingStillDecodes) {
  // Task awareness is on while no bridge or tracker is installed, so it is their absence, not the
  // switch, that keeps them out.
  ScopedHook<u8> awareness(xswitch_values[XSWITCH_GENERIC_ZEPHYNE_TRACE_TASK_AWARENESS], 1);
  Frame frame(zephyne_target());
  EXPECT_TRUE(frame.plugin.startCpuPlugin()) << "a program without the bridge has no CPU plugin to fail";
  EXPECT_EQ(frame.plugin.cpu_plugin, nullptr);
  frame.plugin.reconstruct_gaps = 1;
  EXPECT_TRUE(frame.plugin.configure());
  EXPECT_EQ(frame.plugin.plugin_info.needs_task_list, 0);
  frame.plugin.appInfoUpdated();
  EXPECT_EQ(frame.plugin.task_tracker, nullptr);
  EXPECT_EQ(frame.plugin.plugin_info.has_tids, 0);
  frame.plugin.script = [](ScriptedDecoder *d, DecodeArgs *, DecodeResult *) {
    write_one_of_each(d);
    // Without a tracker the events 2 and 65 are ordinary packets, and both end up in the trace.
    d->addEventPacket(2);
    d->addEventPacket(65);
  };
  const Sent &sent = frame.decode("{ \"curr_aid\" : 3 }", 1, 1);
  EXPECT_EQ(types_of(sent), (std::vector<u8>{0, 1, 2, 5, 4, 9, 9, 10, 11, 6, 8, 2, 2}));
  EXPECT_EQ(sent.response.stop_reason, (u32)STOP_LAST_CHUNK_DONE);
}

TEST(TracePluginHooks, BridgeLifeAndConfiguration) {
  Fakes with;
  {
    Frame frame(zephyne_target());
    EXPECT_TRUE(frame.plugin.startCpuPlugin());
    frame.plugin.reconstruct_gaps = 1;
    frame.plugin.reconstruction_aggressiveness = 5;
    calls.clear();
    frame.plugin.configure();
    // The digits 101 mean big-endian data, code that is not big-endian, and gap reconstruction on.
    // The kernel is asked about instrumentation after the bridge has been configured.
    EXPECT_EQ(calls, (std::vector<std::string>{"configure 7/8/9 101 5 own info", "isKernelInstrumented"}));
    EXPECT_EQ(frame.plugin.kernel_uses_mva, 1);
    EXPECT_EQ(frame.plugin.plugin_info.has_variable_length_instructions, 1);
    EXPECT_EQ(frame.plugin.plugin_info.has_64bit_regs, 1);
    calls.clear();
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"bridge deleted"}));
}

TEST(TracePluginHooks, WritersCallTheBridgeOnlyWhileReconstructing) {
  // Without reconstruction the bridge hears only of the chunk start and of address spaces: 3 from
  // the cookie, then 0 from the PID packet. With it, instruction #0 is replayed before event 4 is
  // reported at #2. The later replays are bare because the bridge has already forgotten that
  // instruction. The packets written are the same in both cases.
  struct Case {
    u8 reconstruct_gaps;
    std::vector<std::string> calls;
  } cases[] = {
      {0, {"resetForChunk", "select 3", "select 0"}},
      {1,
       {"resetForChunk", "select 3", "reconstruct", "reconstruct #0 type 0", "event 4 at #2",
        "reconstruct", "select 0", "pid ffffffff 0", "reconstruct", "reconstruct", "reconstruct", "reconstruct"}},
  };
  for (const Case &c : cases) {
    Fakes with;
    TraceInitData init = zephyne_target();
    init.os = 0;
    Frame frame(init);
    frame.plugin.startCpuPlugin();
    frame.plugin.reconstruct_gaps = c.reconstruct_gaps;
    frame.plugin.script = [](ScriptedDecoder *d, DecodeArgs *, DecodeResult *) { write_one_of_each(d); };
    calls.clear();
    const Sent &sent = frame.decode("{ \"curr_aid\" : 3 }");
    EXPECT_EQ(calls, c.calls) << +c.reconstruct_gaps;
    EXPECT_EQ(types_of(sent), (std::vector<u8>{0, 1, 2, 5, 4, 9, 9, 10, 11, 6, 8}));
  }
}

TEST(TracePluginHooks, TrackerMadeByApplicationInfoAndFedByTheWriters) {
  Fakes with;
  fakes.kernel_instrumented = true;
  {
    Frame frame(zephyne_target());
    EXPECT_EQ(calls, (std::vector<std::string>{"registerSymbols"}));
    frame.plugin.configure();
    EXPECT_EQ(frame.plugin.plugin_info.needs_task_list, 1);

    // A tracker whose table does not load is deleted at once, and has_tids stays 0. The next
    // appInfoUpdated tries again with a new tracker.
    fakes.table_loads = false;
    calls.clear();
    frame.plugin.appInfoUpdated();
    EXPECT_EQ(calls, (std::vector<std::string>{"create tracker", "loadTaskTable", "tracker deleted"}));
    EXPECT_EQ(frame.plugin.task_tracker, nullptr);
    EXPECT_EQ(frame.plugin.plugin_info.has_tids, 0);

    fakes.table_loads = true;
    frame.plugin.appInfoUpdated();
    ASSERT_NE(frame.plugin.task_tracker, nullptr);
    EXPECT_EQ(frame.plugin.plugin_info.has_tids, 1);
    EXPECT_EQ(frame.plugin.plugin_info.can_decode_in_parallel, 0);
    calls.clear();
    frame.plugin.appInfoUpdated();  // the tracker reloads its table
    // Set by hand to show that configure clears it again while a tracker exists. The call list
    // also shows that the second update reuses the tracker and that configure does not ask about
    // instrumentation any more.
    frame.plugin.plugin_info.can_decode_in_parallel = 1;
    frame.plugin.configure();  // no bridge: only the tracker's test
    EXPECT_EQ(calls, (std::vector<std::string>{"loadTaskTable"}));
    EXPECT_EQ(frame.plugin.plugin_info.can_decode_in_parallel, 0);

    // Without a bridge no instruction is looked up.
    fakes.exception_return_address = 0x300;
    frame.plugin.script = [](ScriptedDecoder *d, DecodeArgs *, DecodeResult *) {
      d->addInstructionPacket(0x300, 0, 4, 1, 1, 0, 0);
    };
    calls.clear();
    // This is not a first chunk, so startChunk is not called; the decode with the flag set below
    // does call it.
    frame.decode(nullptr, 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"onInstruction 300"}));

    frame.plugin.startCpuPlugin();
    frame.plugin.script = [](ScriptedDecoder *d, DecodeArgs *, DecodeResult *) {
      // Each instruction goes to the tracker before it is looked up, and just 0x300 is flagged as
      // an exception return. Event 2 arrives as a FIFO overflow and event 5 as an exception. The
      // two events 65 differ only in the tracker's answer, and a single packet is left of them, so
      // that answer decides whether the event is written.
      d->addInstructionPacket(0x100, 0, 4, 1, 1, 0, 0);
      d->addInstructionPacket(0x300, 0, 4, 1, 1, 0, 0);
      d->addEventPacket(2);
      d->addEventPacket(5);
      fakes.exception_return = false;
      d->addEventPacket(65);
      fakes.exception_return = true;
      d->addEventPacket(65);
    };
    calls.clear();
    const Sent &sent = frame.decode(nullptr, 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"resetForChunk", "select 0", "startChunk 0", "onInstruction 100",
                                               "lookup 100", "onInstruction 300", "lookup 300", "onExceptionReturn",
                                               "onFifoOverflow", "onException", "onExceptionReturn",
                                               "onExceptionReturn"}));
    EXPECT_EQ(types_of(sent), (std::vector<u8>{0, 0, 2, 2, 2}));
    EXPECT_EQ(sent.packets[4].event.event, 65u);
    calls.clear();
  }
  // The bridge goes before the tracker when the frame is destroyed.
  EXPECT_EQ(calls, (std::vector<std::string>{"bridge deleted", "tracker deleted"}));
}

TEST(TracePluginHooks, PacketsTheTrackerWritesBeforeAnInstructionAreNotTakenForIt) {
  Fakes with;
  Frame frame(zephyne_target());
  frame.plugin.startCpuPlugin();
  frame.plugin.appInfoUpdated();
  ASSERT_NE(frame.plugin.task_tracker, nullptr);
  frame.plugin.reconstruct_gaps = 1;
  fakes.tracker_writes_on_instruction = true;
  frame.plugin.script = [](ScriptedDecoder *d, DecodeArgs *, DecodeResult *) {
    d->addInstructionPacket(0x100, 0, 4, 1, 1, 0, 0);
    d->addString("%s", "after");
  };
  calls.clear();
  const Sent &sent = frame.decode();
  // The tracker's event is #0 and the instruction #1. Had the frame noted the position before
  // calling the tracker, the replay would be given the event, and the log would name #0 with type
  // 2.
  EXPECT_EQ(types_of(sent), (std::vector<u8>{2, 0, 4}));
  EXPECT_EQ(calls.back(), "reconstruct #1 type 0");
}

}  // namespace
