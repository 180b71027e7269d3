/*
 * Runs real child processes and checks how UTCommand starts them, feeds and collects their
 * streams, waits for them and reports their end. A helper program is driven by options that make
 * it write, sleep, echo, die by a signal or report its surroundings, and its output is compared
 * with a known digit pattern. HelperCommand owns one command for a test, and run_helper does the
 * whole sequence: set the collecting options, start, wait, then read output and status. That order
 * matters, since the options have to be set before the start and the status may be asked for only
 * after the end. Misuse that ends the process is tried in a forked child.
 */
#include "ut_command.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "gen_alloc.h"
#include "output_capture.h"
#include "ut_idle.h"
#include "ut_process.h"
#include "ut_string.h"

namespace {

// The build supplies the path. Tests below cut it at its last slash, and one at the slash before
// that, so it has to contain at least two.
const char *const helper = STREAM_CHILD;

// "0123456789" repeated to n bytes, as the helper writes it.
std::string pattern(size_t n) {
  std::string text;
  for (size_t i = 0; i < n; i++) text += (char)('0' + i % 10);
  return text;
}

// A command for the helper with the given options.
struct HelperCommand {
  explicit HelperCommand(std::vector<std::string> options) {
    // The option strings live only until this constructor returns, while start() comes later, so
    // the command has to keep its own copies. The list ends with NULL, which is why the count can
    // be passed as -1.
    std::vector<char *> argv{const_cast<char *>(helper)};
    for (std::string &option : options) argv.push_back(&option[0]);
    argv.push_back(NULL);
    command = new UTCommand(argv.data(), -1);
  }
  // Tests that delete the command themselves set the pointer to NULL, which makes this delete do
  // nothing.
  ~HelperCommand() { delete command; }
  std::string out() {
    u32 length = 0;
    const u8 *data = command->stdoutData(&length);
    // Built with the length rather than up to a NUL, because the environment test reads output
    // that has a NUL after every entry.
    return std::string((const char *)data, length);
  }
  std::string err() {
    u32 length = 0;
    const u8 *data = command->stderrData(&length);
    return std::string((const char *)data, length);
  }
  UTCommand *command;
};

// Runs the helper to its end, collecting both streams.
struct Finished {
  std::string out;
  std::string err;
  int status;
};

Finished run_helper(std::vector<std::string> options) {
  HelperCommand run(options);
  run.command->setCollectStdout(true);
  run.command->setCollectStderr(true);
  EXPECT_TRUE(run.command->start());
  EXPECT_TRUE(run.command->wait(-1));
  EXPECT_FALSE(run.command->isExecuting());
  return Finished{run.out(), run.err(), run.command->exitStatus()};
}

// Signal 0 only checks whether the process can be found. A refusal for lack of permission still
// proves that it exists, so ESRCH alone counts as gone; a child that has ended but was not
// collected still exists by this test.
bool process_exists(int pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

TEST(UTCommandTest, CollectsAllOutputOfBothStreamsWhateverTheAmountAndOrder) {
  struct Case {
    std::vector<std::string> options;
    size_t out;
    size_t err;
    int status;
  };
  // The columns are the options, the expected sizes of both streams and the exit status. The
  // helper works through its options in order, so with 1048576 bytes for stderr first, far more
  // than a pipe holds by default on Linux, it reaches stdout only if stderr is drained meanwhile.
  const Case cases[] = {
      {{}, 0, 0, 0},
      {{"--out", "1", "--exit", "3"}, 1, 0, 3},
      // Written and gone at once: the tail after the exit still arrives.
      {{"--out", "20000"}, 20000, 0, 0},
      {{"--err", "20000", "--exit", "255"}, 0, 20000, 255},
      // A full stderr pipe while stdout is waited for must not deadlock.
      {{"--err", "1048576", "--out", "1048576", "--exit", "7"}, 1048576, 1048576, 7},
      {{"--out", "300000", "--err", "300000", "--out", "5"}, 300005, 300000, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options.empty() ? "no options" : c.options[0] + " " + c.options[1]);
    Finished done = run_helper(c.options);
    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.out.size(), c.out);
    EXPECT_EQ(done.err.size(), c.err);
    if (c.out == 300005) {
      EXPECT_EQ(done.out, pattern(300000) + pattern(5));
    } else {
      EXPECT_EQ(done.out, pattern(c.out));
    }
    EXPECT_EQ(done.err, pattern(c.err));
  }
}

TEST(UTCommandTest, ArgumentsReachTheChildExactlyAsGiven) {
  const std::vector<std::string> arguments = {
      "two words", "", "\"quoted\"", "'single'", "back\\slash\\", "$HOME", "*", "a&b", "tab\there", ";", "-"};
  std::vector<std::string> options{"--args"};
  options.insert(options.end(), arguments.begin(), arguments.end());
  // The arguments go to the program as a list with no shell in between, so "$HOME" and "*" must
  // come back unexpanded and the empty argument must still yield its own empty line.
  Finished done = run_helper(options);
  std::string expected;
  for (const std::string &argument : arguments) expected += argument + "\n";
  EXPECT_EQ(done.out, expected);
}

TEST(UTCommandTest, CarriageReturnLineFeedBecomesLineFeed) {
  // The helper ends each argument with a line feed, so "c\r" becomes a carriage return and line
  // feed on the pipe and is reduced to one line feed. The return in front of 'd' has no line feed
  // after it and stays.
  Finished done = run_helper({"--args", "a\r\nb", "c\r", "\rd"});
  EXPECT_EQ(done.out, "a\nb\nc\n\rd\n");
}

TEST(UTCommandTest, ChildStartsWithDefaultSigpipeNoBlockedSignalsAndNoInheritedDescriptors) {
  // An ignored signal and a blocked signal mask both survive exec. The parent therefore takes on
  // both states first, so that the child can have the defaults only if the command resets them.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved;
  sigaction(SIGPIPE, &ignore, &saved);
  sigset_t block;
  sigset_t saved_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigprocmask(SIG_BLOCK, &block, &saved_mask);
  // A descriptor that is not closed on exec, as careless code leaves them.
  int leaked = dup(1);
  Finished done = run_helper({"--sigpipe", "--blocked", "--fds"});
  // The parent's own state is put back before the check, so later tests in this process run with
  // the signal settings they had.
  close(leaked);
  sigprocmask(SIG_SETMASK, &saved_mask, NULL);
  sigaction(SIGPIPE, &saved, NULL);
  EXPECT_EQ(done.out, "default\n0\n0\n");
}

TEST(UTCommandTest, SignalDeathGivesOneHundredTwentyEightPlusTheSignal) {
  // A death by signal is reported the way shells do it: 128 + 9 = 137, 128 + 15 = 143 and 128 + 6
  // = 134.
  EXPECT_EQ(run_helper({"--signal", "9"}).status, 137);
  EXPECT_EQ(run_helper({"--signal", "15"}).status, 143);
  EXPECT_EQ(run_helper({"--signal", "6"}).status, 134);
}

TEST(UTCommandTest, WaitWithALimitReturnsWhileTheChildRunsAndTerminateEndsIt) {
  HelperCommand run({"--sleep", "600000"});
  ASSERT_TRUE(run.command->start());
  // A limit of 0 just looks, and 50 expires with the child still asleep. Both must return false
  // and leave the child running.
  EXPECT_FALSE(run.command->wait(0));
  EXPECT_FALSE(run.command->wait(50));
  EXPECT_TRUE(run.command->isExecuting());
  EXPECT_TRUE(run.command->terminate());
  EXPECT_TRUE(run.command->wait(-1));
  // 137 is 128 + 9, so terminate() ends the child with SIGKILL. Once the child has been collected,
  // a further terminate() has nothing to end and returns false.
  EXPECT_EQ(run.command->exitStatus(), 137);
  EXPECT_FALSE(run.command->terminate());
}

TEST(UTCommandTest, DestroyingTerminatesAndCollectsARunningChild) {
  HelperCommand run({"--sleep", "600000"});
  ASSERT_TRUE(run.command->start());
  int pid = run.command->processHandle();
  ASSERT_GT(pid, 0);
  delete run.command;
  // Keeps the destructor of run from deleting the command a second time.
  run.command = NULL;
  // No waiting is allowed here: the destructor itself must have collected the child, since an
  // uncollected one would still be found.
  EXPECT_FALSE(process_exists(pid));
}

TEST(UTCommandTest, AChildThatOutlivesItsObjectIsCollectedByTheEventLoop) {
  HelperCommand run({"--sleep", "50"});
  run.command->setTerminateOnDestroy(false);
  ASSERT_TRUE(run.command->start());
  int pid = run.command->processHandle();
  delete run.command;
  run.command = NULL;
  // A zombie still answers kill(pid, 0); only a collected child does not.
  for (int turn = 0; turn < 30000 && process_exists(pid); turn++) {
    IdleNotifier::instance()->notifyIdlers(false);
    usleep(1000);
  }
  EXPECT_FALSE(process_exists(pid));
}

TEST(UTCommandTest, WaitOnDestroyLetsTheChildFinish) {
  char marker[] = "/tmp/qzt_waitondestroyXXXXXX";
  int fd = mkstemp(marker);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed; the shell in the child opens the file itself.
  close(fd);
  // The command line is split into words here, and the part in double quotes has to reach the
  // shell as a single argument. The short sleep keeps the child busy when the command is deleted.
  std::string line = std::string("/bin/sh -c \"sleep 0.05; echo done > ") + marker + "\"";
  UTCommand *command = new UTCommand(line.c_str());
  command->setTerminateOnDestroy(false);
  command->setWaitOnDestroy(true);
  ASSERT_TRUE(command->start());
  delete command;
  FILE *result = fopen(marker, "r");
  char text[16] = {0};
  ASSERT_NE(result, nullptr);
  // Without the wait in the destructor the file would still be empty at this point and there would
  // be no line to read.
  EXPECT_NE(fgets(text, sizeof text, result), nullptr);
  fclose(result);
  unlink(marker);
  EXPECT_STREQ(text, "done\n");
}

TEST(UTCommandTest, StandardInputIsWrittenWhileOutputIsCollected) {
  // More than a pipe holds in either direction.
  const std::string input = pattern(200000);
  HelperCommand run({"--echo", std::to_string(input.size())});
  run.command->setPipeStdin(true);
  run.command->setCollectStdout(true);
  ASSERT_TRUE(run.command->start());
  // 200000 bytes exceed a default Linux pipe. The child echoes while it reads, so writeStdin has
  // to take in output as it writes; otherwise the child would block on its full output, stop
  // reading, and both sides would wait for each other.
  EXPECT_TRUE(run.command->writeStdin(input.data(), (int)input.size()));
  EXPECT_TRUE(run.command->wait(-1));
  EXPECT_EQ(run.out(), input);
}

TEST(UTCommandTest, WritingToAChildThatStoppedReadingFailsWithoutEndingUs) {
  HelperCommand run({"--exit", "0"});
  run.command->setPipeStdin(true);
  ASSERT_TRUE(run.command->start());
  // A megabyte can't disappear into the pipe's own buffer, so the write has to notice that the
  // reader is gone. Such a write raises SIGPIPE, which by default would end the test process
  // itself.
  const std::string input = pattern(1 << 20);
  EXPECT_FALSE(run.command->writeStdin(input.data(), (int)input.size()));
  EXPECT_TRUE(run.command->wait(-1));
  EXPECT_EQ(run.command->exitStatus(), 0);
}

TEST(UTCommandTest, EnvironmentDirectoryAndLibraryPath) {
  setenv("LD_LIBRARY_PATH", "/inherited", 1);
  HelperCommand run({"--env", "QZT_FIRST", "--env", "LD_LIBRARY_PATH", "--pwd"});
  run.command->setEnv("QZT_FIRST", "one value");
  run.command->setWorkingDirectory("/");
  run.command->addProgramDirToLibraryPath();
  run.command->setCollectStdout(true);
  ASSERT_TRUE(run.command->start());
  ASSERT_TRUE(run.command->wait(-1));
  unsetenv("LD_LIBRARY_PATH");
  std::string directory = helper;
  directory.erase(directory.rfind('/'));
  // The program's directory is added behind the inherited library path with a colon, so the
  // caller's own entries are still searched first.
  EXPECT_EQ(run.out(), "one value\n/inherited:" + directory + "\n/\n");
}

// A program named by a relative path is the caller's, also when the child
// is to work in another directory.
TEST(UTCommandTest, ARelativeProgramPathIsTheCallersWithAnyWorkingDirectory) {
  std::string program = helper;
  size_t last = program.rfind('/');
  // Cuts at the last slash but one: for "/a/b/prog" the caller's directory is "/a" and the
  // relative name "b/prog". The name keeps a slash, so it is a path and not something to look up
  // in PATH.
  size_t parent = program.rfind('/', last - 1);
  std::string caller_dir = program.substr(0, parent);
  std::string relative = program.substr(parent + 1);
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(chdir(caller_dir.c_str()), 0);
  for (std::string name : {relative, "./" + relative}) {
    char *argv[] = {&name[0], const_cast<char *>("--pwd"), NULL};
    UTCommand command(argv, -1);
    // If the child changed its directory before the name was resolved, "b/prog" would be sought
    // below "/" and not be found.
    command.setWorkingDirectory("/");
    command.setCollectStdout(true);
    // These checks are EXPECT rather than ASSERT so that the loop runs on to the chdir that
    // restores the directory for the whole process.
    EXPECT_TRUE(command.start()) << name;
    EXPECT_TRUE(command.wait(-1)) << name;
    u32 length = 0;
    const u8 *out = command.stdoutData(&length);
    // The data pointer may be NULL when nothing was collected, and a std::string must not be built
    // from that.
    EXPECT_EQ(std::string(out != NULL ? (const char *)out : "", length), "/\n") << name;
  }
  ASSERT_EQ(chdir(before), 0);
}

// "name=value" entries as name -> values, in order.
std::map<std::string, std::vector<std::string>> by_name(const std::vector<std::string> &entries) {
  std::map<std::string, std::vector<std::string>> names;
  for (const std::string &entry : entries) {
    size_t equals = entry.find('=');
    // Splits at the first '=' only, so a value may contain more of them. The values of a name are
    // kept in a list, which makes a name defined twice visible as two values. An entry without '='
    // becomes a name with an empty value.
    names[entry.substr(0, equals)].push_back(equals == std::string::npos ? "" : entry.substr(equals + 1));
  }
  return names;
}

// The child's whole environment: every name once, and an extra variable in
// place of an inherited one of the same name; set twice, the later value.
TEST(UTCommandTest, TheChildGetsOneDefinitionPerName) {
  setenv("QZT_SHARED", "inherited", 1);
  setenv("LD_LIBRARY_PATH", "/inherited", 1);
  std::vector<std::string> parent;
  // Taken after both setenv calls and before the start, so it is the environment the child would
  // inherit without any changes.
  for (char **entry = environ; *entry != NULL; entry++) parent.push_back(*entry);
  HelperCommand run({"--environ"});
  run.command->setEnv("QZT_SHARED", "first");
  run.command->setEnv("QZT_NEW", "new");
  run.command->setEnv("QZT_SHARED", "extra");
  run.command->addProgramDirToLibraryPath();
  run.command->setCollectStdout(true);
  ASSERT_TRUE(run.command->start());
  ASSERT_TRUE(run.command->wait(-1));
  unsetenv("QZT_SHARED");
  unsetenv("LD_LIBRARY_PATH");

  std::string directory = helper;
  directory.erase(directory.rfind('/'));
  auto expected = by_name(parent);
  expected["QZT_SHARED"] = {"extra"};
  expected["QZT_NEW"] = {"new"};
  expected["LD_LIBRARY_PATH"] = {"/inherited:" + directory};
  std::vector<std::string> child;
  std::string out = run.out();
  // Each entry in the output ends with a NUL, because a value may itself contain line feeds.
  // Comparing the two maps finds missing, additional and doubled names alike.
  for (size_t at = 0, end; (end = out.find('\0', at)) != std::string::npos; at = end + 1)
    child.push_back(out.substr(at, end - at));
  EXPECT_EQ(by_name(child), expected);
}

// A dynamically linked program whose library lies beside it starts, also
// when the parent has a library path of its own.
TEST(UTCommandTest, AProgramFindsTheLibraryBesideIt) {
  // The inherited path leads nowhere, so the library can be found only if the program's directory
  // is added to a path that is already set.
  setenv("LD_LIBRARY_PATH", "/nonexistent", 1);
  char program[] = BESIDE_CHILD;
  char *argv[] = {program, NULL};
  UTCommand command(argv, -1);
  command.addProgramDirToLibraryPath();
  command.setCollectStdout(true);
  command.setCollectStderr(true);
  ASSERT_TRUE(command.start());
  ASSERT_TRUE(command.wait(-1));
  unsetenv("LD_LIBRARY_PATH");
  u32 length = 0;
  const u8 *out = command.stdoutData(&length);
  EXPECT_EQ(std::string((const char *)out, length), "found beside the program\n");
  const u8 *err = command.stderrData(&length);
  // The dynamic loader reports a library it can't find on stderr, so nothing may have been written
  // there.
  EXPECT_EQ(std::string((const char *)err, length), "");
  EXPECT_EQ(command.exitStatus(), 0);
}

TEST(UTCommandTest, StandardErrorJoinsStandardOutput) {
  HelperCommand run({"--err", "30", "--out", "20"});
  run.command->setCollectStderr(true);
  // The last call wins: joining the streams takes back the collecting of stderr requested just
  // before. Asking for stderr data is then misuse, and as the assertion ends the process, the
  // question is put in a child.
  run.command->setStderrToStdout(true);
  run.command->setCollectStdout(true);
  ASSERT_TRUE(run.command->start());
  ASSERT_TRUE(run.command->wait(-1));
  // Both streams share one pipe, so the 30 bytes of stderr come first, just as the helper wrote
  // them.
  EXPECT_EQ(run.out(), pattern(30) + pattern(20));
  ChildResult asked = run_in_child([&] { run.err(); });
  EXPECT_TRUE(asked.exited);
  EXPECT_EQ(asked.exit_code, 1);
  EXPECT_NE(asked.err.find("(_collect_stderr)"), std::string::npos);
}

TEST(UTCommandTest, CollectingStandardErrorUndoesTheJoin) {
  HelperCommand run({"--err", "3", "--out", "2"});
  run.command->setCollectStdout(true);
  run.command->setStderrToStdout(true);
  // The opposite order of the two calls: collecting stderr after the join separates the streams
  // again, "01" on one and "012" on the other.
  run.command->setCollectStderr(true);
  ASSERT_TRUE(run.command->start());
  ASSERT_TRUE(run.command->wait(-1));
  EXPECT_EQ(run.out(), "01");
  EXPECT_EQ(run.err(), "012");
}

TEST(UTCommandTest, LinesAreReadAsTheyArrive) {
  HelperCommand run({"--args", "first", "", "last"});
  run.command->setCollectStdout(true);
  ASSERT_TRUE(run.command->start());
  std::vector<std::string> lines;
  // The caller owns each line and frees it. An empty line is an empty string and not NULL, so it
  // does not end this loop; NULL comes at the end of the output.
  while (char *line = run.command->readStdoutLine(-1)) {
    lines.push_back(line);
    gen_free_hook(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "", "last"}));
  // No wait() was called, so reading up to the end of the output must also have noted the end of
  // the child.
  EXPECT_FALSE(run.command->isExecuting());
}

