#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>

#include "output_capture.h"
#include "stub_frame.h"

namespace {

const u32 LW = 0x8C820000;    // lw v0,0(a0): a load
const u32 ADDU = 0x00851021;  // addu v0,a0,a1
// The kind sits in the low bits; one row below adds 0x08 to a store to say that its value is
// unknown.
const u8 LOAD = 0x00, STORE = 0x02;

// The stand-in's log with each request cut to its method name.
std::string calls(StubFrame &frame) {
  std::istringstream in(frame.takeCalls());
  std::string line, out;
  while (std::getline(in, line)) {
    size_t method = line.find("\"method\" : \"");
    // 12 is the length of the searched text, so what remains is the name up to the next quote,
    // such as Reset. Lines that are no dispatch requests are kept whole.
    if (line.rfind("dispatch", 0) == 0 && method != std::string::npos)
      line = line.substr(method + 12, line.find('"', method + 12) - method - 12);
    out += line + "\n";
  }
  return out;
}

// One letter per packet: I address, D address=value/flags, E event, P tid.
std::string packets(const std::vector<TS_Packet> &list) {
  std::ostringstream out;
  out << std::hex;
  for (const TS_Packet &p : list) {
    if (p.type == TSP_INSTRUCTION) out << "I" << p.instruction.address << " ";
    if (p.type == TSP_DATA) out << "D" << p.data.address << "=" << p.data.value << "/" << (int)p.flags << " ";
    if (p.type == TSP_EVENT) out << "E" << std::dec << p.event.event << std::hex << " ";
    if (p.type == TSP_PID) out << "P" << p.pid.tid << " ";
  }
  return out.str();
}

void insn(StubDecoder *d, u64 address, u32 opcode, u8 executed = 1) {
  d->opcode_cache.pokeU32(address, opcode);
  d->addInstructionPacket(address, opcode, 4, executed, 0, 0, 0);
}

// One address space, 9, with the tasks in the order given, which matters when several match. A
// write to 0x8000 then counts as a thread switch. The arrays are handed to the plugin and not
// freed here.
void describe_tasks(TracePlugin *plugin, std::initializer_list<u64> tids) {
  AddressSpace *spaces = new AddressSpace[1];
  spaces[0]._aid_tcs_id = TCS_ID::fromId64(9, TCS_ENTITY_ADDRESS_SPACE, 0, 0);
  plugin->app_info.as_info = spaces;
  plugin->app_info.num_address_spaces = 1;
  plugin->app_info.task_info = new Task[tids.size()];
  plugin->app_info.num_tasks = (i32)tids.size();
  i32 i = 0;
  for (u64 tid : tids) plugin->app_info.task_info[i++].setRaw(9, tid, 0, NULL, 0);
  plugin->app_info.tid_write_address = 0x8000;
  plugin->plugin_info.use_tid_write_address = 1;
  plugin->plugin_info.has_tids = 1;
}

class Reconstruction : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *name : {"QZT_STUB_CPU_FAIL", "QZT_STUB_CPU_REGISTERS", "QZT_STUB_CPU_PC", "QZT_STUB_CPU_RECON",
                             "QZT_STUB_CPU_EXEC"})
      unsetenv(name);
    install.standardStub(StubFrame::MAJOR);
  }
  PluginInstall install;
};

// A nullptr in calls or packets means that this part is not compared; messages is compared in
// every row.
struct Row {
  const char *what;
  const char *recon, *exec;  // the stand-in's scripts; NULL: none
  u8 reconstruct_gaps;
  std::function<void(StubDecoder *)> write;
  const char *calls;     // after "Reset"
  const char *packets;
  const char *messages;
  std::function<void(TraceCpuBridge *)> check;
};

