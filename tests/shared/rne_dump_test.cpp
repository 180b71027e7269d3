/*
 * Checks where event logs are dumped, and what the user is told, when a program reports an error,
 * crashes or exits. The work happens in child processes, since they crash, change user or alter
 * their limits; the parent then judges the exit code, the captured output and the files left
 * behind. The fixture points TMP at a fresh directory, where per-process directories appear, and
 * tests that want a fixed place set QZT_RNE_DUMP_PATH before the child calls rne_dump_startup.
 * Per-process names contain the child's pid, so they are built in the child and, where the parent
 * needs them, sent back over stdout.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rne_dump.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "child_process.h"
#include "output_capture.h"
#include "temp_dir.h"
#include "gen_alloc.h"
#include "gen_identity.h"
#include "gen_lockfile.h"
#include "genout.h"
#include "rne_log.h"
#include "unprivileged.h"

namespace {

// The directory and a newline follow this text. The name is the one given to gen_setprogname;
// children that skip that call are reported as "N/A".
const char NOTICE[] = "Program \"crasher\" has encountered an error. RNE logs of this event are in ";
const std::string NOT_WRITTEN = "Program \"crasher\" has encountered an error. RNE logs of this event could not be written to ";

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Writes straight to the descriptor, so the text is not lost in a stdio buffer when the child
// crashes or leaves through _exit. Code 9 matches no exit code a test expects.
void say(const char *text) {
  if (write(STDOUT_FILENO, text, strlen(text)) < 0) _exit(9);
}

class CrashDumps : public ::testing::Test {
 protected:
  // A dump path inherited from the environment of the test run would redirect the dumps, so it is
  // cleared first.
  void SetUp() override {
    unsetenv("QZT_RNE_DUMP_PATH");
    setenv("TMP", dir_.c_str(), 1);
  }
  // setenv changes the test process itself, so the values would otherwise leak into later tests.
  void TearDown() override {
    unsetenv("QZT_RNE_DUMP_PATH");
    unsetenv("TMP");
  }

  // Must stay the first member: dir_ and then dumps_ are initialised from it in order of
  // declaration.
  TempDir temp_;
  const std::string dir_ = temp_.path();
  // Only a path at this point; nothing in the fixture creates the directory.
  const std::string dumps_ = dir_ + "/dumps";
};

// The per-process directory's name in the child that asks.
std::string default_dir(const std::string &tmp, int number) {
  char *user = gen_getusername();
  char name[4096];
  // The number is padded to four digits, so 2 ends the name in _0002. The test that takes every
  // number relies on this fixed width when it cuts off the suffix.
  snprintf(name, sizeof name, "%s/QZT_RNE_%s_%s_%d_%04d", tmp.c_str(), gen_gethostname(), user, (int)getpid(), number);
  gen_free_hook(user);
  return name;
}

TEST_F(CrashDumps, RelativeDumpPathBecomesAbsoluteInTheEnvironment) {
  // The child inherits this working directory, against which the relative path is resolved.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  setenv("QZT_RNE_DUMP_PATH", "dumps", 1);
  ChildResult child = run_in_child([] {
    rne_dump_startup();
    // The rewritten variable exists only in the child's environment, so its value has to come back
    // as output.
    say(getenv("QZT_RNE_DUMP_PATH"));
  });
  // Leaves the temporary directory again, so that later code does not run from a directory that
  // may be gone.
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(child.out, dumps_);
  EXPECT_TRUE(exists(dumps_));
}

// A number is taken by anything under its name, a link that leads nowhere
// included.
TEST_F(CrashDumps, PerProcessDirectoryTakesTheFirstFreeNumber) {
  // With taken at 2, number 0 is a directory and number 1 a dangling link, so the dump must land
  // in _0002. Each round has its own child and pid, so names from earlier rounds do not count.
  for (int taken = 0; taken <= 2; ++taken) {
    std::string tmp = dir_;
    ChildResult child = run_in_child([&] {
      for (int number = 0; number < taken; ++number) {
        if (number == 0)
          mkdir(default_dir(tmp, number).c_str(), 0755);
        else
          symlink("/nonexistent/x", default_dir(tmp, number).c_str());
      }
      gen_setprogname("crasher");
      rne_dump_startup();
      if (exists(default_dir(tmp, taken))) _exit(3);  // made only when a dump needs it
      rne_log_string("test", "event");
      const char *where = NULL;
      gen_rne_dumpnotice(&where);
      // The null test comes first because the comparison builds on a std::string, which compares
      // the text and not the pointer.
      bool dumped = where != NULL && where == default_dir(tmp, taken) &&
                    exists(std::string(where) + "/" + std::to_string(getpid()) + ".rne");
      _exit(dumped ? 0 : 4);
    });
    EXPECT_EQ(child.exit_code, 0) << taken;
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(child.err.rfind(NOTICE, 0), 0u) << child.err;
    // The first newline must also be the last character, so a second line fails. Empty output
    // would pass here, as both sides wrap to the same value, and is caught by the prefix test
    // above.
    EXPECT_EQ(child.err.find('\n'), child.err.size() - 1) << "one notice: " << child.err;
  }
}

TEST_F(CrashDumps, NoticeIntoTheDumpPathAndItsAbsence) {
  setenv("QZT_RNE_DUMP_PATH", dumps_.c_str(), 1);
  std::string dumps = dumps_;
  ChildResult child = run_in_child([&] {
    gen_setprogname("crasher");
    rne_dump_startup();
    rne_log_string("test", "event");
    const char *where = NULL;
    gen_rne_dumpnotice(&where);
    say(where != NULL ? where : "(null)");
  });
  EXPECT_EQ(child.out, dumps_);
  EXPECT_EQ(child.err, std::string(NOTICE) + dumps_ + "\n");

  // A dump path that cannot be made: no dump and no directory, and the
  // notice says so.
  std::string blocked = dir_ + "/file/dumps";
  // A regular file in place of the parent directory makes creation fail even for root, which mere
  // permissions would not.
  FILE *file = fopen((dir_ + "/file").c_str(), "w");
  fclose(file);
  setenv("QZT_RNE_DUMP_PATH", blocked.c_str(), 1);
  ChildResult refused = run_in_child([&] {
    rne_dump_startup();
    // Starting from a non-null value shows that the call itself stores NULL when there is no dump.
    const char *where = "unset";
    gen_rne_dumpnotice(&where);
    say(where != NULL ? where : "(null)");
  });
  EXPECT_EQ(refused.out, "(null)");
  EXPECT_EQ(refused.err, "Program \"N/A\" has encountered an error. RNE logs of this event could not be written to " +
                             blocked + "\n");
}

// A user the user database does not know dumps into a directory named by
// its user id.
TEST_F(CrashDumps, AUserWithoutAnEntryDumpsUnderItsUserId) {
  const unsigned stranger = 54321;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change the user";
  if (getpwuid(stranger) != nullptr) GTEST_SKIP() << "the user database knows uid 54321";
  const std::string tmp = dir_ + "/shared";
  // The other user must be able to pass through this directory to reach the shared one.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(tmp.c_str(), 0777), 0);
  // mkdir's mode is reduced by the umask, so the world-writable mode with the sticky bit is set
  // separately.
  ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
  setenv("TMP", tmp.c_str(), 1);
  ChildResult child = run_in_child([&] {
    ASSERT_TRUE(become_user(stranger));
    gen_setprogname("crasher");
    rne_dump_startup();
    rne_log_string("test", "event");
    const char *where = NULL;
    gen_rne_dumpnotice(&where);
    // Spelled out instead of taken from default_dir, which would repeat whatever gen_getusername
    // answers and so could not show that the user id is used.
    std::string expected = tmp + "/QZT_RNE_" + gen_gethostname() + "_54321_" + std::to_string(getpid()) + "_0000";
    EXPECT_EQ(std::string(where != NULL ? where : "(nothing)"), expected);
  });
  EXPECT_TRUE(child.exited && child.exit_code == 0) << child.err;
}

// The per-process directory's name can be foreseen, so someone may have
// made it first, with a link where the dump goes: nothing is ever written
// through the link, and another user's directory is not used at all.
TEST_F(CrashDumps, APreparedDirectoryIsNeverWrittenThrough) {
  const std::string victim = dir_ + "/victim";
  // Crosses the owner of the directory with the way the dump is started, by a call or from a
  // signal handler.
  const struct {
    const char *what;
    bool foreign;
    bool crash;
  } cases[] = {
      {"our own directory", false, false},
      {"our own directory, on a crash", false, true},
      {"another user's directory", true, false},
      {"another user's directory, on a crash", true, true},
  };
  for (const auto &c : cases) {
    if (c.foreign && geteuid() != 0) continue;  // chown needs root
    FILE *file = fopen(victim.c_str(), "w");
    fputs("precious", file);
    fclose(file);
    std::string tmp = dir_;
    ChildResult child = run_in_child([&] {
      gen_setprogname("crasher");
      rne_dump_startup();
      std::string prepared = default_dir(tmp, 0);
      std::string dump = prepared + "/" + std::to_string(getpid()) + ".rne";
      // Succeeds only because startup has not made the directory yet; the link is in place before
      // the first dump.
      ASSERT_EQ(mkdir(prepared.c_str(), 0777), 0);
      ASSERT_EQ(symlink(victim.c_str(), dump.c_str()), 0);
      if (c.foreign) {
        // The child still runs as root and could write here regardless, so permissions cannot be
        // what keeps the dump out.
        ASSERT_EQ(chown(prepared.c_str(), 65534, 65534), 0);
      }
      // Sent before the crash, since the parent needs the path for the expected notice and for
      // listing the directory.
      say(prepared.c_str());
      rne_log_string("test", "event");
      if (c.crash) {
        // Called explicitly here; the tests that set a dump path rely on rne_dump_startup alone to
        // have the crash caught.
        rne_install_crash_handlers();
        raise(SIGSEGV);
      }
      // Starts after the set-up, so the text compared below comes from the notice call alone.
      OutputCapture capture;
      const char *where = "unset";
      gen_rne_dumpnotice(&where);
      if (c.foreign) {
        EXPECT_EQ(where, nullptr);
        EXPECT_EQ(capture.joined(), "3:The directory " + prepared + " is not used: it belongs to another user");
        return;
      }
      EXPECT_EQ(std::string(where != NULL ? where : "(null)"), prepared);
      struct stat st;
      // lstat looks at the name itself: a link still in place would show as a link, so a regular
      // file means it was replaced.
      EXPECT_EQ(lstat(dump.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << std::oct << st.st_mode;
    });
    EXPECT_TRUE(child.exited) << c.what << ": " << child.err;
    EXPECT_EQ(child.exit_code, c.crash ? 1 : 0) << c.what << ": " << child.err;
    std::ifstream read_back(victim);
    std::string contents((std::istreambuf_iterator<char>(read_back)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(contents == "precious") << c.what << ": the file behind the link was written";
    if (c.foreign && c.crash) {
      EXPECT_EQ(child.err, NOT_WRITTEN + child.out + "\n") << c.what;
    }
    // An empty output means the child failed before naming its directory, which leaves nothing to
    // list.
    if (!c.foreign && !child.out.empty()) {
      DIR *listing = opendir(child.out.c_str());
      int files = 0;
      while (listing != NULL && readdir(listing) != NULL) files++;
      if (listing != NULL) closedir(listing);
      // readdir also returns the two dot entries, so 3 leaves room for the dump alone and a stray
      // temporary file would be noticed.
      EXPECT_EQ(files, 3) << c.what << ": the dump, . and ..";
    }
  }
}

// Whatever stands under the per-process directory's name on a crash (a link,
// a FIFO, a file) keeps the logs out, and the user is told so.
TEST_F(CrashDumps, ACrashSaysWhenSomethingPlantedKeepsTheLogsOut) {
  // Each plant function returns 0 on success. For the file, a failed open passes -1 to close,
  // which fails too, so one check covers both calls.
  const struct {
    const char *what;
    std::function<int(const std::string &)> plant;
  } cases[] = {
      {"dangling link", [](const std::string &name) { return symlink("/nonexistent/x", name.c_str()); }},
      {"FIFO", [](const std::string &name) { return mkfifo(name.c_str(), 0600); }},
      {"file", [](const std::string &name) { return close(open(name.c_str(), O_CREAT | O_WRONLY, 0600)); }},
  };
  for (const auto &c : cases) {
    std::string tmp = dir_;
    ChildResult child = run_in_child([&] {
      gen_setprogname("crasher");
      rne_dump_startup();
      std::string prepared = default_dir(tmp, 0);
      ASSERT_EQ(c.plant(prepared), 0);
      say(prepared.c_str());
      rne_install_crash_handlers();
      // No event is recorded by the test before this crash, and the notice must appear all the
      // same.
      raise(SIGSEGV);
    });
    EXPECT_TRUE(child.exited && child.exit_code == 1) << c.what << ": " << child.err;
    EXPECT_EQ(child.err, NOT_WRITTEN + child.out + "\n") << c.what;
    unlink(child.out.c_str());
  }
}

// Another user may take every number of the per-process directory's name
// before the program starts: a dump then has no place, and the user is told
// so instead of nothing.
TEST_F(CrashDumps, ADumpWithEveryDirectoryNameTakenSaysSo) {
  for (bool crash : {false, true}) {
    std::string tmp = dir_;
    ChildResult child = run_in_child([&] {
      // Fills 0000 to 9999, all that four digits can hold. The child does this itself because the
      // names contain its pid.
      for (int number = 0; number < 10000; ++number)
        ASSERT_EQ(close(open(default_dir(tmp, number).c_str(), O_CREAT | O_WRONLY, 0600)), 0);
      std::string base = default_dir(tmp, 0);
      // Drops the five characters of "_0000"; the parent appends "_NNNN" to what is left.
      say(base.substr(0, base.size() - 5).c_str());
      gen_setprogname("crasher");
      rne_dump_startup();
      rne_log_string("test", "event");
      if (crash) {
        rne_install_crash_handlers();
        raise(SIGSEGV);
      }
      const char *where = "unset";
      gen_rne_dumpnotice(&where);
      EXPECT_EQ(where, nullptr);
    });
    EXPECT_TRUE(child.exited && child.exit_code == (crash ? 1 : 0)) << crash << ": " << child.err;
    EXPECT_EQ(child.err, NOT_WRITTEN + child.out + "_NNNN (every number is taken)\n") << crash;
    EXPECT_EQ(system(("find '" + dir_ + "' -name 'QZT_RNE_*' -delete").c_str()), 0);
  }
}

// A dump path that cannot be made (a file in its way, a missing parent)
// still catches a crash, which says where the logs could not go.
TEST_F(CrashDumps, ACrashWithADumpPathThatCannotBeMadeSaysSo) {
  FILE *file = fopen((dir_ + "/file").c_str(), "w");
  fclose(file);
  // The first path fails because a file stands where a directory is needed, the second because its
  // parent does not exist and is not created for it.
  for (const std::string &path : {dir_ + "/file/dumps", dir_ + "/missing/dumps"}) {
    setenv("QZT_RNE_DUMP_PATH", path.c_str(), 1);
    ChildResult child = run_in_child([] {
      gen_setprogname("crasher");
      rne_dump_startup();
      raise(SIGSEGV);
      // Reached only if the signal is survived; 5 then tells that apart from the expected exit
      // with 1.
      _exit(5);
    });
    EXPECT_TRUE(child.exited && child.exit_code == 1) << path << ": " << child.err;
    EXPECT_EQ(child.err, NOT_WRITTEN + path + "\n") << path;
  }
}

// Writes past size bytes fail instead of ending the process.
void limit_file_size(rlim_t size) {
  signal(SIGXFSZ, SIG_IGN);
  // The hard limit is lowered along with the soft one.
  struct rlimit limit = {size, size};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(8);
}

// Recurses until the stack runs out; the limit only keeps the compiler from
// calling the recursion endless.
volatile int recursion_limit = 1 << 30;

TEST_F(CrashDumps, OverlongDirectoriesAreRefusedNotOverflowed) {
  // 5005 characters, more than the 4096 bytes Linux allows for a path. Both variables get such a
  // value, so neither offers a usable directory.
  const std::string overlong = "/tmp/" + std::string(5000, 'd');
  setenv("TMP", overlong.c_str(), 1);
  setenv("QZT_RNE_DUMP_PATH", (overlong + "/dumps").c_str(), 1);
  ChildResult child = run_in_child([] {
    rne_dump_startup();
    rne_log_string("test", "event");
    const char *where = "unset";
    gen_rne_dumpnotice(&where);
    say(where != NULL ? where : "(null)");
  });
  EXPECT_EQ(child.out, "(null)");
  // The notice must still carry the refused path in full, all 5011 characters of it.
  EXPECT_EQ(child.err, "Program \"N/A\" has encountered an error. RNE logs of this event could not be written to " +
                           overlong + "/dumps\n");
}

// Each level keeps at least 1 KiB in use, so the limit of 2^30 levels would need about 1 TiB of
// stack. The volatile array and the addition after the call keep the compiler from turning the
// recursion into a loop.
__attribute__((noinline)) int overflow_stack(int depth) {
  volatile char frame[1024];
  frame[0] = (char)depth;
  if (depth >= recursion_limit) return frame[0];
  return overflow_stack(depth + 1) + frame[0];
}

// A store into a page that may not be touched.
void write_to_forbidden_page() {
  // Unlike raise, this is a real fault: a handler that simply returned would run the same store
  // again and fault without end.
  void *page = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) _exit(6);
  *(volatile int *)page = 1;
}

TEST_F(CrashDumps, ACrashLeavesItsDumpAndNoticeAndExitsWithOne) {
  setenv("QZT_RNE_DUMP_PATH", dumps_.c_str(), 1);
  const struct {
    const char *what;
    void (*crash)();
  } cases[] = {
      {"segmentation fault", [] { raise(SIGSEGV); }},
      {"bus error", [] { raise(SIGBUS); }},
      {"abort", [] { abort(); }},
      {"store into a forbidden page", write_to_forbidden_page},
      // Only a handler on a stack of its own can run after this one.
      {"stack overflow", [] { overflow_stack(0); }},
  };
  // Holding held.txt creates held.lock beside it, and the check after the crash expects that file
  // to be gone.
  const std::string locked = dir_ + "/held.txt";
  for (const auto &c : cases) {
    ChildResult child = run_in_child([&] {
      gen_setprogname("crasher");
      rne_dump_startup();
      // An exit handler must not run from the signal.
      atexit([] { say("exit handler ran"); });
      GenLock *lock = NULL;
      if (!gen_lock(locked.c_str(), &lock, 0, -1)) _exit(2);
      rne_log_string("test", "before the crash");
      c.crash();
      _exit(5);
    });
    std::string dump = dumps_ + "/";
    EXPECT_TRUE(child.exited) << c.what;
    EXPECT_EQ(child.exit_code, 1) << c.what;
    // Empty output is the proof that the exit handler did not run, since it would have printed.
    EXPECT_EQ(child.out, "") << c.what;
    EXPECT_EQ(child.err, std::string(NOTICE) + dumps_ + "\n") << c.what;
    EXPECT_FALSE(exists(dir_ + "/held.lock")) << c.what;
    EXPECT_EQ(system(("test -n \"$(ls '" + dumps_ + "')\"").c_str()), 0) << c.what << ": no dump";
    // Without this the next case could pass its check on the dump left by this one.
    EXPECT_EQ(system(("rm -f '" + dumps_ + "'/*.rne").c_str()), 0);
  }
}

// A dump that could not be written is not announced as written: the
// notice says so, and no directory is handed on as holding the logs.
TEST_F(CrashDumps, ADumpThatCannotBeWrittenIsReportedAsSuch) {
  setenv("QZT_RNE_DUMP_PATH", dumps_.c_str(), 1);
  const std::string failed =
      "Program \"crasher\" has encountered an error. RNE logs of this event could not be written to " + dumps_ + "\n";
  const struct {
    const char *what;
    bool crash;
    void (*block)(const std::string &dump);
  } cases[] = {
      {"a directory has the dump's name", false, [](const std::string &dump) { mkdir(dump.c_str(), 0755); }},
      {"a directory has the dump's name, on a crash", true,
       [](const std::string &dump) { mkdir(dump.c_str(), 0755); }},
      {"the file size limit cuts the dump short", false, [](const std::string &) { limit_file_size(16); }},
      {"the file size limit cuts the dump short, on a crash", true, [](const std::string &) { limit_file_size(16); }},
  };
  for (const auto &c : cases) {
    std::string dumps = dumps_;
    ChildResult child = run_in_child([&] {
      gen_setprogname("crasher");
      rne_dump_startup();
      rne_log_string("test", "event");
      // Runs after startup, which creates the dump directory, and after the event is recorded, so
      // only the writing of the dump is obstructed.
      c.block(dumps + "/" + std::to_string(getpid()) + ".rne");
      if (c.crash) {
        raise(SIGSEGV);
        _exit(5);
      }
      const char *where = "unset";
      gen_rne_dumpnotice(&where);
      EXPECT_EQ(where, nullptr) << c.what;
    });
    EXPECT_TRUE(child.exited) << c.what;
    EXPECT_EQ(child.exit_code, c.crash ? 1 : 0) << c.what;
    EXPECT_EQ(child.err, failed) << c.what;
    // Counts regular files only, so the directory planted under the dump's name does not disturb
    // the check.
    EXPECT_EQ(system(("test -z \"$(find '" + dumps_ + "' -type f)\"").c_str()), 0) << c.what << ": a dump cut short was left";
    // Recursive, because the planted directories have to go as well.
    EXPECT_EQ(system(("rm -rf '" + dumps_ + "'/*").c_str()), 0);
  }
}

TEST_F(CrashDumps, ExitDumpOnlyWithADumpPath) {
  setenv("QZT_RNE_DUMP_PATH", dumps_.c_str(), 1);
  ChildResult child = run_in_child([] {
    rne_dump_startup();
    rne_log_string("test", "event");
    say(std::to_string(getpid()).c_str());
    // exit rather than _exit, so that exit handlers run; the dump appears without any call for a
    // notice, and nothing is printed.
    exit(0);
  });
  EXPECT_TRUE(exists(dumps_ + "/" + child.out + ".rne"));
  EXPECT_EQ(child.err, "");
}

}  // namespace
