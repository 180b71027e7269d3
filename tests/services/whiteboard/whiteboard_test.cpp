// The state-manager client: groups and their listeners, the incoming
// messages, and the client against a stand-in state manager process over a
// socket pair, with the feature switches following it.
#include "whiteboard.h"

#include <fcntl.h>
#include <stdlib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "gen_alloc.h"
#include "gen_cwd.h"
#include "in_memory_whiteboard.h"
#include "output_capture.h"
#include "servicerouter_proxy.h"
#include "stand_in_router.h"
#include "stp_dispatch.h"
#include "stp_transport.h"
#include "temp_dir.h"
#include "xswitch.h"
#include "xswitch_sync.h"

namespace {

std::vector<std::string> heard;

void hear_bool(const char *group, const char *name, u8 value) {
  heard.push_back(std::string("bool ") + group + "/" + name + "=" + std::to_string(value));
}
void hear_int32(const char *group, const char *name, i32 value) {
  heard.push_back(std::string("int32 ") + group + "/" + name + "=" + std::to_string(value));
}
void hear_string(const char *group, const char *name, const char *value) {
  heard.push_back(std::string("string ") + group + "/" + name + "=" + value);
}
// Records the number of elements, not their texts.
void hear_list(const char *group, const char *name, const UTStringList *value) {
  heard.push_back(std::string("list ") + group + "/" + name + " of " + std::to_string(value->count()));
}
// The type is recorded as its number: deleting with WB_TYPE_ANY gives 0, a Bool gives 1.
void hear_delete(const char *group, const char *name, i32 type) {
  heard.push_back(std::string("delete ") + group + "/" + name + " " + std::to_string(type));
}
void hear_name(const char *group, const char *name) { heard.push_back(std::string("name ") + group + "/" + name); }
void hear_every_name(const char *group, const char *name) {
  heard.push_back(std::string("every ") + group + "/" + name);
}

UTStringList list_of(std::initializer_list<const char *> texts) {
  UTStringList list;
  for (const char *text : texts) list.pushBackText(text);
  return list;
}

// Puts a space after each entry, the last one too, so two names give "off on " and an empty list
// gives "".
std::string names_text(const UTStringList &list) {
  std::string text;
  for (const UTStringList::Node *node = list.head(); node != nullptr; node = node->next)
    text += std::string(node->value.text()) + " ";
  return text;
}

// A group client with one listener of every kind on it.
class GroupListeners : public ::testing::Test {
 protected:
  GroupListeners() {
    heard.clear();
    group.addBoolListener(hear_bool);
    group.addInt32Listener(hear_int32);
    group.addStringListener(hear_string);
    group.addStringListListener(hear_list);
    group.addDeleteListener(hear_delete);
    // Added before the listener for "a", yet the cases expect it after that one: listeners for a
    // given name run first, whatever the order of adding.
    group.addNameListener(nullptr, hear_every_name);
    group.addNameListener("a", hear_name);
  }
  GroupClient group{"g", nullptr};
};

TEST_F(GroupListeners, ARealChangeRunsTheTypedListenersThenTheNamesThenEveryName) {
  struct Case {
    const char *what;
    std::function<bool(GroupClient &)> change;
    std::vector<std::string> expected;
  };
  UTStringList list = list_of({"x", "y"});
  // The rows share one group and build on each other: "the same bool" is unchanged only because
  // the row before set it. A last argument of 1 makes a change quiet, which silences the name
  // listeners but not the typed one. By the time "a" is deleted it holds a Bool and a String, and
  // the deletion is still announced once.
  const Case cases[] = {
      {"a new bool", [](GroupClient &g) { return g.setBool("a", 1, 0); }, {"bool g/a=1", "name g/a", "every g/a"}},
      {"the same bool", [](GroupClient &g) { return g.setBool("a", 1, 0); }, {}},
      {"a quiet change skips the name listeners", [](GroupClient &g) { return g.setBool("a", 0, 1); }, {"bool g/a=0"}},
      {"an int32 of another name", [](GroupClient &g) { return g.setInt32("b", -3, 0); }, {"int32 g/b=-3", "every g/b"}},
      {"a string", [](GroupClient &g) { return g.setString("a", "t", 0); }, {"string g/a=t", "name g/a", "every g/a"}},
      {"an equal string", [](GroupClient &g) { return g.setString("a", "t", 0); }, {}},
      {"a list", [&](GroupClient &g) { return g.setStringList("c", &list, 0); }, {"list g/c of 2", "every g/c"}},
      {"an equal list", [&](GroupClient &g) { return g.setStringList("c", &list, 0); }, {}},
      {"deleting every type of a name at once",
       [](GroupClient &g) { return g.deleteName("a", WB_TYPE_ANY, 0); }, {"delete g/a 0", "name g/a", "every g/a"}},
      {"deleting what is not there", [](GroupClient &g) { return g.deleteName("a", WB_TYPE_ANY, 0); }, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    heard.clear();
    // The return value must agree with the listeners: true when something was heard, false when
    // nothing changed.
    EXPECT_EQ(c.change(group), !c.expected.empty());
    EXPECT_EQ(heard, c.expected);
  }
  // The deletion took both types of "a" and left "b" alone; has() answers for the type asked, so
  // "b" exists as an Int32 but not as a Bool.
  EXPECT_FALSE(group.has("a", WB_TYPE_ANY));
  EXPECT_TRUE(group.has("b", WB_TYPE_INT32));
  EXPECT_FALSE(group.has("b", WB_TYPE_BOOL));
}

TEST_F(GroupListeners, MergingAppliesTheOtherGroupsValuesThroughTheListeners) {
  Group other("other");
  // Set before the Bool but expected after it, since merging goes type by type and Bools come
  // first.
  other.setInt32("n", 4, 0);
  other.setBool("m", 1, 0);
  EXPECT_TRUE(group.mergeFrom(other));
  EXPECT_EQ(heard, (std::vector<std::string>{"bool g/m=1", "every g/m", "int32 g/n=4", "every g/n"}));
  heard.clear();
  // The values are now equal, so a second merge changes nothing, returns false and stays silent.
  EXPECT_FALSE(group.mergeFrom(other));
  EXPECT_TRUE(heard.empty());
}

// ---- the client through the stand-in router, which plays the state manager

std::vector<std::string> router_arguments(const char *behaviour, const std::vector<std::string> &values) {
  // For "accept" and one value "A/x=1" this gives --whiteboard accept --bool A/x=1.
  std::vector<std::string> arguments = {"--whiteboard", behaviour};
  for (const std::string &value : values) {
    arguments.push_back("--bool");
    arguments.push_back(value);
  }
  return arguments;
}

std::string whiteboard_request_line(u32 cookie) {
  return "recv RequestServiceConnection service=WhiteBoard cookie=" + std::to_string(cookie) +
         " provider=-1 direct=0 pairs=cwd," + gen_getcwd();
}

// The client connected through the router to a state manager that starts
// with these Bool values ("group/name=0|1"); waits end after 10 s at most.
struct Connected {
  explicit Connected(const std::vector<std::string> &values) : session(router_arguments("accept", values)) {
    board = WhiteBoard::connect(&session.deadline);
    // Leaves board null, which is why the cases assert on it before anything else; the destructor
    // still runs then.
    if (board == nullptr) return;
    board->setDefaultRetryHandler(new TimeoutSTPRetryHandler(board->getTransport(), 10000));
    // Both start-up lines are consumed here, so that the first line a case reads belongs to its
    // own request.
    EXPECT_EQ(router.nextLine(), whiteboard_request_line(0));
    EXPECT_EQ(router.nextLine(), "state manager negotiated");
  }
  ~Connected() {
    // The client goes before the proxy it is connected through, and both go before the session
    // member ends the router process.
    WhiteBoard::disconnect();
    ServiceRouter_Proxy::shutdown(0);
  }
  // Has to stay the first member: router and proxy below are initialised from it.
  RouterSession session;
  StandInRouter &router = session.router;
  ServiceRouter_Proxy *proxy = session.proxy;
  WhiteBoard *board = nullptr;
};

TEST(WhiteBoardClient, ARegisteredGroupHoldsTheStateManagersValuesBeforeRegisterReturns) {
  run_in_child([] {
    heard.clear();
    Connected c({"Tools/verbose=1", "Tools/quiet=0", "Other/x=1"});
    ASSERT_NE(c.board, nullptr);
    // Added before the group is registered, since the initial values arrive during registerGroup
    // and would otherwise go unheard.
    c.board->addBoolListener("Tools", hear_bool);
    ASSERT_TRUE(c.board->registerGroup("Tools", 1, 0, nullptr, 1, 0));
    EXPECT_EQ(c.router.nextLine(), "recv RegisterGroup group=Tools broadcast=1 use_disk=0");
    EXPECT_EQ(c.router.nextLine(), "recv RequestChangesInGroup group=Tools");
    EXPECT_EQ(heard, (std::vector<std::string>{"bool Tools/quiet=0", "bool Tools/verbose=1"}));
    // Starts at neither 0 nor 1, so a getBool that returned true without writing the value would
    // be noticed.
    u8 value = 7;
    EXPECT_TRUE(c.board->getBool("Tools", "verbose", &value));
    EXPECT_EQ(value, 1);
    EXPECT_FALSE(c.board->getBool("Other", "x", &value)) << "only the group asked for arrived";
    UTStringList names;
    EXPECT_TRUE(c.board->getNames("Tools", WB_TYPE_ANY, &names));
    EXPECT_EQ(names_text(names), "quiet verbose ");
    // Asking for a value of an unknown group above did not create that group.
    EXPECT_FALSE(c.board->getNames("Other", WB_TYPE_ANY, &names));
  });
}

TEST(WhiteBoardClient, OnlyRealChangesGoOutUnlessTheGroupSendsUnchangedValues) {
  run_in_child([] {
    Connected c({});
    ASSERT_NE(c.board, nullptr);
    EXPECT_TRUE(c.board->setBool("Tools", "a", 1, 1));
    // An unchanged value still counts as success; true does not mean that a message was sent.
    EXPECT_TRUE(c.board->setBool("Tools", "a", 1, 1));  // unchanged: nothing goes out
    EXPECT_TRUE(c.board->setBool("Tools", "b", 1, 0));  // kept here only
    c.board->setSendUnchanged("Tools", 1);
    EXPECT_TRUE(c.board->setBool("Tools", "a", 1, 1));
    EXPECT_EQ(c.router.nextLine(), "recv ChangeBoolValue group=Tools name=a value=1");
    // Four sets give two lines, from the first and the last. Had the repeated "a" or the local "b"
    // gone out, its line would have come before this one.
    EXPECT_EQ(c.router.nextLine(), "recv ChangeBoolValue group=Tools name=a value=1");
    EXPECT_TRUE(c.board->setInt32("Tools", "n", 5, 1));
    EXPECT_EQ(c.router.nextLine(), "recv ChangeInt32Value");
    EXPECT_TRUE(c.board->deleteName("Tools", "n", WB_TYPE_INT32, 1));
    EXPECT_EQ(c.router.nextLine(), "recv DeleteName");
  });
}

TEST(WhiteBoardClient, EmptyChangesEndTheWaitAndAllChangesBringEveryGroup) {
  run_in_child([] {
    Connected c({"A/x=1", "B/y=1"});
    ASSERT_NE(c.board, nullptr);
    EXPECT_TRUE(c.board->requestChangesInGroup("Unknown", nullptr, 0)) << "empty arrays end the wait too";
    EXPECT_EQ(c.router.nextLine(), "recv RequestChangesInGroup group=Unknown");
    EXPECT_TRUE(c.board->requestAllChanges(nullptr));
    EXPECT_EQ(c.router.nextLine(), "recv RequestAllChanges");
    u8 value = 0;
    // Neither group was registered; the reply to the request for all changes created both.
    EXPECT_TRUE(c.board->getBool("A", "x", &value) && c.board->getBool("B", "y", &value));
  });
}

TEST(WhiteBoardClient, PublishingAGroupSendsEachValueBoolsFirst) {
  run_in_child([] {
    Connected c({});
    ASSERT_NE(c.board, nullptr);
    // The last argument of 0 keeps these three here until publishAll. They go out as a, b, n:
    // Bools before the Int32, and by name among the Bools, not in the order they were set.
    c.board->setInt32("G", "n", 1, 0);
    c.board->setBool("G", "b", 1, 0);
    c.board->setBool("G", "a", 0, 0);
    ASSERT_TRUE(c.board->findGroup("G")->publishAll());
    EXPECT_EQ(c.router.nextLine(), "recv ChangeBoolValue group=G name=a value=0");
    EXPECT_EQ(c.router.nextLine(), "recv ChangeBoolValue group=G name=b value=1");
    EXPECT_EQ(c.router.nextLine(), "recv ChangeInt32Value");
    EXPECT_TRUE(c.board->saveGroupChangesToFile("G", "g.wbd"));
    // Succeeds without sending anything. The set of "last" below serves as a marker: its line
    // comes directly after the one save request.
    EXPECT_TRUE(c.board->saveGroupChangesToFile("NotKnown", "g.wbd"));
    EXPECT_EQ(c.router.nextLine(), "recv SaveGroupChangesToFile");
    c.board->setBool("G", "last", 1, 1);
    EXPECT_EQ(c.router.nextLine(), "recv ChangeBoolValue group=G name=last value=1") << "nothing for the unknown group";
  });
}

TEST(WhiteBoardClient, ASetAfterTheStateManagerClosedIsKeptHereAndReportsTheFailedSend) {
  run_in_child([] {
    Connected c({});
    ASSERT_NE(c.board, nullptr);
    c.router.command("close");
    // The closing is noticed when the event loop turns, so the case has to wait for it before
    // trying to send.
    ASSERT_TRUE(run_loop_until([&] { return c.board->getTransport()->isDisconnected(); }));
    OutputCapture capture;
    // The value is stored before it is sent, so false here means a failed send and not a rejected
    // value.
    EXPECT_FALSE(c.board->setBool("Tools", "a", 1, 1));
    u8 value = 0;
    EXPECT_TRUE(c.board->getBool("Tools", "a", &value));
    EXPECT_EQ(value, 1);
    EXPECT_FALSE(c.board->requestChangesInGroup("Tools", nullptr, 0));
    EXPECT_NE(capture.joined().find("Unable to request changes for group Tools."), std::string::npos)
        << capture.joined();
  });
}

TEST(WhiteBoardClient, ASwitchFollowsTheStateManagerAndItsChangesGoBack) {
  run_in_child([] {
    setenv("QZT_VAL_CFG_DIR", "/unused", 1);  // keeps the implications off the working directory
    xswitch_init_defaults();
    FakeRouterProxy launched(1);
    // Points at a local object, so it is set back to null before the child's function ends.
    router_proxy_service = &launched;
    Connected c({"XSwitch/IntVal=1"});
    ASSERT_NE(c.board, nullptr);
    ASSERT_EQ(whiteboard_service, c.board);
    ASSERT_TRUE(xswitch_connect_whiteboard(nullptr, 0, 0));
    EXPECT_EQ(c.router.nextLine(), "recv RegisterGroup group=XSwitch broadcast=0 use_disk=0");
    EXPECT_EQ(c.router.nextLine(), "recv RequestChangesInGroup group=XSwitch");
    EXPECT_EQ(xswitch_values[XSWITCH_INT_VAL], 1) << "the current value arrived while registering";

    c.router.command("setbool XSwitch NewTracePluginShm 0");
    EXPECT_EQ(c.router.nextLine(), "sent SetBoolValue");
    // The router's "sent" line does not mean that the value has arrived; the loop has to turn
    // until the client has handled the message.
    EXPECT_TRUE(run_loop_until([] { return xswitch_values[XSWITCH_NEW_TRACE_PLUGIN_SHM] == 0; }));

    EXPECT_TRUE(xswitch_set("IntVal", 0));
    // This being the next line also shows that the change received for NewTracePluginShm was not
    // sent back to the state manager.
    EXPECT_EQ(c.router.nextLine(), "recv ChangeBoolValue group=XSwitch name=IntVal value=0");
    xswitch_disconnect_whiteboard();
    router_proxy_service = nullptr;
  });
}

// ---- incoming messages, without a connection

class IncomingMessages : public ::testing::Test {
 protected:
  IncomingMessages() { heard.clear(); }
  // Ends the process's client, so that groups and listeners of one case do not reach the next.
  ~IncomingMessages() override { WhiteBoard::disconnect(); }
  WhiteBoard *board = WhiteBoard::instance();
};

TEST_F(IncomingMessages, AValueForAnUnknownGroupCreatesItsGroup) {
  BoolInfo info("New", "a", 1);
  board->SetBoolValue(&info);
  u8 value = 0;
  EXPECT_TRUE(board->getBool("New", "a", &value));
  EXPECT_EQ(value, 1);
  ASSERT_NE(board->findGroup("New"), nullptr);
}

TEST_F(IncomingMessages, ChangesApplyEveryTypeInOrder) {
  board->addBoolListener("g", hear_bool);
  board->addInt32Listener("g", hear_int32);
  board->addStringListener("g", hear_string);
  board->addStringListListener("g", hear_list);
  BoolInfo bools[] = {{"g", "b", 1}};
  Int32Info ints[] = {{"g", "i", 9}};
  StringInfo strings[] = {{"g", "s", "text"}};
  UTStringList list = list_of({"x"});
  StringListInfo lists[] = {{"g", "l", &list}};
  BoolInfoArray boolArray(1, bools);
  Int32InfoArray intArray(1, ints);
  StringInfoArray stringArray(1, strings);
  StringListInfoArray listArray(1, lists);
  // One message carries all four arrays and they are applied in the order of the arguments: Bools,
  // Int32s, Strings, lists.
  board->Changes(&boolArray, &intArray, &stringArray, &listArray);
  EXPECT_EQ(heard, (std::vector<std::string>{"bool g/b=1", "int32 g/i=9", "string g/s=text", "list g/l of 1"}));
  const char *text = nullptr;
  EXPECT_TRUE(board->getString("g", "s", &text));
  EXPECT_STREQ(text, "text");
  UTStringList got;
  EXPECT_TRUE(board->getStringList("g", "l", &got));
  EXPECT_TRUE(got.equals(list));
}

TEST_F(IncomingMessages, DeleteEventsOfUnknownTypesOrGroupsAreIgnored) {
  board->addDeleteListener("g", hear_delete);
  BoolInfo info("g", "a", 1);
  board->SetBoolValue(&info);
  // 7 is no known type, so "a" stays and the listener is not told.
  board->DeleteEvent("g", "a", 7);
  board->DeleteEvent("elsewhere", "a", 1);
  EXPECT_TRUE(heard.empty());
  board->DeleteEvent("g", "a", WB_TYPE_BOOL);
  EXPECT_EQ(heard, std::vector<std::string>{"delete g/a 1"});
  // Unlike an incoming value, a delete event does not create the group it names.
  EXPECT_EQ(board->findGroup("elsewhere"), nullptr);
}

// ---- group files

std::string write_file(const std::string &path, const std::string &text) {
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the caller uses the path.
  std::ofstream(path) << text;
  return path;
}

// Mixes good entries with odd ones: a Bool of 2, a Bool and an Int32 given as strings, and a list
// written as a single string.
const char *const kGroupFile =
    "Bool { on = 1; off = 0; two = 2; text = \"1\" }\n"
    "Int32 { n = -5; word = \"x\" }\n"
    "String { s = \"text\" }\n"
    "StringList { l = { \"x\", \"y\" }; one = \"z\" }\n";

TEST_F(IncomingMessages, AGroupFileGivesEachBlocksValuesAndSkipsBoolsOtherThanZeroOrOne) {
  TempDir dir;
  std::string file = write_file(dir.path() + "/g.wbd", kGroupFile);
  ASSERT_TRUE(board->registerGroup("g", 0, 1, file.c_str(), 0, 0));
  UTStringList names;
  ASSERT_TRUE(board->getNames("g", WB_TYPE_ANY, &names));
  // Names come type by type and sorted within each type. "two" and "text" of the Bool block are
  // missing because they are not the integers 0 or 1.
  EXPECT_EQ(names_text(names), "off on n word s l one ");
  i32 number = 0;
  EXPECT_TRUE(board->getInt32("g", "word", &number));
  EXPECT_EQ(number, -1) << "a non-integer Int32 reads -1";
  UTStringList list;
  // A single string in the StringList block reads as a list of one.
  EXPECT_TRUE(board->getStringList("g", "one", &list));
  EXPECT_EQ(names_text(list), "z ");
}

TEST_F(IncomingMessages, AGroupWithoutItsFileYetStartsEmptyInTheSaveDirectory) {
  // The changed environment variable stays within the child.
  run_in_child([] {
    TempDir dir;
    setenv("QZT_VAL_CFG_DIR", dir.path().c_str(), 1);
    WhiteBoard *board = WhiteBoard::instance();
    // With no file named, the path comes from the save directory and the group's name; that file
    // being absent is not an error.
    ASSERT_TRUE(board->registerGroup("Fresh", 0, 1, nullptr, 0, 0));
    UTStringList names;
    EXPECT_TRUE(board->getNames("Fresh", WB_TYPE_ANY, &names));
    EXPECT_EQ(names.count(), 0);
    char *path = WhiteBoard::groupFilePath("Fresh");
    EXPECT_STREQ(path, (dir.path() + "/WhiteBoard/Fresh.wbd").c_str());
    // The returned path belongs to the caller, who has to free it with the matching hook.
    gen_free_hook(path);
    // The case never makes the WhiteBoard directory itself; it exists by now through the calls
    // above.
    write_file(dir.path() + "/WhiteBoard/Fresh.wbd", "Bool { a = 1 }\n");
    board->addBoolListener("Fresh", hear_bool);
    EXPECT_TRUE(board->loadGroupValues("Fresh", nullptr));
    EXPECT_EQ(heard, std::vector<std::string>{"bool Fresh/a=1"});
    WhiteBoard::disconnect();
  });
}

TEST_F(IncomingMessages, AFailedLoadKeepsAGroupThatWasAlreadyThere) {
  // Adding a listener already creates the group, so the registration below finds one in place.
  board->addBoolListener("a/b", hear_bool);
  OutputCapture capture;
  // The slash in the name makes the load fail, where a plain name without a file would just start
  // empty.
  EXPECT_FALSE(board->registerGroup("a/b", 0, 1, nullptr, 0, 0));
  EXPECT_NE(capture.joined().find("Unable to load configuration from file"), std::string::npos) << capture.joined();
  ASSERT_NE(board->findGroup("a/b"), nullptr);
  EXPECT_TRUE(board->setBool("a/b", "x", 1, 0));
  EXPECT_EQ(heard, std::vector<std::string>{"bool a/b/x=1"}) << "the group and its listener live on";
  EXPECT_FALSE(board->registerGroup("c/d", 0, 1, nullptr, 0, 1));
  EXPECT_EQ(board->findGroup("c/d"), nullptr) << "a group made for the call goes again";
}

TEST_F(IncomingMessages, ReplacingAGroupFromAFileDropsItsListenersAndOldValues) {
  TempDir dir;
  std::string file = write_file(dir.path() + "/g.wbd", "Bool { on = 1 }\n");
  board->addBoolListener("g", hear_bool);
  board->setInt32("g", "old", 3, 0);
  EXPECT_TRUE(board->replaceGroupFromFile("g", file.c_str()));
  UTStringList names;
  EXPECT_TRUE(board->getNames("g", WB_TYPE_ANY, &names));
  EXPECT_EQ(names_text(names), "on ");
  // The listener was on the old group and went with it, so loading "on" is not announced.
  EXPECT_TRUE(heard.empty());
  EXPECT_FALSE(board->replaceGroupFromFile("x/y", nullptr));
  EXPECT_EQ(board->findGroup("x/y"), nullptr);
}

TEST(WhiteBoardDefaults, ANewClientStartsQuietlyWithTheDefaultValuesAndNameListeners) {
  // Defaults belong to the process and would show up in clients of later cases, hence the child.
  run_in_child([] {
    heard.clear();
    WhiteBoard::setDefaultBool("D", "a", 1);
    WhiteBoard::setDefaultBool("D", "a", 0);  // replaces
    WhiteBoard::setDefaultInt32("D", "n", 2);
    WhiteBoard::addDefaultNameListener("D", "a", hear_name);
    WhiteBoard::addDefaultNameListener("D", nullptr, hear_every_name);
    // A null listener for a name is ignored: the change of "n" below reaches just the listener for
    // every name.
    WhiteBoard::addDefaultNameListener("D", "n", nullptr);
    // The defaults are applied when the client is created, so they have to be set before this
    // call.
    WhiteBoard *board = WhiteBoard::instance();
    u8 flag = 7;
    i32 number = 0;
    EXPECT_TRUE(board->getBool("D", "a", &flag));
    EXPECT_EQ(flag, 0);
    EXPECT_TRUE(board->getInt32("D", "n", &number));
    EXPECT_EQ(number, 2);
    EXPECT_TRUE(heard.empty()) << "the defaults arrive quietly";
    EXPECT_TRUE(board->setBool("D", "a", 1, 0));
    EXPECT_TRUE(board->setInt32("D", "n", 3, 0));
    EXPECT_EQ(heard, (std::vector<std::string>{"name D/a", "every D/a", "every D/n"}));
    WhiteBoard::disconnect();
  });
}

// ---- the connection through the router

TEST(WhiteBoardRouter, AConnectionTheRouterDroppedNoLongerCounts) {
  run_in_child([] {
    Connected c({});
    ASSERT_NE(c.board, nullptr);
    EXPECT_TRUE(c.board->isConnected());
    EXPECT_EQ(c.proxy->numServiceConnections(), 1u);
    EXPECT_EQ(WhiteBoard::connect(nullptr), c.board) << "a connected client is kept";
    // The numbers are the connection's local and service ends, the same pair that appears in the
    // DropServiceConnection line of the next case.
    c.router.command("drop 500 600");
    EXPECT_TRUE(run_loop_until([&] { return !c.board->isConnected(); }));
    EXPECT_EQ(c.proxy->numServiceConnections(), 0u);
    // When the router drops the connection, the client just releases its number and sends no drop
    // request of its own.
    EXPECT_EQ(c.router.nextLine(), "recv ReleaseRN");
  });
}

TEST(WhiteBoardRouter, DisconnectingDropsTheConnectionThroughTheRouter) {
  run_in_child([] {
    Connected c({});
    ASSERT_NE(c.board, nullptr);
    // Connected's destructor calls this a second time, when no client is left.
    WhiteBoard::disconnect();
    EXPECT_EQ(c.router.nextLine(), "recv DropServiceConnection localRN=500 serviceRN=600");
    EXPECT_EQ(c.router.nextLine(), "recv ReleaseRN");
    EXPECT_EQ(c.proxy->numServiceConnections(), 0u);
  });
}

struct RefusalCase {
  const char *behaviour;
  u32 waitMs;
};

// A state manager that is not there, or does not answer within the
// handler's time, leaves no client behind.
TEST(WhiteBoardRouter, ARefusedOrUnansweredConnectionGivesNoClient) {
  // The refusal gets a full step, so the answer ends the wait and not the clock. The silent state
  // manager never answers, so there the handler's 300 ms have to run out.
  const RefusalCase cases[] = {{"refuse", STEP_MS}, {"silent", 300}};
  for (const RefusalCase &c : cases) {
    SCOPED_TRACE(c.behaviour);
    ChildResult result = run_in_child([&] {
      StandInRouter router(router_arguments(c.behaviour, {}));
      IdleNotifierRetryHandler deadline(1000000 + c.waitMs, 20, IdleNotifier::instance());
      ServiceRouter_Proxy *proxy = start_proxy(&router, &deadline);
      EXPECT_EQ(WhiteBoard::connect(&deadline), nullptr);
      EXPECT_EQ(router.nextLine(), whiteboard_request_line(0));
      EXPECT_EQ(proxy->numServiceConnections(), 0u);
      // The failed client is gone, so instance() makes a new one, which then has to be ended
      // before the proxy shuts down.
      EXPECT_FALSE(WhiteBoard::instance()->isConnected()) << "a fresh, unconnected client";
      WhiteBoard::disconnect();
      ServiceRouter_Proxy::shutdown(0);
    });
    EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.err;
  }
}

}  // namespace
