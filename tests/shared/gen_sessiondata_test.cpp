/*
 * Exercises the per-user directories, the scratch directories in them and the files of data
 * records, all on a real file system. A test makes a TempDir and usually hands its body to
 * run_with_tmpdir, which points the library there in a child process before the body's first call.
 * Inside the child, getppid() stands for a live foreign owner, getpid() for the caller itself and
 * dead_pid() for an owner that is gone; which of these owns an entry decides whether cleaning or
 * collecting takes it. Names and blocks the library allocates are released through gen_free_hook,
 * directly or by take_text and take_blocks.
 */
#include "gen_sessiondata.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "child_process.h"
#include "gen_alloc.h"
#include "gen_identity.h"
#include "gen_tmpname.h"
#include "output_capture.h"
#include "taken_text.h"
#include "temp_dir.h"
#include "unprivileged.h"

namespace {

// The directories are worked out once per process, so every case runs in a
// child of its own with the temporary directory pointed at a test directory.
std::string tmp_root;
// The hook is a plain function without a context argument, so the directory reaches it through
// tmp_root, which must stay unchanged while the returned pointer is in use.
const char *test_tmpdir(const char *) { return tmp_root.c_str(); }

// Only the exit status and the error text come back from the child. Variables that body changes
// keep their old values in the test process, so body has to do its own checking.
void run_with_tmpdir(const std::string &tmp, const std::function<void()> &body) {
  ChildResult result = run_in_child([&] {
    // Both assignments must come before body, because the first request for a directory fixes its
    // path for the rest of the process.
    tmp_root = tmp;
    gen_tmpdir_hook = test_tmpdir;
    body();
  });
  EXPECT_TRUE(result.exited && result.exit_code == 0) << result.err;
}

// Returns the id of a process that has ended and been reaped. Without the waitpid it would remain
// as a zombie, whose id still counts as existing for kill(pid, 0). The system may hand the id out
// again later, so tests fetch it just before use.
int dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return (int)pid;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

int entries_in(const std::string &dir);

// Without O_TRUNC or O_EXCL, a file already there keeps its content and the call still succeeds.
void make_file(const std::string &path) { close(open(path.c_str(), O_CREAT | O_WRONLY, 0644)); }

TEST(SessionData, DirectoriesLieInTheTemporaryDirectory) {
  TempDir tmp;
  run_with_tmpdir(tmp.path(), [&] {
    std::string deletable = gen_getdeletabledir();
    std::string session = gen_getsessiondatadir();
    // rfind with position 0 can match only at the start, so a result of 0 means that the path has
    // this prefix.
    EXPECT_EQ(deletable.rfind(tmp.path() + "/QZTSD_", 0), 0u) << deletable;
    EXPECT_EQ(deletable.back(), '/');
    EXPECT_EQ(session.rfind(tmp.path() + "/QZTSessionData_", 0), 0u) << session;
    EXPECT_EQ(session.back(), '/');
    // The path is judged by its place alone: nothing named 1_2 was created here.
    EXPECT_TRUE(gen_isdeletablepath((deletable + "1_2").c_str()));
    EXPECT_FALSE(gen_isdeletablepath(tmp.path().c_str()));
  });
}

TEST(SessionData, ScratchDirectoriesAreNamedAfterPidNameAndCounter) {
  TempDir tmp;
  run_with_tmpdir(tmp.path(), [] {
    std::string dir = gen_getdeletabledir();
    // One counter serves all names and owners in the process: "build" takes 1 and 2, the null name
    // takes 3 and drops its part of the path, and the call for the process's own id below goes on
    // with 4.
    const struct {
      const char *name;
      const char *expected;
    } cases[] = {{"build", "1234_build_1"}, {"build", "1234_build_2"}, {nullptr, "1234_3"}};
    for (const auto &c : cases) {
      EXPECT_EQ(take_text(gen_make_tempdir(c.name, 0700, 1234)), dir + c.expected);
      EXPECT_TRUE(exists(dir + c.expected));
    }
    std::string own = take_text(gen_make_tempdir_self(nullptr, 0700)).value_or("");
    EXPECT_EQ(own, dir + std::to_string(getpid()) + "_4");
  });
}

// A process id comes back after a restart (in a container, at once): what
// an earlier process of that id left under the next name is not handed out
// as a new directory.
TEST(SessionData, AScratchDirectoryIsAlwaysANewOne) {
  TempDir tmp;
  run_with_tmpdir(tmp.path(), [] {
    std::string dir = gen_getdeletabledir();
    // This uses up counter 1, so the next two candidates are 4321_x_2 and 4321_x_3. A directory
    // and a plain file occupy them, and the call has to move on to 4.
    gen_free_hook(gen_make_tempdir("first", 0700, 4321));
    const std::string left = dir + "4321_x_2", file_left = dir + "4321_x_3";
    ASSERT_EQ(mkdir(left.c_str(), 0700), 0);
    make_file(left + "/old");
    make_file(file_left);
    std::string made = take_text(gen_make_tempdir("x", 0700, 4321)).value_or("");
    EXPECT_EQ(made, dir + "4321_x_4");
    EXPECT_EQ(entries_in(made), 0);
    EXPECT_TRUE(exists(left + "/old"));
  });
}

TEST(SessionData, CleaningRemovesWhatGoneOwnersLeft) {
  TempDir tmp;
  int dead = dead_pid();
  run_with_tmpdir(tmp.path(), [dead] {
    std::string dir = gen_getdeletabledir();
    std::string live = std::to_string(getppid());
    std::string gone = std::to_string(dead);
    // The owners are, in order, the live parent, a dead process, this process and a dead process
    // again. Only the first survives on its own account: a directory of the calling process is
    // cleaned although its owner is still running.
    char *made[] = {gen_make_tempdir("a", 0700, getppid()), gen_make_tempdir("b", 0700, dead),
                    gen_make_tempdir_self("c", 0700), gen_make_tempdir("d", 0700, dead)};
    // The directory's name still carries the dead id; the live parent added here is what keeps it.
    ASSERT_TRUE(gen_add_alternate_pid(made[3], getppid()));
    make_file(dir + "PID_" + gone + "_file");
    make_file(dir + "no_pid");
    make_file(dir + "DATA_PID_" + gone + "_x_");
    EXPECT_TRUE(gen_clean_deletable(dir.c_str()));
    EXPECT_TRUE(exists(made[0]));
    EXPECT_FALSE(exists(made[1]));
    EXPECT_FALSE(exists(made[2]));
    EXPECT_TRUE(exists(made[3]));  // kept alive by its owner file
    EXPECT_FALSE(exists(dir + "PID_" + gone + "_file"));
    // An entry whose name holds no process id has no owner to protect it.
    EXPECT_FALSE(exists(dir + "no_pid"));
    // Data records outlive their owner on purpose of this check: plain cleaning passes them by,
    // and they go when they are collected or removed.
    EXPECT_TRUE(exists(dir + "DATA_PID_" + gone + "_x_"));
    for (char *path : made) gen_free_hook(path);

    EXPECT_TRUE(gen_clean_deletable(nullptr));
    EXPECT_FALSE(gen_clean_deletable(""));
  });
}

TEST(SessionData, CleaningRemovesADirectoryLeftEmpty) {
  TempDir tmp;
  int dead = dead_pid();
  run_with_tmpdir(tmp.path(), [dead] {
    // With its only entry owned by a dead process, the per-user directory becomes empty during the
    // cleaning and is itself removed.
    gen_free_hook(gen_make_tempdir(nullptr, 0700, dead));
    EXPECT_TRUE(gen_clean_all_deletable());
    EXPECT_FALSE(exists(gen_getdeletabledir()));
  });
}

// The blocks as texts (each was written with its NUL), in order.
std::vector<std::string> take_blocks(void **blocks, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; i++) {
    // Reading a block as a C string relies on its NUL, so the lengths given when writing must
    // include it. The text is copied before the block is freed.
    out.emplace_back((const char *)blocks[i]);
    gen_free_hook(blocks[i]);
  }
  // The array is an allocation apart from the blocks in it, and the caller owns both.
  gen_free_hook(blocks);
  return out;
}