TEST_F(Reconstruction, PacketSequencesThroughTheWriters) {
  const Row rows[] = {
      {"traced data reaches execution; nothing is reconstructed", NULL, NULL, 1,
       [](StubDecoder *d) {
         // The log is in decimal: 256 is 0x100 and 8192=7/0 is the load of 7 from 0x2000. The
         // instruction at 0x104 closes the first one but is not executed itself, since nothing
         // follows it.
         insn(d, 0x100, LW);
         d->addDataPacket(LOAD, 0x2000, 4, 7, 0);
         d->addTimedMarkerPacket(1, 2);  // passed over
         d->addDataPacket(LOAD, 0x2004, 4, 9, 0);
         insn(d, 0x104, ADDU);
       },
       "execute 0 256 2 8192=7/0 8196=9/0\n", "I100 D2000=7/0 D2004=9/0 I104 ", "", nullptr},
      {"a memory instruction without data gets reconstructed packets, flagged", "2", NULL, 1,
       [](StubDecoder *d) {
         // The arrival of 0x104 shows that the load has no data. The plugin is then asked about
         // the instruction, supplies two accesses and executes with them, and their packets go in
         // front of I104 with flag 1.
         insn(d, 0x100, LW);
         insn(d, 0x104, ADDU);
       },
       "info 256\nreconstruct 0 2\nexecute 0 256 2 4096=1/1 4100=2/1\n", "I100 D1000=1/1 D1004=2/1 I104 ", "", nullptr},
      {"a plugin count beyond the records it was given is bounded", "200", NULL, 1,
       [](StubDecoder *d) {
         insn(d, 0x100, LW);
         d->addEventPacket(0);
       },
       nullptr, nullptr, "",
       [](TraceCpuBridge *b) { EXPECT_EQ(b->plugin->cur_buf()->count(), 1 + 64 + 1); }},
      {"reconstructed records that are no data packets of at most 8 bytes are left out", "bad", NULL, 1,
       [](StubDecoder *d) {
         insn(d, 0x100, LW);
         insn(d, 0x104, ADDU);
       },
       "info 256\nreconstruct 0 4\nexecute 0 256 1 4108=4/1\n", "I100 D100c=4/1 I104 ",
       "4:The trace CPU plugin reconstructed 3 records that are no data packets of at most 8 bytes; they are left "
       "out.",
       nullptr},
      {"an instruction without memory access and without data", "2", NULL, 1,
       [](StubDecoder *d) {
         insn(d, 0x100, ADDU);
         insn(d, 0x104, ADDU);
       },
       "info 256\nexecute 0 256 0\n", "I100 I104 ", "", nullptr},
      {"not executed: the PC moves past it", NULL, NULL, 1,
       [](StubDecoder *d) {
         // The last argument marks the load as not executed, so no data is reconstructed for it
         // although it accesses memory.
         insn(d, 0x100, LW, 0);
         insn(d, 0x104, ADDU);
       },
       "not_executed 0 256\ninfo 256\n", "I100 I104 ", "",
       [](TraceCpuBridge *b) {
         EXPECT_EQ(b->pc_record->value, 0x104u);
         EXPECT_EQ(b->pc_record->stamp, 0u);
       }},
      {"reconstruction off: no plugin operation", "2", NULL, 0,
       [](StubDecoder *d) {
         insn(d, 0x100, LW);
         insn(d, 0x104, ADDU);
         d->addEventPacket(2);
       },
       "", "I100 I104 E2 ", "", nullptr},
      {"more than 64 traced accesses: the first 65 are executed", NULL, NULL, 1,
       [](StubDecoder *d) {
         insn(d, 0x100, LW);
         for (u64 i = 0; i < 70; i++) d->addDataPacket(LOAD, 0x3000 + 4 * i, 4, i, 0);
         d->addEventPacket(0);
       },
       nullptr, nullptr, "4:More than 64 loads/stores traced with a single instruction!",
       [](TraceCpuBridge *) {}},
      {"a flagged data packet is applied on its own, after execution", NULL, NULL, 1,
       [](StubDecoder *d) {
         insn(d, 0x100, LW);
         // The last argument keeps the store away from the instruction, which executes with 0
         // accesses. Its bytes reach the shadow memory all the same.
         d->addDataPacket(STORE, 0x2000, 4, 0x11223344, 1);
         d->addEventPacket(0);
       },
       "execute 0 256 0\n", "I100 D2000=11223344/0 E0 ", "",
       [](TraceCpuBridge *b) {
         u8 out[4];
         ASSERT_TRUE(b->shadow.read(0x2000, out, 4));
         EXPECT_EQ(out[0], 0x11);  // a big-endian target: most significant byte first
       }},
      {"execution that fails forgets the registers", NULL, "fail", 1,
       [](StubDecoder *d) {
         static_cast<TraceCpuBridge *>(d->cpu_plugin)->setRegister(static_cast<TraceCpuBridge *>(d->cpu_plugin)->record(3), 5, 0);
         insn(d, 0x100, ADDU);
         d->addEventPacket(0);
       },
       "info 256\nexecute 0 256 0\n", "I100 E0 ", "",
       [](TraceCpuBridge *b) { EXPECT_EQ(b->record(3)->valid, 0); }},
      {"the system-call latch", NULL, NULL, 1,
       [](StubDecoder *d) {
         // 0x208 is the system-call address 0x200 plus its size 8. Coming first, it is reported as
         // a system call; right behind 0x200, which was reported already, it is not. Nor is its
         // description asked for again. 0x300 only pushes out the last 0x208.
         insn(d, 0x208, ADDU);
         insn(d, 0x200, ADDU);
         insn(d, 0x208, ADDU);
         insn(d, 0x300, ADDU);
       },
       "system_call 0 520\ninfo 520\nexecute 0 520 0\nsystem_call 1 512\ninfo 512\nexecute 1 512 0\nexecute 2 520 0\n",
       "I208 I200 I208 I300 ", "", nullptr},
      {"event 2 forgets registers and memory", NULL, "r5", 1,
       [](StubDecoder *d) {
         insn(d, 0x100, LW);
         d->addDataPacket(LOAD, 0x2000, 4, 7, 0);
         insn(d, 0x104, ADDU);
         d->addEventPacket(2);
       },
       nullptr, nullptr, "",
       [](TraceCpuBridge *b) {
         u8 out[4];
         EXPECT_EQ(b->record(5)->valid, 0);
         EXPECT_FALSE(b->shadow.read(0x2000, out, 4));
       }},
      {"event 53 forgets registers only", NULL, "r5", 1,
       [](StubDecoder *d) {
         insn(d, 0x100, LW);
         d->addDataPacket(LOAD, 0x2000, 4, 7, 0);
         insn(d, 0x104, ADDU);
         u64 value = 0;
         // Shows that r5 was fully known before event 53; otherwise its being unknown afterwards
         // would prove nothing.
         EXPECT_EQ(traceCpuHostServices()->hostGetRegister(static_cast<TraceCpuBridge *>(d->cpu_plugin)->client_id(),
                                                          0, 5, &value),
                   0xFF);
         EXPECT_EQ(value, 7u);
         d->addEventPacket(53);
       },
       nullptr, nullptr, "",
       [](TraceCpuBridge *b) {
         u8 out[4];
         EXPECT_EQ(b->record(5)->valid, 0);
         EXPECT_TRUE(b->shadow.read(0x2000, out, 4));
       }},
      {"an address-space change of a PID packet resets the plugin", NULL, NULL, 1,
       [](StubDecoder *d) {
         d->plugin_info.has_tids = 1;
         d->addPidPacket(0xFFFFFFFF, 0, 0);
         AddressSpace *spaces = new AddressSpace[1];
         spaces[0]._aid_tcs_id = TCS_ID::fromId64(9, TCS_ENTITY_ADDRESS_SPACE, 0, 0);
         d->app_info.as_info = spaces;
         d->app_info.num_address_spaces = 1;
         // The change from space 0 to 9 causes the one Reset; the repeat below causes none.
         d->addPidPacket(0xFFFFFFFF, 9, 0);
         d->addPidPacket(0xFFFFFFFF, 9, 0);
       },
       "Reset\n", "Pffffffff Pffffffff Pffffffff ", "", nullptr},
      {"a 1-byte thread write matches the first task under the mask; the value written is remembered", NULL, NULL,
       0,
       [](StubDecoder *d) {
         // Compared in one byte, 0x105 and 5 both match the value 5, and 0x105 comes first. The
         // value kept is the 5 that was written, so the second write is seen as a repeat and adds
         // no PID packet.
         describe_tasks(d, {0x105, 5});
         d->addDataPacket(STORE, 0x8000, 1, 5, 0);
         d->addDataPacket(STORE, 0x8000, 1, 5, 0);
       },
       "", "D8000=5/0 P105 D8000=5/0 ", "",
       [](TraceCpuBridge *b) { EXPECT_EQ(b->plugin->last_tid_write_address_value, 5u); }},
      {"a 4-byte thread write compares all 32 bits; repeats give one PID packet", NULL, NULL, 0,
       [](StubDecoder *d) {
         describe_tasks(d, {0x105, 5});
         d->addDataPacket(STORE, 0x8000, 4, 5, 0);
         d->addDataPacket(STORE, 0x8000, 4, 5, 0);
         d->addDataPacket(STORE, 0x8004, 4, 0x105, 0);
       },
       "", "D8000=5/0 P5 D8000=5/0 D8004=105/0 ", "", nullptr},
      {"an unknown thread value, and one that matches no task", NULL, NULL, 0,
       [](StubDecoder *d) {
         describe_tasks(d, {0x105});
         // The unknown value gives thread ffffffff. Neither 6 nor the 8-byte value, whose low half
         // is 0x105, matches a task, so no PID packet follows and the remembered value stays all
         // ones.
         d->addDataPacket(STORE | 0x08, 0x8000, 4, 0, 0);
         d->addDataPacket(STORE, 0x8000, 4, 6, 0);
         d->addDataPacket(STORE, 0x8000, 8, 0x100000105ull, 0);
       },
       "", "D8000=0/0 Pffffffff D8000=6/0 D8000=100000105/0 ", "",
       [](TraceCpuBridge *b) { EXPECT_EQ(b->plugin->last_tid_write_address_value, 0xFFFFFFFFu); }},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // The child inherits the environment, so a variable left from the previous row has to be
    // removed when this one has no script.
    if (row.recon != NULL) setenv("QZT_STUB_CPU_RECON", row.recon, 1);
    else unsetenv("QZT_STUB_CPU_RECON");
    if (row.exec != NULL) setenv("QZT_STUB_CPU_EXEC", row.exec, 1);
    else unsetenv("QZT_STUB_CPU_EXEC");
    ChildResult child = install.run([&] {
      TraceInitData init = StubFrame::defaultInit();
      init.dotsyscall_addr = 0x200;
      init.dotsyscall_inst_size = 8;
      StubFrame frame(install, init);
      ASSERT_TRUE(frame.start());
      frame.plugin->reconstruct_gaps = row.reconstruct_gaps;
      frame.plugin->configure();
      // Drops what starting and configuring logged, so the log begins with the Reset of the chunk;
      // its six characters are cut off before the comparison.
      frame.takeCalls();
      OutputCapture capture;
      frame.decode(row.write);
      std::string log = calls(frame);
      ASSERT_EQ(log.rfind("Reset\n", 0), 0u) << log;
      if (row.calls != nullptr) {
        EXPECT_EQ(log.substr(6), row.calls);
      }
      if (row.packets != nullptr) {
        EXPECT_EQ(packets(frame.sink.responses.back()), row.packets);
      }
      EXPECT_EQ(capture.joined(), row.messages);
      if (row.check) row.check(frame.bridge());
    });
    EXPECT_EQ(child.exit_code, 0) << child.err;
  }
}

}  // namespace
