// The service event loop: its turns, its exit rule and sleep time, and its
// run against the stand-in router. Each case runs in a child process of its
// own, so that the process-wide registrations start empty.
#include "svc_event_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "servicerouter_proxy.h"
#include "stand_in_router.h"
#include "ut_time.h"

namespace {

std::vector<std::string> calls;

class Condition : public ExitCondition {
 public:
  Condition(const char *name, bool ok, bool force, u8 registerIt = 0)
      : ExitCondition(registerIt), name(name), ok(ok), force(force) {}
  bool okToExit() override {
    calls.push_back(std::string(name) + ".ok");
    return ok;
  }
  // Not recorded in calls, so a forced exit leaves the list empty when no okToExit was asked.
  bool forceExit() override { return force; }
  const char *name;
  bool ok, force;
};

bool callback_true() {
  calls.push_back("callback");
  return true;
}

bool callback_false() {
  calls.push_back("callback");
  return false;
}

class Action : public LoopAction {
 public:
  Action(const char *name, u8 registerIt, Svc_EventLoop *loop = nullptr)
      : LoopAction(registerIt), name(name), loop(loop) {}
  void run() override {
    calls.push_back(name);
    // Removes itself while the loop is still walking its actions, which the walk has to survive
    // without skipping the next action.
    if (loop != nullptr) loop->removeLoopAction(this);
  }
  const char *name;
  Svc_EventLoop *loop;
};

class FixedSleep : public SleepTime {
 public:
  FixedSleep(i32 ms, u8 registerIt) : SleepTime(registerIt), ms(ms) {}
  i32 getSleepTime() override { return ms; }
  i32 ms;
};

i32 sleep_7() { return 7; }

// Anything the child wrote to its error output fails the case, even when its exit code is 0.
void expect_clean(const ChildResult &result) {
  EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
}

TEST(SvcEventLoop, ExitNeedsEveryConditionAndCallbackUnlessOneForcesIt) {
  struct Case {
    const char *name;
    bool firstOk, secondOk, secondForces;
    Svc_EventLoop::ExitCallback callback;
    bool exits;
    const char *asked;  // the calls, joined by spaces
  };
  // The rows also fix the order of asking. In the last row b forces the exit although a, added
  // first, would refuse, and no okToExit is recorded: force is looked at on all conditions before
  // consent. In the third row the first refusal ends the asking, so neither b nor the callback
  // appears.
  const Case cases[] = {
      {"all agree", true, true, false, callback_true, true, "a.ok b.ok callback"},
      {"the callback refuses", true, true, false, callback_false, false, "a.ok b.ok callback"},
      {"a condition refuses", false, true, false, callback_true, false, "a.ok"},
      {"forced despite a refusal", false, false, true, callback_false, true, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    Svc_EventLoop loop;
    Condition a("a", c.firstOk, false), b("b", c.secondOk, c.secondForces);
    loop.addExitCondition(&a);
    loop.addExitCondition(&b);
    loop.addExitCallback(c.callback);
    EXPECT_EQ(loop.shouldExit(), c.exits);
    std::string asked;
    for (const std::string &call : calls) asked += (asked.empty() ? "" : " ") + call;
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(SvcEventLoop, RegisteredConditionsReachLaterLoopsUntilDestroyed) {
  expect_clean(run_in_child([] {
    // Made before the condition registers: a loop takes over the registered conditions when it is
    // constructed, so this one never learns of it.
    Svc_EventLoop before;
    {
      Condition refusing("r", false, false, 1);
      Svc_EventLoop during;
      EXPECT_TRUE(before.shouldExit()) << "registered after this loop was made";
      EXPECT_FALSE(during.shouldExit());
      EXPECT_TRUE(during.removeExitCondition(&refusing));
      EXPECT_FALSE(during.removeExitCondition(&refusing));
      EXPECT_TRUE(during.shouldExit());
    }
    Svc_EventLoop after;
    EXPECT_TRUE(after.shouldExit()) << "a destroyed condition is never asked";
  }));
}

TEST(SvcEventLoop, SleepTimeComesFromTheLoopThenTheProcessThenOneSecond) {
  expect_clean(run_in_child([] {
    Svc_EventLoop loop;
    EXPECT_EQ(loop.getSleepTime(), 1000);
    {
      FixedSleep shared(30, 1);
      // The loop is older than this provider and still uses it, so the registered provider is
      // looked up at the time of the call, unlike exit conditions.
      EXPECT_EQ(loop.getSleepTime(), 30);
      loop.setSleepTimeCallback(sleep_7);
      EXPECT_EQ(loop.getSleepTime(), 7);
      FixedSleep own(5, 0);
      loop.setSleepTime(&own);
      EXPECT_EQ(loop.getSleepTime(), 5);
      // Clears the loop's pointer before own goes out of scope, and lets the last check fall
      // through to the default of 1000.
      loop.setSleepTime(nullptr);
      loop.setSleepTimeCallback(nullptr);
    }
    EXPECT_EQ(loop.getSleepTime(), 1000) << "the provider left with its destruction";
  }));
}

TEST(SvcEventLoop, ATurnRunsOwnActionsThenCallbacksThenSharedOnesAndMayLoseOne) {
  expect_clean(run_in_child([] {
    Svc_EventLoop loop;
    loop.setSleepTimeCallback([]() -> i32 { return 0; });
    // Only shared registers itself with the process; the other two reach the loop through
    // addLoopAction.
    Action once("once", 0, &loop), own("own", 0), shared("shared", 1);
    loop.addLoopAction(&once);
    loop.addLoopAction(&own);
    loop.addLoopCallback([] { calls.push_back("callback"); });
    calls.clear();
    loop.runOnce();
    loop.runOnce();
    // The first turn gives four entries and the second three, because once removed itself during
    // the first.
    std::vector<std::string> expected = {"once", "own", "callback", "shared", "own", "callback", "shared"};
    EXPECT_EQ(calls, expected);
    EXPECT_FALSE(loop.removeLoopAction(&once));
  }));
}

TEST(SvcEventLoop, CleanupActionsRunBeforeCleanupCallbacksWhenTheLoopEnds) {
  struct Cleanup : CleanupAction {
    void run() override { calls.push_back("action"); }
  } action;
  calls.clear();
  {
    Svc_EventLoop loop;
    // Added before the action but expected after it: the order goes by kind, not by time of
    // adding.
    loop.addCleanupCallback([] { calls.push_back("callback"); });
    loop.addCleanupAction(&action);
  }
  std::vector<std::string> expected = {"action", "callback"};
  EXPECT_EQ(calls, expected);
}

u32 fake_now;
u32 fake_tick() { return fake_now; }

// Each turn moves the clock 10 s on, until the stand-in router is told to
// close after the given number of turns.
class Clock : public LoopAction {
 public:
  Clock(StandInRouter *router, int closeAfter) : LoopAction(0), router(router), closeAfter(closeAfter) {}
  void run() override {
    // With closeAfter 5, turns 1 to 4 bring the clock to 10, 20, 30 and 40 s. Turn 5 sends the
    // close and leaves the clock at 40 s, so a further request, due at 70 s, cannot come up while
    // the close is on its way.
    if (++turns == closeAfter) router->command("close");
    if (turns < closeAfter) fake_now += 10000;
  }
  StandInRouter *router;
  int closeAfter;
  int turns = 0;
};

TEST(SvcEventLoop, RunAsksTheRouterToDisconnectAgainEveryThirtySecondsUntilItGoes) {
  expect_clean(run_in_child([] {
    // Ends the child by signal if run() never returns; expect_clean then reports that it did not
    // exit.
    alarm(60);
    StandInRouter router;
    std::string port = router.port();
    char program[] = "plugin", option[] = "-connect_servicerouter";
    char *argv[] = {program, option, &port[0], nullptr};
    int argc = 3;
    IdleNotifierRetryHandler deadline(1000000 + STEP_MS, 100, IdleNotifier::instance());
    ASSERT_TRUE(ServiceRouter_Proxy::startup(0, &argc, argv, nullptr, 0, &deadline, 0, 1));
    EXPECT_EQ(router.nextLine(), "negotiated peer=plugin");
    EXPECT_EQ(router.nextLine(), "recv PersistentService persistent=0");
    // Swapped in after start-up, which therefore runs on the real tick count, and put back as soon
    // as run() returns.
    ut_tick_hook = fake_tick;
    Svc_EventLoop loop;
    loop.setSleepTimeCallback([]() -> i32 { return 10; });
    Clock clock(&router, 5);  // asks at 10 s and 40 s
    loop.addLoopAction(&clock);
    EXPECT_TRUE(loop.run());
    ut_tick_hook = ut_default_tick_count;
    EXPECT_FALSE(ServiceRouter_Proxy::global()->isAlive());
    // The router's lines wait in its output pipe during run(), so both requests can be read
    // afterwards.
    EXPECT_EQ(router.nextLine(), "recv RequestServiceRouterDisconnect");
    EXPECT_EQ(router.nextLine(), "recv RequestServiceRouterDisconnect");
    EXPECT_TRUE(router.endedCleanly());
    ServiceRouter_Proxy::shutdown(0);
  }));
}

}  // namespace
