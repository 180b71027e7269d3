/*
 * Starts real child processes and pipes through the process functions and checks what comes back:
 * exit codes, bytes in output files, the child's environment and its directory. The usual pattern
 * gives the child an open file as its output, closes the parent's copy, waits for the exit code
 * and only then reads the file, which by then is complete. Tests that close standard input or
 * could hang do their work in a process of their own, so that the test runner is not affected. The
 * waiting tests use a child that sleeps far longer than the test runs, so it ends only when it is
 * killed.
 */
#include "ut_process.h"

#include <fcntl.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "child_process.h"

namespace {

const char *const helper = STREAM_CHILD;

// Reads until fread returns 0 and never asks for the size, because files under /proc report none.
// The text "(missing)" makes a failed open visible in the comparison of a test.
std::string read_file(const std::string &path) {
  std::string text;
  FILE *stream = fopen(path.c_str(), "rb");
  if (stream == NULL) return "(missing)";
  char chunk[256];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, stream)) > 0) text.append(chunk, got);
  fclose(stream);
  return text;
}

// Whether process pid is asleep right now.
bool asleep_now(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself contain spaces or ')', so the last ')' is the one that
  // closes it, and the state letter stands two places on: in "7 (a) b) S 1" that is the S. For a
  // process that is gone, read_file gives "(missing)": the ')' is at 8, 8 + 2 is past the size of
  // 9, and the answer is false.
  size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

// A scratch directory, removed with what the test left in it.
struct Scratch {
  Scratch() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/qzt_processXXXXXX";
    path = mkdtemp(pattern);
  }
  ~Scratch() {
    std::string command = "rm -rf '" + path + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }
  std::string path;
};

int wait_for(int process) {
  int code = -1;
  // The limit of -1 waits as long as it takes, and the answer is the number of the process that
  // ended.
  EXPECT_EQ(ut_wait_any_process(&code, false, -1, &process, 1), process);
  return code;
}

TEST(UTProcessTest, APipePairCarriesBytesAndReportsItsEnd) {
  int server = -1;
  int client = -1;
  UTPipe::createPair(&server, &client);
  ASSERT_GE(server, 0);
  UTPipe writer(server, false);
  UTPipe *reader = new UTPipe(client, false);
  EXPECT_FALSE(reader->hasInput());
  int count = 0;
  EXPECT_TRUE(writer.write(&count, "hello", 5));
  EXPECT_EQ(count, 5);
  EXPECT_TRUE(reader->hasInput());
  char buffer[4];
  EXPECT_TRUE(reader->read(&count, buffer, sizeof buffer));
  // Only three of the four bytes are filled: the last is kept for a terminating zero, which the
  // string comparison below relies on.
  EXPECT_EQ(count, 3);
  EXPECT_STREQ(buffer, "hel");
  // The write below can fail only if the destructor closes the descriptor, since this process
  // holds the other end itself.
  delete reader;
  // Nobody reads any more: the write fails instead of ending the process.
  EXPECT_FALSE(writer.write(&count, "x", 1));
  EXPECT_FALSE(writer.isOk());
}

TEST(UTProcessTest, ACommandLineIsSplitAndStartedWithItsStreams) {
  Scratch scratch;
  std::string output = scratch.path + "/out";
  FILE *file = fopen(output.c_str(), "w");
  // The quotes must keep 'a b' together as one argument; splitting at each space would give three
  // output lines instead of two.
  std::string line = std::string(helper) + " --exit 4 --args 'a b' c";
  int process = 0;
  ASSERT_TRUE(ut_create_process(NULL, line.c_str(), scratch.path.c_str(), &process, -1, fileno(file), -1, 8, NULL));
  fclose(file);
  EXPECT_GT(process, 0);
  EXPECT_EQ(wait_for(process), 4);
  EXPECT_EQ(read_file(output), "a b\nc\n");
  // A blank line names no program. The variable still holds the number of the previous child, so
  // finding 0 in it proves that a failed start resets it.
  EXPECT_FALSE(ut_create_process(NULL, "  ", NULL, &process, -1, -1, -1, 0, NULL));
  EXPECT_EQ(process, 0);
  // A program that cannot be executed is reported by the starting call itself, not later through
  // the exit code of a child.
  EXPECT_FALSE(ut_create_process_program("/no/such/program", &process, -1, -1, -1, 0));
  EXPECT_EQ(process, 0);
}

