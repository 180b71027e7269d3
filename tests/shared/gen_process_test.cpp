#include "gen_process.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "child_process.h"

namespace {

const char *const helper = STREAM_CHILD;

int spawn(const std::string &line, const char *options) {
  std::string copy = line;
  return gen_spawn_ex(&copy[0], options);
}

TEST(GenProcessTest, SpawnReturnsTheExitStatus) {
  struct Case {
    std::string line;
    int status;
  };
  const Case cases[] = {
      {std::string(helper) + " --exit 7", 7},
      {std::string(helper) + " --args 'one arg' \"two\"", 0},
      {"exit 3", 3},
      {std::string(helper) + " --signal 9", 137},
      {"/no/such/program", 127},
  };
  for (const Case &c : cases) EXPECT_EQ(spawn(c.line, "q"), c.status) << c.line;
}

TEST(GenProcessTest, AQuietChildWritesNothingOfOurs) {
  ChildResult loud = run_in_child([] { spawn(std::string(helper) + " --out 5 --err 3", ""); });
  EXPECT_EQ(loud.out, "01234");
  EXPECT_EQ(loud.err, "012");
  ChildResult quiet = run_in_child([] { spawn(std::string(helper) + " --out 5 --err 3", "xq"); });
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
}

TEST(GenProcessTest, ExecPassesTheArgumentsAsGiven) {
  ChildResult result = run_in_child([] {
    char a0[] = "stream_child";
    char a1[] = "--args";
    char a2[] = "two words";
    char a3[] = "\"quoted\"";
    char a4[] = "";
    char *argv[] = {a0, a1, a2, a3, a4, NULL};
    signal(SIGPIPE, SIG_IGN);
    gen_execv_quoted(helper, argv);
    _exit(99);
  });
  EXPECT_EQ(result.out, "two words\n\"quoted\"\n\n");
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(run_in_child([] {
              char name[] = "missing";
              char *argv[] = {name, NULL};
              _exit(gen_execv_quoted("/no/such/program", argv) == -1 ? 5 : 6);
            }).exit_code,
            5);
}

TEST(GenProcessTest, ProcessesAreAliveUntilTheyEnd) {
  EXPECT_TRUE(gen_isprocessalive(gen_getpid()));
  EXPECT_EQ(gen_getpid(), (unsigned)getpid());
  EXPECT_FALSE(gen_isprocessalive(0));
  // Ids that would address process groups are no process.
  EXPECT_FALSE(gen_isprocessalive(0xFFFFFFFFu));
  pid_t child = fork();
  if (child == 0) _exit(0);
  // Ended but not yet collected: no longer alive.
  for (int i = 0; i < 100000 && gen_isprocessalive((unsigned)child); i++) usleep(100);
  EXPECT_FALSE(gen_isprocessalive((unsigned)child));
  waitpid(child, NULL, 0);
  EXPECT_FALSE(gen_isprocessalive((unsigned)child));
}

TEST(GenProcessTest, WaitingOnDescriptors) {
  const int none[] = {-1, -1};
  EXPECT_EQ(gen_waitfds(20, 2, none), 20u);
  EXPECT_EQ(gen_waitfds(5, 0, none), 5u);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const int fds[] = {-1, pair[0]};
  EXPECT_EQ(gen_waitfds(10, 2, fds), 10u);
  ASSERT_EQ(write(pair[1], "x", 1), 1);
  unsigned spent = gen_waitfds(60000, 2, fds);
  EXPECT_GE(spent, 1u);
  EXPECT_LE(spent, 60000u);
  close(pair[0]);
  close(pair[1]);
}

TEST(GenProcessTest, TheCpuTimeLimitEndsTheProcess) {
  ChildResult result = run_in_child([] {
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    gen_setcputimelimit(1);
    for (volatile unsigned long i = 0;; i++) {
    }
  });
  EXPECT_FALSE(result.exited);
  EXPECT_EQ(result.signal, SIGXCPU);
}

TEST(GenProcessTest, SleepsAndPriority) {
  EXPECT_EQ(gen_sleep(0), 0);
  EXPECT_EQ(gen_yield(), 0);
  ChildResult result = run_in_child([] { _exit(gen_setlowpriority(1) ? 0 : 1); });
  EXPECT_EQ(result.exit_code, 0);
}

}  // namespace
