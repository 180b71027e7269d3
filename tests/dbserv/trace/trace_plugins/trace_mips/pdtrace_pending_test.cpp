// Which load a value belongs to: the count read from a sync's SYNC word,
// the values set aside for the loads pending at it, and the data orders
// kept in step as values are used. Each queue is written oldest first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdtrace_pending.h"

namespace {

class NoTexts : public PDtraceFrameOutput {
 public:
  void debugText(const char *) override {}
  void optionalDebugText(const char *) override {}
  void string(const char *) override {}
  void dataAddress(u32, bool, u32, i32, bool) override {}
};

TraceFrame frame(u32 inscomp) {
  TraceFrame f;
  f.inscomp = inscomp;
  return f;
}
TraceFrame tmoas(u32 inscomp, u64 ad, bool tend) {
  TraceFrame f = frame(inscomp);
  f.has_tpm = 1;
  f.tpm_ad = ad;
  f.tpm_tend = tend;
  return f;
}
// A value's piece; order is the TF4's data order on a last piece.
TraceFrame value(u32 inscomp, u64 ad, bool tend, u32 order = 0) {
  TraceFrame f = frame(inscomp);
  f.has_tdd = 1;
  f.tdd_ad = ad;
  f.tdd_tend = tend;
  f.data_order = order;
  return f;
}

struct Queue {
  TraceFrameRing ring;
  u8 pending = 0;
  u8 texts = 0;
  NoTexts out;
  PDtracePendingValues values{&ring, &pending, &out, &texts};
  // Each frame arrives as the decoder queues it.
  explicit Queue(const std::vector<TraceFrame> &oldest_first) {
    for (TraceFrame f : oldest_first) {
      values.arrive(&f);
      ring.push_front(f);
    }
  }
  // Each entry, oldest first: "-" when its value is gone, else its order
  // ("?" while unknown).
  std::string orders() {
    std::string s;
    for (size_t i = ring.size(); i-- > 0;) {
      const TraceFrame &e = ring[i];
      if (!e.has_tdd) continue;
      s += e.ttype_used ? "-" : e.data_order == PDTRACE_DATA_ORDER_UNKNOWN ? "?" : std::to_string(e.data_order);
    }
    return s;
  }
};

TEST(PDtracePendingValues, TheCountIsReadFromTheSyncWordWholeOrJoinedFromItsPieces) {
  struct Case {
    const char *what;
    TraceFrame ipc;
    std::vector<TraceFrame> after;  // oldest first
    u32 bits;
    bool whole;
    u8 count;
  } cases[] = {
      {"on the IPC frame, whole", tmoas(INSCOMP_IPC, 0x38000, true), {}, 32, true, 3},
      {"first piece on the IPC frame", tmoas(INSCOMP_IPC, 0x2, false), {tmoas(INSCOMP_NI, 0x8000, true)}, 16, true, 2},
      {"after a TF2 IPC, in pieces",
       frame(INSCOMP_IPC),
       {tmoas(INSCOMP_NI, 0x1, false), tmoas(INSCOMP_NI, 0x8000, true), tmoas(INSCOMP_NI, 0x38000, true)},
       16,
       true,
       1},
      {"a word that is no SYNC word counts nothing",
       frame(INSCOMP_IPC),
       {tmoas(INSCOMP_NI, 0x300, true), tmoas(INSCOMP_NI, 0x48000, true)},
       32,
       true,
       4},
      {"the last piece still to come", tmoas(INSCOMP_IPC, 0x2, false), {}, 16, false, 7},
  };
  for (const Case &c : cases) {
    Queue q(c.after);
    q.pending = 7;
    EXPECT_EQ(q.values.readCount(c.ipc, c.bits), c.whole) << c.what;
    EXPECT_EQ(q.pending, c.count) << c.what;
  }
}

// Set aside for two pending loads: the oldest values of order 0, the
// younger ones lowered by each (only those queued before it).
TEST(PDtracePendingValues, PendingLoadsTakeTheOldestValuesAndEachLowersTheOrdersBeforeIt) {
  struct Case {
    const char *what;
    std::vector<TraceFrame> queue;
    const char *orders;  // after setAside
    u8 left;
  } cases[] = {
      {"in order",
       {value(INSCOMP_NI, 1, true), value(INSCOMP_NI, 2, true), value(INSCOMP_NI, 3, true)},
       "--0",
       0},
      {"the younger pending value first",
       {value(INSCOMP_NI, 2, true, 1), value(INSCOMP_NI, 1, true), value(INSCOMP_NI, 3, true)},
       "--0",
       0},
      {"a later load's value before both",
       {value(INSCOMP_NI, 3, true, 2), value(INSCOMP_NI, 1, true)},
       "1-",
       1},
      {"a value in pieces goes whole",
       {value(INSCOMP_NI, 1, false), value(INSCOMP_NI, 1, true), value(INSCOMP_NI, 2, true)},
       "---",
       0},
  };
  for (const Case &c : cases) {
    Queue q(c.queue);
    q.pending = 2;
    TraceFrame handled = frame(INSCOMP_I);
    q.values.setAside(&handled);
    EXPECT_EQ(q.orders(), c.orders) << c.what;
    EXPECT_EQ(q.pending, c.left) << c.what;
  }
}

// At the front of the queue a pending load's value is set aside whatever
// its order; on a load's or store's own frame only below the count.
TEST(PDtracePendingValues, AValueAtTheFrontIsAPendingLoadsUnlessItsOwnFrameSaysOtherwise) {
  struct Case {
    const char *what;
    TraceFrame e;
    bool set_aside;
    u8 left;  // of 2
  } cases[] = {
      {"on an NI frame, order 3", value(INSCOMP_NI, 1, true, 3), true, 1},
      {"a first piece", value(INSCOMP_NI, 1, false, PDTRACE_DATA_ORDER_UNKNOWN), true, 2},
      {"on a load's frame, order 1", value(INSCOMP_IL, 1, true, 1), true, 1},
      {"on a load's frame, order 2: its own", value(INSCOMP_IL, 1, true, 2), false, 2},
      {"on a store's frame, order unknown", value(INSCOMP_IS, 1, false, PDTRACE_DATA_ORDER_UNKNOWN), false, 2},
      {"on a branch frame, order 0", value(INSCOMP_IB, 1, true, 0), true, 1},
  };
  for (const Case &c : cases) {
    Queue q({});
    q.pending = 2;
    TraceFrame e = c.e;
    EXPECT_EQ(q.values.setAsideAtFront(&e), c.set_aside) << c.what;
    EXPECT_EQ(q.pending, c.left) << c.what;
    // A load's or store's frame loses the value and waits for its own.
    bool own_frame = pdtraceIsLoadOrStore(c.e.inscomp);
    EXPECT_EQ(e.has_tdd != 0, !(c.set_aside && own_frame)) << c.what;
    EXPECT_EQ(e.ttype_used != 0, c.set_aside && !own_frame) << c.what;
  }
}

// Between an out-of-sync IPC frame and its PC every value and address is
// set aside whatever its order; a whole value counts as a pending one while
// the count lasts, down to 0 and no further.
TEST(PDtracePendingValues, DataBeforeASyncsPcIsSetAsideAndAWholeValueCounts) {
  TraceFrame address = frame(INSCOMP_NI);
  address.has_tda = address.tda_tend = 1;
  struct Case {
    const char *what;
    TraceFrame e;
    u8 pending, left;
  } cases[] = {
      {"a whole value, the last pending one", value(INSCOMP_NI, 1, true, 1), 1, 0},
      {"a whole value, two pending", value(INSCOMP_NI, 1, true, 3), 2, 1},
      {"a whole value, none pending", value(INSCOMP_NI, 1, true), 0, 0},
      {"a first piece", value(INSCOMP_NI, 1, false, PDTRACE_DATA_ORDER_UNKNOWN), 1, 1},
      {"a data address", address, 1, 1},
  };
  for (const Case &c : cases) {
    Queue q({});
    q.pending = c.pending;
    TraceFrame e = c.e;
    q.values.setAsideBeforeSyncPc(&e);
    EXPECT_EQ(q.pending, c.left) << c.what;
    EXPECT_TRUE(e.ttype_used && !e.has_tdd && !e.tdd_tend && !e.has_tda && !e.tda_tend) << c.what;
  }
}

TEST(PDtracePendingValues, UsesLowerOnceAndFirstPiecesWaitForTheirLastPiecesOrder) {
  Queue q({value(INSCOMP_NI, 1, true, 2), value(INSCOMP_NI, 2, false), value(INSCOMP_NI, 3, true, 1)});
  EXPECT_EQ(q.orders(), "211");
  q.values.used(1);  // a value used between the newest entry and the rest
  EXPECT_EQ(q.orders(), "101");
  EXPECT_TRUE(q.values.takeOrdersChanged());
  EXPECT_FALSE(q.values.takeOrdersChanged());
  q.pending = 2;
  q.values.traceEnds();  // two pending values never came
  EXPECT_EQ(q.orders(), "000");
  EXPECT_EQ(q.pending, 0);
  Queue waiting({value(INSCOMP_NI, 2, false)});
  EXPECT_EQ(waiting.orders(), "?");
}

}  // namespace
