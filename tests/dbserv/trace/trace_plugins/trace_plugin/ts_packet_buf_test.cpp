/*
 * Tests a buffer of fixed-size packet records kept in a shared memory segment that other processes
 * open by key. One group covers the segment: key choice, creation failure, size rounding, filling
 * up, reading from a second process, and removal of the name. The other covers the records: how
 * texts, raw bytes and pieces are split, and how packet numbers map to positions. Cases that end
 * the process or change its limits run in a child, and the parent judges its output and exit code.
 */
#include "ts_packet_buf.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "gen_shm.h"
#include "scripted_random.h"

namespace {

std::string segment_path(u32 key) { return "/dev/shm/QZT_" + std::to_string(key); }

// Returns a copy, so the result stays valid after the buffer is reset or refilled.
std::vector<TS_Packet> records(const TS_Packet_Buf &buf) {
  const TS_Packet *at = (const TS_Packet *)buf.base;
  return std::vector<TS_Packet>(at, at + buf.count());
}

// A full record holds 16 characters with no terminator, so the length has to be bounded.
std::string text_of(const TS_Packet &p) { return std::string(p.text.text, strnlen(p.text.text, 16)); }

// A drawn key of 0 or 1, which a response without packets names, is given
// back and another drawn.
TEST(TS_Packet_BufSegment, NeverUnderAKeyThatAPacketlessResponseNames) {
  // Starts from a key between 0x4000 and 0x7FFF that depends on the process id, so that test
  // processes running side by side rarely collide, then steps down past keys already in use.
  u32 fresh = 0x7FFF - (u32)getpid() % 0x4000;
  while (access(segment_path(fresh).c_str(), F_OK) == 0) fresh--;
  for (u32 word : {0u, 1u, fresh}) scripted_random_push(word);
  TS_Packet_Buf buf(0x10000);
  EXPECT_EQ(buf.shm_key, fresh);
  EXPECT_EQ(buf.error(), nullptr);
  for (u32 reserved = 0; reserved < TS_PACKET_BUF_FIRST_KEY; ++reserved)
    EXPECT_NE(access(segment_path(reserved).c_str(), F_OK), 0) << "the reserved segment is given back";
}

// A segment that cannot be made (here: no descriptor left for it) leaves
// the buffer without one, saying why; the process goes on.
TEST(TS_Packet_BufSegment, ASegmentThatCannotBeMadeIsSaidAndEndsNothing) {
  struct Case {
    u32 size;
    const char *error;
  } cases[] = {{0x1000, "TS_Packet_Buf::TS_Packet_Buf shmget failed: Too many open files"},
               {0, "TS_Packet_Buf::TS_Packet_Buf shmget2 failed: Too many open files"}};
  for (const Case &c : cases) {
    ChildResult child = run_in_child([&] {
      struct rlimit limit = {0, 0};
      getrlimit(RLIMIT_NOFILE, &limit);
      // Descriptors 0 to 2 are the standard streams, so with a limit of 3 the next open fails. The
      // limit would outlast the case, which is why it is set in a child.
      limit.rlim_cur = 3;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
      TS_Packet_Buf buf(c.size);
      printf("%s %d", buf.error() != nullptr ? buf.error() : "made", buf.base == nullptr);
    });
    EXPECT_TRUE(child.exited && child.exit_code == 0) << child.exit_code << child.err;
    EXPECT_EQ(child.out, std::string(c.error) + " 1");
  }
}

TEST(TS_Packet_BufSegment, DefaultSizeHoldsExactly65536Records) {
  TS_Packet_Buf buf(0);
  // 65536 records of 32 bytes each make 0x200000 bytes.
  EXPECT_EQ(buf.end - buf.base, 0x200000);
  EXPECT_EQ(access(segment_path(buf.shm_key).c_str(), F_OK), 0);
  TS_Packet_Buf odd(100);  // cut to whole records
  // 100 bytes hold three whole records, 3 * 32 = 96; the last 4 bytes are not used.
  EXPECT_EQ(odd.end - odd.base, 96);
  ChildResult child = run_in_child([&] {
    for (int i = 0; i < 65536; i++) buf.put(TS_Packet_event(1));
    fprintf(stdout, "%d\n", buf.count());
    // Flushed now because the next put finds the buffer full and ends the process.
    fflush(stdout);
    buf.put(TS_Packet_event(1));
  });
  EXPECT_EQ(child.out, "65536\n");
  EXPECT_EQ(child.exit_code, 1);
  EXPECT_NE(child.err.find("plugin packet buffer filled."), std::string::npos) << child.err;
}

// The pages are made present block by block as records reach them: sizes
// on and off the block boundaries fill to their last record, every record
// reaches a reader's view, and the next one ends the process.
TEST(TS_Packet_BufSegment, BuffersOfSeveralBlocksFillToTheirLastRecord) {
  // One record short of a block, exactly one block, and two blocks plus 100 bytes, of which 96
  // make three more records.
  const u32 sizes[] = {TS_PACKET_BUF_READY_BYTES - 32, TS_PACKET_BUF_READY_BYTES,
                       2 * TS_PACKET_BUF_READY_BYTES + 100};
  for (u32 size : sizes) {
    TS_Packet_Buf buf(size);
    u32 key = buf.shm_key;
    ChildResult child = run_in_child([&] {
      u32 open_key = key;
      const TS_Packet *reader = (const TS_Packet *)gen_shmat(gen_shmget(&open_key, 0, 0), 1);
      // Exit codes 2 and 3 tell a failed mapping and a wrong record apart from 1, the code
      // expected when the buffer is full.
      if (reader == NULL) _exit(2);
      u32 records = size / sizeof(TS_Packet);
      for (u32 i = 0; i < records; i++) buf.put(TS_Packet_event(i));
      for (u32 i = 0; i < records; i++)
        if (reader[i].type != TSP_EVENT || reader[i].event.event != i) _exit(3);
      fprintf(stdout, "%d\n", buf.count());
      fflush(stdout);
      buf.put(TS_Packet_event(1));
    });
    EXPECT_EQ(child.out, std::to_string(size / sizeof(TS_Packet)) + "\n") << size << child.err;
    EXPECT_EQ(child.exit_code, 1) << size;
    EXPECT_NE(child.err.find("plugin packet buffer filled."), std::string::npos) << size << child.err;
  }
}

TEST(TS_Packet_BufSegment, AnotherProcessReadsTheRecordsByKeyReadOnly) {
  TS_Packet_Buf buf(0x1000);
  buf.put(TS_Packet_instruction(0x80001000, 0x27BDFFE0, 4, 1, 2, 50, 0, false));
  buf.put(TS_Packet_data(2, 0x80002000, 4, 0x1234, 0));
  buf.putText("hello", 5);
  // Taken before the child starts, so the child compares the shared view with a private copy and
  // not with the same memory.
  std::vector<TS_Packet> expected = records(buf);
  u32 key = buf.shm_key;
  ChildResult child = run_in_child([&] {
    u32 open_key = key;
    int handle = gen_shmget(&open_key, 0, 0);
    ASSERT_NE(handle, -1);
    const u8 *view = (const u8 *)gen_shmat(handle, 1);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(memcmp(view, expected.data(), expected.size() * sizeof(TS_Packet)), 0);
    const TS_Packet *after = (const TS_Packet *)view + expected.size();
    EXPECT_EQ(after->type, 0);  // a fresh segment reads as zeros past the records
    gen_shmdt((void *)view);
    // The segment stays: only its creator removes the name.
    EXPECT_EQ(access(segment_path(key).c_str(), F_OK), 0);
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(access(segment_path(key).c_str(), F_OK), 0);
}

TEST(TS_Packet_BufSegment, SegmentsLoseTheirNamesWhenTheyGoAndAtExit) {
  u32 key;
  {
    TS_Packet_Buf buf(0x1000);
    key = buf.shm_key;
    ASSERT_EQ(access(segment_path(key).c_str(), F_OK), 0);
  }
  EXPECT_NE(access(segment_path(key).c_str(), F_OK), 0);
  ChildResult child = run_in_child([] {
    // Never deleted, so only cleanup at process exit can remove the name. That needs exit() below,
    // since _exit() would skip the exit handlers.
    TS_Packet_Buf *kept = new TS_Packet_Buf(0x1000);
    printf("%u", kept->shm_key);
    fflush(stdout);
    exit(0);
  });
  ASSERT_FALSE(child.out.empty());
  EXPECT_NE(access(segment_path((u32)atoi(child.out.c_str())).c_str(), F_OK), 0);
}

TEST(TS_Packet_BufRecords, TextsRawBytesAndPieces) {
  TS_Packet_Buf buf(0x1000);
  buf.putText("", 0);
  EXPECT_EQ(buf.count(), 0);
  const char *text = "0123456789abcdefGHIJKLMNOPQRSTUVwxyz";  // 36 characters
  // 36 characters split into 16 + 16 + 4. The first record is a start, the others continue it, and
  // the last is padded with zeros.
  buf.putText(text, 36);
  std::vector<TS_Packet> got = records(buf);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].type, TSP_TEXT_START);
  EXPECT_EQ(got[1].type, TSP_TEXT_MORE);
  EXPECT_EQ(got[2].type, TSP_TEXT_MORE);
  EXPECT_EQ(text_of(got[0]) + text_of(got[1]) + text_of(got[2]), text);
  EXPECT_EQ(std::string(got[2].text.text, 16), std::string("wxyz") + std::string(12, '\0'));

  buf.reset();
  u8 block[30];
  for (int i = 0; i < 30; i++) block[i] = (u8)(0x80 + i);
  buf.putRawBytes(30, block);
  // The first 4 bytes of a raw block are left out, so this call adds no record, while the 30 bytes
  // above leave 26, stored as 12 + 12 + 2.
  buf.putRawBytes(4, block);
  got = records(buf);
  ASSERT_EQ(got.size(), 3u);
  u32 counts[] = {12, 12, 2};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(got[i].raw.count, counts[i]);
    EXPECT_EQ(memcmp(got[i].raw.bytes, block + 4 + 12 * i, counts[i]), 0);
  }