TEST(UTProcessTest, TheHideConsoleFlagIsKeptAndChangesNoStart) {
  // The call answers the previous value: 0 here and 1 in the last line, which also puts the flag
  // back for the tests that follow.
  EXPECT_EQ(ut_set_hide_console(1), 0u);
  Scratch scratch;
  std::string output = scratch.path + "/out";
  FILE *file = fopen(output.c_str(), "w");
  std::string line = std::string(helper) + " --exit 4 --args hidden";
  int process = 0;
  // Flag 8 asks for a child detached from the console.
  ASSERT_TRUE(ut_create_process(NULL, line.c_str(), NULL, &process, -1, fileno(file), -1, 8, NULL));
  fclose(file);
  EXPECT_EQ(wait_for(process), 4);
  EXPECT_EQ(read_file(output), "hidden\n");
  EXPECT_EQ(ut_set_hide_console(0), 1u);
}

TEST(UTProcessTest, EnvironmentAndDirectoryOfTheChild) {
  Scratch scratch;
  std::string output = scratch.path + "/out";
  FILE *file = fopen(output.c_str(), "w");
  char a0[] = "stream_child";
  char a1[] = "--env";
  char a2[] = "QZT_ONLY";
  char a3[] = "--pwd";
  char *argv[] = {a0, a1, a2, a3, NULL};
  char e0[] = "QZT_ONLY=here";
  char *environment[] = {e0, NULL};
  int process = 0;
  // The program to run and argv[0] are given separately: helper is the path, a0 merely the name
  // the child sees. The expected output shows the variable first, then the directory "/".
  ASSERT_TRUE(ut_create_process_argv(helper, argv, "/", &process, -1, fileno(file), -1, 0, environment));
  fclose(file);
  EXPECT_EQ(wait_for(process), 0);
  EXPECT_EQ(read_file(output), "here\n/\n");
}

TEST(UTProcessTest, WaitingForOneOrAllOfSeveralChildren) {
  char a0[] = "stream_child";
  char sleep_flag[] = "--sleep";
  char sleep_long[] = "600000";
  char exit_flag[] = "--exit";
  char code_one[] = "1";
  char *sleeper[] = {a0, sleep_flag, sleep_long, NULL};
  char *quick[] = {a0, exit_flag, code_one, NULL};
  int children[2] = {0, 0};
  // The sleeper comes first in the list, so the wait for any child has to look past a running one
  // to find the one that ended.
  ASSERT_TRUE(ut_create_process_argv_plain(helper, sleeper, &children[0], -1, -1, -1, 0));
  ASSERT_TRUE(ut_create_process_argv_plain(helper, quick, &children[1], -1, -1, -1, 0));
  int code = -1;
  EXPECT_EQ(ut_wait_any_process(&code, false, -1, children, 2), children[1]);
  EXPECT_EQ(code, 1);
  // All of them: the sleeper holds the wait until it is killed.
  EXPECT_EQ(ut_wait_any_process(&code, true, 0, children, 1), 0);
  kill(children[0], SIGKILL);
  EXPECT_EQ(ut_wait_any_process(&code, true, -1, children, 1), children[0]);
  // A child ended by a signal reports 128 plus the signal number: 128 + 9 for SIGKILL.
  EXPECT_EQ(code, 137);
  EXPECT_EQ(ut_wait_any_process(&code, false, 0, NULL, 0), -1);
}

