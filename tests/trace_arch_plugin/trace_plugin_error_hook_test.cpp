/*
 * Checks how the output hook words a message, where it delivers it and what it leaves in errno.
 * Messages enter either through emit, which calls the hook with a raw code, or through the gen_
 * functions. They end up in the list kept by FakeCommandPane, or on standard error when the pane
 * is absent, down, refusing or already in the middle of a send; those cases run in a child process
 * whose output is captured. Hook, pane and program name are global state, so the fixture sets them
 * before each test and resets them afterwards.
 */
#include "trace_plugin_error_hook.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "child_process.h"
#include "genout.h"
#include "scoped_hook.h"

namespace {

// A trace-server connection that records what reaches the command pane.
class FakeCommandPane : public CommandPaneSink {
 public:
  struct Sent {
    u8 error;
    std::string message;
  };

  bool up = true;
  // Separate from up: with up true and accept false the hook gets as far as the send and has to
  // cope with its failure.
  bool accept = true;
  // Runs inside the send, as a send path that reports something would.
  void (*during_send)() = nullptr;
  std::vector<Sent> sent;

  bool isUp() override { return up; }
  bool printToCommandPane(u8 error, const char *message) override {
    // Runs before the message is recorded, so a nested message that wrongly reached the pane would
    // raise the count of sent messages.
    if (during_send != nullptr) during_send();
    if (!accept) return false;
    sent.push_back({error, message});
    return true;
  }
};

// Packs its arguments into the va_list that the hook takes, so that a test can pass any code, such
// as 50 or 103.
void emit(int code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  gen_output_hook(code, format, args);
  va_end(args);
}

// Installs the hook with a connected pane and a program name for one test.
class ErrorHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A std::string must not be built from a null pointer, so an unset name is saved as an empty
    // one.
    saved_name_ = gen_getprogname() != nullptr ? gen_getprogname() : "";
    gen_setprogname("tracearch");
    trace_plugin_error_hook_install();
    trace_plugin_set_command_pane(&pane_);
  }
  void TearDown() override {
    // Detached first, because pane_ is destroyed with the fixture and the global pointer must not
    // outlive it.
    trace_plugin_set_command_pane(nullptr);
    trace_plugin_error_hook_uninstall();
    gen_setprogname(saved_name_.c_str());
  }

  FakeCommandPane pane_;
  std::string saved_name_;
};

TEST_F(ErrorHookTest, TheTextAndErrorFlagFollowTheLevelErrnoAndTheFormatsEnd) {
  struct Case {
    const char *name;  // the program name
    int code;
    int errno_value;
    const char *format;
    std::string text;
    u8 error;
    int errno_after;
  };
  // Copied into a string because a later strerror call may overwrite the buffer it returns; the
  // wording also depends on the system.
  const std::string enoent = strerror(ENOENT);
  // Adding 100 to a code asks for the errno text. Code 103 with ENOENT turns "cannot open %s" into
  // "tracearch: error: cannot open x: " plus that text, with no final line feed, and clears errno;
  // with errno 0 it reads just like code 3. Code 3 itself ignores errno and leaves it alone. Code
  // 6 gets neither prefix nor added line feed, yet 106 does get the program name.
  const Case cases[] = {
      {"tracearch", 4, 0, "bad value %s", "tracearch: warning: bad value x\n", 0, 0},
      {"tracearch", 4, 0, "ends in a line feed %s\n", "tracearch: warning: ends in a line feed x\n", 0, 0},
      {"tracearch", 3, 0, "broken %s", "tracearch: error: broken x\n", 1, 0},
      {"tracearch", 2, 0, "%s", "tracearch: fatal: x\n", 1, 0},
      {"tracearch", 1, 0, "%s", "tracearch: disaster: x\n", 1, 0},
      {"tracearch", 0, 0, "%s", "tracearch: x\n", 1, 0},
      {"tracearch", 5, 0, "%s", "tracearch: info: x\n", 0, 0},
      {"tracearch", 6, 0, "plain %s", "plain x", 0, 0},
      {"tracearch", 6, ENOENT, "plain %s\n", "plain x\n", 0, ENOENT},
      {"tracearch", 50, 0, "no prefix %s", "tracearch: no prefix x\n", 0, 0},
      {"tracearch", 103, ENOENT, "cannot open %s", "tracearch: error: cannot open x: " + enoent, 1, 0},
      {"tracearch", 103, ENOENT, "cannot open %s\n", "tracearch: error: cannot open x\n: " + enoent, 1, 0},
      {"tracearch", 103, 0, "cannot open %s", "tracearch: error: cannot open x\n", 1, 0},
      {"tracearch", 3, ENOENT, "%s", "tracearch: error: x\n", 1, ENOENT},
      {"tracearch", 106, ENOENT, "%s", "tracearch: x: " + enoent, 0, 0},
      {"", 4, 0, "%s", "warning: x\n", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.format);
    gen_setprogname(c.name);
    pane_.sent.clear();
    // Set right before the call, since the string building and gtest calls above may change errno;
    // for the same reason it is the first thing checked afterwards.
    errno = c.errno_value;
    emit(c.code, c.format, "x");
    EXPECT_EQ(errno, c.errno_after);
    // Stops the test here if nothing was sent, as sent[0] below would then read past the end.
    ASSERT_EQ(pane_.sent.size(), 1u);
    EXPECT_EQ(pane_.sent[0].message, c.text);
    EXPECT_EQ(pane_.sent[0].error, c.error);
  }
}

