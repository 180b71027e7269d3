#include "trace_cpu_bridge.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "output_capture.h"
#include "stub_frame.h"

namespace {

// Compared with the log as whole text, so key order and spacing count. Ids rise by one with each
// request of a session: Setup has 0, Configure 1, and the first Reset 2.
const char SETUP[] =
    "dispatch { \"jsonrpc\" : \"2.0\", \"method\" : \"Setup\", \"params\" : { \"SessionID\" : 7, \"Version\" : 1 }, "
    "\"id\" : 0 }\n";
// The major, minor and coprocessor numbers 5, 2 and 3 and the big-endian flag repeat what
// StubFrame::defaultInit() sets.
const char CONFIGURE[] =
    "dispatch { \"jsonrpc\" : \"2.0\", \"method\" : \"Configure\", \"params\" : { \"SessionID\" : 7, \"ClientID\" : "
    "1, \"CPU Major\" : 5, \"CPU Minor\" : 2, \"CPU CoProc\" : 3, \"BigEndian\" : true, \"BigEndian Code\" : false, "
    "\"64 bit addrs\" : false, \"Quiet\" : false, \"Reconstruct gaps\" : false, \"Reconstruction aggressiveness\" : "
    "0 }, \"id\" : 1 }\n";

// Gives the log line of a request whose one parameter is the session, such as Reset or EndSession.
// The id has to be the next one in the session's count.
std::string request(const char *method, int id) {
  return std::string("dispatch { \"jsonrpc\" : \"2.0\", \"method\" : \"") + method +
         "\", \"params\" : { \"SessionID\" : 7 }, \"id\" : " + std::to_string(id) + " }\n";
}

// Some tests call setenv in the parent process, where the value would outlast the test and be
// inherited by the children of the next one. The fixture therefore calls this both before and
// after each test.
void clear_stub_environment() {
  for (const char *name : {"QZT_STUB_CPU_FAIL", "QZT_STUB_CPU_REGISTERS", "QZT_STUB_CPU_PC", "QZT_STUB_CPU_RECON",
                           "QZT_STUB_CPU_EXEC"})
    unsetenv(name);
}

class TraceCpuBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_stub_environment();
    install.standardStub(StubFrame::MAJOR);
  }
  void TearDown() override { clear_stub_environment(); }
  void run(const std::function<void()> &body) {
    ChildResult child = install.run(body);
    EXPECT_EQ(child.exit_code, 0) << child.err;
  }
  PluginInstall install;
};

TEST_F(TraceCpuBridgeTest, DialogueOfOneDecoderLife) {
  run([&] {
    StubFrame frame(install);
    ASSERT_TRUE(frame.start());
    frame.plugin->configure();
    EXPECT_EQ(frame.plugin->plugin_info.has_variable_length_instructions, 1);
    EXPECT_EQ(frame.plugin->kernel_uses_mva, 1);
    TraceCpuBridge *bridge = frame.bridge();
    EXPECT_EQ(bridge->pc_register, 32);
    EXPECT_EQ(bridge->num_registers, 33u);
    EXPECT_EQ(bridge->instruction_alignment, 4);
    EXPECT_EQ(bridge->has_delay_slot, 1);
    EXPECT_EQ(frame.takeCalls(), std::string("init libtrace_cpu_stub.so 5 2 3\n") + SETUP + CONFIGURE);
    frame.decode();
    frame.decode();
    ASSERT_EQ(frame.sink.responses.size(), 2u);
    EXPECT_EQ(bridge->num_register_records, 33u);
    EXPECT_EQ(bridge->pc_record, &bridge->register_records[32]);
    // One Reset for each decode, and the ids carry on from Configure's 1.
    EXPECT_EQ(frame.takeCalls(), request("Reset", 2) + request("Reset", 3));
    frame.end();
    // The session is ended before the library is unloaded. The log is a file of its own, so it can
    // still be read once the decoder is gone.
    EXPECT_EQ(frame.takeCalls(), request("EndSession", 4) + "unloaded\n");
  });
}

