/*
 * Drives a small decoder built on TracePluginZephyne and checks which task switches it reports. A
 * Target ties together zeroed init data, a packet log and the decoder, and a fake trace server
 * supplies symbols and tasks. Each decode runs a script of mix-in calls, and the resulting packets
 * come back through the sink as short strings to compare. Symbols have to be answered before a
 * script can record bytes. The last two tests move decoder state through a JSON cookie and try
 * broken cookies.
 */
#include "trace_plugin_zephyne.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_trace_server.h"
#include "gen_alloc.h"
#include "json_parse.h"
#include "json_write.h"
#include "ut_charbuffer.h"
#include "ut_string.h"

namespace {

// Entries are four bytes apart, so byte 0x7f starts at 0x8000 + 0x1fc = 0x81fc, and there are
// addresses inside an entry that are not its start.
u64 byte_address(u32 byte) { return 0x8000 + 4 * (u64)byte; }
// The id that the expected packets show on entering an exception; it is also listed as a task in
// the fake server.
const u64 KERNEL = 0xFFFFFFFE;

std::string hex(u64 value) {
  char text[24];
  snprintf(text, sizeof text, "%llx", (unsigned long long)value);
  return text;
}

// The packets of a decode: "P <tid>", "E <event>", "S <text>".
class PacketLog : public TraceFrameSink {
 public:
  void sendDecodeResponse(const DecodeResponse &response) override {
    // The response supplies only the packet count here; the packets themselves are read from the
    // plugin's current buffer, so plugin must be set before any decode.
    const TS_Packet *p = (const TS_Packet *)plugin->cur_buf()->base;
    for (u32 i = 0; i < response.num_packets; i++) {
      // strnlen bounds the read because a text that fills the whole field may have no terminator.
      std::string text(p[i].text.text, strnlen(p[i].text.text, TSP_TEXT_BYTES));
      if (p[i].type == TSP_PID) packets.push_back("P " + hex(p[i].pid.tid));
      if (p[i].type == TSP_EVENT) packets.push_back("E " + std::to_string(p[i].event.event));
      if (p[i].type == TSP_TEXT_START) packets.push_back("S " + text);
      // A continuation extends the last logged string, so it must directly follow the start of its
      // text; on an empty log, back() would be undefined.
      if (p[i].type == TSP_TEXT_MORE) packets.back() += text;
    }
  }
  void notifyUserOfTraceProblem(const char *, const char *) override {}
  TracePlugin *plugin = NULL;
  std::vector<std::string> packets;
};

// The smallest decoder built on the mix-in: its decode runs a script of
// the mix-in's operations.
class ByteDecoder : public TracePluginZephyne {
 public:
  // TracePlugin is a virtual base, so this most derived class has to construct it itself.
  ByteDecoder(TraceFrameSink *sink, const TraceInitData *init)
      : TracePlugin(sink, init), TracePluginZephyne(sink, init) {}
  const char *getArchName() override { return "bytes"; }
  const char *getInfoString() override { return "bytes"; }
  u32 getRawPacketSize() override { return 8; }
  void decode(DecodeArgs *, DecodeResult *result) override {
    // Calling an empty std::function throws, so a script must be assigned before any decode.
    script(this);
    endChunk(result);
  }
  std::function<void(ByteDecoder *)> script;
};

TraceInitData target_os(u32 os) {
  TraceInitData init = {};
  init.os = os;
  return init;
}

struct Target {
  // The decoder is given pointers to log and init, so both must be declared before it and stay in
  // place as long as it lives. The default os, 10, is one the mix-in accepts; 9 is not.
  explicit Target(u32 os = 10) : init(target_os(os)), decoder(&log, &init) { log.plugin = &decoder; }
  // The trace server resolves the byte symbols (or none) and sends tasks.
  void answer(bool resolved) {
    FakeTraceServer server;
    char name[40];
    // With resolved false the loop never runs, and the server has no byte symbols to offer.
    for (u32 byte = 0; resolved && byte < ZEPHYNE_TRACE_BYTES; byte++) {
      snprintf(name, sizeof name, "zp_kernel_task_trace_byte_%02x", byte);
      server.setSymbol(name, byte_address(byte), byte_address(byte) + 4);
    }
    // Two ids share the top half 0x1122, which makes a two-byte announcement ambiguous, while 0xAA
    // is the top byte of one id only.
    for (u64 tid : std::vector<u64>{0x11223344, 0x11225566, 0xAABBCCDD, KERNEL}) server.addTask(tid);
    server.answerSymbols(&decoder);
    server.sendAppInfo(&decoder);
  }
  std::vector<std::string> decode(std::function<void(ByteDecoder *)> script) {
    decoder.script = script;
    // Clearing first means the result holds only the packets of this run, even when a target
    // decodes repeatedly.
    log.packets.clear();
    DecodeArgs args = {};
    decoder.runDecode(&args);
    return log.packets;
  }
  TraceInitData init;
  PacketLog log;
  ByteDecoder decoder;
};

void send_bytes(ByteDecoder *d, std::vector<u32> bytes) {
  for (u32 byte : bytes) EXPECT_TRUE(d->recordTraceByte(byte_address(byte)));
}

TEST(TracePluginZephyne, ListsTheByteSymbolsOfZephyneTargetsOnly) {
  Target zephyne;
  u32 count = 0;
  char **names = zephyne.decoder.getSymbolsToLookup(&count);
  ASSERT_EQ(count, 256u);
  // Names are listed from the highest byte down, so index i stands for byte 255 - i.
  EXPECT_STREQ(names[0], "zp_kernel_task_trace_byte_ff");
  EXPECT_STREQ(names[255], "zp_kernel_task_trace_byte_00");
  // The caller owns the list: each name is freed, then the array that held them.
  for (u32 i = 0; i < count; i++) gen_free_hook(names[i]);
  gen_free_hook(names);
  // Asking for the symbols is not enough; the address stays 0 until a server answers.
  EXPECT_EQ(zephyne.decoder.getSymbolAddr("zp_kernel_task_trace_byte_7f", NULL), 0u);

  Target other(9);
  EXPECT_EQ(other.decoder.getSymbolsToLookup(&count), nullptr);
  // Even with every symbol resolved, a target with another os stays inactive.
  other.answer(true);
  EXPECT_FALSE(other.decoder.isActive());
  EXPECT_EQ(other.decoder.plugin_info.has_tids, 0);
}

TEST(TracePluginZephyne, ActiveOnlyWhenTheKernelHasTheByteSymbols) {
  Target target;
  target.answer(false);
  EXPECT_FALSE(target.decoder.isActive());
  EXPECT_EQ(target.decoder.plugin_info.has_tids, 0);
  // While inactive, the mix-in refuses bytes and its exception and overflow hooks emit no packets.
  EXPECT_EQ(target.decode([](ByteDecoder *d) {
    EXPECT_FALSE(d->recordTraceByte(byte_address(1)));
    d->onException();
    d->onExceptionReturn();
    d->onFifoOverflow();
  }),
            std::vector<std::string>{});

  // A later answer with the symbols activates the same decoder.
  target.answer(true);
  EXPECT_TRUE(target.decoder.isActive());
  EXPECT_EQ(target.decoder.plugin_info.has_tids, 1);
  EXPECT_EQ(target.decoder.trace_byte_end[0x7f], byte_address(0x7f) + 4);
  // Only the first address of an entry counts as an executed byte; 0x8006 lies inside the entry
  // for byte 1 and is refused.
  EXPECT_FALSE(target.decoder.recordTraceByte(byte_address(1) + 2));
}

TEST(TracePluginZephyne, ExceptionReturnsSwitchToTheTaskTheBytesName) {
  const std::string RETURNING = "S Adding PID on returning from exception";
  const std::string FOUND = "S Adding PID found in branch table";
  const std::string ENTERING = "S Adding System PID on entering exception";
  struct Case {
    const char *name;
    std::function<void(ByteDecoder *)> script;
    std::vector<std::string> packets;
  } cases[] = {
      {"four bytes, the lowest first, name the whole id",
       [](ByteDecoder *d) {
         // Each byte enters at the top and shifts the earlier ones down, so the last one sent,
         // 0x11, ends up highest.
         send_bytes(d, {0x44, 0x33, 0x22, 0x11});
         d->onExceptionReturn();
       },
       {"P 11223344", FOUND, RETURNING}},
      {"fewer bytes name the id by its top bytes",
       [](ByteDecoder *d) {
         // One byte gives 0xAA000000, and only that top byte is compared with the task ids.
         send_bytes(d, {0xAA});
         d->onExceptionReturn();
       },
       {"P aabbccdd", FOUND, RETURNING}},
      {"top bytes two tasks share name no task",
       [](ByteDecoder *d) {
         // The bytes form 0x1122, which matches both 0x11223344 and 0x11225566. The return then
         // reports ffffffff rather than picking one or staying on the current task.
         d->addPidPacket(0xAABBCCDD, 0, 1);
         send_bytes(d, {0x22, 0x11});
         d->onExceptionReturn();
       },
       {"P aabbccdd", "P ffffffff", FOUND, RETURNING}},
      {"without bytes the return goes back to the interrupted task",
       [](ByteDecoder *d) {
         // Each exception pushes the current id: first 11223344, then fffffffe for the nested one.
         // The returns pop them in reverse, and the third finds the stack empty and reports
         // ffffffff.
         d->addPidPacket(0x11223344, 0, 1);
         d->onException();
         d->onException();
         d->onExceptionReturn();
         d->onExceptionReturn();
         d->onExceptionReturn();
       },
       {"P 11223344", "P fffffffe", ENTERING, "P fffffffe", ENTERING, "P fffffffe", RETURNING, "P 11223344",
        RETURNING, "P ffffffff", RETURNING}},
      {"a FIFO overflow forgets bytes and stack",
       [](ByteDecoder *d) {
         // The overflow itself reports ffffffff. The return reports it again, since neither the
         // byte 0xAA nor the pushed 11223344 survived.
         d->addPidPacket(0x11223344, 0, 1);
         d->onException();
         send_bytes(d, {0xAA});
         d->onFifoOverflow();
         d->onExceptionReturn();
       },
       {"P 11223344", "P fffffffe", ENTERING, "P ffffffff", "P ffffffff", RETURNING}},
      {"too many bytes are reported, and the next announcement reads again",
       [](ByteDecoder *d) {
         // An id has four bytes, so a fifth makes the announcement unusable. The count must
         // restart afterwards, or the single 0xAA that follows would not be matched on its own.
         send_bytes(d, {1, 2, 3, 4, 5});
         d->onExceptionReturn();
         send_bytes(d, {0xAA});
         d->onExceptionReturn();
       },
       {"P ffffffff", "E 63", "S Unexpected number of zp_kernel_task_trace executions: 5", RETURNING, "P aabbccdd",
        FOUND, RETURNING}},
  };
  for (const Case &c : cases) {
    // A fresh target per case keeps leftover bytes and stack entries from leaking into the next
    // one.
    Target target;
    target.answer(true);
    EXPECT_EQ(target.decode(c.script), c.packets) << c.name;
  }
}

std::string text_of(const JsNode *node) {
  UTCharBuffer text;
  JsWrite(&text, node);
  return text.text();
}

TEST(TracePluginZephyne, StateTravelsInTheCookie) {
  Target target;
  target.answer(true);
  target.decode([](ByteDecoder *d) {
    // Leaves two interrupted tasks on the stack and a half-finished announcement, so every saved
    // field has a telling value.
    d->addPidPacket(0x11223344, 0, 1);
    d->onException();
    d->addPidPacket(0xAABBCCDD, 0, 1);
    d->onException();
    send_bytes(d, {0x12, 0x34});
  });
  JsNode *state = target.decoder.saveState();
  // 873594880 is 0x34120000: 0x12 came in at the top and 0x34 pushed it down. The stack is written
  // newest first, 0xAABBCCDD before 0x11223344. The comparison is exact, so key order and spacing
  // matter.
  EXPECT_EQ(text_of(state),
            "{ \"zp_next_tid\" : 873594880, \"zp_tid_count\" : 2, \"zp_task_trace_bytes_found\" : true, "
            "\"zp_tid_exception_stack_size\" : 2, \"zp_tid_exception_stack\" : [ 2864434397, 287454020 ] }");
  // Saving also empties the decoder's own stack.
  EXPECT_TRUE(target.decoder.tid_exception_stack.empty());

  Target next;
  // This decoder has had no symbol answer, so restoring does not depend on one.
  ASSERT_TRUE(next.decoder.restoreState(state));
  JsFree(state);
  EXPECT_EQ(next.decoder.next_tid, 0x34120000u);
  EXPECT_EQ(next.decoder.tid_count, 2u);
  EXPECT_EQ(next.decoder.trace_bytes_found, 1);
  // The newest entry is at the back again, so restoring undoes the reversed order of the cookie.
  EXPECT_EQ(next.decoder.tid_exception_stack, (std::deque<u32>{0x11223344, 0xAABBCCDD}));
}

TEST(TracePluginZephyne, AMalformedCookieChangesNothing) {
  // The first four each lack one required key. The rest have a number for the boolean, a stack
  // size without a matching array, an entry or stack of the wrong type, or a root that is not an
  // object.
  const char *cookies[] = {
      "{ \"zp_tid_count\" : 0, \"zp_task_trace_bytes_found\" : true, \"zp_tid_exception_stack_size\" : 0 }",
      "{ \"zp_next_tid\" : 7, \"zp_task_trace_bytes_found\" : true, \"zp_tid_exception_stack_size\" : 0 }",
      "{ \"zp_next_tid\" : 7, \"zp_tid_count\" : 0, \"zp_tid_exception_stack_size\" : 0 }",
      "{ \"zp_next_tid\" : 7, \"zp_tid_count\" : 0, \"zp_task_trace_bytes_found\" : true }",
      "{ \"zp_next_tid\" : 7, \"zp_tid_count\" : 0, \"zp_task_trace_bytes_found\" : 1, "
      "\"zp_tid_exception_stack_size\" : 0 }",
      "{ \"zp_next_tid\" : 7, \"zp_tid_count\" : 0, \"zp_task_trace_bytes_found\" : true, "
      "\"zp_tid_exception_stack_size\" : 1 }",
      "{ \"zp_next_tid\" : 7, \"zp_tid_count\" : 0, \"zp_task_trace_bytes_found\" : true, "
      "\"zp_tid_exception_stack_size\" : 2, \"zp_tid_exception_stack\" : [ 5 ] }",
      "{ \"zp_next_tid\" : 7, \"zp_tid_count\" : 0, \"zp_task_trace_bytes_found\" : true, "
      "\"zp_tid_exception_stack_size\" : 1, \"zp_tid_exception_stack\" : [ \"5\" ] }",
      "{ \"zp_next_tid\" : 7, \"zp_tid_count\" : 0, \"zp_task_trace_bytes_found\" : true, "
      "\"zp_tid_exception_stack_size\" : 1, \"zp_tid_exception_stack\" : 5 }",
      "[]",
  };
  for (const char *cookie : cookies) {
    Target target;
    // The marker entry reveals a restore that clears or extends the stack before it has checked
    // the whole cookie.
    target.decoder.tid_exception_stack.push_back(9);
    UTString error;
    JsNode *state = JsParse(cookie, error);
    // Each cookie is valid JSON, so the refusal below comes from restoreState and not from the
    // parser.
    ASSERT_NE(state, nullptr) << cookie;
    EXPECT_FALSE(target.decoder.restoreState(state)) << cookie;
    JsFree(state);
    EXPECT_EQ(target.decoder.next_tid, 0u) << cookie;
    EXPECT_EQ(target.decoder.tid_exception_stack, std::deque<u32>{9}) << cookie;
  }
  Target target;
  EXPECT_FALSE(target.decoder.restoreState(NULL));
}

}  // namespace
