#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "gen_lockfile.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.h"
#include "gen_alloc.h"
#include "genout.h"
#include "output_capture.h"
#include "plat_lock.h"
#include "temp_dir.h"
#include "unprivileged.h"

// The exit handler stops returning memory to the heap on purpose; a process
// that ends through it would otherwise be reported as leaking.
bool leaks_expected_at_exit;
extern "C" int __lsan_is_turned_off() { return leaks_expected_at_exit ? 1 : 0; }

namespace {

class LockFiles : public ::testing::Test {
 protected:
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  static bool exists(const std::string &name) { return access(name.c_str(), F_OK) == 0; }
  static std::string host_id() {
    u64 serial = 0;
    gen_getvolumeserial(&serial);
    char text[32];
    snprintf(text, sizeof text, "Disk%llx", (unsigned long long)serial);
    return text;
  }
  static std::string bytes_of(const std::string &name) {
    std::ifstream file(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  static void write_file(const std::string &name, const std::string &bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
  }
  static std::string record(u32 pid, const std::string &host) {
    std::string bytes;
    u32 length = (u32)host.size() + 1;
    for (u32 value : {pid, length})
      for (int shift = 0; shift < 32; shift += 8) bytes += (char)(value >> shift);
    return bytes + host + '\0';
  }
  static void make_old(const std::string &name) {
    struct timespec times[2] = {{time(NULL) - 3600, 0}, {time(NULL) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
  }
  // The id of a process that has ended and been reaped.
  static pid_t dead_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, NULL, 0);
    return pid;
  }

  TempDir temp_;
  const std::string dir_ = temp_.path();
};

// A child that takes a lock, reports through a pipe whether it did, and holds
// it until the parent closes its end of the other pipe; as another user when
// unprivileged is set.
class Holder {
 public:
  Holder(const std::string &path, int timeout, bool unprivileged = false) {
    int report[2], hold[2];
    if (pipe(report) != 0 || pipe(hold) != 0) abort();
    pid_ = fork();
    if (pid_ == 0) {
      // Pipes of other holders stay open only in their parent, so that each
      // holder sees its own end.
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != report[1] && fd != hold[0]) close(fd);
      if (unprivileged && !become_unprivileged()) _exit(4);
      GenLock *lock = NULL;
      char taken = gen_lock(path.c_str(), &lock, timeout, -1) ? 'y' : 'n';
      if (write(report[1], &taken, 1) != 1) _exit(2);
      char byte;
      while (read(hold[0], &byte, 1) > 0) {
      }
      _exit(gen_unlock(lock) || taken == 'n' ? 0 : 3);
    }
    close(report[1]);
    close(hold[0]);
    report_ = report[0];
    hold_ = hold[1];
  }
  ~Holder() {
    release();
    waitpid(pid_, NULL, 0);
  }
  bool taken() {
    char answer = 0;
    return read(report_, &answer, 1) == 1 && answer == 'y';
  }
  void release() {
    if (hold_ >= 0) close(hold_);
    if (report_ >= 0) close(report_);
    hold_ = report_ = -1;
  }
  void kill_now() {
    kill(pid_, SIGKILL);
    waitpid(pid_, NULL, 0);
    release();
  }

 private:
  pid_t pid_;
  int report_ = -1;
  int hold_ = -1;
};

TEST_F(LockFiles, NamesTheLockFileBesideThePath) {
  mkdir(path("dir").c_str(), 0755);
  const struct {
    const char *locked, *lock_file;
  } cases[] = {
      {"name.txt", "name.lock"},
      {"name.lock", "name.lock"},
      {"noext", "noext.lock"},
      {"dir/", "dir_.lock"},
  };
  for (const auto &c : cases) {
    GenLock *lock = NULL;
    ASSERT_TRUE(gen_lock(path(c.locked).c_str(), &lock, 0, -1)) << c.locked;
    EXPECT_EQ(gen_lockname(lock), path(c.lock_file));
    EXPECT_TRUE(exists(path(c.lock_file))) << c.locked;
    EXPECT_TRUE(gen_unlock(lock));
    EXPECT_FALSE(exists(path(c.lock_file))) << c.locked;
  }
}

// A lock file is this user's alone, whatever the umask: mode 0600, so that
// another user can neither open it nor hold a shared lock on it, which would
// keep everybody from taking or breaking it. So for every lock the program
// takes: a file's, a directory's, one of its own (the router's instance
// file, the data directories) and the guard under which a dead owner's lock
// is broken. The directory lets anybody in: only the lock's mode keeps
// another user out.
TEST_F(LockFiles, EveryLockFileIsThisUsersAlone) {
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
  const struct {
    const char *what, *locked, *lock_file;
    bool own;
  } cases[] = {
      {"a file's", "name.txt", "name.lock", false},
      {"a directory's", "dir/", "dir_.lock", false},
      {"one of this user's own", "own.txt", "own.lock", true},
      {"the guard of a dead owner's lock", "x.lock._rlock", "x.lock.lock", false},
  };
  const bool root = geteuid() == 0;
  const mode_t umask_before = umask(0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    GenLock *lock = NULL;
    bool hard = false, foreign = false;
    const std::string locked = path(c.locked), lock_file = path(c.lock_file);
    ASSERT_TRUE(c.own ? gen_lockfile_own(locked.c_str(), &lock, 0, -1, &hard, &foreign)
                      : gen_lock(locked.c_str(), &lock, 0, -1));
    struct stat info;
    ASSERT_EQ(lstat(lock_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, geteuid());
    if (root) {
      ChildResult other = run_in_child([&] {
        ASSERT_TRUE(become_unprivileged());
        int fd = open(lock_file.c_str(), O_RDONLY | O_NONBLOCK);
        printf("%s", fd < 0 ? strerror(errno) : "opened");
      });
      EXPECT_EQ(other.out, strerror(EACCES)) << other.err;
    }
    EXPECT_TRUE(gen_unlock(lock));
  }
  umask(umask_before);
  if (!root) GTEST_SKIP() << "the modes hold; that another user cannot open a lock file needs root to play him";
}

TEST_F(LockFiles, RecordBytes) {
  std::string name = path("golden");
  FILE *file = fopen(name.c_str(), "wb");
  ASSERT_TRUE(gen_write_lockrecord((u32)fileno(file), "Disk1a2b", 0x01020304u));
  fclose(file);
  const unsigned char golden[] = {0x04, 0x03, 0x02, 0x01, 0x09, 0x00, 0x00, 0x00, 'D',
                                  'i',  's',  'k',  '1',  'a',  '2',  'b',  0x00};
  EXPECT_EQ(bytes_of(name), std::string((const char *)golden, sizeof golden));

  GenLock *lock = NULL;
  ASSERT_TRUE(gen_lock(path("held.txt").c_str(), &lock, 0, -1));
  EXPECT_EQ(bytes_of(path("held.lock")), record((u32)getpid(), host_id()));
  gen_unlock(lock);
}

TEST_F(LockFiles, HostIdIsStableAndHexadecimal) {
  std::string id = host_id();
  EXPECT_EQ(id.rfind("Disk", 0), 0u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
  EXPECT_EQ(run_in_child([&] { _exit(host_id() == id ? 0 : 1); }).exit_code, 0);
}

TEST_F(LockFiles, OfTwoRacingProcessesExactlyOneWins) {
  for (int round = 0; round < 10; ++round) {
    Holder first(path("race.txt"), 0), second(path("race.txt"), 0);
    EXPECT_EQ((first.taken() ? 1 : 0) + (second.taken() ? 1 : 0), 1) << "round " << round;
  }
}

TEST_F(LockFiles, OfTwoProcessesBreakingADeadOwnersLockExactlyOneWins) {
  for (int round = 0; round < 10; ++round) {
    write_file(path("race.lock"), record((u32)dead_pid(), host_id()));
    Holder first(path("race.txt"), 0), second(path("race.txt"), 0);
    EXPECT_EQ((first.taken() ? 1 : 0) + (second.taken() ? 1 : 0), 1) << "round " << round;
  }
}

// What the processes of the contention test share.
struct Contention {
  std::atomic<int> holders, most_holders, rounds, foreign_names, hard_failures;
};

// An output hook that takes its time, as one that sends its messages away
// does: the breakers' "Breaking lock" warnings then overlap.
void slow_output(int, const char *, va_list) { usleep(1000); }

// The process that holds the lock on fd lets it go without removing the
// file, which it leaves old: the next taker has to break it.
void abandon(GenLock *lock) {
  struct timespec old[2] = {{time(NULL) - 3600, 0}, {time(NULL) - 3600, 0}};
  futimens((int)lock->handle, old);
  close((int)lock->handle);
}

bool names_own_file(const GenLock *lock) {
  struct stat opened, named;
  return fstat((int)lock->handle, &opened) == 0 && stat(gen_lockname(lock), &named) == 0 &&
         opened.st_ino == named.st_ino && opened.st_dev == named.st_dev;
}

// While holding the lock: counts the holders at once and any moment the
// name does not give the holder's own file.
void hold_and_check(const GenLock *lock, Contention *shared) {
  int now = ++shared->holders;
  for (int seen = shared->most_holders; now > seen && !shared->most_holders.compare_exchange_weak(seen, now);) {
  }
  for (int check = 0; check < 3; ++check) {
    if (!names_own_file(lock)) ++shared->foreign_names;
    usleep(200);
  }
  --shared->holders;
}

// One of the contending processes: takes the lock whenever it can, checks
// while it holds it that it is alone and that the name still gives its own
// file, and then releases or abandons it, until enough rounds have run.
void contend(const std::string &locked, Contention *shared, int rounds) {
  gen_output_hook = slow_output;
  srand((unsigned)getpid());
  for (time_t give_up = time(NULL) + 30; shared->rounds < rounds && time(NULL) < give_up;) {
    GenLock *lock = NULL;
    bool hard = false;
    if (!gen_lockfile(locked.c_str(), &lock, 0, 60, &hard)) {
      if (hard) ++shared->hard_failures;
      usleep(100 + rand() % 400);
      continue;
    }
    hold_and_check(lock, shared);
    if (++shared->rounds % 2 == 0)
      gen_unlock(lock);
    else
      abandon(lock);
  }
  _exit(0);
}

TEST_F(LockFiles, ProcessesBreakingOneStaleLockAgainAndAgainNeverHoldItTogether) {
  const int processes = 12, rounds = 400;
  void *memory = mmap(NULL, sizeof(Contention), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  Contention *shared = new (memory) Contention{};
  std::vector<pid_t> children;
  for (int n = 0; n < processes; ++n) {
    pid_t pid = fork();
    if (pid == 0) contend(path("contended.txt"), shared, rounds);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_GE(shared->rounds, rounds);
  EXPECT_EQ(shared->most_holders, 1);
  EXPECT_EQ(shared->foreign_names, 0);
  EXPECT_EQ(shared->hard_failures, 0);
  munmap(memory, sizeof(Contention));
}

// Takes the lock, checks while holding it that it is alone and that the name
// gives its own file, and dies holding it: the next taker has to break a
// dead owner's lock under the guard.
void take_and_die_holding(const std::string &locked, Contention *shared) {
  GenLock *lock = NULL;
  bool hard = false;
  if (!gen_lockfile(locked.c_str(), &lock, 30, -1, &hard)) _exit(hard ? 3 : 2);
  hold_and_check(lock, shared);
  _exit(0);
}

// A breaker that crashed right after making the guard of a dead owner's
// lock, before writing the guard's record, left the guard empty and unheld.
// That must not keep later takers out for ever, nor let two of them in.
TEST_F(LockFiles, AGuardLeftEmptyByACrashedBreakerKeepsNobodyOutForEver) {
  const int processes = 12;
  Holder owner(path("x.txt"), 0);
  ASSERT_TRUE(owner.taken());
  owner.kill_now();
  ChildResult breaker = run_in_child([&] {
    int failure = 0;
    if (plat_lock_create(path("x.lock.lock").c_str(), &failure) < 0) _exit(2);
    raise(SIGKILL);
  });
  ASSERT_EQ(breaker.signal, SIGKILL);
  struct stat guard;
  ASSERT_EQ(stat(path("x.lock.lock").c_str(), &guard), 0);
  ASSERT_EQ(guard.st_size, 0);

  void *memory = mmap(NULL, sizeof(Contention), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  Contention *shared = new (memory) Contention{};
  std::vector<pid_t> children;
  for (int n = 0; n < processes; ++n) {
    pid_t pid = fork();
    if (pid == 0) take_and_die_holding(path("x.txt"), shared);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(shared->most_holders, 1);
  EXPECT_EQ(shared->foreign_names, 0);
  munmap(memory, sizeof(Contention));
}

// A stale lock file that this user may not remove fails at once with one
// error, also for a caller that would wait without end.
TEST_F(LockFiles, AStaleLockThatMayNotBeRemovedIsAHardFailure) {
  const struct {
    const char *what;
    std::string bytes;
    bool old;
    int stale;
    const char *warning;
  } cases[] = {
      {"too old", "abc", true, 60, "4:Breaking lock on "},
      {"dead owner", record((u32)dead_pid(), host_id()), false, -1, ""},
  };
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // others may pass
  ASSERT_EQ(mkdir(path("ro").c_str(), 0755), 0);
  for (const auto &c : cases) {
    write_file(path("ro/stuck.lock"), c.bytes);
    if (c.old) make_old(path("ro/stuck.lock"));
    ASSERT_EQ(chmod(path("ro").c_str(), 0555), 0);
    ChildResult child = run_in_child([&] {
      // Root may remove anything: the child gives up its rights.
      ASSERT_TRUE(become_unprivileged());
      alarm(5);
      OutputCapture capture;
      GenLock *lock = NULL;
      bool hard = false;
      EXPECT_FALSE(gen_lockfile(path("ro/stuck.txt").c_str(), &lock, -1, c.stale, &hard)) << c.what;
      EXPECT_TRUE(hard) << c.what;
      std::string expected = std::string(c.warning).empty() ? "" : c.warning + path("ro/stuck.lock");
      EXPECT_EQ(capture.joined().rfind(expected, 0), 0u) << c.what << ": " << capture.joined();
      EXPECT_NE(capture.joined().find("3:Unable to remove the stale lock " + path("ro/stuck.lock") + ": Permission denied"), std::string::npos)
          << c.what << ": " << capture.joined();
      EXPECT_EQ(capture.messages().size(), expected.empty() ? 1u : 2u) << c.what << ": " << capture.joined();
    });
    EXPECT_TRUE(child.exited) << c.what;
    EXPECT_EQ(child.exit_code, 0) << c.what;
    ASSERT_EQ(chmod(path("ro").c_str(), 0755), 0);
    EXPECT_TRUE(exists(path("ro/stuck.lock"))) << c.what;
  }
}

TEST_F(LockFiles, ALiveHoldersLockIsNeverBroken) {
  Holder holder(path("held.txt"), 0);
  ASSERT_TRUE(holder.taken());
  make_old(path("held.lock"));
  OutputCapture capture;
  GenLock *lock = NULL;
  bool hard = true;
  EXPECT_FALSE(gen_lockfile(path("held.txt").c_str(), &lock, 0, 1, &hard));
  EXPECT_EQ(lock, nullptr);
  EXPECT_FALSE(hard);
  EXPECT_TRUE(exists(path("held.lock")));
  EXPECT_EQ(capture.joined(), "");
}

TEST_F(LockFiles, WaitingOutTheTimeoutIsNoHardFailure) {
  Holder holder(path("held.txt"), 0);
  ASSERT_TRUE(holder.taken());
  OutputCapture capture;
  for (int timeout : {0, 1}) {
    GenLock *lock = NULL;
    bool hard = true;
    EXPECT_FALSE(gen_lockfile(path("held.txt").c_str(), &lock, timeout, -1, &hard)) << timeout;
    EXPECT_FALSE(hard) << timeout;
  }
  EXPECT_EQ(capture.joined(), "");
}

// A process that opens each new lock file the moment it appears, and holds
// a shared lock on it when it comes first, may do so between the taker's
// exclusive create and its lock: the attempt is then busy, never a wait for
// as long as that process likes. (Another user cannot open our lock files at
// all; a process of this user's still can.)
TEST_F(LockFiles, AProcessThatOpensANewLockFileFirstMakesTheAttemptBusyNeverAWait) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t watcher = fork();
  if (watcher == 0) {
    int events = inotify_init();
    if (events < 0 || inotify_add_watch(events, dir_.c_str(), IN_CREATE) < 0) _exit(2);
    if (write(ready[1], "y", 1) != 1) _exit(3);
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = read(events, buffer, sizeof buffer)) > 0;) {
      for (char *at = buffer; at < buffer + got;) {
        const inotify_event *event = (const inotify_event *)at;
        at += sizeof(inotify_event) + event->len;
        int fd = open(path(event->name).c_str(), O_RDONLY | O_NONBLOCK);
        // Kept open while it holds the lock: for ever.
        if (fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) != 0) close(fd);
      }
    }
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ChildResult taker = run_in_child([&] {
    alarm(60);
    int taken = 0;
    for (int attempt = 0; attempt < 4000; attempt++) {
      GenLock *lock = NULL;
      bool hard = true;
      if (gen_lockfile(path("watched.txt").c_str(), &lock, 0, -1, &hard)) taken++;
      EXPECT_FALSE(hard);
      gen_unlock(lock);
    }
    EXPECT_GT(taken, 0);
  });
  kill(watcher, SIGKILL);
  waitpid(watcher, NULL, 0);
  EXPECT_TRUE(taker.exited) << "a taker waited on the watcher: ended by signal " << taker.signal;
  EXPECT_FALSE(exists(path("watched.lock")));
}

TEST_F(LockFiles, AWaitingTakerGetsTheLockOnceItIsReleased) {
  Holder holder(path("held.txt"), 0);
  ASSERT_TRUE(holder.taken());
  Holder waiter(path("held.txt"), 60);
  holder.release();
  EXPECT_TRUE(waiter.taken());
}

// What stands under a lock's name and is no lock file of ours (a FIFO, a
// link, a directory, a file this user may not read) never goes away by
// waiting: even a wait without end fails at once, hard, saying what is
// there, and nothing is followed, opened in a way that blocks, or removed.
TEST_F(LockFiles, WhatIsNoLockFileUnderTheNameFailsAtOnceSayingWhatIsThere) {
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  ASSERT_EQ(mkfifo(path("target").c_str(), 0644), 0);
  const struct {
    const char *what;
    std::function<void(const std::string &)> plant;
    bool unprivileged;  // root may read anything: checked as another user
    const char *reason;
  } cases[] = {
      {"FIFO", [](const std::string &name) { ASSERT_EQ(mkfifo(name.c_str(), 0644), 0); }, false, "it is a FIFO"},
      {"link to a FIFO", [&](const std::string &name) { ASSERT_EQ(symlink(path("target").c_str(), name.c_str()), 0); },
       false, "it is a symbolic link"},
      {"dangling link", [](const std::string &name) { ASSERT_EQ(symlink("/nonexistent/x", name.c_str()), 0); }, false,
       "it is a symbolic link"},
      {"directory", [](const std::string &name) { ASSERT_EQ(mkdir(name.c_str(), 0755), 0); }, false, "it is a directory"},
      {"another user's mode-000 file",
       [](const std::string &name) {
         write_file(name, "");
         ASSERT_EQ(chmod(name.c_str(), 0), 0);
       },
       true, "Permission denied"},
  };
  for (const auto &c : cases) {
    std::string lock_name = path("planted.lock");
    c.plant(lock_name);
    if (c.unprivileged && geteuid() != 0) {
      rmdir(lock_name.c_str());
      unlink(lock_name.c_str());
      continue;
    }
    ChildResult child = run_in_child([&] {
      if (c.unprivileged) {
        ASSERT_TRUE(become_unprivileged());
      }
      alarm(5);
      OutputCapture capture;
      GenLock *lock = NULL;
      bool hard = false;
      EXPECT_FALSE(gen_lockfile(path("planted.txt").c_str(), &lock, -1, 60, &hard)) << c.what;
      EXPECT_TRUE(hard) << c.what;
      EXPECT_EQ(capture.joined(), "3:The lock " + lock_name + " is not usable: " + c.reason) << c.what;
    });
    EXPECT_TRUE(child.exited) << c.what << ": ended by signal " << child.signal;
    struct stat st;
    EXPECT_EQ(lstat(lock_name.c_str(), &st), 0) << c.what;
    rmdir(lock_name.c_str());
    unlink(lock_name.c_str());
  }
  EXPECT_TRUE(exists(path("target")));
}

// A link that this user left under a lock's name is broken once it is older
// than the stale age, like an old lock file; a younger one is a hard failure.
TEST_F(LockFiles, AnOldLinkOfThisUsersIsBrokenLikeAnOldLock) {
  ASSERT_EQ(symlink("/nonexistent/x", path("linked.lock").c_str()), 0);
  struct timespec times[2] = {{time(NULL) - 3600, 0}, {time(NULL) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("linked.lock").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  OutputCapture capture;
  GenLock *lock = NULL;
  bool hard = true;
  ASSERT_TRUE(gen_lockfile(path("linked.txt").c_str(), &lock, 0, 60, &hard));
  EXPECT_FALSE(hard);
  EXPECT_EQ(capture.joined(), "4:Breaking lock on " + path("linked.lock") + ". It is more than 60 seconds old.\n");
  gen_unlock(lock);
  EXPECT_FALSE(exists(path("linked.lock")));
}

// For a lock of this user's alone, another user's file under the lock's
// name, held or not, is no lock of ours: the call fails at once, says
// nothing, and tells the caller so.
TEST_F(LockFiles, AnotherUsersFileUnderAnOwnLocksNameIsForeign) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  Holder holder(path("own.txt"), 0, true);
  ASSERT_TRUE(holder.taken());
  ChildResult child = run_in_child([&] {
    alarm(5);
    OutputCapture capture;
    GenLock *lock = NULL;
    bool hard = false;
    bool foreign = false;
    EXPECT_FALSE(gen_lockfile_own(path("own.txt").c_str(), &lock, -1, 60, &hard, &foreign));
    EXPECT_TRUE(hard);
    EXPECT_TRUE(foreign);
    EXPECT_EQ(capture.joined(), "");
  });
  EXPECT_TRUE(child.exited) << "ended by signal " << child.signal;
  EXPECT_TRUE(exists(path("own.lock")));
}

// The guard under which a dead owner's lock is broken: for a lock of this
// user's alone, another user's file under the guard's name keeps nobody from
// breaking it (it would hold every taker until the lock were old).
TEST_F(LockFiles, AnotherUsersFileUnderTheGuardsNameDoesNotKeepADeadOwnersOwnLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  Holder dead(path("own.txt"), 0);
  ASSERT_TRUE(dead.taken());
  dead.kill_now();
  ChildResult planter = run_in_child([&] {
    ASSERT_TRUE(become_unprivileged());
    ASSERT_GE(open(path("own.lock.lock").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644), 0);
  });
  ASSERT_TRUE(planter.exited && planter.exit_code == 0) << planter.err;
  GenLock *lock = NULL;
  bool hard = true, foreign = true;
  EXPECT_TRUE(gen_lockfile_own(path("own.txt").c_str(), &lock, 0, 60, &hard, &foreign));
  EXPECT_FALSE(hard);
  EXPECT_EQ(bytes_of(path("own.lock")), record((u32)getpid(), host_id()));
  gen_unlock(lock);
}

TEST_F(LockFiles, UnheldLockFiles) {
  const struct {
    const char *what;
    std::string bytes;
    bool old;
    int stale;
    bool taken;
    const char *warning;  // start of the expected warning, or ""
  } cases[] = {
      {"dead owner on this host", record((u32)dead_pid(), host_id()), false, -1, true, ""},
      {"live owner on this host", record((u32)getppid(), host_id()), false, -1, false, ""},
      {"dead owner elsewhere", record((u32)dead_pid(), "Disk0ther"), false, 60, false, ""},
      {"dead owner elsewhere, never stale", record((u32)dead_pid(), "Disk0ther"), true, -1, false, ""},
      {"old lock elsewhere", record(4242, "Disk0ther"), true, 60, true, "4:Breaking lock from pid 4242, on "},
      {"live owner, old", record((u32)getppid(), host_id()), true, 60, true, "4:Breaking lock from pid "},
      {"corrupt", "abc", false, 60, false, ""},
      {"empty, just made", "", false, -1, false, ""},
      {"empty, its maker gone", "", true, -1, true, ""},
      {"corrupt, old", "abc", true, 60, true, "4:Breaking lock on "},
      {"empty host id", std::string("\x01\0\0\0\0\0\0\0", 8), true, 60, true, "4:Breaking lock on "},
  };
  for (const auto &c : cases) {
    write_file(path("crafted.lock"), c.bytes);
    if (c.old) make_old(path("crafted.lock"));
    OutputCapture capture;
    GenLock *lock = NULL;
    bool hard = true;
    EXPECT_EQ(gen_lockfile(path("crafted.txt").c_str(), &lock, 0, c.stale, &hard), c.taken) << c.what;
    EXPECT_FALSE(hard) << c.what;
    EXPECT_EQ(capture.joined().rfind(c.warning, 0), 0u) << c.what << ": " << capture.joined();
    EXPECT_FALSE(exists(path("crafted.lock.lock"))) << c.what;
    if (lock != NULL) gen_unlock(lock);
    unlink(path("crafted.lock").c_str());
  }
}

TEST_F(LockFiles, AgeWarningTexts) {
  write_file(path("c.lock"), "abc");
  make_old(path("c.lock"));
  OutputCapture capture;
  GenLock *lock = NULL;
  ASSERT_TRUE(gen_lock(path("c.txt").c_str(), &lock, 0, 60));
  EXPECT_EQ(capture.joined(), "4:Breaking lock on " + path("c.lock") + ". It is more than 60 seconds old.\n");
  gen_unlock(lock);
}

TEST_F(LockFiles, HardFailures) {
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // others may pass
  ASSERT_EQ(mkdir(path("readonly").c_str(), 0555), 0);
  write_file(path("plain"), "x");
  const struct {
    const char *what;
    std::string locked;
    bool unprivileged;  // root may write anywhere: checked as another user
  } cases[] = {
      {"missing directory", "missing/a.txt", false},
      {"a file as directory", "plain/a.txt", false},
      {"no permission", "readonly/a.txt", true},
      {"name too long", std::string(5000, 'n'), false},
      // sysfs refuses new files even to root (EACCES, or EROFS when mounted read-only).
      {"refused by the file system", "/sys/a.txt", false},
  };
  for (const auto &c : cases) {
    // Without the flag a wait without end would never return.
    auto check = [&] {
      GenLock *lock = NULL;
      bool hard = false;
      std::string locked = c.locked[0] == '/' ? c.locked : path(c.locked);
      EXPECT_FALSE(gen_lockfile(locked.c_str(), &lock, -1, -1, &hard)) << c.what;
      EXPECT_TRUE(hard) << c.what;
      EXPECT_EQ(lock, nullptr);
    };
    if (!c.unprivileged) {
      check();
      continue;
    }
    ChildResult child = run_in_child([&] {
      ASSERT_TRUE(become_unprivileged());
      alarm(5);
      check();
    });
    EXPECT_TRUE(child.exited) << c.what << ": ended by signal " << child.signal;
    EXPECT_FALSE(exists(path("readonly/a.lock"))) << c.what;
  }
}

// A full disk may still let the file be made but not its record: a lock
// without one could never be broken as a dead owner's, so it is not taken.
TEST_F(LockFiles, ALockWhoseRecordCannotBeWrittenIsAHardFailure) {
  ChildResult child = run_in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit none = {0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    GenLock *lock = NULL;
    bool hard = false;
    EXPECT_FALSE(gen_lockfile(path("full.txt").c_str(), &lock, 0, -1, &hard));
    EXPECT_TRUE(hard);
    EXPECT_EQ(lock, nullptr);
  });
  EXPECT_TRUE(child.exited);
  EXPECT_FALSE(exists(path("full.lock")));
}

TEST_F(LockFiles, HeldLocksAreGoneAfterANormalExit) {
  std::string first = path("one.txt"), second = path("two.txt");
  ChildResult child = run_in_child([&] {
    leaks_expected_at_exit = true;
    GenLock *a = NULL, *b = NULL;
    if (!gen_lock(first.c_str(), &a, 0, -1) || !gen_lock(second.c_str(), &b, 0, -1)) _exit(2);
    exit(0);
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_FALSE(exists(path("one.lock")));
  EXPECT_FALSE(exists(path("two.lock")));
}

TEST_F(LockFiles, AForkedChildsExitLeavesItsParentsLocks) {
  ChildResult child = run_in_child([&] {
    GenLock *lock = NULL;
    if (!gen_lock(path("a.txt").c_str(), &lock, 0, -1)) _exit(2);
    pid_t grandchild = fork();
    if (grandchild == 0) {
      leaks_expected_at_exit = true;
      exit(0);
    }
    waitpid(grandchild, NULL, 0);
    bool kept = exists(path("a.lock"));
    GenLock *again = NULL;
    bool still_held = !gen_lock(path("a.txt").c_str(), &again, 0, -1);
    _exit(kept && still_held && gen_unlock(lock) ? 0 : 1);
  });
  EXPECT_EQ(child.exit_code, 0);
}

TEST_F(LockFiles, AKilledHoldersLockIsBrokenByTheNextTaker) {
  Holder holder(path("held.txt"), 0);
  ASSERT_TRUE(holder.taken());
  holder.kill_now();
  GenLock *lock = NULL;
  EXPECT_TRUE(gen_lock(path("held.txt").c_str(), &lock, 0, -1));
  EXPECT_EQ(bytes_of(path("held.lock")), record((u32)getpid(), host_id()));
  gen_unlock(lock);
}

// Once a holder's file is gone from its name (removed by hand, say), the
// name may give a lock someone else took since: no way of letting go, the
// crash handler's included, removes that one.
TEST_F(LockFiles, ReleasingLeavesAFileThatReplacedTheHoldersOwn) {
  const struct {
    const char *what;
    void (*release)(GenLock *lock);
  } cases[] = {
      {"unlock", [](GenLock *lock) { gen_unlock(lock); }},
      {"release at exit", [](GenLock *) { gen_lockfile_releaseall(); }},
      {"crash handler", [](GenLock *) { gen_lockfile_unlink_held(); }},
  };
  for (const auto &c : cases) {
    std::string locked = path("a.txt"), lock_file = path("a.lock");
    const std::string other = record(1, "another holder");
    ChildResult child = run_in_child([&] {
      leaks_expected_at_exit = true;
      GenLock *lock = NULL;
      ASSERT_TRUE(gen_lock(locked.c_str(), &lock, 0, -1));
      ASSERT_EQ(unlink(lock_file.c_str()), 0);
      write_file(lock_file, other);
      c.release(lock);
    });
    EXPECT_TRUE(child.exited) << c.what << child.err;
    EXPECT_EQ(bytes_of(lock_file), other) << c.what;
    unlink(lock_file.c_str());
  }
}

TEST_F(LockFiles, ReleaseAtExitStopsFreeing) {
  ChildResult child = run_in_child([&] {
    GenLock *lock = NULL;
    if (!gen_lock(path("a.txt").c_str(), &lock, 0, -1)) _exit(2);
    gen_lockfile_releaseall();
    _exit(gen_free_hook == gen_free_noop && !exists(path("a.lock")) ? 0 : 1);
  });
  EXPECT_EQ(child.exit_code, 0);
}

TEST(LockHandles, NothingToLockOrUnlock) {
  EXPECT_FALSE(gen_unlock(NULL));
  for (const char *path : {(const char *)NULL, ""}) {
    GenLock *lock = (GenLock *)1;
    bool hard = false;
    EXPECT_FALSE(gen_lockfile(path, &lock, -1, -1, &hard));
    EXPECT_EQ(lock, nullptr);
    EXPECT_TRUE(hard);
  }
}

TEST(LockRecords, Parsing) {
  const struct {
    std::string bytes;
    bool ok;
    u32 pid;
    const char *host;
  } cases[] = {
      {std::string("\x07\0\0\0\x04\0\0\0abc\0", 12), true, 7, "abc"},
      {std::string("\x07\0\0\0\xff\0\0\0ab", 10), true, 7, "ab"},
      {std::string("\x07\0\0\0\0\0\0\0", 8), false, 0, ""},
      {"abc", false, 0, ""},
  };
  for (const auto &c : cases) {
    u32 pid = 0;
    char host[8] = "";
    EXPECT_EQ(gen_parse_lockrecord((const u8 *)c.bytes.data(), (u32)c.bytes.size(), &pid, host, sizeof host), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(pid, c.pid);
    EXPECT_STREQ(host, c.host);
  }
}

TEST(TempSiblings, ExtensionGainsAT) {
  const struct {
    const char *path, *sibling;
  } cases[] = {{"a.txt", "a.txtt"}, {"dir/a", "dir/a.t"}, {"d.x/a", "d.x/a.t"}};
  for (const auto &c : cases) {
    char *sibling = gen_tempsibling(c.path);
    EXPECT_STREQ(sibling, c.sibling);
    gen_free_hook(sibling);
  }
}

TEST(RenameOrDie, FailureEndsTheProcess) {
  ChildResult child = run_in_child([] { gen_rename_or_die("/nonexistent/a", "/nonexistent/b"); });
  EXPECT_EQ(child.exit_code, 1);
  EXPECT_NE(child.err.find("Failed (-1) to rename /nonexistent/a to /nonexistent/b"), std::string::npos) << child.err;
}

}  // namespace
