/*
 * Tests the timing and the condition lists of RetryHandler on a fake tick clock, so no test really
 * waits. A wait is start, then waitOnce and shouldRetry in turn, then finish; SteppingHandler
 * moves the clock in waitOnce, which makes the number of steps predictable. LoggingCondition
 * writes its letter to a shared log when asked and can count its destruction, showing the order of
 * the questions and who deletes what. Warnings are compared as exact text through the fixture's
 * capture.
 */
#include "ut_retryhandler.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "fake_tick_clock.h"
#include "genout.h"
#include "output_capture.h"
#include "ut_time.h"

namespace {

// Each step of waiting moves the fake clock on.
class SteppingHandler : public RetryHandler {
 public:
  explicit SteppingHandler(FakeTickClock &clock) : clock_(clock) {}
  SteppingHandler(FakeTickClock &clock, int code) : RetryHandler(code), clock_(clock) {}
  void waitOnce() override {
    clock_.now += step;
    steps++;
  }
  u32 step = 100;
  int steps = 0;

 private:
  FakeTickClock &clock_;
};

// Records the order in which conditions are asked.
class LoggingCondition : public RetryCondition {
 public:
  // The log, and the counter if given, are only pointed to and must outlive the condition, whose
  // destructor still writes to the counter.
  LoggingCondition(char name, bool answer, std::string *log, int *destroyed = nullptr)
      : name_(name), answer_(answer), log_(log), destroyed_(destroyed) {}
  ~LoggingCondition() override {
    if (destroyed_ != nullptr) ++*destroyed_;
  }
  bool check() override {
    *log_ += name_;
    return answer_;
  }
  void setAnswer(bool answer) { answer_ = answer; }

 private:
  char name_;
  bool answer_;
  std::string *log_;
  int *destroyed_;
};

class RetryTest : public ::testing::Test {
 protected:
  // The deadline belongs to the whole process; left set, it would cut short the timed waits of
  // later tests.
  void TearDown() override { ut_set_process_deadline(-1); }

  FakeTickClock clock{5000};

  OutputCapture capture;
};

// Runs the wait protocol and answers how many steps the wait lasted.
int steps_until_failure(SteppingHandler *handler, int bound) {
  handler->start();
  for (int i = 0; i < bound; i++) {
    handler->waitOnce();
    if (!handler->shouldRetry()) break;
  }
  handler->finish();
  return handler->steps;
}

}  // namespace

