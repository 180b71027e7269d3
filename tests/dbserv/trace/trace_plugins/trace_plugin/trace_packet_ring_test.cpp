#include "trace_packet_ring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child_process.h"

namespace {

// The ring's state as "<current>:<busy A><busy B>", A being the buffer the
// first decode wrote.
struct RingState {
  TracePacketRing ring;
  TS_Packet_Buf *a = NULL;
  std::string state() const {
    TS_Packet_Buf *b = a->next;
    return std::string(ring.cur_buf == a ? "A:" : "B:") + (a->busy ? "1" : "0") + (b->busy ? "1" : "0");
  }
  u32 key(char which) const { return which == 'A' ? a->shm_key : a->next->shm_key; }
};

TEST(TracePacketRing, DecodesAndReleasesAsAStateTable) {
  // Each step: 'D' a decode, 'A'/'B' ShmDone of that buffer's key, 'X' ShmDone
  // of a key no buffer has; then the state after it.
  struct Step {
    char action;
    const char *state;
  };
  struct Case {
    const char *what;
    std::vector<Step> steps;
  } cases[] = {
      {"three decodes without release", {{'D', "A:10"}, {'D', "B:11"}, {'D', "A:11"}}},
      {"release of the current buffer", {{'D', "A:10"}, {'A', "A:00"}, {'D', "A:10"}}},
      {"release of the other buffer", {{'D', "A:10"}, {'D', "B:11"}, {'A', "B:01"}, {'D', "A:11"}}},
      {"releases in turn", {{'D', "A:10"}, {'D', "B:11"}, {'A', "B:01"}, {'B', "B:00"}, {'D', "B:01"}}},
      {"unknown key frees nothing", {{'D', "A:10"}, {'D', "B:11"}, {'X', "B:11"}, {'X', "B:11"}}},
      {"a release twice", {{'D', "A:10"}, {'A', "A:00"}, {'A', "A:00"}, {'D', "A:10"}}},
  };
  for (const Case &c : cases) {
    RingState ring;
    for (const Step &step : c.steps) {
      if (step.action == 'D') {
        TS_Packet_Buf *buf = ring.ring.takeForDecode(0x1000);
        if (ring.a == NULL) ring.a = buf;
        EXPECT_EQ(buf, ring.ring.cur_buf);
        EXPECT_EQ(buf->count(), 0);
        buf->put(TS_Packet_event(1));
      } else if (step.action == 'X') {
        u32 unknown = 0;
        while (unknown == ring.key('A') || unknown == ring.key('B')) unknown++;
        ring.ring.shmDone(unknown);
      } else {
        ring.ring.shmDone(ring.key(step.action));
      }
      EXPECT_EQ(ring.state(), step.state) << c.what << ", after " << step.action;
    }
  }
}

TEST(TracePacketRing, ReleaseWithoutRingAndAfterDestroy) {
  TracePacketRing ring;
  ring.shmDone(5);
  EXPECT_EQ(ring.cur_buf, nullptr);
  TS_Packet_Buf *first = ring.takeForDecode(0);
  u32 keys[] = {first->shm_key, first->next->shm_key};
  EXPECT_EQ(first->end - first->base, 0x200000);
  ring.destroy();
  EXPECT_EQ(ring.cur_buf, nullptr);
  for (u32 key : keys) EXPECT_NE(access(("/dev/shm/QZT_" + std::to_string(key)).c_str(), F_OK), 0);
  ring.shmDone(keys[0]);  // a stale key of the old ring
  TS_Packet_Buf *again = ring.takeForDecode(0x800);
  EXPECT_EQ(again->end - again->base, 0x800);
  EXPECT_EQ(again->next->busy, 0);
}

// A ring that cannot be made (no descriptor left for its second segment)
// gives the reason and keeps nothing; the next decode makes it.
TEST(TracePacketRing, ARingThatCannotBeMadeSaysWhyAndIsMadeNextTime) {
  ChildResult child = run_in_child([] {
    struct rlimit limit = {0, 0};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t was = limit.rlim_cur;
    // Every number below the limit taken but one: the first segment's.
    limit.rlim_cur = 64;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
    close(fillers.back());
    fillers.pop_back();
    TracePacketRing ring;
    char *error = nullptr;
    TS_Packet_Buf *buf = ring.takeForDecode(0x1000, &error);
    printf("%d %s %d|", buf == nullptr, error, ring.cur_buf == nullptr);
    free(error);
    limit.rlim_cur = was;
    setrlimit(RLIMIT_NOFILE, &limit);
    for (int fd : fillers) close(fd);
    buf = ring.takeForDecode(0x1000);
    printf("%d", buf != nullptr && buf->next != nullptr && buf->next->next == buf);
    // The child ends without its exit handlers: the ring's segments lose
    // their names now.
    ring.destroy();
  });
  EXPECT_EQ(child.out, "1 TS_Packet_Buf::TS_Packet_Buf shmget failed: Too many open files 1|1") << child.err;
}

}  // namespace