// A "Configure" reply without a key leaves its field alone; the register
// records follow the newest list at the next Decode.
TEST_F(TraceCpuBridgeTest, ReconfigureKeepsAbsentKeysAndRebuildsRecords) {
  run([&] {
    StubFrame frame(install);
    ASSERT_TRUE(frame.start());
    frame.plugin->configure();
    frame.decode();
    TraceCpuBridge *bridge = frame.bridge();
    // Gives the pc record a known value, so that the check for valid 0 at the end proves that it
    // was cleared.
    frame.bridge()->setRegister(bridge->pc_record, 0x400, 1);
    // Set inside the child after the first Configure: the second reply is the first one affected,
    // and the parent's environment stays as it was.
    setenv("QZT_STUB_CPU_FAIL", "sparse_reply", 1);
    setenv("QZT_STUB_CPU_REGISTERS", "a:0,b:40", 1);
    frame.plugin->configure();
    EXPECT_EQ(bridge->pc_register, 32);
    EXPECT_EQ(frame.plugin->plugin_info.has_variable_length_instructions, 1);
    // This counts descriptions, while the records are indexed by register number: registers 0 and
    // 40 give 2 descriptions but 41 records, and the numbers between them get description_index
    // -1.
    EXPECT_EQ(bridge->num_registers, 2u);
    frame.decode();
    ASSERT_EQ(bridge->num_register_records, 41u);
    EXPECT_EQ(bridge->register_records[40].description_index, 1);
    EXPECT_EQ(bridge->register_records[32].description_index, -1);
    // Register 32 now lies in the gap between 0 and 40. It has no description, but the pc number
    // kept from the first reply still finds its record.
    EXPECT_EQ(bridge->pc_record, &bridge->register_records[32]);
    EXPECT_EQ(bridge->pc_record->valid, 0);
  });
}

