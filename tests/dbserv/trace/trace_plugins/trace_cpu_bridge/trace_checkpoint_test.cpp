/*
 * Checks that a checkpoint can take back and repeat a trial's changes to registers, shadow memory
 * and the address space. Each case runs in a child, inside one chunk of a configured frame.
 * activateCheckpoint(c) starts the recording and activateCheckpoint(NULL) stops it; undoCheckpoint
 * and redoCheckpoint then move between the state before the trial and the state after it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "stub_frame.h"

namespace {

// The shadow bytes at address, "-" for each unknown one.
std::string bytes_at(TraceCpuBridge *b, u64 address, u32 n) {
  std::string out;
  for (u32 i = 0; i < n; i++) {
    u8 byte;
    // Bytes are read one at a time, because a single read over a range with an unknown byte would
    // fail as a whole and hide its known neighbours.
    out += b->shadow.read(address + i, &byte, 1) ? std::to_string(byte) : "-";
    out += i + 1 < n ? "," : "";
  }
  return out;
}

void write_bytes(TraceCpuBridge *b, u64 address, std::vector<u8> bytes) {
  b->shadow.write(address, bytes.data(), (u32)bytes.size());
}

class Checkpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *name : {"QZT_STUB_CPU_FAIL", "QZT_STUB_CPU_REGISTERS", "QZT_STUB_CPU_PC", "QZT_STUB_CPU_RECON",
                             "QZT_STUB_CPU_EXEC"})
      unsetenv(name);
    install.standardStub(StubFrame::MAJOR);
  }
  // Runs body on the bridge of a started, configured frame, inside a chunk.
  void inChunk(const std::function<void(TraceCpuBridge *)> &body) {
    ChildResult child = install.run([&] {
      StubFrame frame(install);
      ASSERT_TRUE(frame.start());
      frame.plugin->configure();
      // The body runs as the script because the start of a chunk resets the bridge and builds the
      // register records that record() reaches.
      frame.decode([&](StubDecoder *) { body(frame.bridge()); });
    });
    EXPECT_EQ(child.exit_code, 0) << child.err;
  }
  PluginInstall install;
};

TEST_F(Checkpoints, UndoRestoresRegistersAndMemoryAndRedoMakesTheTrialAgain) {
  inChunk([](TraceCpuBridge *b) {
    b->setRegister(b->record(3), 5, 1);
    write_bytes(b, 0x1FFE, {1, 2, 3, 4});  // across a page end
    Checkpoint *c = b->createCheckpoint();
    b->activateCheckpoint(c);
    b->setRegister(b->record(3), 9, 2);
    // A second write to the same register: the undo must go back to 5, the value before the trial,
    // and not to the 9 in between.
    b->setRegister(b->record(3), 10, 3);
    b->setRegisterLow(b->record(4), 7, 3);
    write_bytes(b, 0x1FFF, {9, 9});
    // The four bytes from 0x1FFE go from 1,2,3,4 to 1,9,9,4 with the write above, and to 1,9,9,-
    // here.
    b->shadow.invalidate(0x2001, 1);
    write_bytes(b, 0x3000, {6});
    b->activateCheckpoint(NULL);
    write_bytes(b, 0x4000, {8});  // after the trial: not recorded

    b->undoCheckpoint(c);
    EXPECT_EQ(b->record(3)->value, 5u);
    EXPECT_EQ(b->record(3)->valid, 0xFF);
    // The undo is expected to leave stamp 0, not the 1 that the value was first set with.
    EXPECT_EQ(b->record(3)->stamp, 0u);
    EXPECT_EQ(b->record(4)->valid, 0);
    EXPECT_EQ(bytes_at(b, 0x1FFE, 4), "1,2,3,4");
    EXPECT_EQ(bytes_at(b, 0x3000, 1), "-");
    EXPECT_EQ(bytes_at(b, 0x4000, 1), "8");

    b->redoCheckpoint(c);
    EXPECT_EQ(b->record(3)->value, 10u);
    EXPECT_EQ(b->record(4)->value, 7u);
    EXPECT_EQ(b->record(4)->valid, 0x0F);
    EXPECT_EQ(bytes_at(b, 0x1FFE, 4), "1,9,9,-");
    EXPECT_EQ(bytes_at(b, 0x3000, 1), "6");
    TraceCpuBridge::destroyCheckpoint(c);
  });
}

TEST_F(Checkpoints, AResetDuringTheTrialKeepsThePagesForTheUndo) {
  inChunk([](TraceCpuBridge *b) {
    write_bytes(b, 0x1000, {1, 2});
    Checkpoint *c = b->createCheckpoint();
    b->activateCheckpoint(c);
    write_bytes(b, 0x1000, {3});
    b->forgetAllState();  // hands the pages to the checkpoint
    write_bytes(b, 0x5000, {4});
    b->forgetAllState();  // the checkpoint has its pages already: these go
    write_bytes(b, 0x6000, {5});
    b->activateCheckpoint(NULL);

    b->undoCheckpoint(c);
    EXPECT_EQ(bytes_at(b, 0x1000, 2), "1,2");
    EXPECT_EQ(bytes_at(b, 0x6000, 1), "-");
    // The redo lands on the state after the second reset, so the 3 at 0x1000 and the 4 at 0x5000
    // stay unknown and the 5 at 0x6000 comes back.
    b->redoCheckpoint(c);
    EXPECT_EQ(bytes_at(b, 0x1000, 2), "-,-");
    EXPECT_EQ(bytes_at(b, 0x5000, 1), "-");
    EXPECT_EQ(bytes_at(b, 0x6000, 1), "5");
    // A second undo shows that the redo did not use up the saved pages.
    b->undoCheckpoint(c);
    EXPECT_EQ(bytes_at(b, 0x1000, 2), "1,2");
    TraceCpuBridge::destroyCheckpoint(c);
  });
}

TEST_F(Checkpoints, AChainIsUndoneFromItsEndAndRedoneFromItsStart) {
  inChunk([](TraceCpuBridge *b) {
    Checkpoint *first = b->createCheckpoint();
    b->activateCheckpoint(first);
    b->setRegister(b->record(2), 1, 1);
    write_bytes(b, 0x1000, {1});
    Checkpoint *second = b->createCheckpoint();
    // The link makes one call on first cover both trials.
    first->next = second;
    b->activateCheckpoint(second);
    b->setRegister(b->record(2), 2, 2);
    write_bytes(b, 0x1000, {2});
    b->activateCheckpoint(NULL);

    // Undone from the end, register 2 goes from 2 to 1 to unknown. In the other order the 1 saved
    // by second would be put back last and stay.
    b->undoCheckpoint(first);
    EXPECT_EQ(b->record(2)->valid, 0);
    EXPECT_EQ(bytes_at(b, 0x1000, 1), "-");
    b->redoCheckpoint(first);
    EXPECT_EQ(b->record(2)->value, 2u);
    EXPECT_EQ(bytes_at(b, 0x1000, 1), "2");
    TraceCpuBridge::destroyCheckpoint(first);
  });
}

TEST_F(Checkpoints, AnAddressSpaceChangeIsTakenBackAndMadeAgain) {
  inChunk([](TraceCpuBridge *b) {
    AddressSpace *spaces = new AddressSpace[2];
    spaces[0]._aid_tcs_id = TCS_ID::fromId64(0, TCS_ENTITY_ADDRESS_SPACE, 0, 0);
    spaces[1]._aid_tcs_id = TCS_ID::fromId64(9, TCS_ENTITY_ADDRESS_SPACE, 0, 0);
    b->plugin->app_info.as_info = spaces;
    b->plugin->app_info.num_address_spaces = 2;
    Checkpoint *c = b->createCheckpoint();
    b->activateCheckpoint(c);
    TS_Packet pid = TS_Packet_pid(0xFFFFFFFF, 9);
    // The decoder and the bridge each hold a current address space, so the trial moves both and
    // the undo has to bring both back.
    b->plugin->switchAddressSpace(9);
    b->onPidPacket(&pid);
    b->activateCheckpoint(NULL);
    EXPECT_EQ(b->current_aid, 9u);

    b->undoCheckpoint(c);
    EXPECT_EQ(b->current_aid, 0u);
    EXPECT_EQ(b->plugin->curr_aid, 0u);
    EXPECT_EQ(b->insn_cache.selected(), 0u);
    b->redoCheckpoint(c);
    EXPECT_EQ(b->current_aid, 9u);
    EXPECT_EQ(b->plugin->curr_aid, 9u);
    TraceCpuBridge::destroyCheckpoint(c);
  });
}

}  // namespace
