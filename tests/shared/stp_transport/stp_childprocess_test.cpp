/*
 * Launches a real peer program through STPChildProcess and checks how the launch ends: with a
 * connection, a dead child, a timeout or a refusal. Outside the wrong-use and detached tests, a
 * Launch ties a transport, a command line and a scratch directory together before the test calls
 * launch and inspects the error and the transport. What the peer saw on its command line comes
 * back through a file in that directory, so the argument checks follow a launch that succeeded.
 */
#include "stp_childprocess.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "stp_dispatch.h"
#include "stp_message.h"
#include "stp_transport.h"
#include "temp_dir.h"
#include "ut_command.h"

namespace {

// A launcher of the test peer in a directory of its own, where the peer
// leaves the arguments it saw.
struct Launch {
  // Declared first and therefore destroyed last, after the child object that was given its path.
  TempDir dir;
  // Handed back with release() in the destructor, not deleted; a copied Launch would release the
  // same transport a second time.
  STPTransport *transport = new STPTransport(32768);
  STPChildProcess child{1};
  STPError error;

  // The program becomes argument 0 and the mode argument 1. Whatever is inserted at index 1 or
  // later pushes the mode to the end, where the argument test looks for it.
  explicit Launch(const char *mode, const char *program = LAUNCH_CHILD_PEER) {
    child.setTransport(transport);
    child.appendArgument(program);
    child.appendArgument(mode);
    child.setWorkingDirectory(dir.path().c_str());
  }
  ~Launch() {
    transport->disconnect(nullptr);
    transport->release();
  }
  // Gives one entry per line of the file. If the peer wrote no file the result is empty, which
  // shows up as a wrong size.
  std::vector<std::string> arguments() const {
    std::ifstream in(dir.path() + "/argv.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// Empty or non-digit text is rejected before std::stoi sees it, since stoi throws when there is no
// number to convert; a port of 0 is refused as well.
bool is_port(const std::string &text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos && std::stoi(text) > 0;
}

TEST(STPChildProcess, ChildConnectsBackWithPortAtTheAgreedPosition) {
  // With the host inserted at index 1 the peer sees program, localhost, port, mode. In the second
  // case the extra argument already sits at index 1, so index 2 puts the port between it and the
  // mode.
  struct Case {
    u8 insert_host;
    i32 index;
    const char *extra;  // inserted at index 1 beforehand, when set
    std::vector<std::string> before_port;
  } cases[] = {
      {1, 1, nullptr, {LAUNCH_CHILD_PEER, "localhost"}},
      {0, 2, "-connect_servicerouter", {LAUNCH_CHILD_PEER, "-connect_servicerouter"}},
      {0, 1, nullptr, {LAUNCH_CHILD_PEER}},
  };
  for (const Case &c : cases) {
    Launch launch("connect");
    launch.child.setInsertHost(c.insert_host);
    launch.child.setConnectArgIndex(c.index);
    if (c.extra != nullptr) launch.child.insertArgument(c.extra, 1);
    launch.child.launch(nullptr, &launch.error);
    ASSERT_EQ(launch.error.code, STP_ERR_NONE) << launch.error.message;
    EXPECT_TRUE(launch.transport->isConnected());
    EXPECT_TRUE(launch.child.pollConnected(&launch.error));
    std::vector<std::string> seen = launch.arguments();
    // The two arguments beyond before_port are the port and the mode. This has to be an ASSERT
    // because the lines below index into the vector.
    ASSERT_EQ(seen.size(), c.before_port.size() + 2);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + (long)c.before_port.size()), c.before_port);
    EXPECT_TRUE(is_port(seen[c.before_port.size()]));
    EXPECT_EQ(seen.back(), "connect");
  }
}

TEST(STPChildProcess, RetryHandlerWaitsForTheConnection) {
  Launch launch("connect");
  TimeoutSTPRetryHandler handler(launch.transport, 120000);
  launch.child.launch(&handler, &launch.error);
  EXPECT_EQ(launch.error.code, STP_ERR_NONE) << launch.error.message;
  EXPECT_TRUE(launch.transport->isConnected());
}

TEST(STPChildProcess, ChildThatCannotStartOrDiesEndsTheLaunch) {
  struct Case {
    const char *mode;
    const char *program;
    bool with_handler;
    // A child that dies at once may be noticed at either of two moments, so either message is
    // accepted.
    std::vector<std::string> messages;
  } cases[] = {
      {"exit", LAUNCH_CHILD_PEER, false,
       {"[launch]: Program died upon launch.", "[launch]: Program died before connecting."}},
      {"exit", LAUNCH_CHILD_PEER, true,
       {"[launch]: Program died upon launch.", "[launch]: Program died before connecting."}},
      {"connect", "/nonexistent-qzt-dir/launch_child_peer", false,
       {"[launch]: Program could not start (not found?)."}},
  };
  for (const Case &c : cases) {
    Launch launch(c.mode, c.program);
    TimeoutSTPRetryHandler handler(launch.transport, 120000);
    launch.child.launch(c.with_handler ? &handler : nullptr, &launch.error);
    EXPECT_EQ(launch.error.code, STP_ERR_CHILD);
    EXPECT_NE(std::find(c.messages.begin(), c.messages.end(), std::string(launch.error.message)),
              c.messages.end())
        << launch.error.message;
    EXPECT_FALSE(launch.transport->isConnected());
    // The listener is gone, so the launcher can be used again.
    EXPECT_FALSE(launch.transport->isListening());
  }
}

TEST(STPChildProcess, ChildThatNeverConnectsTimesOutAndIsTerminated) {
  Launch launch("sleep");
  TimeoutSTPRetryHandler handler(launch.transport, 300);
  launch.child.launch(&handler, &launch.error);
  EXPECT_EQ(launch.error.code, STP_ERR_TIMEOUT);
  EXPECT_STREQ(launch.error.message, "[launch]: Timed out while waiting for child to connect.");
  // Detaching passes the command to the test, which then waits for it and deletes it.
  UTCommand *command = launch.child.detachCommand();
  ASSERT_NE(command, nullptr);
  EXPECT_TRUE(command->wait(-1));
  // 128 plus signal number 9 (SIGKILL) shows that the child was killed and did not end by itself.
  EXPECT_EQ(command->exitStatus(), 128 + 9);
  delete command;
}

TEST(STPChildProcess, WrongUseIsReported) {
  struct Case {
    bool transport;
    bool command;
    const char *message;
  } cases[] = {
      {false, true, "[launch]: transport required to launch STPChildProcess."},
      {true, false, "[launch]: command required to launch STPChildProcess."},
  };
  for (const Case &c : cases) {
    // Created even in the case that never hands it over, so that the release at the end fits both
    // cases.
    STPTransport *transport = new STPTransport(32768);
    STPChildProcess child(1);
    if (c.transport) child.setTransport(transport);
    if (c.command) child.appendArgument(LAUNCH_CHILD_PEER);
    STPError error;
    child.launch(nullptr, &error);
    EXPECT_EQ(error.code, STP_ERR_USAGE);
    EXPECT_STREQ(error.message, c.message);
    // The same error object is used again: pollConnected has to replace the message that launch
    // left in it.
    EXPECT_FALSE(child.pollConnected(&error));
    EXPECT_STREQ(error.message, "[launch]: No launch is in progress.");
    transport->release();
  }
}

// The directory iterator may hold a descriptor of its own, but it does so in both counts, so
// comparing two results stays valid.
size_t open_descriptors() {
  return (size_t)std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                               std::filesystem::directory_iterator());
}

// A transport that is connected already cannot take the child's connection:
// the launch is refused and keeps no listening socket.
TEST(STPChildProcess, RefusedLaunchKeepsNoSocket) {
  Launch launch("connect");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  launch.transport->bindFD(fds[0], nullptr);
  // Counted after the socket pair exists and is bound, so that only descriptors left by the
  // launches can change the number.
  size_t before = open_descriptors();
  for (int i = 0; i < 3; i++) {
    launch.child.launch(nullptr, &launch.error);
    EXPECT_EQ(launch.error.code, STP_ERR_USAGE);
    EXPECT_STREQ(launch.error.message, "[startListenOnFD]: Already connected");
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(launch.transport->isConnected());
  close(fds[1]);
}

TEST(STPChildProcess, SecondLaunchWhileTheChildRunsIsRefused) {
  Launch launch("connect");
  launch.child.launch(nullptr, &launch.error);
  ASSERT_EQ(launch.error.code, STP_ERR_NONE) << launch.error.message;
  launch.child.launch(nullptr, &launch.error);
  EXPECT_EQ(launch.error.code, STP_ERR_USAGE);
  EXPECT_STREQ(launch.error.message, "[launch]: Child is already launched.");
  // The refusal leaves the running child and its connection alone.
  EXPECT_TRUE(launch.transport->isConnected());
  EXPECT_GT(launch.child.getProcessHandle(), 0);
}

TEST(STPChildProcess, WaitForExitReturnsWhenTheChildEnds) {
  Launch launch("connect");
  launch.child.launch(nullptr, &launch.error);
  ASSERT_EQ(launch.error.code, STP_ERR_NONE) << launch.error.message;
  int process = launch.child.getProcessHandle();
  // The connection is closed first because the peer is expected to end on that; waitForExit would
  // otherwise wait for a child that is still running.
  launch.transport->disconnect(nullptr);
  launch.child.waitForExit(nullptr);
  UTCommand *command = launch.child.detachCommand();
  EXPECT_TRUE(command->wait(-1));
  EXPECT_EQ(command->exitStatus(), 0);
  EXPECT_GT(process, 0);
  delete command;
}

TEST(STPChildProcess, DetachedLauncherDiesOnCommandSetUp) {
  // The failing check ends the process, so it runs in a child process whose exit code and error
  // output are returned for inspection.
  ChildResult result = run_in_child([] {
    STPChildProcess child(1);
    delete child.detachCommand();
    child.appendArgument("x");
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("_prog_handle != NULL"), std::string::npos) << result.err;
}

}  // namespace