TEST_F(TraceCpuBridgeTest, PluginsThatDoNotStartLeaveNoBridgeAndTheProcessRuns) {
  // The cases follow the order of the start: the first three fail before any request is sent, so
  // their log has no Setup line, while the last two fail on the Setup request itself.
  struct Case {
    const char *variant;
    const char *messages;  // %FILE% for the library
    const char *calls;     // after the init line
  } cases[] = {
      {"no_session", "3:Failed to initialize trace CPU plugin: %FILE%", "unloaded\n"},
      {"no_dispatch", "3:trace CPU plugin does not provide a JSON RPC dispatch function: %FILE%", "unloaded\n"},
      {"no_operations", "3:trace CPU plugin does not provide every required operation: %FILE%", "unloaded\n"},
      {"setup_error", "3:TRACE_CPU_RPC_SETUP failed.", "SETUP END unloaded\n"},
      {"no_reply", "3:TRACE_CPU_RPC_SETUP failed.", "SETUP END unloaded\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.variant);
    // Set in the parent before the child starts, and replaced on each turn of the loop.
    setenv("QZT_STUB_CPU_FAIL", c.variant, 1);
    run([&] {
      // The capture has to exist before start(), whose messages it collects.
      OutputCapture capture;
      StubFrame frame(install);
      EXPECT_FALSE(frame.start());
      EXPECT_EQ(frame.plugin->cpu_plugin, nullptr);
      std::string messages = c.messages;
      // The library's full path depends on the temporary directory, so it can be filled in only at
      // run time.
      size_t at = messages.find("%FILE%");
      if (at != std::string::npos) messages.replace(at, 6, install.at("inst/libtrace_cpu_stub.so"));
      EXPECT_EQ(capture.joined(), messages);
      std::string calls = c.calls;
      // SETUP in the table stands for the full request text. A Setup that failed has still used id
      // 0, so the session is ended with id 1 before the library is unloaded.
      if (calls.rfind("SETUP", 0) == 0)
        calls = std::string(SETUP) + request("EndSession", 1) + "unloaded\n";
      EXPECT_EQ(frame.takeCalls(), "init libtrace_cpu_stub.so 5 2 3\n" + calls);
    });
  }
}

TEST_F(TraceCpuBridgeTest, LibrariesThatCannotServe) {
  install.describe("none.udb", "TraceCPUDescription = 1\nCpuMajor = 6\nFilename = \"not_a_library.so\"\n");
  // The file exists and is executable but holds plain text, so it is found and then fails to load.
  install.file("not_a_library.so", 0755);
  // This file name is used as it stands: the message expected for it has no inst/ path in front,
  // unlike the one for not_a_library.so.
  install.describe("other.udb",
                   std::string("TraceCPUDescription = 1\nCpuMajor = 7\nFilename = \"") + TRACE_CPU_STUB_WITHOUT_ENTRY +
                       "\"\n");
  run([&] {
    OutputCapture capture;
    TraceInitData init = StubFrame::defaultInit();
    // No description names major 99. That is not an error, so start() succeeds, prints nothing and
    // leaves cpu_plugin NULL.
    init.cpu_type.cpuMajorType = 99;
    StubFrame unknown(install, init);
    EXPECT_TRUE(unknown.start()) << "no plugin described: the decoder goes on without one";
    EXPECT_EQ(unknown.plugin->cpu_plugin, nullptr);
    EXPECT_EQ(capture.joined(), "");

    init.cpu_type.cpuMajorType = 6;
    StubFrame unloadable(install, init);
    EXPECT_FALSE(unloadable.start());
    ASSERT_EQ(capture.messages().size(), 2u);
    EXPECT_EQ(capture.messages()[0].text, "Failed to open trace CPU plugin: " + install.at("inst/not_a_library.so"));
    // Just the file name is looked for in the second message; the rest of its wording is left
    // open.
    EXPECT_NE(capture.messages()[1].text.find("not_a_library.so"), std::string::npos);

    init.cpu_type.cpuMajorType = 7;
    StubFrame without_entry(install, init);
    EXPECT_FALSE(without_entry.start());
    // The capture spans all three frames, so the newest message is the one that belongs to this
    // frame.
    EXPECT_EQ(capture.messages().back().code, 3);
    EXPECT_EQ(capture.messages().back().text,
              std::string("initTraceCpuPlugin not exported from trace CPU plugin: ") + TRACE_CPU_STUB_WITHOUT_ENTRY);
  });
}

// A "Configure" reply whose register list is not a list is refused as one
// without any: the list the bridge had stays.
TEST_F(TraceCpuBridgeTest, ARegisterListThatIsNoListKeepsTheOldOne) {
  run([&] {
    OutputCapture capture;
    StubFrame frame(install);
    ASSERT_TRUE(frame.start());
    frame.plugin->configure();
    ASSERT_EQ(frame.bridge()->num_registers, 33u);
    // Set after a good Configure, so that there is a list to keep when the second reply is
    // refused.
    setenv("QZT_STUB_CPU_FAIL", "registers_not_array", 1);
    frame.plugin->configure();
    EXPECT_EQ(frame.bridge()->num_registers, 33u);
    // Reading a name shows that the kept list still has its strings, not just its count.
    EXPECT_STREQ(frame.bridge()->registers[32].name, "pc");
    EXPECT_EQ(capture.joined(), "3:trace CPU plugin did not provide register information.");
  });
}

TEST_F(TraceCpuBridgeTest, FailedRequestsAreWarningsAndDecodingGoesOn) {
  // A failure in Configure or in its register list leaves 0 registers, since this first reply is
  // the only source of a list. The reset and warning cases leave Configure's list whole, with all
  // 33.
  struct Case {
    const char *variant;
    const char *messages;
    u32 registers_after;  // the bridge's register count after "Configure"
  } cases[] = {
      {"configure_error", "4:TRACE_CPU_RPC_CONFIGURE failed.", 0},
      {"no_registers", "3:trace CPU plugin did not provide register information.", 0},
      {"reset_error", "4:TRACE_CPU_RPC_RESET failed.", 33},
      {"warn", "4:stub plugin session 7", 33},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.variant);
    setenv("QZT_STUB_CPU_FAIL", c.variant, 1);
    run([&] {
      OutputCapture capture;
      StubFrame frame(install);
      ASSERT_TRUE(frame.start());
      frame.plugin->configure();
      EXPECT_EQ(frame.bridge()->num_registers, c.registers_after);
      frame.decode();
      // The chunk still gets its response, even with no registers known.
      EXPECT_EQ(frame.sink.responses.size(), 1u);
      EXPECT_EQ(capture.joined(), c.messages);
    });
  }
}