TEST(SessionData, RecordsAppendReadBackAndRemove) {
  TempDir tmp;
  run_with_tmpdir(tmp.path(), [] {
    char *file = gen_datapid_filename("purpose", getpid());
    std::string path = std::string(gen_getdeletabledir()) + file;
    EXPECT_EQ(std::string(file), "DATA_PID_" + std::to_string(getpid()) + "_purpose_");
    gen_free_hook(file);
    // The length counts the NUL: 5 letters and 1 make 6.
    ASSERT_EQ(gen_set_deletable_data("purpose", 6, "first"), 0);
    ASSERT_EQ(gen_set_deletable_data("purpose", 7, "second"), 0);
    int count = -1;
    void **blocks = gen_read_deletable_data(path.c_str(), &count, false);
    EXPECT_EQ(take_blocks(blocks, count), (std::vector<std::string>{"first", "second"}));

    // Length and bytes must both match a stored record. Here 5 leaves out the NUL, so the record
    // of 6 bytes stays.
    EXPECT_EQ(gen_remove_deletable_data("purpose", 5, "first"), -1);  // other length
    EXPECT_EQ(gen_remove_deletable_data("purpose", 6, "first"), 0);
    blocks = gen_read_deletable_data(path.c_str(), &count, false);
    EXPECT_EQ(take_blocks(blocks, count), (std::vector<std::string>{"second"}));
    // Taking out the last record also deletes the file, so the second removal below finds nothing
    // and a read returns null with a count of 0.
    EXPECT_EQ(gen_remove_deletable_data("purpose", 7, "second"), 0);
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(gen_remove_deletable_data("purpose", 7, "second"), -1);
    EXPECT_EQ(gen_read_deletable_data(path.c_str(), &count, false), nullptr);
    EXPECT_EQ(count, 0);
  });
}

