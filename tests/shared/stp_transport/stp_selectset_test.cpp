#include "stp_selectset.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

struct Pairs {
  std::vector<int> fds;
  explicit Pairs(int count) {
    for (int i = 0; i < count; i++) {
      int pair[2];
      socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
      fds.push_back(pair[0]);
      fds.push_back(pair[1]);
    }
  }
  ~Pairs() {
    for (int fd : fds) close(fd);
  }
};

TEST(STPSelectSet, ReportsWhatIsReadyAndNothingElse) {
  Pairs pairs(2);
  STPSelectSet set;
  set.reset();
  int a = pairs.fds[0], b = pairs.fds[2];
  ASSERT_EQ(write(pairs.fds[1], "x", 1), 1);
  set.add(a, STP_SELECT_READ | STP_SELECT_WRITE);
  set.add(b, STP_SELECT_READ);
  EXPECT_EQ(set.wait(10000), 1);
  EXPECT_NE(set.isSet(a, STP_SELECT_READ), 0u);
  EXPECT_NE(set.isSet(a, STP_SELECT_WRITE), 0u);
  EXPECT_EQ(set.isSet(a, STP_SELECT_EXCEPT), 0u);
  EXPECT_EQ(set.isSet(b, STP_SELECT_READ), 0u);
  EXPECT_EQ(set.isSet(999, STP_SELECT_READ), 0u);
  // The lists keep only the reported sockets.
  EXPECT_EQ(set.listCount(STP_SELECT_READ), 1u);
}

// A descriptor that is not open fails the wait, with no limit on it, and
// nothing is reported ready, the open ones included.
TEST(STPSelectSet, DescriptorNotOpenFailsTheWait) {
  Pairs pairs(1);
  int closed = dup(pairs.fds[0]);
  close(closed);
  STPSelectSet set;
  set.reset();
  set.add(pairs.fds[0], STP_SELECT_WRITE);
  set.add(closed, STP_SELECT_READ);
  EXPECT_EQ(set.wait(-1), -1);
  EXPECT_EQ(set.isSet(closed, STP_SELECT_READ), 0u);
  EXPECT_EQ(set.isSet(pairs.fds[0], STP_SELECT_WRITE), 0u);
}

TEST(STPSelectSet, ListsAndResultTableGrowWithoutLosingEntries) {
  Pairs pairs(60);
  STPSelectSet set;
  set.reset();
  for (int fd : pairs.fds) set.add(fd, STP_SELECT_READ | STP_SELECT_WRITE);
  EXPECT_EQ(set.listCapacity(STP_SELECT_READ), 128u);
  EXPECT_EQ(set.listCount(STP_SELECT_READ), 120u);
  // Every socket is writable: 120 results, past 16, 32 and 64 buckets.
  EXPECT_EQ(set.wait(10000), 120);
  EXPECT_EQ(set.resultBuckets(), 128u);
  for (int fd : pairs.fds) EXPECT_EQ(set.isSet(fd, STP_SELECT_WRITE), (u32)STP_SELECT_WRITE) << fd;
  // A reset forgets the results but keeps the storage.
  set.reset();
  EXPECT_EQ(set.isSet(pairs.fds[0], STP_SELECT_WRITE), 0u);
  EXPECT_EQ(set.listCapacity(STP_SELECT_READ), 128u);
}

TEST(STPSelectSet, WaitWithoutSocketsOnlySleeps) {
  STPSelectSet set;
  set.reset();
  EXPECT_EQ(set.wait(1), 0);
  EXPECT_EQ(set.deadlineWait(0, 1000), 0);
}

}  // namespace