// Register numbers, data sizes and code lengths come from the plugin: each
// is bounded before it indexes anything.
TEST_F(TraceCpuBridgeTest, HostServicesBoundWhatThePluginAsks) {
  // The number 4294967295 is the largest a u32 holds: adding one to get a record count would wrap
  // to 0. With that register ignored, r0 and r1 give 2 records.
  setenv("QZT_STUB_CPU_REGISTERS", "r0:0,r1:1,huge:4294967295", 1);
  // The pc number is beyond the 2 records, so pc_record must be NULL and not point past the end of
  // the array.
  setenv("QZT_STUB_CPU_PC", "70000", 1);
  run([&] {
    OutputCapture capture;
    StubFrame frame(install);
    ASSERT_TRUE(frame.start());
    frame.plugin->configure();
    frame.decode();
    EXPECT_EQ(capture.joined(), "4:Register huge is numbered 4294967295; registers from 4096 on are ignored.");
    TraceCpuBridge *bridge = frame.bridge();
    EXPECT_EQ(bridge->num_register_records, 2u);
    EXPECT_EQ(bridge->pc_record, nullptr);
    const TraceCpuHostServices *host = traceCpuHostServices();
    u64 client = bridge->client_id();
    // 2 is the first number past the records, 4096 the first one refused in a register list, 70000
    // the pc number given above, and the last is the largest u32.
    for (u32 reg : {2u, 4096u, 70000u, 0xFFFFFFFFu}) {
      host->hostSetRegister(client, 5, reg, 1);
      host->hostSetRegisterBytes(client, 5, reg, 1, 0x0F);
      host->hostInvalidateRegisterBytes(client, 5, reg, 0x0F);
      // Starts at 99, so that a 0 afterwards shows that the host wrote the output even though it
      // refused the register.
      u64 value = 99;
      EXPECT_EQ(host->hostGetRegister(client, 5, reg, &value), 0) << reg;
      EXPECT_EQ(value, 0u) << reg;
    }
    host->hostSetRegister(client, 5, 1, 0x1234);
    u64 value = 0;
    // The return value is the register's valid mask: 0xFF when all eight bytes are known, 0 when
    // nothing is.
    EXPECT_EQ(host->hostGetRegister(client, 5, 1, &value), 0xFF);
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(host->hostGetRegister(client + 1, 5, 1, &value), 0) << "an unknown client";
    u8 data[16] = {};
    // 9 is one more than the 8 bytes that a data value can have.
    EXPECT_FALSE(host->hostReadData(client, 0, 0x1000, 9, data));
    // Cleared first, so that the 1 checked below can come only from the refused code read.
    bridge->insn_cache.read_failed = 0;
    std::vector<u8> code(2048);
    // The buffer has room for 2048 bytes, so the refusal of 1025 comes from the host's own limit
    // and not from the space given.
    EXPECT_FALSE(host->hostReadCode(client, 0x1000, 1025, code.data()));
    EXPECT_EQ(bridge->insn_cache.read_failed, 1);
    EXPECT_EQ(host->hostUnsupported(client, 1, 2), 0u);
  });
}

TEST_F(TraceCpuBridgeTest, RegisterCallbacksKeepStampOrder) {
  run([&] {
    StubFrame frame(install);
    ASSERT_TRUE(frame.start());
    frame.plugin->configure();
    frame.decode();
    const TraceCpuHostServices *host = traceCpuHostServices();
    u64 client = frame.bridge()->client_id();
    // The pointer can be held through all the steps because no decode follows that could rebuild
    // the records.
    TraceRegisterRecord *r = frame.bridge()->record(3);
    // The steps work on one record in turn, so each row gives its state after that step and all
    // those before it. An equal stamp is new enough: the last if-newer call names packet 12 while
    // the stamp is 12, and it takes effect.
    struct Step {
      const char *what;
      std::function<void()> call;
      // A call that is ignored must leave the stamp alone too: the mask 0x03 at packet 13 keeps
      // stamp 12. Packet number ~0 is larger than any stamp, so comparing stamps would not keep it
      // out.
      u64 value, stamp;
      // One bit for each byte: 0x0F is the low half and 0xF0 the high half. Forgetting the low
      // half of 0x1111222233334444 sets those bytes to 0, giving 0x1111222200000000 with mask
      // 0xF0.
      u8 valid;
    } steps[] = {
        {"set", [&] { host->hostSetRegister(client, 10, 3, 0x1111222233334444ull); }, 0x1111222233334444ull, 10, 0xFF},
        {"older if-newer is ignored", [&] { host->hostSetRegisterIfNewer(client, 9, 3, 1); }, 0x1111222233334444ull, 10,
         0xFF},
        {"invalid packet number is ignored", [&] { host->hostSetRegisterIfNewer(client, ~0ull, 3, 1); },
         0x1111222233334444ull, 10, 0xFF},
        {"older invalidation is ignored", [&] { host->hostInvalidateRegister(client, 9, 3); }, 0x1111222233334444ull,
         10, 0xFF},
        {"low half unknown", [&] { host->hostInvalidateRegisterBytes(client, 11, 3, 0x0F); }, 0x1111222200000000ull,
         11, 0xF0},
        {"low half set", [&] { host->hostSetRegisterBytes(client, 12, 3, 0xAAAABBBBCCCCDDDDull, 0x0F); },
         0x11112222CCCCDDDDull, 12, 0xFF},
        {"other masks do nothing", [&] { host->hostSetRegisterBytes(client, 13, 3, 5, 0x03); }, 0x11112222CCCCDDDDull,
         12, 0xFF},
        {"if-newer with a low mask does nothing", [&] { host->hostSetRegisterBytesIfNewer(client, 14, 3, 5, 0x0F); },
         0x11112222CCCCDDDDull, 12, 0xFF},
        {"newer set", [&] { host->hostSetRegisterBytesIfNewer(client, 12, 3, 6, 0xFF); }, 6, 12, 0xFF},
        {"whole invalidation", [&] { host->hostInvalidateRegisterBytes(client, 15, 3, 0xFF); }, 0, 15, 0},
    };
    for (const Step &s : steps) {
      s.call();
      EXPECT_EQ(r->value, s.value) << s.what;
      EXPECT_EQ(r->stamp, s.stamp) << s.what;
      EXPECT_EQ(r->valid, s.valid) << s.what;
    }
  });
}