// Codes from 1 to 1000000 count units of 15 seconds, so 4 gives 60000 ms, and larger ones give
// milliseconds above 1000000, so 1060000 gives 60000 too. The cap begins between 143165 * 15000 =
// 2147475000, which still fits, and 143166 * 15000 = 2147490000, which exceeds 2147483647.
TEST_F(RetryTest, TimeoutCodes) {
  struct Case {
    int code;
    u32 ms;
  } cases[] = {
      {-1, 15000},
      {1, 15000},
      {4, 60000},
      {143165, 2147475000u},
      // Products past the signed 32-bit range would read as negative or wrap
      // to a short time; they mean as long as possible.
      {143166, 0x7FFFFFFFu},
      {1000000, 0x7FFFFFFFu},
      {1000001, 1},
      {1060000, 60000},
      {INT_MAX, (u32)INT_MAX - 1000000u},
      // Codes without a meaning allow no time at all.
      {0, 0},
      {-2, 0},
      {INT_MIN, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(SteppingHandler(clock, c.code).timeout(), c.ms) << c.code;
  EXPECT_EQ(SteppingHandler(clock).timeout(), RetryHandler::NO_TIMEOUT);
}

TEST_F(RetryTest, ShouldRetryUntilTheTimeoutHasPassed) {
  struct Case {
    u32 timeout;
    u32 start;
    u32 elapsed;
    bool retry;
  } cases[] = {
      {1000, 5000, 999, true},
      {1000, 5000, 1000, false},
      {1000, 5000, 0, true},
      // 256 ms before and after the wrap of the tick counter.
      {513, 0xFFFFFF00u, 512, true},
      {512, 0xFFFFFF00u, 512, false},
      {0, 5000, 0, false},
      {0x7FFFFFFFu, 5000, 0x7FFFFFFEu, true},
  };
  for (const Case &c : cases) {
    SteppingHandler handler(clock);
    handler.setTimeout(c.timeout);
    clock.now = c.start;
    handler.start();
    // The sum may wrap: 0xFFFFFF00 + 512 is 0x100. The unsigned difference of the two ticks is
    // still 512, so a timeout of 513 goes on and one of 512 ends.
    clock.now = c.start + c.elapsed;
    EXPECT_EQ(handler.shouldRetry(), c.retry) << c.timeout << " ms, " << c.elapsed << " elapsed";
  }
}

TEST_F(RetryTest, TheWaitProtocolStepsUntilTheTimeIsUsedUp) {
  SteppingHandler handler(clock, 1001000);
  // The code means 1000 ms. After nine steps of 100 ms 900 have passed and the wait goes on; after
  // the tenth the time is used up.
  EXPECT_EQ(steps_until_failure(&handler, 100), 10);
  // A second wait starts its time afresh.
  handler.steps = 0;
  EXPECT_EQ(steps_until_failure(&handler, 100), 10);
}

TEST_F(RetryTest, ALargeTimeoutCodeDoesNotFailAtOnce) {
  // 200000 * 15000 is 3000000000, which as a signed 32-bit number is negative. Capped at
  // 2147483647 ms it outlasts the 240 steps of one hour, 864000000 ms in all.
  SteppingHandler handler(clock, 200000);
  handler.step = 3600 * 1000;
  EXPECT_EQ(steps_until_failure(&handler, 24 * 10), 24 * 10);
}

TEST_F(RetryTest, WithoutTimeoutItRetriesForEver) {
  SteppingHandler handler(clock);
  // Four such steps take the tick counter once round to where it began, so 20 steps wrap it five
  // times without ending the wait.
  handler.step = 0x40000000u;
  EXPECT_EQ(steps_until_failure(&handler, 20), 20);
  handler.restart();
  EXPECT_TRUE(handler.shouldRetry());
}

TEST_F(RetryTest, TheProcessDeadlineEndsEveryTimedWait) {
  ut_set_process_deadline(1);
  SteppingHandler timed(clock, 1060000);
  timed.start();
  // 1001 ms is far below the handler's own 60000, so only the process deadline can end this wait.
  // The handler without a timeout goes on although the deadline has passed.
  clock.now += 1001;
  EXPECT_FALSE(timed.shouldRetry());
  SteppingHandler untimed(clock);
  untimed.start();
  EXPECT_TRUE(untimed.shouldRetry());
}

TEST_F(RetryTest, ConditionsAreAskedNewestFirstAndTheFirstNoEndsTheWait) {
  std::string log;
  LoggingCondition older('a', true, &log), newer('b', true, &log);
  SteppingHandler handler(clock);
  ASSERT_TRUE(handler.installCondition(&older));
  ASSERT_TRUE(handler.installCondition(&newer));
  handler.start();
  EXPECT_TRUE(handler.shouldRetry());
  EXPECT_EQ(log, "ba");

  log.clear();
  newer.setAnswer(false);
  EXPECT_FALSE(handler.shouldRetry());
  // After the first no, the older condition is not asked at all.
  EXPECT_EQ(log, "b");

  // A condition ends a wait whose time is far from used up.
  SteppingHandler timed(clock, 1060000);
  // The same condition now sits in two handlers at once, so each must remove it for itself.
  ASSERT_TRUE(timed.installCondition(&newer));
  timed.start();
  EXPECT_FALSE(timed.shouldRetry());
  EXPECT_TRUE(timed.removeCondition(&newer));
  EXPECT_TRUE(handler.removeCondition(&newer));
  EXPECT_TRUE(handler.removeCondition(&older));
  EXPECT_EQ(capture.joined(), "");
}

TEST_F(RetryTest, MisusedConditionListsWarn) {
  std::string log;
  LoggingCondition condition('a', true, &log), stranger('s', true, &log);
  SteppingHandler handler(clock);
  EXPECT_TRUE(handler.installCondition(&condition));
  EXPECT_FALSE(handler.installCondition(&condition));
  EXPECT_FALSE(handler.removeCondition(&stranger));
  EXPECT_TRUE(handler.removeCondition(&condition));
  // Removing a condition that is not installed only answers false; the single warning expected
  // below comes from the second install.
  EXPECT_FALSE(handler.removeCondition(&condition));
  EXPECT_EQ(capture.joined(), "4:Attempting to install a RetryCondition that is already installed.\n");
}

TEST_F(RetryTest, OwnedConditionsAreDeletedWithTheHandler) {
  std::string log;
  int destroyed = 0;
  SteppingHandler *handler = new SteppingHandler(clock);
  LoggingCondition *owned = new LoggingCondition('o', true, &log, &destroyed);
  // The condition enters two lists, the one asked during a wait and the one of owned conditions.
  // removeCondition takes it out of the first only.
  EXPECT_TRUE(handler->installOwnedCondition(owned));
  EXPECT_FALSE(handler->installOwnedCondition(owned));
  // Taken out of the wait but still owned: installing it again puts it back
  // but refuses a second ownership.
  EXPECT_TRUE(handler->removeCondition(owned));
  EXPECT_FALSE(handler->installOwnedCondition(owned));
  handler->shouldRetry();
  // A single letter shows that the condition is back in the wait, and only once, although the call
  // that put it back answered false.
  EXPECT_EQ(log, "o");
  // The owned condition is still installed here, yet the expected text holds no warning about it,
  // unlike for conditions that are merely installed.
  delete handler;
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(capture.joined(),
            "4:Attempting to install a RetryCondition that is already installed.\n"
            "4:Attempting to install a RetryCondition that is already installed into the owned list.\n");
}

TEST_F(RetryTest, DeletingAHandlerWithInstalledConditionsWarnsAndLeavesThem) {
  std::string log;
  int destroyed = 0;
  LoggingCondition first('a', true, &log, &destroyed), second('b', true, &log, &destroyed);
  SteppingHandler *handler = new SteppingHandler(clock);
  handler->installCondition(&first);
  handler->installCondition(&second);
  delete handler;
  // This has to be checked while both conditions are in scope, as their own destructors raise the
  // counter at the end of the test.
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(capture.joined(), "4:Deleting RetryHandler, but it still has 2 RetryConditions installed on it.\n");
}