// A process that is not, or no longer, our child cannot be waited for: the
// answer is -1 at once, whatever the time limit.
// Waiting for all of several children while one has already ended: the
// waiter sleeps until the others end instead of spinning.
// A parent whose standard input is closed gets descriptor 0 for the next
// file it opens; given to the child as its output, it must not be replaced
// by the child's input before it is copied.
TEST(UTProcessTest, AStreamOnALowDescriptorReachesTheChild) {
  Scratch scratch;
  const std::string out = scratch.path + "/out.txt";
  ChildResult child = run_in_child([&] {
    // open takes the lowest free descriptor, so the file lands on 0. This is done in a separate
    // process because the runner would otherwise lose its own input.
    close(0);
    int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_EQ(file, 0);
    int input[2];
    ASSERT_EQ(pipe2(input, O_CLOEXEC), 0);
    close(input[1]);
    char a0[] = "/bin/echo";
    char a1[] = "hello";
    char *argv[] = {a0, a1, NULL};
    int process = 0;
    // Were input[0] put on descriptor 0 first, the file there would be closed, and outputs 1 and 2
    // would become copies of the pipe's read end, losing the text.
    ASSERT_TRUE(ut_create_process_argv_plain(a0, argv, &process, input[0], file, file, 0));
    int code = -1;
    EXPECT_EQ(ut_wait_any_process(&code, true, -1, &process, 1), process);
    EXPECT_EQ(code, 0);
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(read_file(out), "hello\n");
}

TEST(UTProcessTest, WaitingForAllSleepsWhileOneHasEndedAndOthersRun) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  // The waiter is a separate process so that its state can be watched from outside while it waits.
  // Its exit codes 2, 3 and 4 tell which step failed.
  pid_t waiter = fork();
  if (waiter == 0) {
    char a0[] = "stream_child";
    char sleep_flag[] = "--sleep";
    char sleep_long[] = "600000";
    char exit_flag[] = "--exit";
    char code_zero[] = "0";
    char *sleeper[] = {a0, sleep_flag, sleep_long, NULL};
    char *quick[] = {a0, exit_flag, code_zero, NULL};
    int children[2] = {0, 0};
    if (!ut_create_process_argv_plain(helper, quick, &children[0], -1, -1, -1, 0) ||
        !ut_create_process_argv_plain(helper, sleeper, &children[1], -1, -1, -1, 0))
      _exit(2);
    siginfo_t info;
    // WNOWAIT leaves the ended child to be collected later, so the wait under test starts with one
    // child certainly ended and still unclaimed.
    waitid(P_PID, (id_t)children[0], &info, WEXITED | WNOWAIT);
    if (write(report[1], &children[1], sizeof children[1]) != (ssize_t)sizeof children[1]) _exit(3);
    int code = -1;
    _exit(ut_wait_any_process(&code, true, -1, children, 2) == children[0] ? 0 : 4);
  }
  // With this copy closed, the read below sees the end of the pipe if the waiter exits early,
  // instead of blocking for ever.
  close(report[1]);
  int sleeper = 0;
  ASSERT_EQ(read(report[0], &sleeper, sizeof sleeper), (ssize_t)sizeof sleeper);
  close(report[0]);
  // The waiter may still be on its way from its write to its wait, so sampling must not begin
  // before it first sleeps.
  ASSERT_TRUE(wait_until_sleeping(waiter));
  // Seen asleep once is not enough: a spinning waiter is caught sleeping now
  // and then too, but not every time.
  int awake = 0;
  for (int i = 0; i < 200; i++) {
    awake += asleep_now(waiter) ? 0 : 1;
    usleep(1000);
  }
  EXPECT_EQ(awake, 0);
  // The sleeper is the waiter's child, not ours: killing it here lets the waiter collect it and
  // finish.
  kill(sleeper, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(UTProcessTest, WaitingForAProcessThatIsNotOurChildAnswersAtOnce) {
  ChildResult child = run_in_child([] {
    alarm(20);  // a wait without end would otherwise hang the run
    char a0[] = "stream_child";
    char *quick[] = {a0, NULL};
    int collected = 0;
    ASSERT_TRUE(ut_create_process_argv_plain(helper, quick, &collected, -1, -1, -1, 0));
    int code = -1;
    ASSERT_EQ(ut_wait_any_process(&code, false, -1, &collected, 1), collected);
    // The first process was our child but has been collected; the second is alive but is our
    // parent.
    const int not_ours[] = {collected, (int)getppid()};
    for (int process : not_ours) {
      for (int timeout : {0, 50, -1}) {
        for (bool all : {false, true})
          EXPECT_EQ(ut_wait_any_process(&code, all, timeout, &process, 1), -1) << process << " " << timeout;
      }
    }
  });
  // If the alarm strikes, the child is killed by the signal and does not count as exited, so a
  // hanging wait shows up here.
  EXPECT_TRUE(child.exited) << child.err;
  EXPECT_EQ(child.exit_code, 0) << child.err;
}

TEST(UTProcessTest, ShellLinesRunInTheirDirectoryWithOutputAppended) {
  Scratch scratch;
  std::string output = scratch.path + "/out";
  std::string line = "cd '" + scratch.path + "' ; pwd";
  EXPECT_EQ(ut_run_command_to_file(line.c_str(), output.c_str()), 0);
  EXPECT_EQ(ut_run_command_to_file("echo more; exit 3", output.c_str()), 3);
  EXPECT_EQ(read_file(output), scratch.path + "\nmore\n");
  // The output file cannot be opened, and this must not be mistaken for the 0 that the command
  // would return.
  EXPECT_EQ(ut_run_command_to_file("true", (scratch.path + "/no/dir/file").c_str()), -1);

  int process = 0;
  UTPipe *input = NULL;
  std::string copied = scratch.path + "/copied";
  ASSERT_TRUE(ut_spawn_with_output_file("cat; pwd", &process, &input, true, false, copied.c_str(), false, true,
                                        "/"));
  ASSERT_NE(input, nullptr);
  int count = 0;
  EXPECT_TRUE(input->write(&count, "typed\n", 6));
  // Closing the pipe gives cat its end of input. Waiting before this would never return, as cat
  // would go on reading.
  delete input;
  EXPECT_EQ(wait_for(process), 0);
  EXPECT_EQ(read_file(copied), "typed\n/\n");
  EXPECT_FALSE(ut_spawn_shell_line(" \t", &process, -1, -1, -1, 0));
  EXPECT_FALSE(ut_spawn_in_directory("true", &process, NULL, true, false, NULL, false, false, NULL));
}

}  // namespace