TEST(SessionData, RecordsOfGoneOwnersAreCollected) {
  TempDir tmp;
  int dead = dead_pid();
  run_with_tmpdir(tmp.path(), [dead] {
    // The purpose is compared without regard to case: this record is written under "Purpose" and
    // collected under "PURPOSE".
    ASSERT_EQ(gen_set_deletable_data_pid("Purpose", 5, "dead", dead), 0);
    ASSERT_EQ(gen_set_deletable_data_pid("other", 6, "other", dead), 0);
    ASSERT_EQ(gen_set_deletable_data_pid("purpose", 5, "live", getppid()), 0);
    // Collecting treats the caller's own records like those of a dead owner, while the live
    // parent's record is left in its file.
    ASSERT_EQ(gen_set_deletable_data("purpose", 4, "own"), 0);
    int count = -1;
    void **blocks = gen_collect_deletable_data("PURPOSE", &count);
    std::vector<std::string> collected = take_blocks(blocks, count);
    // The records come from different files, and a directory lists its files in no fixed order, so
    // they are sorted before the comparison.
    std::sort(collected.begin(), collected.end());
    EXPECT_EQ(collected, (std::vector<std::string>{"dead", "own"}));
    std::string dir = gen_getdeletabledir();
    char *live = gen_datapid_filename("purpose", getppid());
    EXPECT_TRUE(exists(dir + live));
    gen_free_hook(live);

    // The callback captures nothing and can use this vector only because it is static.
    static std::vector<std::string> seen;
    EXPECT_EQ(gen_foreach_deletable_data(
                  "other", [](const void *data) { seen.emplace_back((const char *)data); }),
              1);
    EXPECT_EQ(seen, (std::vector<std::string>{"other"}));
    // The pass above consumed the record, so a second one finds none.
    EXPECT_EQ(gen_foreach_deletable_data("other", [](const void *) {}), 0);
  });
}