TEST(UTCommandTest, PollingForALineGivesTheUnterminatedRest) {
  HelperCommand run({"--out", "4"});
  run.command->setCollectStdout(true);
  ASSERT_TRUE(run.command->start());
  ASSERT_TRUE(run.command->wait(-1));
  // The four digits have no line feed. After the end of the child none can follow, so the rest is
  // given out as a line.
  char *line = run.command->pollStdoutLine(0);
  EXPECT_STREQ(line, "0123");
  gen_free_hook(line);
}

TEST(UTCommandTest, MisuseEndsTheProcessWithItsAssertion) {
  struct Case {
    const char *assertion;
    // A plain function pointer, so the cases can't capture anything; each builds its own command
    // inside the child.
    void (*misuse)();
  };
  const Case cases[] = {
      {"(!_is_executing)",
       [] {
         // The sleep keeps the program running, so that the status is asked for too early.
         UTCommand command((std::string(helper) + " --sleep 3000").c_str());
         command.start();
         command.exitStatus();
       }},
      {"(_collect_stdout)",
       [] {
         UTCommand command(helper);
         u32 length = 0;
         command.stdoutData(&length);
       }},
      {"(argv != NULL)", [] { UTCommand command(NULL, 0); }},
  };
  for (const Case &c : cases) {
    ChildResult result = run_in_child(c.misuse);
    EXPECT_TRUE(result.exited) << c.assertion;
    EXPECT_EQ(result.exit_code, 1) << c.assertion;
    EXPECT_NE(result.err.find(c.assertion), std::string::npos) << result.err;
  }
}