  buf.reset();
  // Up to 7 bytes go into a piece, so 15 become 7 + 7 + 1, with the count in the low bits. 0x40
  // marks the first piece and 0x80 the hidden ones, giving 0xC7, 0x87 and 0x81. Empty input still
  // makes one record, 0x40. The 8 passed in reads back as timestamp 7.
  buf.putPieces((const u8 *)"fifteen bytes!!", 15, 8, TSP_PIECE_HIDDEN);
  buf.putPieces(NULL, 0, 8, 0);
  got = records(buf);
  ASSERT_EQ(got.size(), 4u);
  u8 pieces[] = {0xC7, 0x87, 0x81, 0x40};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(got[i].piece.piece, pieces[i]) << i;
    EXPECT_EQ(TS_Packet_get_timestamp(&got[i]), 7u);
  }
  EXPECT_EQ(got[2].piece.bytes[0], '!');
}

TEST(TS_Packet_BufRecords, NumbersLastInstructionAndDataLookup) {
  TS_Packet_Buf buf(0x1000);
  EXPECT_FALSE(buf.updateLastInstruction());
  EXPECT_EQ(buf.addCyclesToLastInstruction(3), 0);
  buf.put(TS_Packet_instruction(0x100, 0, 4, 1, 0xFFFE, 0, 0, false));  // 0
  EXPECT_TRUE(buf.updateLastInstruction());
  buf.put(TS_Packet_event(3));  // 1
  // False because an event now follows the instruction; the cycle count below still reaches that
  // instruction.
  EXPECT_FALSE(buf.updateLastInstruction());
  // The cycle count has 16 bits: 0xFFFE + 3 = 0x10001, which leaves 1.
  EXPECT_EQ(buf.addCyclesToLastInstruction(3), 1);                 // wraps
  buf.put(TS_Packet_data(1, 0x10, 4, 7, 0));                       // 2
  buf.put(TS_Packet_instruction(0x104, 0, 4, 1, 0, 0, 0, false));  // 3
  buf.put(TS_Packet_data(1, 0x20, 4, 8, 1));                       // 4
  buf.put(TS_Packet_instruction(0x108, 0, 4, 1, 0, 0, 0, false));  // 5
  // Numbers the six records 100 to 105, so 99 and 106 fall outside.
  buf.first = PacketNumber(100);
  PacketNumber found;
  // The search starts after the given instruction and passes over the event at 101. It stops at
  // the next instruction, so from 103 it sees only the flagged data at 104 and finds nothing.
  EXPECT_EQ(buf.nextDataPacket(PacketNumber(100), &found), buf.packetAt(PacketNumber(102)));
  EXPECT_EQ(found.value(), 102u);
  EXPECT_EQ(buf.nextDataPacket(PacketNumber(103), &found), nullptr);  // flagged data
  EXPECT_EQ(buf.nextDataPacket(PacketNumber(105), &found), nullptr);  // end of buffer
  EXPECT_EQ(buf.packetAt(PacketNumber(99)), nullptr);
  EXPECT_EQ(buf.packetAt(PacketNumber(106)), nullptr);
  EXPECT_EQ(buf.numberOf(buf.packetAt(PacketNumber(105))).value(), 105u);
  EXPECT_EQ(buf.numberOf((TS_Packet *)buf.end), PacketNumber_Invalid);
  EXPECT_EQ(buf.numberOf((TS_Packet *)buf.base - 1), PacketNumber_Invalid);
  buf.reset();
  EXPECT_EQ(buf.count(), 0);
  EXPECT_EQ(buf.first, PacketNumber_Zero);
}

}  // namespace