TEST_F(TraceCpuBridgeTest, NothingSurvivesThePerDecodeReset) {
  run([&] {
    StubFrame frame(install);
    ASSERT_TRUE(frame.start());
    frame.plugin->configure();
    TraceCpuBridge *bridge = frame.bridge();
    frame.decode([&](StubDecoder *d) {
      // The opcode must be in program memory first, or the lookup would fail and leave no cache
      // entry for the next chunk to clear.
      d->opcode_cache.pokeU32(0x100, 0);
      TS_Packet insn = TS_Packet_instruction(0x100, 0, 4, 1, 0, 0, 0, false);
      EXPECT_EQ(bridge->insnSize(&insn), 4);
      bridge->setRegister(bridge->record(7), 1, 1);
      const u8 byte = 1;
      bridge->shadow.write(0x2000, &byte, 1);
      // The bridge's and the decoder's address space are both moved away from 0, so that the reset
      // has something to undo.
      bridge->current_aid = 9;
      d->switchAddressSpace(9);
    });
    // The entry outlives its own chunk: the reset comes at the start of the next one.
    EXPECT_EQ(bridge->insn_cache.used(), 1u);
    frame.decode();
    EXPECT_EQ(bridge->insn_cache.used(), 0u);
    EXPECT_EQ(bridge->insn_cache.selected(), 0u);
    EXPECT_EQ(bridge->current_aid, 0u);
    EXPECT_EQ(bridge->shadow.count(), 0u);
    for (u32 n = 0; n < bridge->num_register_records; n++) {
      EXPECT_EQ(bridge->register_records[n].valid, 0) << n;
      EXPECT_EQ(bridge->register_records[n].value, 0u) << n;
    }
  });
}

// Brings a frame to the point where record() works; the empty decode is what builds the records.
// The bridge goes away with the frame's decoder. EXPECT_TRUE is used because ASSERT_TRUE cannot
// stand in a function that returns a value.
TraceCpuBridge *configured_bridge(StubFrame &frame) {
  EXPECT_TRUE(frame.start());
  frame.plugin->configure();
  frame.decode();
  return frame.bridge();
}

// access is a set of bits: the tests pass 0x02 for a store and 0 for a load, and add 0x08 when the
// value is unknown and 0x10 when the address is.
TS_Packet data_packet(u8 access, u64 address, u8 size, u64 value) {
  return TS_Packet_data(access, address, size, value, 0);
}