// A record that a full disk cuts short must not stay at the end of the file:
// the next record appended behind it would be read as part of it.
TEST(SessionData, ARecordTheDiskCannotHoldLeavesTheFileAsItWas) {
  TempDir tmp;
  run_with_tmpdir(tmp.path(), [] {
    const std::string first(40, 'a');
    ASSERT_EQ(gen_set_deletable_data("purpose", (u32)first.size() + 1, first.c_str()), 0);
    char *file = gen_datapid_filename("purpose", getpid());
    std::string path = std::string(gen_getdeletabledir()) + file;
    gen_free_hook(file);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // Room for the next record's length and a few of its bytes, as on a
    // disk that fills up during the write (lock records still fit).
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    // The next record needs 4 bytes for its length and 7 for "second" with its NUL. Room for 7 in
    // all lets the length and "sec" through and stops the rest. SIGXFSZ is ignored, so the write
    // fails instead of ending the process, and only the soft limit is lowered, so it can be raised
    // again afterwards.
    struct rlimit small = {(rlim_t)before.st_size + 7, limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_EQ(gen_set_deletable_data("purpose", 7, "second"), -1);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(gen_set_deletable_data("purpose", 6, "third"), 0);
    int count = -1;
    void **blocks = gen_read_deletable_data(path.c_str(), &count, false);
    EXPECT_EQ(take_blocks(blocks, count), (std::vector<std::string>{first, "third"}));
  });
}

// A writer that ended during its write (killed, say) leaves a record cut
// short at the end; the next record appended must not be read as its rest.
TEST(SessionData, ARecordCutShortByAnEndedWriterDoesNotSwallowTheNextOne) {
  TempDir tmp;
  run_with_tmpdir(tmp.path(), [] {
    ASSERT_EQ(gen_set_deletable_data("purpose", 6, "first"), 0);
    char *file = gen_datapid_filename("purpose", getpid());
    std::string path = std::string(gen_getdeletabledir()) + file;
    gen_free_hook(file);
    FILE *stream = fopen(path.c_str(), "ab");
    ASSERT_NE(stream, nullptr);
    // The length says 7 but only 3 bytes follow. If the next record were simply appended, its 4
    // length bytes would be read as the missing rest and "third" would be lost.
    fwrite("\x07\0\0\0sec", 1, 7, stream);
    fclose(stream);
    ASSERT_EQ(gen_set_deletable_data("purpose", 6, "third"), 0);
    int count = -1;
    void **blocks = gen_read_deletable_data(path.c_str(), &count, false);
    EXPECT_EQ(take_blocks(blocks, count), (std::vector<std::string>{"first", "third"}));
  });
}

// The names in the shared temporary directory are known in advance, so
// anyone may have put a link there first.
int entries_in(const std::string &dir) {
  // Counts the names that do not begin with a dot, which leaves out "." and "..". A path that
  // cannot be opened as a directory, such as a plain file, gives 0; a link to a directory is
  // followed and gives the entries of its target.
  int count = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *entry = readdir(d)) count += entry->d_name[0] != '.';
    closedir(d);
  }
  return count;
}

TEST(SessionData, LinkEntriesAreRemovedNeverFollowed) {
  TempDir tmp, outside;
  make_file(outside.path() + "/keep");
  int dead = dead_pid();
  run_with_tmpdir(tmp.path(), [&] {
    std::string dir = gen_getdeletabledir();
    // This creates the per-user directory that the links below are put into, and its live owner
    // makes it the one entry that must survive.
    gen_free_hook(gen_make_tempdir(nullptr, 0700, getppid()));
    // The three names are a stray one, a file of a dead owner and a scratch directory of a dead
    // owner, so that links are met under each kind of name.
    for (std::string name : {std::string("junk"), "PID_" + std::to_string(dead) + "_x", std::to_string(dead) + "_1"})
      ASSERT_EQ(symlink(outside.path().c_str(), (dir + name).c_str()), 0);
    ASSERT_EQ(symlink((outside.path() + "/keep").c_str(), (dir + "filelink").c_str()), 0);
    EXPECT_TRUE(gen_clean_deletable(dir.c_str()));
    EXPECT_EQ(entries_in(dir), 1);  // the live parent's scratch directory
    EXPECT_TRUE(exists(outside.path() + "/keep"));
  });
}

