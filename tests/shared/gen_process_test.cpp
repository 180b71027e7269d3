#include "gen_process.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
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

// A child of ours that names another process (of its own making) through a
// pipe, and ends, with that process, once the test closes the other pipe.
class Middle {
 public:
  explicit Middle(void (*start)(int report, int hold)) {
    int report[2], hold[2];
    if (pipe(report) != 0 || pipe(hold) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(report[0]);
      close(hold[1]);
      start(report[1], hold[0]);
      wait_for_close(hold[0]);
      _exit(0);
    }
    close(report[1]);
    close(hold[0]);
    report_ = report[0];
    hold_ = hold[1];
  }
  ~Middle() {
    close(hold_);
    close(report_);
    waitpid(pid_, NULL, 0);
  }
  pid_t named() {
    pid_t pid = 0;
    return read(report_, &pid, sizeof pid) == sizeof pid ? pid : 0;
  }
  static void wait_for_close(int fd) {
    char byte;
    while (read(fd, &byte, 1) > 0) {
    }
  }

 private:
  pid_t pid_;
  int report_, hold_;
};

void report(int fd, pid_t pid) {
  if (write(fd, &pid, sizeof pid) != sizeof pid) _exit(2);
}

// Waits until the process has ended, without collecting it: it stays a
// zombie.
void until_ended(pid_t pid) {
  siginfo_t info;
  while (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

// Starts a process that ends at once and stays uncollected by its parent.
void ended_uncollected_child(int fd, const char *name) {
  pid_t child = fork();
  if (child == 0) {
    if (name != NULL) prctl(PR_SET_NAME, name);
    _exit(0);
  }
  until_ended(child);
  report(fd, child);
}

void running_child(int fd, int hold) {
  pid_t child = fork();
  if (child == 0) {
    Middle::wait_for_close(hold);
    _exit(0);
  }
  report(fd, child);
}

// A process that has ended is no longer alive, whether or not its parent
// has collected it and whether or not it is ours: a caller waiting for it
// to end must not wait for ever. One whose name looks like a state in the
// system's status line is read right.
TEST(GenProcessTest, EndedButUncollectedProcessesAreNotAlive) {
  const struct {
    const char *what;
    void (*start)(int report, int hold);
    bool alive;
  } cases[] = {
      {"a running process of another parent", running_child, true},
      {"an ended process of another parent", [](int fd, int) { ended_uncollected_child(fd, NULL); }, false},
      {"an ended process named like a running one", [](int fd, int) { ended_uncollected_child(fd, "z) R 1 (x"); }, false},
  };
  for (const auto &c : cases) {
    Middle parent(c.start);
    pid_t pid = parent.named();
    ASSERT_GT(pid, 0) << c.what;
    EXPECT_EQ(gen_isprocessalive((unsigned)pid), c.alive) << c.what;
  }
  pid_t child = fork();
  if (child == 0) _exit(0);
  until_ended(child);
  EXPECT_FALSE(gen_isprocessalive((unsigned)child)) << "an ended child of ours, not yet collected";
  waitpid(child, NULL, 0);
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