TEST_F(TraceCpuBridgeTest, DataAccessesTeachRegistersAndMemory) {
  run([&] {
    StubFrame frame(install);
    TraceCpuBridge *b = configured_bridge(frame);
    ASSERT_EQ(b->big_endian, 1);
    u8 out[8];
    // A big-endian store leaves the most significant byte lowest and reads
    // back as the same value.
    TS_Packet store = data_packet(0x02, 0x2000, 4, 0x11223344);
    // The register's stamp checked below is 4, one less than this packet number.
    b->current_packet = 5;
    b->applyDataAccess(1, &store, 0, 1, 0);
    ASSERT_TRUE(b->shadow.read(0x2000, out, 4));
    EXPECT_EQ(out[0], 0x11);
    EXPECT_EQ(out[3], 0x44);
    // The shadow keeps the target's byte order, 11 22 33 44. readTargetData turns it round to 44
    // 33 22 11, so out[0] is the lowest byte of the value.
    ASSERT_TRUE(b->readTargetData(0x2000, 4, out));
    EXPECT_EQ(out[0] | out[1] << 8 | out[2] << 16 | (u32)out[3] << 24, 0x11223344u);
    // The stored register held the value before the instruction.
    EXPECT_EQ(b->record(1)->value, 0x11223344u);
    EXPECT_EQ(b->record(1)->stamp, 4u);
    // Program memory answers what the shadow does not know.
    const u8 memory[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    frame.plugin->opcode_cache.poke(0x3000, memory, 4);
    ASSERT_TRUE(b->readTargetData(0x3000, 2, out));
    EXPECT_EQ(out[0] | out[1] << 8, 0xA1B2);
    // Neither the shadow nor program memory knows this address.
    EXPECT_FALSE(b->readTargetData(0x5000, 1, out));
    // The plugin reads all 8 bytes as its value: nothing of what the buffer
    // held before, and nothing of a read that failed part way.
    u64 value;
    // The filler makes leftovers visible: a 4-byte read that left the upper half alone would give
    // 0xAAAAAAAA11223344.
    memset(out, 0xAA, sizeof out);
    ASSERT_TRUE(b->readTargetData(0x2000, 4, out));
    memcpy(&value, out, 8);
    EXPECT_EQ(value, 0x11223344u);
    memset(out, 0xAA, sizeof out);
    // Bytes 0x2002 and 0x2003 are known and the next two are not, so the read fails half way and
    // the whole buffer must be 0.
    EXPECT_FALSE(b->readTargetData(0x2002, 4, out));
    memcpy(&value, out, 8);
    EXPECT_EQ(value, 0u);

    // In the first row 0x80 is sign-extended to all 64 bits. In the second 0x8001 is extended to
    // 0xFFFF8001 and the upper half keeps 0x12345678. A 4-byte load keeps its upper half 0 even
    // with sign_extend set.
    struct Load {
      u8 size, sign_extend, low_half_only;
      u64 before, value, after;
    } loads[] = {
        {1, 1, 0, 0, 0x80, 0xFFFFFFFFFFFFFF80ull},
        {2, 1, 1, 0x1234567800000000ull, 0x8001, 0x12345678FFFF8001ull},
        {2, 0, 0, 0, 0x8001, 0x8001},
        {4, 1, 0, 0, 0x80000000, 0x80000000},
        {1, 1, 0, 0, 0x7F, 0x7F},
    };
    for (const Load &l : loads) {
      // Each row sets its own starting value, since a load of the low half keeps what the upper
      // half held.
      b->setRegister(b->record(2), l.before, 0);
      TS_Packet load = data_packet(0x00, 0x4000, l.size, l.value);
      b->applyDataAccess(2, &load, l.sign_extend, 1, l.low_half_only);
      EXPECT_EQ(b->record(2)->value, l.after) << (int)l.size << "/" << l.value;
    }
    // A store of an unknown value from a known register stores the register.
    b->setRegister(b->record(3), 0xCAFE, 0);
    TS_Packet unknown = data_packet(0x02 | 0x08, 0x6000, 2, 0);
    // The packet's own value 0 does not count, so the two low bytes of register 3 go to memory as
    // CA FE.
    b->applyDataAccess(3, &unknown, 0, 1, 0);
    ASSERT_TRUE(b->shadow.read(0x6000, out, 2));
    EXPECT_EQ(out[0] << 8 | out[1], 0xCAFE);
    // Unknown value and unknown address: memory forgotten only when bit 2 of
    // the aggressiveness says so.
    TS_Packet blind = data_packet(0x02 | 0x08 | 0x10, 0, 4, 0);
    b->applyDataAccess(0, &blind, 0, 0, 0);
    // The bytes of the earlier stores are still there, so the 0 expected after the next call is a
    // real change.
    EXPECT_NE(b->shadow.count(), 0u);
    b->reconstruction_aggressiveness = 4;
    b->applyDataAccess(0, &blind, 0, 0, 0);
    EXPECT_EQ(b->shadow.count(), 0u);
    // Sizes above 8 are refused whole.
    TS_Packet wide = data_packet(0x02, 0x7000, 9, 1);
    b->applyDataAccess(0, &wide, 0, 0, 0);
    // The shadow was empty before the call, so a store cut down to 8 bytes would show up here.
    EXPECT_EQ(b->shadow.count(), 0u);
  });
}

// The stand-in reads each opcode through the host; a missing one is asked
// again, a known one only once.
TEST_F(TraceCpuBridgeTest, InstructionDescriptionsThroughTheHost) {
  run([&] {
    StubFrame frame(install);
    TraceCpuBridge *b = configured_bridge(frame);
    // Drops the lines from start, Configure and Reset, leaving the log to the instruction queries.
    frame.takeCalls();
    // The rows are placed four bytes apart from 0x400, so a row's position decides its branch
    // target. The branch is the seventh, at 0x418: its offset of 3 words counts from 0x41C and
    // gives 0x428. The jump's field 0x100 is shifted left by 2, giving 0x400.
    struct Case {
      u32 opcode;
      u16 flags;
      u64 target;  // known from the instruction alone; 0: none
    } cases[] = {
        {0x8C820000, TRACE_INSN_ACCESSES_MEMORY, 0},  // lw at 0x400
        {0xAC820004, TRACE_INSN_ACCESSES_MEMORY, 0},  // sw
        {0x88820001, TRACE_INSN_ACCESSES_MEMORY, 0},  // lwl
        {0xB8820001, TRACE_INSN_ACCESSES_MEMORY, 0},  // swr
        {0x80820000, TRACE_INSN_ACCESSES_MEMORY, 0},  // lb
        {0x00851021, 0, 0},                           // addu
        {0x10000003, TRACE_INSN_BRANCH | TRACE_INSN_TARGET_KNOWN, 0x428},  // b at 0x418
        {0x00A00008, TRACE_INSN_BRANCH, 0},  // jr a1: target from a register
        {0x42000018, TRACE_INSN_EXCEPTION_RETURN, 0},  // eret
        {0x74000100, TRACE_INSN_BRANCH | TRACE_INSN_TARGET_KNOWN | TRACE_INSN_TARGET_MODE16, 0x400},  // jalx
    };
    u64 address = 0x400;
    for (const Case &c : cases) {
      frame.plugin->opcode_cache.pokeU32(address, c.opcode);
      TS_Packet insn = TS_Packet_instruction(address, c.opcode, 4, 1, 0, 0, 0, false);
      EXPECT_EQ(b->insnSize(&insn), 4) << std::hex << c.opcode;
      EXPECT_EQ(b->lookupInsnInfo(&insn)->flags, c.flags) << std::hex << c.opcode;
      // Both outputs start at 0, and a row without a known target expects them to be 0 still.
      u64 target = 0;
      u8 target_mode16 = 0;
      EXPECT_EQ(b->insnKnownTarget(&insn, &target, &target_mode16), c.target != 0) << std::hex << c.opcode;
      EXPECT_EQ(target, c.target) << std::hex << c.opcode;
      EXPECT_EQ(target_mode16 != 0, (c.flags & TRACE_INSN_TARGET_MODE16) != 0) << std::hex << c.opcode;
      address += 4;
    }
    // Without a description nothing is known of the instruction.
    TS_Packet missing = TS_Packet_instruction(0x9000, 0x8C820000, 4, 1, 0, 0, 0, false);
    u64 target = 0;
    u8 target_mode16 = 0;
    EXPECT_EQ(b->insnSize(&missing), 0);
    EXPECT_FALSE(b->insnAccessesMemory(&missing));
    EXPECT_FALSE(b->insnIsBranch(&missing));
    EXPECT_FALSE(b->insnKnownTarget(&missing, &target, &target_mode16));
    // The same packet gets an answer from here on, which shows that a failed lookup is not
    // remembered.
    frame.plugin->opcode_cache.pokeU32(0x9000, 0x00851021);
    EXPECT_EQ(b->insnSize(&missing), 4);
    // The repeated call must be answered from the cache, without a new line in the log.
    EXPECT_EQ(b->insnSize(&missing), 4);
    std::string calls = frame.takeCalls();
    EXPECT_NE(calls.find("info 36864 missing\ninfo 36864 missing\ninfo 36864\n"), std::string::npos) << calls;
    // Failed queries have "missing" before the line break, so this pattern matches only two
    // successful queries in a row.
    EXPECT_EQ(calls.find("info 36864\ninfo 36864"), std::string::npos) << calls;
  });
}

}  // namespace