TEST_F(ErrorHookTest, MessagesGoToStandardErrorWithoutAConnectionThatIsUp) {
  ChildResult child = run_in_child([this] {
    pane_.up = false;
    gen_warning("while down %d", 1);
    trace_plugin_set_command_pane(nullptr);
    gen_warning("without a connection %d", 2);
    EXPECT_TRUE(pane_.sent.empty());
  });
  EXPECT_EQ(child.err, "tracearch: warning: while down 1\ntracearch: warning: without a connection 2\n");
}

TEST_F(ErrorHookTest, AMessageFromInsideTheSendGoesToStandardErrorAndTheOuterOneIsStillSent) {
  ChildResult child = run_in_child([this] {
    // The warning re-enters the hook while the outer error is still being sent, so it must bypass
    // the pane; otherwise each send would start another without end.
    pane_.during_send = [] { gen_warning("reported by the send path"); };
    gen_error("outer");
    ASSERT_EQ(pane_.sent.size(), 1u);
    EXPECT_EQ(pane_.sent[0].message, "tracearch: error: outer\n");
    // Cleared so that the next message adds nothing to standard error. Its arrival in the pane
    // shows that the hook's guard against nesting was released after the outer send.
    pane_.during_send = nullptr;
    gen_info("next");
    EXPECT_EQ(pane_.sent.size(), 2u);
  });
  EXPECT_EQ(child.err, "tracearch: warning: reported by the send path\n");
}

TEST_F(ErrorHookTest, AMessageThatCouldNotBeSentGoesToStandardErrorWithItsErrnoText) {
  ChildResult child = run_in_child([this] {
    pane_.accept = false;
    errno = ENOENT;
    gen_perror("cannot open %s", "f");
    EXPECT_EQ(errno, 0);
  });
  // On standard error the line ends with a line feed after the errno text, unlike the pane's
  // version of such a message.
  EXPECT_EQ(child.err, std::string("tracearch: fatal: cannot open f: ") + strerror(ENOENT) + "\n");
}

// Does without the fixture, whose SetUp would already have installed the hook before the first
// check.
TEST(ErrorHookInstallTest, InstallPutsTheHookInAndUninstallPutsTheDefaultBack) {
  ScopedHook<gen_output_fn> restore(gen_output_hook, gen_output_hook);
  trace_plugin_error_hook_install();
  EXPECT_EQ(gen_output_hook, &TracePluginErrorHook);
  trace_plugin_error_hook_uninstall();
  EXPECT_EQ(gen_output_hook, &gen_default_output);
}

}  // namespace
