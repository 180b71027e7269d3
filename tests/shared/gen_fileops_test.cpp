/*
 * Runs the file operations on real files: checked stream calls, directories, removal, renaming,
 * moving, copying and comparing. Calls that end the process run in a child, whose exit code and
 * output are compared as one string; messages from calls that return are collected by
 * OutputCapture. Much of the checking is about what must survive: files outside a tree that is
 * being removed, the target of a failed copy or move, and whatever a link leads to. Two tests race
 * a second process against the removal, and others lower process limits inside a child.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "gen_fileops.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <utime.h>

#include <string>

#include "child_process.h"
#include "gen_exit.h"
#include "gen_file.h"
#include "genout.h"
#include "output_capture.h"

namespace {

// Gives each test its own directory; the helpers take names relative to it, while the functions
// under test get full paths from path().
class FileOps : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gen_fileops_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Permissions are restored first, since rm cannot empty a directory that lacks write or search
  // permission.
  void TearDown() override { ASSERT_EQ(system(("chmod -R u+rwx '" + dir_ + "'; rm -rf '" + dir_ + "'").c_str()), 0); }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  void file(const std::string &name, const std::string &text = "", mode_t mode = 0644) const {
    FILE *f = fopen(path(name).c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
    // Set after the writing, so that a read-only mode does not hinder it, and with chmod, which
    // the umask does not affect.
    chmod(path(name).c_str(), mode);
  }
  void sub(const std::string &name) const { mkdir(path(name).c_str(), 0755); }
  // Uses lstat, so a link counts as existing even when it leads nowhere. With stat, a dangling
  // link left behind would look removed.
  bool exists(const std::string &name) const {
    struct stat st;
    return lstat(path(name).c_str(), &st) == 0;
  }
  std::string contents(const std::string &name) const {
    FILE *f = fopen(path(name).c_str(), "r");
    // A marker rather than an empty string, so that a missing file cannot pass for an empty one.
    if (f == NULL) return "<missing>";
    std::string text;
    int c;
    while ((c = fgetc(f)) != EOF) text += (char)c;
    fclose(f);
    return text;
  }
  // Permission bits of what the name leads to, or 0 when it cannot be examined.
  unsigned mode_of(const std::string &name) const {
    struct stat st;
    return stat(path(name).c_str(), &st) == 0 ? (unsigned)(st.st_mode & 07777) : 0;
  }

  std::string dir_;
};

// Runs body in a child named "prog" and returns what it wrote to stderr
// with its exit code in front.
std::string fatal_in_child(const std::function<void()> &body) {
  ChildResult child = run_in_child([&] {
    gen_setprogname("prog");
    body();
    // Reached when body returns, so a call that fails to end the process shows up in the compared
    // string.
    printf("survived");
  });
  return std::to_string(child.exit_code) + " " + child.out + child.err;
}

TEST_F(FileOps, FailedOpensAndSeeksEndTheProcess) {
  sub("d");
  std::string d = path("d"), missing = path("none/x");
  // On Linux fopen opens a directory for reading without complaint and the first read fails, so
  // gen_safe_fopen has to find this out itself.
  EXPECT_EQ(fatal_in_child([&] { gen_safe_fopen(d.c_str(), "config file", "r"); }),
            "1 prog: fatal: Unable to open config file '" + d + "' for input: " + strerror(EISDIR) + "\n");
  EXPECT_EQ(fatal_in_child([&] { gen_safe_fopen(missing.c_str(), NULL, "wb"); }),
            "1 prog: fatal: Unable to open " + missing + " for output: " + strerror(ENOENT) + "\n");
  EXPECT_EQ(fatal_in_child([&] { gen_safe_fopen(missing.c_str(), "log", "a+"); }),
            "1 prog: fatal: Unable to open log '" + missing + "' for output: " + strerror(ENOENT) + "\n");
  file("f", "abc");
  std::string f = path("f");
  EXPECT_EQ(fatal_in_child([&] { gen_safe_fseek("n", fopen(f.c_str(), "r"), -5, SEEK_SET); }),
            std::string("1 prog: fatal: seek failed to -5 in 'n': ") + strerror(EINVAL) + "\n");
  // Both halves with all bits set make the 64-bit offset -1, which is invalid from the start of a
  // file; the message shows it in hex.
  EXPECT_EQ(fatal_in_child([&] { gen_safe_fseek64(NULL, fopen(f.c_str(), "r"), 0xFFFFFFFF, 0xFFFFFFFF, SEEK_SET); }),
            std::string("1 prog: fatal: seek failed to 0xffffffffffffffff in file: ") + strerror(EINVAL) + "\n");
}

TEST_F(FileOps, CheckedStreamCallsThatSucceed) {
  file("f", "abc");
  FILE *appending = gen_safe_fopen(path("f").c_str(), "data", "a");
  // The C standard leaves the first position of an append stream to the implementation; here it
  // must be the end, after "abc".
  EXPECT_EQ(ftell(appending), 3);
  EXPECT_EQ(gen_safe_fwrite("f", "de", 1, 2, appending), 2);
  EXPECT_EQ(gen_safe_fclose("f", "data", appending), 0);
  FILE *reading = gen_safe_fopen(path("f").c_str(), NULL, "rb");
  EXPECT_EQ(gen_safe_fseek("f", reading, 1, SEEK_SET), 0);
  // The offset comes as low half, then high half: 2 and 0 mean position 2 of "abcde". The three
  // bytes read from there are "cde", and the zeroed buffer supplies the terminator.
  EXPECT_EQ(gen_safe_fseek64("f", reading, 2, 0, SEEK_SET), 0);
  char buffer[8] = {0};
  EXPECT_EQ(gen_safe_fread("f", buffer, 1, 3, reading), 3);
  EXPECT_STREQ(buffer, "cde");
  gen_safe_fclose("f", NULL, reading);
}

TEST_F(FileOps, FailedReadsWritesAndClosesAreReported) {
  file("empty");
  FILE *stream = fopen(path("empty").c_str(), "r");
  OutputCapture capture;
  char buffer[4];
  errno = 0;
  EXPECT_EQ(gen_safe_fread("e", buffer, 1, 4, stream), 0);
  EXPECT_EQ(gen_safe_fread(NULL, NULL, 1, 4, stream), -1);
  // Given no buffer, the call allocates one, which the caller frees. The stream is at its end, so
  // the zero in the last byte was not read from the file.
  char *record = (char *)gen_safe_freadbuf(NULL, stream, NULL, 16);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record[15], 0);
  free(record);
  fclose(stream);
  EXPECT_EQ(gen_safe_fclose("x", "config", NULL), -1);
  EXPECT_EQ(gen_safe_fclose("x", NULL, NULL), -1);
  FILE *full = fopen("/dev/full", "w");
  if (full != NULL) {
    setvbuf(full, NULL, _IONBF, 0);
    EXPECT_EQ(gen_safe_fwrite(NULL, "ab", 1, 2, full), 0);
    fclose(full);
  }
  EXPECT_EQ(capture.joined(),
            "102:Error reading from 'e'"
            "3:internal: null buffer passed to gen_safe_fread"
            "102:Error reading from file"
            "3:Attempt to close NULL file config 'x'"
            "3:Attempt to close NULL file x" +
                std::string(full != NULL ? "102:Error writing to file" : ""));
}

TEST_F(FileOps, DirectoriesWithParents) {
  EXPECT_EQ(gen_mkdirs(path("x/y/z").c_str(), 0755), 0);
  EXPECT_TRUE(exists("x/y/z"));
  EXPECT_EQ(gen_mkdirs(path("x/y/z").c_str(), 0755), 0);
  file("plain");
  EXPECT_EQ(gen_mkdirs(path("plain/sub").c_str(), 0755), -1);
  EXPECT_TRUE(gen_ensuredir(path("p/q/r").c_str(), 0755));
  EXPECT_TRUE(exists("p/q/r"));
  // No name means nothing to create, which counts as success.
  EXPECT_TRUE(gen_ensuredir(NULL, 0755));
  EXPECT_TRUE(gen_ensuredir("", 0755));
  EXPECT_FALSE(gen_ensuredir(path("plain/sub").c_str(), 0755));
}

TEST_F(FileOps, RemovingFilesAndTrees) {
  file("ro", "x", 0444);
  EXPECT_EQ(gen_remove(path("ro").c_str()), 0);
  EXPECT_FALSE(exists("ro"));
  sub("d");
  // Even an empty directory is refused, unlike with the C library's remove.
  EXPECT_EQ(gen_remove(path("d").c_str()), -1);
  EXPECT_TRUE(exists("d"));
  EXPECT_EQ(gen_remove(NULL), -1);
  EXPECT_EQ(gen_remove(""), -1);

  // A tree with read-only files, nested directories and links that lead out
  // of it: the links go, what they point at stays.
  sub("outside");
  file("outside/keep", "precious");
  sub("tree");
  sub("tree/a");
  sub("tree/a/b");
  file("tree/a/b/ro", "", 0444);
  file("tree/f");
  ASSERT_EQ(symlink(path("outside").c_str(), path("tree/a/dirlink").c_str()), 0);
  ASSERT_EQ(symlink(path("outside/keep").c_str(), path("tree/filelink").c_str()), 0);
  ASSERT_EQ(symlink(path("nowhere").c_str(), path("tree/dangling").c_str()), 0);
  EXPECT_EQ(gen_cleardir(path("tree").c_str()), 0);
  EXPECT_TRUE(exists("tree"));
  EXPECT_FALSE(exists("tree/a"));
  EXPECT_FALSE(exists("tree/filelink"));
  EXPECT_FALSE(exists("tree/dangling"));
  EXPECT_EQ(contents("outside/keep"), "precious");
  EXPECT_EQ(gen_rmdir_all(path("tree").c_str()), 0);
  EXPECT_FALSE(exists("tree"));
  EXPECT_EQ(gen_rmdir_all(path("tree").c_str()), -1);
}

// Another process swaps a link to a directory outside in for a directory of
// the tree while it is being removed: the removal must never go through it.
TEST_F(FileOps, ALinkSwappedInDuringRemovalIsNotFollowed) {
  sub("outside");
  const std::string tree = path("tree");
  // The child loops for ever: whenever tree/sub exists it is renamed to "moved" and a link to the
  // outside directory takes its place. It has no exit of its own, so the parent has to kill it.
  pid_t swapper = fork();
  if (swapper == 0) {
    for (;;)
      if (rename((tree + "/sub").c_str(), (tree + "/moved").c_str()) == 0)
        (void)!symlink(path("outside").c_str(), (tree + "/sub").c_str());
  }
  // The swapper runs only while the tree is being removed.
  kill(swapper, SIGSTOP);
  // WUNTRACED lets waitpid return once the child has stopped, so the tree is built without
  // interference.
  waitpid(swapper, NULL, WUNTRACED);
  int lost = 0;
  // A single round can miss the moment between looking at an entry and entering it, so many are
  // tried, up to the first loss.
  for (int round = 0; round < 300 && lost == 0; round++) {
    for (int i = 0; i < 8; i++) file("outside/f" + std::to_string(i), "precious");
    sub("tree");
    sub("tree/sub");
    for (int i = 0; i < 8; i++) file("tree/sub/f" + std::to_string(i));
    kill(swapper, SIGCONT);
    // The result is ignored: the swapping may make the removal fail, and what counts is whether
    // the files outside are still there.
    gen_rmdir_all(tree.c_str());
    kill(swapper, SIGSTOP);
    waitpid(swapper, NULL, WUNTRACED);
    (void)!system(("rm -rf '" + tree + "'").c_str());
    for (int i = 0; i < 8; i++) lost += exists("outside/f" + std::to_string(i)) ? 0 : 1;
  }
  // SIGKILL also ends a stopped process, and the wait afterwards collects it.
  kill(swapper, SIGKILL);
  waitpid(swapper, NULL, 0);
  EXPECT_EQ(lost, 0);
}

// Another process moves a directory out of the tree, into a directory
// outside with entries of the same names, while it is being removed: the
// removal must not go on in the directory outside.
TEST_F(FileOps, ADirectoryMovedOutDuringRemovalTakesNothingOutsideWithIt) {
  const int dirs = 8;
  const std::string tree = path("tree");
  const std::string outside = path("outside");
  sub("outside");
  pid_t mover = fork();
  if (mover == 0) {
    // Takes d0 to d7 in turn, for ever, and moves each one out as m0 to m7. Most tries may find
    // nothing to move, so failures are ignored.
    for (int turn = 0;; turn = (turn + 1) % dirs)
      (void)!rename((tree + "/sub/d" + std::to_string(turn)).c_str(), (outside + "/m" + std::to_string(turn)).c_str());
  }
  // The mover runs only while the tree is being removed.
  kill(mover, SIGSTOP);
  waitpid(mover, NULL, WUNTRACED);
  int lost = 0;
  for (int round = 0; round < 300 && lost == 0; round++) {
    sub("tree");
    sub("tree/sub");
    for (int d = 0; d < dirs; d++) {
      const std::string name = "d" + std::to_string(d);
      sub("outside/" + name);
      // Climbing back through ".." from a directory that was moved would lead into outside instead
      // of tree/sub. The same names exist there, so a removal that went on from that place would
      // delete this file.
      file("outside/" + name + "/keep", "precious");
      sub("tree/sub/" + name);
      // Many files keep the removal busy inside each directory, which gives the mover time to act.
      for (int i = 0; i < 32; i++) file("tree/sub/" + name + "/f" + std::to_string(i));
    }
    kill(mover, SIGCONT);
    gen_rmdir_all(tree.c_str());
    kill(mover, SIGSTOP);
    waitpid(mover, NULL, WUNTRACED);
    for (int d = 0; d < dirs; d++) lost += exists("outside/d" + std::to_string(d) + "/keep") ? 0 : 1;
    (void)!system(("rm -rf '" + tree + "' '" + outside + "'/m*").c_str());
  }
  kill(mover, SIGKILL);
  waitpid(mover, NULL, 0);
  EXPECT_EQ(lost, 0);
}

// A tree far deeper than the process may hold descriptors open is removed
// whole, files at every level too.
TEST_F(FileOps, ATreeDeeperThanTheDescriptorLimitIsRemoved) {
  const struct {
    const char *what;
    int (*remove)(const char *);
    bool top_stays;
  } cases[] = {
      {"removing the tree", gen_rmdir_all, false},
      {"clearing the tree", gen_cleardir, true},
  };
  // More than twice the 256 descriptors allowed below, so a removal that holds one open for each
  // level runs out.
  const int levels = 600;
  for (const auto &c : cases) {
    // Each level adds two characters, about 1200 in all, so the full path stays below the 4096
    // bytes that Linux accepts and plain mkdir can build the tree.
    std::string deepest = path("tree");
    ASSERT_EQ(mkdir(deepest.c_str(), 0755), 0);
    for (int level = 0; level < levels; level++) {
      deepest += "/d";
      ASSERT_EQ(mkdir(deepest.c_str(), 0755), 0) << level;
      // file() puts the test directory in front of its argument, so that prefix and the slash are
      // cut off here.
      file(deepest.substr(dir_.size() + 1) + "/f", "x");
    }
    std::string top = path("tree");
    ChildResult child = run_in_child([&] {
      // Set in the child because an unprivileged process cannot raise its hard limit again.
      struct rlimit limit = {256, 256};
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
      EXPECT_EQ(c.remove(top.c_str()), 0) << c.what;
    });
    EXPECT_TRUE(child.exited && child.exit_code == 0) << c.what << ": " << child.err;
    EXPECT_EQ(exists("tree"), c.top_stays) << c.what;
    EXPECT_FALSE(exists("tree/d")) << c.what;
    (void)!system(("rm -rf '" + top + "'").c_str());
  }
}

// A link given as the tree itself: the link may go, what it leads to stays.
TEST_F(FileOps, ALinkGivenAsTheTreeIsNotFollowed) {
  const struct {
    const char *what;
    int (*remove)(const char *);
    // A trailing separator makes the system resolve the link and reach the directory behind it, so
    // the removal must deal with that spelling before it uses the name.
    const char *suffix;
    int result;
    // Removing takes the link itself away and succeeds; clearing has no directory of its own to
    // empty, so it fails and leaves the link.
    bool link_stays;
  } cases[] = {
      {"removing the tree", gen_rmdir_all, "", 0, false},
      {"removing the tree, with a separator", gen_rmdir_all, "/", 0, false},
      {"clearing the tree", gen_cleardir, "", -1, true},
  };
  for (const auto &c : cases) {
    sub("outside");
    sub("outside/inner");
    file("outside/keep", "precious");
    ASSERT_EQ(symlink(path("outside").c_str(), path("link").c_str()), 0);
    EXPECT_EQ(c.remove((path("link") + c.suffix).c_str()), c.result) << c.what;
    EXPECT_EQ(exists("link"), c.link_stays) << c.what;
    EXPECT_EQ(contents("outside/keep"), "precious") << c.what;
    EXPECT_TRUE(exists("outside/inner")) << c.what;
    unlink(path("link").c_str());
  }
}

// An empty name (an unset setting, say) names no directory to empty: the
// working directory stays as it is.
TEST_F(FileOps, AnEmptyNameRemovesNothing) {
  const struct {
    const char *what;
    int (*remove)(const char *);
    // The two tree functions report an empty name as a failure, while the three that remove files
    // find nothing to do and report success.
    int result;
  } cases[] = {
      {"removing a tree", gen_rmdir_all, -1},
      {"clearing a tree", gen_cleardir, -1},
      {"removing files", gen_removefiles, 0},
      {"removing files by extension", [](const char *dir) { return gen_removefiles_ext(dir, "txt"); }, 0},
      {"removing files but some", [](const char *dir) { return gen_removefiles_except(dir, NULL, NULL, NULL); }, 0},
  };
  // The test moves into its own directory, so that a removal which took "" for the working
  // directory would hit keep.txt and inner and not the place the tests were started from.
  char *before = getcwd(NULL, 0);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  file("keep.txt", "precious");
  sub("inner");
  for (const auto &c : cases) {
    EXPECT_EQ(c.remove(""), c.result) << c.what;
    EXPECT_EQ(contents("keep.txt"), "precious") << c.what;
    EXPECT_TRUE(exists("inner")) << c.what;
  }
  ASSERT_EQ(chdir(before), 0);
  free(before);
}

TEST_F(FileOps, RemovingFilesOfADirectory) {
  sub("d");
  sub("d/sub");
  for (const char *name : {"a.c", "b.h", "c.C", "d.o"}) file(std::string("d/") + name);
  // The extension is given without its dot and matches in either case, so c.C goes together with
  // a.c.
  EXPECT_EQ(gen_removefiles_ext(path("d").c_str(), "c"), 0);
  EXPECT_FALSE(exists("d/a.c"));
  EXPECT_FALSE(exists("d/c.C"));
  EXPECT_TRUE(exists("d/b.h"));
  // The file to keep is named by its full path, and the two unused places are null.
  EXPECT_EQ(gen_removefiles_except(path("d").c_str(), path("d/b.h").c_str(), NULL, NULL), 0);
  EXPECT_TRUE(exists("d/b.h"));
  EXPECT_FALSE(exists("d/d.o"));
  EXPECT_EQ(gen_removefiles(path("d").c_str()), 0);
  EXPECT_FALSE(exists("d/b.h"));
  // Removing the files of a directory leaves its subdirectories alone.
  EXPECT_TRUE(exists("d/sub"));
}

TEST_F(FileOps, RenameReplacesInOneStepAndKeepsTheTargetOnFailure) {
  file("from", "new");
  file("to", "old");
  EXPECT_EQ(gen_rename(path("from").c_str(), path("to").c_str()), 0);
  EXPECT_EQ(contents("to"), "new");
  EXPECT_FALSE(exists("from"));
  // A rename that cannot be done must not cost the target.
  EXPECT_EQ(gen_rename(path("missing").c_str(), path("to").c_str()), -1);
  EXPECT_EQ(contents("to"), "new");
  sub("d");
  EXPECT_EQ(gen_rename(path("to").c_str(), path("d").c_str()), -1);
  // The name x is free and the system's rename would do this, but gen_rename does not take a
  // directory as its source.
  EXPECT_EQ(gen_rename(path("d").c_str(), path("x").c_str()), -1);
  EXPECT_EQ(gen_rename(NULL, path("x").c_str()), -1);
  EXPECT_EQ(gen_move_transacted(path("to").c_str(), path("moved").c_str()), 0);
  EXPECT_EQ(contents("moved"), "new");
}

TEST_F(FileOps, MovingFiles) {
  file("a", "1", 0640);
  EXPECT_EQ(gen_move(path("a").c_str(), path("b").c_str()), 0);
  EXPECT_EQ(contents("b"), "1");
  EXPECT_EQ(gen_move(path("a").c_str(), path("c").c_str()), -1);
  sub("src");
  sub("dst");
  file("src/x.o", "x");
  file("src/y.c", "y");
  EXPECT_EQ(gen_movefiles(path("src").c_str(), path("dst").c_str(), "o"), 0);
  EXPECT_TRUE(exists("dst/x.o"));
  EXPECT_TRUE(exists("src/y.c"));
  // "*" stands for every extension and picks up the y.c that the call for "o" left behind.
  EXPECT_EQ(gen_movefiles(path("src").c_str(), path("dst").c_str(), "*"), 0);
  EXPECT_EQ(contents("dst/y.c"), "y");

  // Across file systems the rename fails and the copy takes over.
  struct stat here, shm;
  // Different device numbers mean different file systems, where the system's rename fails with
  // EXDEV. On a machine without a second one this part is passed over.
  if (stat("/dev/shm", &shm) == 0 && stat(dir_.c_str(), &here) == 0 && shm.st_dev != here.st_dev) {
    std::string there = "/dev/shm/gen_fileops_move_" + std::to_string(getpid());
    EXPECT_EQ(gen_move(path("b").c_str(), there.c_str()), 0);
    EXPECT_FALSE(exists("b"));
    struct stat st;
    ASSERT_EQ(stat(there.c_str(), &st), 0);
    // The copy has to carry over the 0640 that a rename would have kept by itself.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    unlink(there.c_str());
  }
}

// Across file systems a move must end as a rename would: a link under the
// target's name is replaced, not written through, and a copy that fails
// (here beyond the file size limit, as on a full disk) leaves the target as
// it was.
TEST_F(FileOps, AMoveAcrossFileSystemsReplacesTheTargetAsARenameWould) {
  struct stat here, shm;
  if (stat("/dev/shm", &shm) != 0 || stat(dir_.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  char pattern[] = "/dev/shm/gen_fileops_move_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string there = pattern, target = there + "/target";
  const std::string source_text(4096, 's');

  file("outside", "keep");
  file("a", source_text);
  ASSERT_EQ(symlink(path("outside").c_str(), target.c_str()), 0);
  EXPECT_EQ(gen_move(path("a").c_str(), target.c_str()), 0);
  EXPECT_EQ(contents("outside"), "keep");
  struct stat st;
  // lstat looks at the name itself: it must now be a regular file and no longer the link.
  EXPECT_TRUE(lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode));
  EXPECT_FALSE(exists("a"));

  file("b", source_text);
  ChildResult child = run_in_child([&] {
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends a process by default. With the signal
    // ignored, the write fails with an error that gen_move can handle.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = {1024, 1024};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_EQ(gen_move(path("b").c_str(), target.c_str()), -1);
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(contents("b"), source_text);
  FILE *f = fopen(target.c_str(), "r");
  std::string kept;
  // contents() reaches only names inside the test's directory, so this file is read by hand.
  for (int c; f != NULL && (c = fgetc(f)) != EOF;) kept += (char)c;
  if (f != NULL) fclose(f);
  // The target still has the 4096 bytes from the first move; one overwritten in place under the
  // limit would hold at most 1024.
  EXPECT_EQ(kept.size(), source_text.size());
  // The listing must show the target alone, so a partial copy left under another name is noticed
  // too.
  EXPECT_EQ(system(("test \"$(ls -A '" + there + "')\" = target").c_str()), 0) << "a file was left";
  EXPECT_EQ(system(("rm -rf '" + there + "'").c_str()), 0);
}

TEST_F(FileOps, CopyingKeepsContentsAndMode) {
  std::string big(20000, 'q');
  // One odd byte in otherwise uniform text exposes a block that is lost, repeated or out of place.
  big[12345] = 'Z';
  file("src", big, 0750);
  EXPECT_EQ(gen_copyfile(path("src").c_str(), path("dst").c_str()), 0);
  EXPECT_EQ(contents("dst"), big);
  EXPECT_EQ(mode_of("dst"), 0750u);
  EXPECT_EQ(gen_copyfile_plain(path("src").c_str(), path("plain").c_str()), 0);
  EXPECT_EQ(contents("plain"), big);
  EXPECT_EQ(mode_of("plain"), 0750u);
  EXPECT_EQ(gen_copyfile(path("missing").c_str(), path("x").c_str()), -1);
  EXPECT_FALSE(exists("x"));

  // A source that opens but cannot be read (a directory) is a failure, and
  // leaves no target behind.
  sub("d");
  EXPECT_EQ(gen_copyfile(path("d").c_str(), path("fromdir").c_str()), -1);
  EXPECT_FALSE(exists("fromdir"));
  EXPECT_EQ(gen_copyfile_plain(path("d").c_str(), path("fromdir").c_str()), -1);
  EXPECT_FALSE(exists("fromdir"));

  // A directory copied or moved onto an existing file: refused, and the
  // file stays as it was.
  file("target", "kept");
  const struct {
    const char *what;
    int (*copy)(const char *, const char *);
  } onto_file[] = {{"copy", gen_copyfile},
                   {"plain copy", gen_copyfile_plain},
                   {"forced copy", gen_copyfile_force},
                   {"move", gen_move}};
  for (const auto &c : onto_file) {
    errno = 0;
    EXPECT_EQ(c.copy(path("d").c_str(), path("target").c_str()), -1) << c.what;
    EXPECT_EQ(errno, EISDIR) << c.what;
    EXPECT_EQ(contents("target"), "kept") << c.what;
    EXPECT_TRUE(exists("d")) << c.what;
  }

  // Onto itself, under any name: refused, and the file keeps its contents.
  ASSERT_EQ(link(path("src").c_str(), path("alias").c_str()), 0);
  // Comparing names would not catch the next two pairs: alias is a hard link to src, and
  // "d/../src" is another spelling. Truncating the target before noticing would destroy the
  // source.
  EXPECT_EQ(gen_copyfile(path("src").c_str(), path("src").c_str()), -1);
  EXPECT_EQ(gen_copyfile_plain(path("src").c_str(), path("alias").c_str()), -1);
  EXPECT_EQ(gen_copyfile_force(path("alias").c_str(), path("d/../src").c_str()), -1);
  EXPECT_EQ(contents("src"), big);

  file("locked", "old", 0444);
  // The forced copy replaces a target whose mode is read-only.
  EXPECT_EQ(gen_copyfile_force(path("src").c_str(), path("locked").c_str()), 0);
  EXPECT_EQ(contents("locked"), big);
  errno = 0;
  EXPECT_EQ(gen_copyfile_force(path("missing").c_str(), path("y").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

// A FIFO as the source: opening it must not wait for a writer, and it is
// refused like any other file that is not regular.
TEST_F(FileOps, AFifoIsNeitherCopiedNorComparedAndNothingBlocks) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  file("target", "kept");
  const struct {
    const char *what;
    int (*copy)(const char *, const char *);
  } copies[] = {{"copy", gen_copyfile}, {"plain copy", gen_copyfile_plain}, {"forced copy", gen_copyfile_force}};
  ChildResult child = run_in_child([&] {
    // If a call blocks, SIGALRM ends the child after five seconds, and the check of child.exited
    // fails instead of the whole run hanging.
    alarm(5);
    for (const auto &c : copies) {
      errno = 0;
      EXPECT_EQ(c.copy(path("fifo").c_str(), path("target").c_str()), -1) << c.what;
      EXPECT_EQ(errno, EINVAL) << c.what;
      EXPECT_EQ(contents("target"), "kept") << c.what;
    }
    OutputCapture capture;
    EXPECT_EQ(gen_cmpfiles(path("target").c_str(), path("fifo").c_str()), -1);
    EXPECT_EQ(capture.joined(), "3:Could not open file: " + path("fifo"));
  });
  EXPECT_TRUE(child.exited) << "ended by signal " << child.signal;
}

// Something else than a regular file under the target's name (a FIFO, with
// or without a reader, a device, a link) is neither waited on nor written
// through: the copy fails at once and the thing stays as it was. A forced
// copy replaces a link by a file of its own.
TEST_F(FileOps, ACopysTargetIsARegularFileOrTheCopyFails) {
  file("src", "new");
  file("kept", "kept");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo(path("read fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink(path("kept").c_str(), path("file link").c_str()), 0);
  ASSERT_EQ(symlink(path("fifo").c_str(), path("fifo link").c_str()), 0);
  const struct {
    const char *what;
    int (*copy)(const char *, const char *);
    bool forced;
  } copies[] = {{"copy", gen_copyfile, false}, {"plain copy", gen_copyfile_plain, false}, {"forced copy", gen_copyfile_force, true}};
  const struct {
    const char *name;
    // A link gives ELOOP whatever it leads to, and something reached directly that is not a
    // regular file gives EINVAL.
    int error;
    const char *link_to;  // NULL: no link
  } targets[] = {
      {"fifo", EINVAL, NULL},
      {"read fifo", EINVAL, NULL},
      {"/dev/null", EINVAL, NULL},
      {"file link", ELOOP, "kept"},
      {"fifo link", ELOOP, "fifo"},
  };
  ChildResult child = run_in_child([&] {
    alarm(5);
    // With a reader present, even a non-blocking open for writing succeeds, so this FIFO tests
    // more than the one without. The reader opens non-blocking itself, as it would otherwise wait
    // for a writer.
    int reader = open(path("read fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (const auto &c : copies)
      for (const auto &t : targets) {
        std::string target = t.name[0] == '/' ? t.name : path(t.name);
        std::string what = std::string(c.what) + " onto " + target;
        errno = 0;
        // The one combination that succeeds: a forced copy puts a regular file where the link was.
        bool replaced = c.forced && t.link_to != NULL;
        EXPECT_EQ(c.copy(path("src").c_str(), target.c_str()), replaced ? 0 : -1) << what;
        if (!replaced) {
          EXPECT_EQ(errno, t.error) << what;
        }
        struct stat st;
        ASSERT_EQ(lstat(target.c_str(), &st), 0) << what;
        if (replaced) {
          EXPECT_TRUE(S_ISREG(st.st_mode)) << what;
          EXPECT_EQ(contents(t.name), "new") << what;
          unlink(target.c_str());
          ASSERT_EQ(symlink(path(t.link_to).c_str(), target.c_str()), 0);
        } else {
          // Not replaced, so a link must still be a link, and a FIFO or device must not have
          // become one.
          EXPECT_EQ(S_ISLNK(st.st_mode), t.link_to != NULL) << what;
        }
        EXPECT_EQ(contents("kept"), "kept") << what;
        char byte;
        // An empty FIFO with no writer reads as end of file. A byte that got through would give 1,
        // and a writer left open would give -1.
        EXPECT_EQ(read(reader, &byte, 1), 0) << what;
      }
    close(reader);
  });
  EXPECT_TRUE(child.exited) << "ended by signal " << child.signal;
  EXPECT_EQ(child.exit_code, 0);
}

TEST_F(FileOps, TouchAndTruncate) {
  EXPECT_EQ(gen_touch(path("t").c_str()), 0);
  EXPECT_TRUE(exists("t"));
  file("ro", "x", 0444);
  // Puts the times far in the past, so that an update shows without waiting for the clock to
  // advance.
  struct utimbuf old_times = {1000, 1000};
  utime(path("ro").c_str(), &old_times);
  EXPECT_EQ(gen_touch(path("ro").c_str()), 0);
  struct stat st;
  stat(path("ro").c_str(), &st);
  EXPECT_GT(st.st_mtim.tv_sec, 1000);
  EXPECT_EQ(mode_of("ro"), 0444u);
  // Touching creates a file but not the directory it should lie in.
  EXPECT_EQ(gen_touch(path("none/t").c_str()), -1);

  file("long", "0123456789");
  EXPECT_EQ(gen_truncate(path("long").c_str(), 4), 0);
  EXPECT_EQ(contents("long"), "0123");
  EXPECT_EQ(gen_truncate(path("missing").c_str(), 4), -1);
  EXPECT_EQ(gen_ftruncate(-1, 0), -1);
}

TEST_F(FileOps, Comparing) {
  std::string text(9000, 'a');
  file("a", text);
  file("same", text);
  // The sizes are equal and the difference lies near the end, so neither comparing sizes nor
  // looking at the beginning can find it.
  text[8500] = 'b';
  file("differs", text);
  file("empty");
  file("short", "a");
  sub("d1");
  sub("d2");
  OutputCapture capture;
  EXPECT_EQ(gen_cmpfiles(path("a").c_str(), path("a").c_str()), 0);
  EXPECT_EQ(gen_cmpfiles(path("a").c_str(), path("same").c_str()), 0);
  EXPECT_EQ(gen_cmpfiles(path("a").c_str(), path("differs").c_str()), 1);
  EXPECT_EQ(gen_cmpfiles(path("empty").c_str(), path("short").c_str()), 1);
  // Files that differ are an ordinary result, 1, and cause no message; messages come with -1.
  EXPECT_EQ(capture.joined(), "");
  EXPECT_EQ(gen_cmpfiles(path("a").c_str(), path("missing").c_str()), -1);
  EXPECT_EQ(gen_cmpfiles(path("d1").c_str(), path("d2").c_str()), -1);  // not a file: no endless retry
  // For the two directories just the first is reported, since the comparison ends there.
  EXPECT_EQ(capture.joined(), "3:Could not open file: " + path("missing") + "3:Could not open file: " + path("d1"));
}

}  // namespace