TEST(SessionData, APerUserDirectoryThatIsNotOursIsLeftAlone) {
  const struct {
    const char *what;
    // Puts the obstacle at dir, given without its trailing slash; only the link case uses outside.
    void (*plant)(const std::string &dir, const std::string &outside);
    const char *why;
  } cases[] = {
      {"a link", [](const std::string &dir, const std::string &outside) { symlink(outside.c_str(), dir.c_str()); },
       "it is a link"},
      {"a file", [](const std::string &dir, const std::string &) { make_file(dir); }, "it is not a directory"},
      {"another user's directory",
       [](const std::string &dir, const std::string &) {
         mkdir(dir.c_str(), 0777);
         make_file(dir + "/junk");
         // A failed chown would leave a directory of our own, which is accepted, so the child
         // aborts and the case fails visibly.
         if (chown(dir.c_str(), 65534, 65534) != 0) abort();
       },
       "it belongs to another user"},
  };
  for (const auto &c : cases) {
    if (std::string(c.why).find("another") != std::string::npos && geteuid() != 0) continue;  // chown needs root
    TempDir tmp, outside;
    make_file(outside.path() + "/junk");
    run_with_tmpdir(tmp.path(), [&] {
      std::vector<std::string> planted;
      for (std::string dir : {gen_getdeletabledir(), gen_getsessiondatadir()}) {
        // The slash goes because the obstacle has to be created under the name itself. Asking for
        // the two paths must not create the directories, or there would be no free name to plant
        // at.
        dir.pop_back();
        c.plant(dir, outside.path());
        planted.push_back(dir);
      }
      int entries_before = entries_in(planted[0]);
      OutputCapture capture;
      std::string deletable = gen_getdeletabledir();
      EXPECT_FALSE(gen_clean_all_deletable()) << c.what;
      EXPECT_EQ(gen_make_tempdir("x", 0700, -1), nullptr) << c.what;
      EXPECT_EQ(gen_set_deletable_data("p", 1, "x"), -1) << c.what;
      EXPECT_EQ(gen_remove_deletable_data("p", 1, "x"), -1) << c.what;
      std::string expected = "3:The directory " + deletable + " is not used: " + c.why;
      EXPECT_NE(capture.joined().find(expected), std::string::npos) << c.what << ": " << capture.joined();
      // Asking for the session directory here comes before the capture is read on the next line,
      // so a refusal reported by this call is still seen.
      expected = "3:The directory " + std::string(gen_getsessiondatadir()) + " is not used: " + c.why;
      EXPECT_NE(capture.joined().find(expected), std::string::npos) << c.what << ": " << capture.joined();
      EXPECT_EQ(entries_in(planted[0]), entries_before) << c.what;
    });
    EXPECT_EQ(entries_in(outside.path()), 1) << c.what;
    struct stat st;
    EXPECT_EQ(stat(outside.path().c_str(), &st), 0);
    // A change of mode made through the link would show on its target, which must keep the mode
    // TempDir gave it.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.what;
  }
}