TEST(UTCommandTest, AProgramThatCannotStartLeavesNothingRunning) {
  UTCommand command("/nonexistent/program --flag");
  command.setCollectStdout(true);
  // The failure has to be known when start() returns and not only as a later exit status.
  // Afterwards no pipe is left open for reading and there is nothing to wait for.
  EXPECT_FALSE(command.start());
  EXPECT_FALSE(command.isExecuting());
  EXPECT_EQ(command.stdoutPipe(), nullptr);
  EXPECT_FALSE(command.wait(-1));
}

TEST(UTCommandTest, ADashInFrontOfTheProgramIsSkippedToStartIt) {
  // The file itself has no dash in its name, so the path with the dash can't be started as it
  // stands; the flag makes start() leave the dash out.
  std::string dashed = std::string("-") + helper;
  UTCommand command((dashed + " --exit 6").c_str());
  command.setProgramHasDash(true);
  ASSERT_TRUE(command.start());
  ASSERT_TRUE(command.wait(-1));
  EXPECT_EQ(command.exitStatus(), 6);
}

TEST(UTCommandTest, ArgumentEditing) {
  UTCommand command;
  command.appendArg("b");
  command.insertArg("a", 0);
  command.appendArg(NULL);
  // Position 5 lies beyond the two arguments "a" and "b", so nothing is inserted, just as the NULL
  // before it was ignored. Replacing position 1 then gives "a", "c".
  command.insertArg("x", 5);
  command.replaceArg("c", 1);
  int argc = 0;
  char **argv = command.argv(&argc);
  ASSERT_EQ(argc, 2);
  EXPECT_STREQ(argv[0], "a");
  EXPECT_STREQ(argv[1], "c");
  EXPECT_EQ(argv[2], nullptr);
  EXPECT_STREQ(command.program(), "a");
}

