/*
 * Drives the switch synchronisation against an in-memory whiteboard and a fake router proxy. Until
 * a subscription succeeds, xswitch_set() changes the local value and queues the change in
 * xswitch_pending; connecting sends the queue, and later changes go out at once. The tests read
 * the board's record of sent messages, the queue count and the switch values, and use switch 1173,
 * which the implications turn on, to see whether they ran. The last tests follow the ownership of
 * the change records and their names, partly by replacing the allocation hooks.
 */
#include "xswitch_sync.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "gen_alloc.h"
#include "in_memory_whiteboard.h"
#include "output_capture.h"
#include "scoped_hook.h"
#include "ut_retryhandler.h"
#include "xswitch.h"

namespace {

int listener_calls = 0;
void count_calls(const char *, const char *, u8) { listener_calls++; }

// Each case in a fresh process: the switches, the queue and the subscription
// are process-wide.
void in_fresh_process(const std::function<void(InMemoryWhiteBoard &)> &body) {
  // The board lives on the child's stack, so it is installed before body runs, and the connection
  // is dropped and the global pointers cleared before it goes out of scope.
  run_in_child([&] {
    setenv("QZT_VAL_CFG_DIR", "/unused", 1);  // keeps the implications off the working directory
    xswitch_init_defaults();
    InMemoryWhiteBoard board;
    whiteboard_service = &board;
    body(board);
    xswitch_disconnect_whiteboard();
    router_proxy_service = nullptr;
    whiteboard_service = nullptr;
  });
}

// Keeps the published values and drops registrations and requests. The prefix with its blank is 16
// characters long, so "ChangeBoolValue XSwitch IntVal 1" becomes "XSwitch IntVal 1".
std::vector<std::string> changes(const InMemoryWhiteBoard &board) {
  std::vector<std::string> result;
  // rfind() with position 0 can match only at the start, which makes it a prefix test.
  for (const std::string &message : board.sent)
    if (message.rfind("ChangeBoolValue ", 0) == 0) result.push_back(message.substr(16));
  return result;
}

// The caller's start-up limit, which the wait for the current values keeps.
class StartUpLimit : public RetryHandler {
 public:
  // Returns at once; the test compares the handler's address and needs no real waiting.
  void waitOnce() override {}
};

// The state manager holds IntVal as 0 while the queue holds 1. After connecting, both sides have
// 1, whereas NoCfgHack, which was not changed locally, takes the state manager's 1. A change made
// by number is published under the text it was given: "3085", not the switch's name.
TEST(XSwitchSync, QueuedChangesArePublishedInOrderAndWinOverTheStateManagersValues) {
  in_fresh_process([](InMemoryWhiteBoard &board) {
    FakeRouterProxy proxy(1);
    StartUpLimit limit;
    EXPECT_TRUE(xswitch_set("IntVal", 1));
    EXPECT_TRUE(xswitch_set("3085", 0));
    EXPECT_EQ(xswitch_pending.count, 2);
    EXPECT_TRUE(board.sent.empty());
    board.stateManager["XSwitch"]["IntVal"] = 0;
    board.stateManager["XSwitch"]["NoCfgHack"] = 1;
    router_proxy_service = &proxy;
    ASSERT_TRUE(xswitch_connect_whiteboard(&limit, 1, 0));
    EXPECT_EQ(xswitch_pending.count, 0);
    // The group is registered before its current values are requested. The trailing 1 is the flag
    // given to the fake proxy.
    EXPECT_EQ(board.sent[0], "RegisterGroup XSwitch 1");
    EXPECT_EQ(board.sent[1], "RequestChangesInGroup XSwitch");
    EXPECT_EQ(board.requestRetry, &limit) << "the wait for the values had no limit of the caller's";
    EXPECT_EQ(changes(board), (std::vector<std::string>{"XSwitch IntVal 1", "XSwitch 3085 0"}));
    EXPECT_EQ(xswitch_values[787], 1);  // the local change won
    EXPECT_EQ(xswitch_values[3085], 0);
    EXPECT_EQ(xswitch_values[1558], 1);  // the state manager's value arrived
    // 188 is off by default and was not set by anyone here; it follows from IntVal being on.
    EXPECT_EQ(xswitch_values[188], 1);   // and the implications ran
    EXPECT_EQ(board.stateManager["XSwitch"]["IntVal"], 1);
  });
}

TEST(XSwitchSync, ChangesAfterTheSubscriptionArePublishedAtOnceAndComeBackOnce) {
  in_fresh_process([](InMemoryWhiteBoard &board) {
    FakeRouterProxy proxy(1);
    router_proxy_service = &proxy;
    ASSERT_TRUE(xswitch_connect_whiteboard(nullptr, 0, 0));
    board.addBoolListener("XSwitch", count_calls);
    // Cleared by hand as a marker: if it is 1 again after the set, the implications have run.
    xswitch_values[1173] = 0;  // the implications put it back
    EXPECT_TRUE(xswitch_set("dashrunfixes", 1));
    EXPECT_EQ(changes(board), std::vector<std::string>{"XSwitch dashrunfixes 1"});
    // The change reaches the listener once, although it was both made and published by this
    // process.
    EXPECT_EQ(listener_calls, 1);
    EXPECT_EQ(xswitch_values[1173], 1);
    EXPECT_EQ(xswitch_values[188], 1);
    // Setting the value a switch already has publishes nothing.
    EXPECT_TRUE(xswitch_set("dashRunFixes", 1));
    EXPECT_EQ(changes(board).size(), 1u);
    EXPECT_EQ(listener_calls, 1);
    EXPECT_EQ(xswitch_pending.count, 0);
    EXPECT_FALSE(xswitch_set("NoSuchSwitch", 1));
  });
}

// NewTracePluginShm is 1 by default, so this set changes nothing. It still returns true, which
// means the switch was found, not that something was sent.
TEST(XSwitchSync, SettingTheValueASwitchHasNeitherQueuesNorPublishes) {
  in_fresh_process([](InMemoryWhiteBoard &board) {
    EXPECT_TRUE(xswitch_set("NewTracePluginShm", 1));
    EXPECT_EQ(xswitch_pending.count, 0);
    EXPECT_TRUE(board.sent.empty());
  });
}

// With the proxy's flag at 0 the group is registered but no values are requested, so the 1 already
// held by the state manager stays unseen. The registration still delivers what is sent later.
TEST(XSwitchSync, WithoutTheRouterNoCurrentValuesArrive) {
  in_fresh_process([](InMemoryWhiteBoard &board) {
    FakeRouterProxy proxy(0);
    router_proxy_service = &proxy;
    board.stateManager["XSwitch"]["IntVal"] = 1;
    ASSERT_TRUE(xswitch_connect_whiteboard(nullptr, 0, 0));
    EXPECT_EQ(board.sent, std::vector<std::string>{"RegisterGroup XSwitch 0"});
    EXPECT_EQ(xswitch_values[787], 0);
    board.stateManagerSends("XSwitch", "IntVal", 1);
    EXPECT_EQ(xswitch_values[787], 1);
  });
}

// The cases are a value that is already set, an unknown name, number 0 by digit and by name, and a
// number one past the end. None of them changes a switch, and 1173 is cleared before each so that
// every message has to run the implications anew.
TEST(XSwitchSync, IncomingChangesRunTheImplicationsEvenWhenNothingChanges) {
  in_fresh_process([](InMemoryWhiteBoard &board) {
    FakeRouterProxy proxy(0);
    router_proxy_service = &proxy;
    ASSERT_TRUE(xswitch_connect_whiteboard(nullptr, 0, 0));
    struct Case {
      const char *name;
      u8 value;
    } cases[] = {{"IntVal", 0}, {"NoSuchSwitch", 1}, {"0", 1}, {xswitch_names[0], 1}, {"4800", 1}};
    for (const Case &c : cases) {
      xswitch_values[1173] = 0;
      board.stateManagerSends("XSwitch", c.name, c.value);
      EXPECT_EQ(xswitch_values[1173], 1) << c.name;
    }
    EXPECT_EQ(xswitch_values[0], 0);  // number 0 is never changed from outside
    EXPECT_EQ(xswitch_values[787], 0);
  });
}

// Three attempts fail, first for want of a router proxy and then twice because the request is
// refused. None of them may lose the queued IntVal; NoCfgHack is added between the failures and
// the success, and both are then published in the order they were set.
TEST(XSwitchSync, FailedSubscriptionsKeepTheQueue) {
  in_fresh_process([](InMemoryWhiteBoard &board) {
    EXPECT_TRUE(xswitch_set("IntVal", 1));
    EXPECT_FALSE(xswitch_connect_whiteboard(nullptr, 0, 0));  // no router proxy
    EXPECT_TRUE(board.sent.empty());

    // The flag has to be 1 here, since with 0 no request would be made that could fail.
    FakeRouterProxy proxy(1);
    router_proxy_service = &proxy;
    board.failRequestChanges = true;
    {
      OutputCapture capture;
      EXPECT_FALSE(xswitch_connect_whiteboard(nullptr, 0, 0));
      EXPECT_EQ(capture.joined(), "4:Unable to request changes for group XSwitch.\n\tReason: no connection\n");
    }
    {
      OutputCapture capture;
      // The last argument suppresses the message; the result is still false.
      EXPECT_FALSE(xswitch_connect_whiteboard(nullptr, 0, 1));
      EXPECT_EQ(capture.joined(), "");
    }
    // A client left behind by a failed attempt would make the next set publish instead of queue.
    EXPECT_EQ(xswitch_client, nullptr);
    EXPECT_TRUE(xswitch_set("NoCfgHack", 1));
    EXPECT_EQ(xswitch_pending.count, 2);

    board.failRequestChanges = false;
    ASSERT_TRUE(xswitch_connect_whiteboard(nullptr, 0, 0));
    EXPECT_EQ(changes(board), (std::vector<std::string>{"XSwitch IntVal 1", "XSwitch NoCfgHack 1"}));
  });
}

// Disconnecting ends publishing but not listening: the local change waits in the queue, while a
// value sent by the state manager is still applied.
TEST(XSwitchSync, DisconnectingQueuesAgainWhileChangesStillArrive) {
  in_fresh_process([](InMemoryWhiteBoard &board) {
    FakeRouterProxy proxy(0);
    router_proxy_service = &proxy;
    ASSERT_TRUE(xswitch_connect_whiteboard(nullptr, 0, 0));
    xswitch_disconnect_whiteboard();
    EXPECT_EQ(xswitch_client, nullptr);
    EXPECT_TRUE(xswitch_set("IntVal", 1));
    EXPECT_EQ(xswitch_pending.count, 1);
    EXPECT_TRUE(changes(board).empty());
    board.stateManagerSends("XSwitch", "NoCfgHack", 1);
    EXPECT_EQ(xswitch_values[1558], 1);
  });
}

// Switch 111 is on but has no name, so it can be neither set nor published by number. For the
// others the number is turned into the name before sending, hence "XSwitch NewTracePluginShm 0"
// for 3085.
TEST(XSwitchSync, ByNumber) {
  in_fresh_process([](InMemoryWhiteBoard &board) {
    FakeRouterProxy proxy(0);
    router_proxy_service = &proxy;
    ASSERT_TRUE(xswitch_connect_whiteboard(nullptr, 0, 0));
    EXPECT_FALSE(xswitch_set_number(111, 0));  // no name
    EXPECT_EQ(xswitch_values[111], 1);
    EXPECT_FALSE(xswitch_set_number(4800, 1));
    EXPECT_TRUE(xswitch_set_number(3085, 0));
    EXPECT_EQ(xswitch_values[3085], 0);
    xswitch_client->publishNumber(111, 0);
    xswitch_client->publishNumber(219, 1);
    EXPECT_EQ(changes(board),
              (std::vector<std::string>{"XSwitch NewTracePluginShm 0", "XSwitch UseFaultpostForSignals 1"}));
  });
}

// The name of the change queued last; its release at exit is reported on
// standard error, so that a plain build sees it as well as the leak checker.
void *queued_name;
// Compares the address before the block is freed. The null check matters because queued_name is
// itself null until a test sets it.
void report_release(void *block) {
  if (block != nullptr && block == queued_name) fputs("queued change released\n", stderr);
  gen_default_free(block);
}

TEST(XSwitchSync, ChangesLeftInTheQueueAtExitAreReleased) {
  ChildResult result = run_in_child([] {
    xswitch_init_defaults();
    xswitch_set("IntVal", 1);
    // Exit code 2 separates an empty queue, where the test has nothing to observe, from a change
    // that was queued but not released.
    if (xswitch_pending.tail == nullptr) exit(2);
    XSwitchChange *change =
        reinterpret_cast<XSwitchChange *>(static_cast<UTListValueNode *>(xswitch_pending.tail)->value);
    queued_name = (void *)change->getName();
    // Installed last, so that the report can come only from the release during exit(), not from
    // queueing the change.
    gen_free_hook = report_release;
    // exit() runs the exit handlers and the destructors of static objects; _exit() would skip them
    // and nothing would be released.
    exit(0);
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.err.find("queued change released"), std::string::npos) << result.err;
}

// Copy construction and assignment both duplicate the name, so a and c hold equal text at
// different addresses and changing c leaves b alone.
TEST(XSwitchChangeRecord, CopiesOwnTheirNames) {
  XSwitchChange a("IntVal", 1);
  XSwitchChange b(a);
  XSwitchChange c;
  EXPECT_EQ(c.getName(), nullptr);
  c = b;
  XSwitchChange &same = c;
  // Assigns c to itself through a reference. An assignment that released the old name before
  // copying would read freed memory here.
  c = same;
  EXPECT_STREQ(c.getName(), "IntVal");
  EXPECT_NE(c.getName(), a.getName());
  c.setValue(0);
  EXPECT_EQ(c.getValue(), 0);
  EXPECT_EQ(b.getValue(), 1);
}

// Blocks of the allocation hooks still live.
std::set<void *> live_blocks;
void *recording_calloc(unsigned count, unsigned size) {
  void *block = gen_default_calloc(count, size);
  live_blocks.insert(block);
  return block;
}
void recording_free(void *block) {
  live_blocks.erase(block);
  gen_default_free(block);
}

// The list takes over an array made with new[] and deletes it, and each record releases its own
// name. The empty list covers the case without an array.
TEST(XSwitchChangeRecord, AListOwnsItsChangesAndFreesTheirNames) {
  ScopedHook calloc_hook(gen_calloc_hook, recording_calloc);
  ScopedHook free_hook(gen_free_hook, recording_free);
  {
    XSwitchChangeList empty;
    EXPECT_EQ(empty.getCount(), 0u);
    EXPECT_EQ(empty.getItems(), nullptr);
  }
  XSwitchChange *items = new XSwitchChange[3];
  items[0] = XSwitchChange("IntVal", 1);
  items[2] = XSwitchChange("NoCfgHack", 0);
  {
    XSwitchChangeList list(3, items);
    EXPECT_EQ(list.getCount(), 3u);
    ASSERT_EQ(list.getItems(), items);
    EXPECT_STREQ(list.getItems()[0].getName(), "IntVal");
    EXPECT_EQ(list.getItems()[1].getName(), nullptr);
    EXPECT_EQ(list.getItems()[2].getValue(), 0);
    // Two of the three records have a name, so two blocks are live. The temporaries assigned from
    // above have already released theirs, and the array itself does not come from the hooks.
    EXPECT_EQ(live_blocks.size(), 2u);
  }
  EXPECT_TRUE(live_blocks.empty());
}

}  // namespace