TEST(SessionData, AnUnwritableTemporaryDirectoryFailsAtOnce) {
  TempDir tmp;
  std::string readonly = tmp.path() + "/readonly";
  ASSERT_EQ(mkdir(readonly.c_str(), 0755), 0);
  // The child gives up its privileges and must still be able to pass through this directory to
  // reach the one below.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  ChildResult result = run_in_child([&] {
    // A hang is what this guards against: end the child rather than the run.
    alarm(120);
    tmp_root = readonly;
    gen_tmpdir_hook = test_tmpdir;
    std::string dir = gen_getdeletabledir();
    // A lock left by a dead process, which nobody may remove from here.
    make_file(dir.substr(0, dir.size() - 1) + "_.lock");
    // The order matters: the lock file has to be made while the directory is writable, and the
    // privileges must go before the calls, since root may write whatever the mode says.
    ASSERT_EQ(chmod(readonly.c_str(), 0555), 0);
    ASSERT_TRUE(become_unprivileged());
    OutputCapture capture;
    EXPECT_EQ(gen_make_tempdir("x", 0700, -1), nullptr);
    EXPECT_EQ(gen_set_deletable_data("p", 1, "x"), -1);
    EXPECT_EQ(gen_remove_deletable_data("p", 1, "x"), -1);
    // The comparison is with the whole output, so the other two calls must fail without a message.
    EXPECT_EQ(capture.joined(), "4:gen_set_deletable_data_pid failed to lock deletable dir.");
  });
  EXPECT_TRUE(result.exited && result.exit_code == 0) << result.err;
  // Write permission is needed again before the lock file in it can be deleted by a user other
  // than root.
  chmod(readonly.c_str(), 0755);
}

// In a temporary directory that others may write without the sticky bit,
// any user may move our lock files aside: no lock by name holds there. The
// directories are still used, with a warning, once.
TEST(SessionData, ATemporaryDirectoryOpenToOthersIsWarnedAboutOnce) {
  TempDir tmp;
  ASSERT_EQ(chmod(tmp.path().c_str(), 0777), 0);
  run_with_tmpdir(tmp.path(), [&] {
    OutputCapture capture;
    EXPECT_TRUE(take_text(gen_make_tempdir_self("x", 0700)).has_value());
    EXPECT_TRUE(take_text(gen_make_tempdir_self("y", 0700)).has_value());
    // Comparing the whole output proves that the second call added no warning of its own.
    EXPECT_EQ(capture.joined(), "4:The temporary directory " + tmp.path() +
                                    " may be written by others: a lock file there can be moved aside by any user, so "
                                    "its locks do not hold against them.\n");
  });
}

// Users the user database does not know get directories of their own too,
// named by their user ids, one after the other in one shared directory.
TEST(SessionData, UsersWithoutAnEntryEachGetDirectoriesOfTheirOwn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change the user";
  const unsigned strangers[] = {54321, 54322};
  for (unsigned id : strangers) {
    if (getpwuid(id) != nullptr) GTEST_SKIP() << "the user database knows uid " << id;
  }
  TempDir tmp;
  std::string shared = tmp.path() + "/shared";
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  // mkdir's mode is reduced by the umask, so it is set again here. The sticky bit keeps users from
  // moving each other's files, which also avoids the warning about a directory open to others.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  for (unsigned id : strangers) {
    const std::string user = std::to_string(id);
    run_with_tmpdir(shared, [&] {
      // The user changes only inside the child, so the test process stays root for the next round.
      // By then the first user's directories already lie in the shared one.
      ASSERT_TRUE(become_user(id));
      EXPECT_EQ(std::string(gen_getdeletabledir()), shared + "/QZTSD_" + user + "/");
      EXPECT_EQ(std::string(gen_getsessiondatadir()),
                shared + "/QZTSessionData_" + gen_gethostname() + "_" + user + "/");
      OutputCapture capture;
      char *made = gen_make_tempdir("x", 0700, -1);
      EXPECT_NE(made, nullptr) << "uid " << id;
      gen_free_hook(made);
      EXPECT_EQ(capture.joined(), "") << "uid " << id;
    });
  }
}

TEST(SessionData, AMissingTemporaryDirectoryFailsAtOnce) {
  TempDir tmp;
  run_with_tmpdir(tmp.path() + "/missing", [] {
    EXPECT_EQ(gen_make_tempdir("x", 0700, -1), nullptr);
    // Cleaning succeeds where there is nothing to clean, whereas making a directory fails and
    // collecting returns null with a count of 0.
    EXPECT_TRUE(gen_clean_all_deletable());
    int count = -1;
    EXPECT_EQ(gen_collect_deletable_data("p", &count), nullptr);
    EXPECT_EQ(count, 0);
  });
}

}  // namespace