TEST(UTCommandTest, RunToCompletion) {
  std::string line = std::string(helper) + " --err 3 --out 4 --exit 5";
  char *out = NULL;
  char *err = NULL;
  u32 out_length = 0;
  i32 status = -1;
  ASSERT_TRUE(ut_run_command(line.c_str(), &out, &err, &out_length, NULL, &status));
  EXPECT_STREQ(out, "0123");
  EXPECT_EQ(out_length, 4u);
  EXPECT_STREQ(err, "012");
  EXPECT_EQ(status, 5);
  // Both texts belong to the caller, who frees them. Results that aren't wanted are passed as
  // NULL, as the length of stderr is here.
  gen_free_hook(out);
  gen_free_hook(err);

  UTString text;
  int had_stderr = -1;
  // The last flag decides whether stderr joins the text: with true it gives "012" followed by
  // "0123" and had_stderr is 1, with false only "0123" and had_stderr is 0.
  ASSERT_TRUE(ut_run_command_to_string(&text, line.c_str(), true, true, &had_stderr, &status));
  EXPECT_STREQ(text.text(), "0120123");
  EXPECT_EQ(had_stderr, 1);
  ASSERT_TRUE(ut_run_command_to_string(&text, line.c_str(), true, false, &had_stderr, NULL));
  EXPECT_STREQ(text.text(), "0123");
  EXPECT_EQ(had_stderr, 0);
  EXPECT_FALSE(ut_run_command("/nonexistent/program", &out, NULL, NULL, NULL, &status));
}

TEST(UTCommandTest, ExitStatusOfAnUnknownEndWarns) {
  HelperCommand run({"--exit", "4"});
  ASSERT_TRUE(run.command->start());
  // Someone else collects the child first.
  int raw = 0;
  // Blocks until the helper ends and takes its status away from the command, whose own wait can
  // then only learn that the child is gone.
  ASSERT_EQ(waitpid(run.command->processHandle(), &raw, 0), run.command->processHandle());
  ASSERT_TRUE(run.command->wait(-1));
  OutputCapture capture;
  // The real status was 4, but it is lost. The command answers 0 and says so in a warning; the
  // capture begins after the wait, so it holds just what exitStatus() prints.
  EXPECT_EQ(run.command->exitStatus(), 0);
  EXPECT_EQ(capture.joined(), "4:Unable to get exit status of program");
}

}  // namespace
