/*
 * Exercises the start-up call gen_init and what it leaves behind, running each scenario in a child
 * process so that closed streams, signal settings and exit handlers stay out of the test process.
 * The child reports through its standard output or its exit code, and the parent compares that
 * with the expected result. The fixture points TMP at a fresh temporary directory and clears
 * QZT_RNE_DUMP_PATH, so that just the exit-order scenario asks for a dump. That scenario depends
 * on which handlers are registered before gen_init and which after it.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gen_init.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"
#include "gen_alloc.h"
#include "gen_cwd.h"
#include "gen_deleteable.h"
#include "gen_lockfile.h"
#include "gen_path.h"
#include "genout.h"
#include "rne_log.h"

// The lock files' exit handler stops returning memory to the heap on
// purpose; the children here that end through it would be reported leaking.
bool leaks_expected_at_exit;
// LeakSanitizer finds this hook by its name, hence the C linkage, and skips its check when the
// result is nonzero. A child sets the flag in its own copy of memory, so the parent stays checked.
extern "C" int __lsan_is_turned_off() { return leaks_expected_at_exit ? 1 : 0; }

namespace {

// Writes straight to the descriptor, so text from exit handlers keeps its order and nothing is
// lost in a stdio buffer at _exit.
void say(const std::string &text) {
  if (write(STDOUT_FILENO, text.data(), text.size()) < 0) _exit(9);
}

class StartUp : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("QZT_RNE_DUMP_PATH");
    setenv("TMP", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QZT_RNE_DUMP_PATH");
    unsetenv("TMP");
  }
  // An executable file in the temporary directory.
  std::string program(const std::string &name) const {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes the file at the end of this statement, before chmod runs.
    std::ofstream(path) << "#!/bin/sh\n";
    chmod(path.c_str(), 0755);
    return path;
  }

  TempDir temp_;
  // Must follow temp_, as members are initialised in the order of their declaration.
  const std::string dir_ = temp_.path();
};

TEST_F(StartUp, ProgramNameAndPath) {
  char own[4096] = "";
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(readlink("/proc/self/exe", own, sizeof own - 1), 0);
  const std::string own_name = gen_basename(own);
  // A bare argv0 leads to the running executable's path and name. With a real path, a trailing
  // .exe in either case is dropped from the name alone: tool.Exe gives "tool", while a.b stays
  // whole.
  const struct {
    std::string argv0, path, name;
  } cases[] = {
      {"prog", own, own_name},
      {"PROG.EXE", own, own_name},
      {program("PROG.EXE"), dir_ + "/PROG.EXE", "PROG"},
      {program("tool.Exe"), dir_ + "/tool.Exe", "tool"},
      {program("a.b"), dir_ + "/a.b", "a.b"},
  };
  for (const auto &c : cases) {
    ChildResult child = run_in_child([&] {
      gen_init(c.argv0.c_str(), 0, 0);
      say(std::string(gen_getprogpath()) + "|" + gen_getprogname() + "|" + gen_getpathsep() + "|" +
          std::to_string(errno));
    });
    EXPECT_EQ(child.out, c.path + "|" + c.name + "|/|0") << c.argv0;
    EXPECT_EQ(child.err, "") << c.argv0;
  }
}

TEST_F(StartUp, BrokenPipesGiveAnError) {
  ChildResult child = run_in_child([] {
    gen_init("prog", 0, 0);
    int fds[2];
    if (pipe(fds) != 0) _exit(2);
    close(fds[0]);
    // Writing to a pipe without a reader raises SIGPIPE, which by default kills the process.
    // Getting as far as the EPIPE test shows that the signal no longer does.
    bool refused = write(fds[1], "x", 1) < 0 && errno == EPIPE;
    _exit(refused ? 0 : 3);
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.exit_code, 0);
}

// A program started with standard streams closed would give their numbers
// to the next files it opens, and its messages would land in them.
TEST_F(StartUp, MessagesNeverLandInAFileOpenedWhereAStandardStreamWasClosed) {
  const std::vector<std::vector<int>> cases = {{1}, {2}, {1, 2}, {0, 1, 2}};
  for (const auto &closed : cases) {
    const std::string locked = dir_ + "/a.txt", lock_file = dir_ + "/a.lock";
    ChildResult child = run_in_child([&] {
      // A new file gets the lowest free descriptor: with 1 closed, the lock file would become
      // descriptor 1 and receive printf's text, unless gen_init had filled the gap.
      for (int fd : closed) close(fd);
      gen_init("prog", 0, 0);
      GenLock *lock = NULL;
      ASSERT_TRUE(gen_lock(locked.c_str(), &lock, 0, -1));
      struct stat before;
      ASSERT_EQ(stat(lock_file.c_str(), &before), 0);
      gen_warning("a message");
      printf("some output\n");
      // Without the flush the text could still sit in memory at the second stat, and the size
      // would prove nothing.
      fflush(stdout);
      struct stat after;
      ASSERT_EQ(stat(lock_file.c_str(), &after), 0);
      EXPECT_EQ(after.st_size, before.st_size) << closed.size() << " closed, the last " << closed.back();
      gen_unlock(lock);
      _exit(0);
    });
    EXPECT_TRUE(child.exited && child.exit_code == 0) << child.err;
  }
}

TEST_F(StartUp, LaterRunsReplaceTheNameButCheckTheInstallationOnce) {
  std::string inst = dir_ + "/inst";
  ASSERT_EQ(mkdir(inst.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((inst + "/defaults").c_str(), 0755), 0);
  std::ofstream(inst + "/defaults/.ide_sequence") << "1\n";
  std::ofstream(inst + "/defaults/.comp_sequence") << "1\n";
  std::string first = program("inst/first"), second = program("inst/second");
  ChildResult child = run_in_child([&] {
    gen_init(first.c_str(), 0, 0);
    // Unlinked from here on; a second check would end the process.
    unlink((inst + "/defaults/.comp_sequence").c_str());
    gen_init(second.c_str(), 0, 0);
    say(gen_getprogname());
  });
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(child.out, "second");
}

// The exit handlers run in the reverse order of their registration: the
// lock files' release, the deletion registry, the exit dump, then the
// support library's clean-up.
class Witness : public DeleteAble {
 public:
  explicit Witness(std::string lock_file) : lock_file_(lock_file) {}
  // Runs when the registry deletes the object during exit. The no-op free hook and the vanished
  // lock file are the two signs that the locks' handler came first.
  ~Witness() override {
    bool released = gen_free_hook == gen_free_noop && access(lock_file_.c_str(), F_OK) != 0;
    say(released ? "registry after locks;" : "registry before locks;");
  }

 private:
  std::string lock_file_;
};

TEST_F(StartUp, ExitHandlersRunInTheirOrder) {
  const std::string dumps = dir_ + "/dumps";
  const std::string locked = dir_ + "/held.txt";
  setenv("QZT_RNE_DUMP_PATH", dumps.c_str(), 1);
  // Static because atexit takes plain function pointers, so its lambdas can't capture locals.
  static std::string dump_file;
  dump_file = dumps + "/";
  ChildResult child = run_in_child([&] {
    leaks_expected_at_exit = true;
    // The dump is named after the process id, which is known only inside the child.
    dump_file += std::to_string(getpid()) + ".rne";
    // Registered before gen_init, so it runs after the handlers that gen_init adds.
    atexit([] {
      bool cleaned = gen_getprogname() == NULL && gen_getprogpath() == NULL;
      say(std::string(access(dump_file.c_str(), F_OK) == 0 ? "dumped;" : "not dumped;") +
          (cleaned ? "cleaned up" : "not cleaned up"));
    });
    gen_init("prog", 0, 0);
    // Registered after gen_init, so it runs while the dump is still to come and the program name
    // still exists.
    atexit([] {
      say(access(dump_file.c_str(), F_OK) == 0 ? "dump too early;" : "before the dump;");
      say(gen_getprogname() != NULL ? "name kept;" : "name gone;");
    });
    DeleteAble::deleteAtExit(new Witness(dir_ + "/held.lock"), 1.0f);
    GenLock *lock = NULL;
    // Left locked on purpose, so that the release falls to the exit handler.
    if (!gen_lock(locked.c_str(), &lock, 0, -1)) _exit(2);
    rne_log_string("test", "something to dump");
    // _exit would skip the handlers under test.
    exit(0);
  });
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(child.out, "registry after locks;before the dump;name kept;dumped;cleaned up");
}

}  // namespace
