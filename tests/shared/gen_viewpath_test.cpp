/*
 * Exercises file calls that can look through a stack of directory trees, first with that lookup
 * off, then with it on. Each fixture test gets its own temporary directory, which the second
 * fixture fills with a working tree and a lower tree. Starting the lookup, changing directory and
 * fatal errors affect the whole process, so those steps run in a child that prints its findings
 * for the parent to compare. The last tests cover path clean-up and source root lists, which need
 * no files.
 */
#include "gen_viewpath.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "child_process.h"
#include "gen_alloc.h"
#include "gen_cwd.h"
#include "genout.h"
#include "output_capture.h"

namespace {

// Copies a heap result into a std::string and releases it through the library's free hook, so
// callers can compare it inline without leaking. NULL becomes "<null>", and the hook is called for
// it as well.
std::string take(char *result) {
  std::string text = result != NULL ? result : "<null>";
  gen_free_hook(result);
  return text;
}

class ViewPathOff : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable array
    // and not a string literal.
    char pattern[] = "/tmp/gen_viewpath_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  void write_file(const std::string &name, const std::string &text) const {
    FILE *f = fopen(path(name).c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
  }

  std::string dir_;
};

TEST_F(ViewPathOff, StatMeasuresRegularFilesOnly) {
  write_file("f", "12345");
  gen_statbuf record;
  ASSERT_EQ(gen_stat64(path("f").c_str(), &record), 0);
  EXPECT_EQ(record.st_size, 5);
  EXPECT_EQ(record.size32, 5u);
  ASSERT_EQ(gen_stat64(dir_.c_str(), &record), 0);
  EXPECT_EQ(record.st_mode & GEN_S_IFMT, (u32)GEN_S_IFDIR);
  EXPECT_EQ(gen_stat64(path("missing").c_str(), &record), -1);
  EXPECT_EQ(errno, ENOENT);

  // Opening a FIFO without a writer would block for good: the child is cut
  // short by an alarm if that happens.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  // The child's lambda captures nothing, so it can use neither locals nor path(), which needs the
  // fixture object. A static variable is reachable without a capture.
  static std::string fifo;
  fifo = path("fifo");
  ChildResult child = run_in_child([] {
    alarm(10);
    gen_statbuf r;
    int result = gen_stat64(fifo.c_str(), &r);
    printf("%d %d", result, (r.st_mode & GEN_S_IFMT) == 0x1000);
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.out, "0 1");
}

TEST_F(ViewPathOff, ThirtyTwoBitStatRefusesFourGiB) {
  int fd = open(path("big").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // Extending with ftruncate sets the size without writing 4 GiB of data. The size, 4294967296, is
  // one more than the largest unsigned 32-bit value, so it is the smallest one that no longer
  // fits.
  ASSERT_EQ(ftruncate(fd, 1ll << 32), 0);
  close(fd);
  gen_statbuf record;
  ASSERT_EQ(gen_stat64(path("big").c_str(), &record), 0);
  EXPECT_EQ(record.st_size, 1ll << 32);
  errno = 0;
  EXPECT_EQ(gen_stat(path("big").c_str(), &record), -1);
  EXPECT_EQ(errno, ERANGE);
  write_file("small", "x");
  EXPECT_EQ(gen_stat(path("small").c_str(), &record), 0);
}

TEST_F(ViewPathOff, DirectoryTestAndCreation) {
  write_file("file", "");
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  // A name that exists but is no directory gives 0, the same as a missing one, with or without a
  // trailing slash. The empty name gives -1 instead, as NULL does below.
  const std::pair<std::string, int> cases[] = {
      {dir_, 1}, {path("d/"), 1}, {path("d//"), 1}, {path("file"), 0}, {path("file/"), 0},
      {path("missing"), 0}, {"/", 1}, {"", -1},
  };
  for (const auto &c : cases) EXPECT_EQ(gen_isdir(c.first.c_str()), c.second) << c.first;
  EXPECT_EQ(gen_isdir(NULL), -1);
  EXPECT_EQ(gen_isdir_in(dir_.c_str(), "d"), 1);
  EXPECT_EQ(gen_isdir_in(dir_.c_str(), "file"), 0);

  // A trailing slash is accepted, and a directory that already exists counts as success. An
  // existing regular file at that name is an error, and so is a missing parent, which is not
  // created along the way.
  EXPECT_EQ(gen_mkdir(path("d/new/").c_str(), 0755), 0);
  EXPECT_EQ(gen_isdir(path("d/new").c_str()), 1);
  EXPECT_EQ(gen_mkdir(path("d/new").c_str(), 0755), 0);
  EXPECT_EQ(gen_mkdir(path("file").c_str(), 0755), -1);
  EXPECT_EQ(gen_mkdir(path("no/parent").c_str(), 0755), -1);
  EXPECT_EQ(gen_mkdir(NULL, 0755), -1);
}

TEST_F(ViewPathOff, CallsAreThePlainCalls) {
  EXPECT_FALSE(gen_viewpathingactive());
  std::string name = path("v");
  int fd = gen_vcreat(name.c_str(), 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  EXPECT_EQ(V_access(name.c_str(), 4), 0);
  EXPECT_EQ(V_accessnowrite(name.c_str(), 2), 0);
  chmod(name.c_str(), 0444);
  // Root passes the kernel's write check whatever the mode bits say, so the refusal can only be
  // observed as another user. On the same 0444 file V_accessnowrite still returns 0 for mode 2.
  if (geteuid() != 0) {
    EXPECT_EQ(V_access(name.c_str(), 2), -1);
    EXPECT_EQ(V_accessnowrite(name.c_str(), 2), 0);
  }
  FILE *stream = gen_vfopen3(name.c_str(), "r", 7);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(fgetc(stream), 'a');
  fclose(stream);
  fd = gen_vopen(name.c_str(), GEN_O_RDONLY, 0);
  EXPECT_GE(fd, 0);
  close(fd);
  gen_statbuf record;
  EXPECT_EQ(V_stat(name.c_str(), &record), 0);
  EXPECT_EQ(V_unlink(name.c_str()), 0);
  EXPECT_EQ(V_unlink(name.c_str()), -1);
  EXPECT_EQ(V_fopen(NULL, "r"), nullptr);
  EXPECT_EQ(V_open(NULL, 0, 0), -1);
}

TEST_F(ViewPathOff, ChangingDirectoryRefreshesTheWorkingDirectory) {
  static std::string target;
  target = dir_;
  ChildResult child = run_in_child([] {
    // This first call comes before the move, so a directory name remembered from it would show up
    // again in the second gen_getcwd below. Moving in a child leaves the test program's own
    // working directory alone.
    printf("%s|", gen_getcwd());
    printf("%d|", V_chdir(target.c_str()));
    printf("%s|", gen_getcwd());
    printf("%d %d", V_chdir(""), V_chdir(NULL));
  });
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // getcwd reports the path with symbolic links resolved, and the temporary directory may be
  // reached through one, so dir_ is resolved before it is compared.
  char *real = realpath(dir_.c_str(), NULL);
  EXPECT_EQ(child.out, std::string(cwd) + "|0|" + real + "|-1 -1");
  free(real);
}

TEST_F(ViewPathOff, MapFile) {
  write_file("m", "0123456789");
  gen_fileview *view = NULL;
  // Offset 3 is not on a page boundary, so the returned pointer lies inside the mapping. That is
  // why the mapping is released through the view and not through this pointer: 4 bytes from offset
  // 3 are "3456".
  const char *at = (const char *)gen_mapfile(path("m").c_str(), 4, 3, true, &view);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(std::string(at, 4), "3456");
  EXPECT_EQ(gen_unmapview(view), 0);
  // The view still holds the pointer from the released mapping here, so the null check that
  // follows shows that a failed call clears it.
  EXPECT_EQ(gen_mapfile(path("none").c_str(), 4, 0, true, &view), nullptr);
  EXPECT_EQ(view, nullptr);
}

// Two trees: a working tree over a lower tree, as NVPATH lists them.
class ViewPathOn : public ViewPathOff {
 protected:
  void SetUp() override {
    ViewPathOff::SetUp();
    mkdir(path("work").c_str(), 0755);
    mkdir(path("lower").c_str(), 0755);
    mkdir(path("lower/sub").c_str(), 0755);
    mkdir(path("lower/onlydir").c_str(), 0750);
    write_file("work/both.txt", "work");
    write_file("lower/both.txt", "lower");
    write_file("lower/only_lower.txt", "lower");
    write_file("lower/fast.txt", "old");
    write_file("lower/append.txt", "L");
    write_file("lower/sub/deep.txt", "deep");
    // The static helpers and the captureless child lambdas cannot reach dir_, so its value is
    // published here before a child is started.
    base = dir_;
  }

 public:
  static std::string base;
  // Starts view paths in the working tree of a child process.
  static void start(int mode, bool slow_switch = false) {
    unsetenv("NVSRPATH");
    unsetenv("QZT_VP_OFF");
    if (slow_switch)
      setenv("QZT_VP_SLOW", "1", 1);
    else
      unsetenv("QZT_VP_SLOW");
    // The environment and the working directory must be in place before gen_viewpathing is called:
    // it takes the node list from NVPATH, first tree on top, and does not read it again in the
    // same process. This is why start belongs in a child.
    setenv("NVPATH", (base + "/work:" + base + "/lower").c_str(), 1);
    chdir((base + "/work").c_str());
    gen_viewpathing(mode);
  }
  // Reads through the view path, so the text may come from either tree; plain() below uses fopen
  // and sees just the one tree named. Comparing the two tells where a file really lives. Both read
  // at most 63 bytes into a zeroed buffer, which keeps the text terminated.
  static std::string read(const char *name) {
    FILE *f = V_fopen(name, "r");
    if (f == NULL) return "<none>";
    char text[64] = {0};
    fread(text, 1, sizeof text - 1, f);
    fclose(f);
    return text;
  }
  static std::string plain(const std::string &name) {
    FILE *f = fopen((base + "/" + name).c_str(), "r");
    if (f == NULL) return "<none>";
    char text[64] = {0};
    fread(text, 1, sizeof text - 1, f);
    fclose(f);
    return text;
  }
};
std::string ViewPathOn::base;

TEST_F(ViewPathOn, ReadsShowThroughAndWritesStayInTheWorkingTree) {
  ChildResult child = run_in_child([] {
    start(2);
    printf("active %d\n", gen_viewpathingactive());
    printf("%s %s %s\n", read("only_lower.txt").c_str(), read("both.txt").c_str(), read("missing").c_str());
    // A file that exists only in the lower tree passes the write check too (mode 2), while a name
    // found in neither tree gives -1.
    printf("access %d %d %d\n", V_access("only_lower.txt", 2), V_access("only_lower.txt", 4), V_access("missing", 0));
    gen_statbuf record;
    int result = V_stat("only_lower.txt", &record);
    printf("stat %d size %d\n", result, (int)record.st_size);
    // Cleared first so that EPERM can only come from the unlink. Removing a file of the lower tree
    // is refused, and the next lines confirm it is still there.
    errno = 0;
    result = V_unlink("only_lower.txt");
    printf("unlink %d %s\n", result, errno == EPERM ? "EPERM" : "other");
    printf("lower kept: %s\n", plain("lower/only_lower.txt").c_str());
    FILE *f = V_fopen("fast.txt", "w");  // fast: created, not copied
    fputs("new", f);
    fclose(f);
    printf("fast %s/%s\n", plain("work/fast.txt").c_str(), plain("lower/fast.txt").c_str());
    f = V_fopen("append.txt", "a");  // copied up first
    fputs("+", f);
    fclose(f);
    printf("append %s/%s\n", plain("work/append.txt").c_str(), plain("lower/append.txt").c_str());
    // The working tree has no "sub" directory, and mode 2 does not make one for a write, so the
    // open fails. The slow mode test below opens the same file successfully.
    printf("deep w %s\n", V_fopen("sub/deep.txt", "w") == NULL ? "refused" : "opened");
    printf("isdir %d\n", gen_isdir("onlydir"));
    // A leading "^" names the first tree of the list, so this reads work/both.txt.
    printf("caret %s\n", read("^/both.txt").c_str());
  });
  EXPECT_EQ(child.out,
            "active 1\n"
            "lower work <none>\n"
            "access 0 0 -1\n"
            "stat 0 size 5\n"
            "unlink -1 EPERM\n"
            "lower kept: lower\n"
            "fast new/old\n"
            "append L+/L\n"
            "deep w refused\n"
            "isdir 1\n"
            "caret work\n");
  EXPECT_EQ(child.err, "");
}

TEST_F(ViewPathOn, SlowModeCopiesUpBeforeWriting) {
  ChildResult child = run_in_child([] {
    start(2, true);  // the switch turns fast into slow
    // Copying up creates the missing "sub" directory in the working tree along with the file. "r+"
    // does not truncate, so the copy must hold the lower tree's text, "deep", from the start.
    FILE *f = V_fopen("sub/deep.txt", "r+");
    printf("%s ", f != NULL ? "opened" : "refused");
    if (f != NULL) fclose(f);
    printf("%s %s\n", plain("work/sub/deep.txt").c_str(), plain("lower/sub/deep.txt").c_str());
    // No truncate flag is given, so the working copy shows what was copied up: "old". An open that
    // merely created the file would leave it empty.
    int fd = V_open("fast.txt", GEN_O_WRONLY, 0);
    printf("%d %s\n", fd >= 0, plain("work/fast.txt").c_str());
  });
  EXPECT_EQ(child.out, "opened deep deep\n1 old\n");
}

TEST_F(ViewPathOn, CopyingUpAFileFoundInPlaceLeavesItAlone) {
  ChildResult child = run_in_child([] {
    start(2);
    errno = 0;
    // The name already resolves to the working tree, so there is nothing lower to copy. The call
    // fails with EINVAL, and the text "work" shows that the file was not overwritten by the lower
    // one.
    int result = V_copyup("both.txt");
    printf("%d %s %s\n", result, errno == EINVAL ? "EINVAL" : "other", plain("work/both.txt").c_str());
  });
  EXPECT_EQ(child.out, "-1 EINVAL work\n");
}

TEST_F(ViewPathOn, ChangingIntoADirectoryOfALowerTree) {
  ChildResult child = run_in_child([] {
    start(1);
    // The directory exists only below, so the call makes it in the working tree and enters it
    // there. It takes over the mode of the lower one, the 0750 set up by the fixture, which prints
    // as 750.
    printf("%d ", V_chdir("onlydir"));
    printf("%s ", gen_getcwd());
    struct stat st;
    stat((base + "/work/onlydir").c_str(), &st);
    printf("%o ", (unsigned)(st.st_mode & 0777));
    errno = 0;
    int result = V_chdir("nowhere");
    printf("%d %d ", result, errno == ENOENT);
    errno = 0;
    // The child now stands in work/onlydir, so this name leads to work/both.txt, a regular file,
    // and the error has to be ENOTDIR and not ENOENT.
    result = V_chdir("../both.txt");
    printf("%d %d\n", result, errno == ENOTDIR);
  });
  char *real = realpath(path("work").c_str(), NULL);
  EXPECT_EQ(child.out, "0 " + std::string(real) + "/onlydir 750 -1 1 -1 1\n");
  free(real);
}

TEST_F(ViewPathOn, NodeNames) {
  ChildResult child = run_in_child([] {
    start(2);
    std::string work = base + "/work", lower = base + "/lower";
    printf("%s|", take(V_relpath((work + "/a/b").c_str())).c_str());
    // The root of the working tree itself becomes ".", a relative name comes back unchanged, and a
    // path in the lower tree has no relative form and gives NULL.
    printf("%s|", take(V_relpath(work.c_str())).c_str());
    printf("%s|", take(V_relpath("x/y")).c_str());
    printf("%s|", take(V_relpath(lower.c_str())).c_str());
    // Skipping base.size() characters cuts off the random directory name, so the expected text can
    // be fixed. The temporary string lives until the end of the full expression, which keeps the
    // pointer valid for printf.
    printf("%s|", take(V_tofirstnode((lower + "/x").c_str())).c_str() + base.size());
    printf("%s|", take(V_tofirstnode((work + "/x").c_str())).c_str() + base.size());
    printf("%s|", take(V_lowernode((work + "/only_lower.txt").c_str())).c_str() + base.size());
    // No characters are skipped here: the result is "<null>", which is shorter than base, and the
    // pointer would run past its end.
    printf("%s|", take(V_lowernode((work + "/nothing").c_str())).c_str());
    printf("%s", take(V_locate("^", 0)).c_str() + base.size());
  });
  EXPECT_EQ(child.out, "a/b|.|x/y|<null>|/work/x|/work/x|/lower/only_lower.txt|<null>|/work");
}

TEST(ViewPathControl, ModesAndMessages) {
  ChildResult child = run_in_child([] {
    OutputCapture capture;
    setenv("QZT_VP_DEBUG", "", 1);
    // The semicolon separates the nodes here, so the colon of a drive name stays part of its node.
    // The fixture's list of plain absolute paths is split at colons instead.
    setenv("NVPATH", "C:/work;D:/base", 1);
    setenv("QZT_VP_OFF", "1", 1);
    gen_viewpathing(2);
    unsetenv("QZT_VP_OFF");
    gen_viewpathing(3);
    gen_viewpathing(1);
    int count = 5;
    // The count starts at 5 to show that the call resets it to 0 even though it reports an error.
    gen_getviewpathnodes(&count);
    printf("%d %d\n", gen_viewpathingactive(), count);
    for (const auto &m : capture.messages()) printf("%d:%s\n", m.code, m.text.c_str());
  });
  EXPECT_EQ(child.out,
            "1 0\n"
            "5:Disabling viewpathing mode \n\tbecause environment variable (QZT_VP_OFF) is set.\n"
            "5:Viewpathing support is OFF.\n"
            "3:Illegal viewpath option passed to gen_viewpathing\n"
            "5:Viewpathing support is OFF.\n"
            "5:Viewpathing support is ON (SLOW).\n"
            "5:Adding viewpath node 1: C:/work\n"
            "5:Adding viewpath node 2: D:/base\n"
            "3:[gen_getviewpathnodes]: not implemented\n");
}

TEST(ViewPathControl, NodeListIsReadOnce) {
  ChildResult unset = run_in_child([] {
    unsetenv("NVPATH");
    unsetenv("NVSRPATH");
    gen_viewpathing(2);
    printf("%d", gen_viewpathingactive());
  });
  EXPECT_EQ(unset.out, "0");
  ChildResult child = run_in_child([] {
    setenv("NVPATH", "/tmp", 1);
    gen_viewpathing(2);
    printf("%d ", gen_viewpathingactive());
    gen_viewpathing(0);
    // Switching off and on again finds no nodes, because the list was consumed by the first start,
    // so view paths stay inactive even though NVPATH is still set.
    gen_viewpathing(2);
    printf("%d", gen_viewpathingactive());
  });
  EXPECT_EQ(child.out, "1 0");
}

TEST(CanonicalPaths, Table) {
  // "a/./b//c/../d/" loses the ".", the doubled and the trailing slash, and "c/..", which leaves
  // "a/b/d". A ".." with no name before it is kept in a relative path, as in "../../b", but
  // dropped at the root only when something follows or precedes it as the rows show.
  const std::pair<const char *, const char *> cases[] = {
      {"a/./b//c/../d/", "a/b/d"}, {"../x", "../x"}, {"", "."},     {"/..", "/.."},
      {"/a/..", "/"},               {"a/..", "."},    {"/", "/"},    {"../../a/../b", "../../b"},
  };
  for (const auto &c : cases) {
    char buffer[64];
    strcpy(buffer, c.first);
    EXPECT_STREQ(V_compath(buffer), c.second) << c.first;
  }
  // V2_compath folds less than V_compath: the ".." in "/a/../b" goes, while "/a/./b/../c" loses
  // just its "." and keeps the "..".
  const std::pair<const char *, const char *> working[] = {
      {"/a/../b", "/b"}, {"//x//y/", "/x/y"}, {"/..", "/"}, {"/a/./b/../c", "/a/b/../c"},
  };
  for (const auto &c : working) {
    char buffer[64];
    strcpy(buffer, c.first);
    EXPECT_STREQ(V2_compath(buffer), c.second) << c.first;
  }
  // A relative name ends the process with exit code 1, so this call needs a child.
  ChildResult child = run_in_child([] {
    gen_setprogname("prog");
    errno = 0;
    char relative[] = "rel/x";
    V2_compath(relative);
  });
  EXPECT_EQ(child.exit_code, 1);
  EXPECT_EQ(child.err, "prog: fatal: INTERNAL ERROR: libvp: chdir: compath2: (1) [rel/x] not absolute path\n");
}

TEST(RootLists, RelativeToSourceRoots) {
  // Both ";" and "," separate roots, and the trailing slash of "/src/" is dropped. The array has a
  // NULL after its last entry, which roots[3] checks.
  EXPECT_EQ(gen_setroots_asis("/src/;/other,/third", false), 3);
  char **roots = NULL, **written = NULL;
  EXPECT_EQ(gen_getroots(&roots, &written), 3);
  EXPECT_STREQ(roots[0], "/src");
  EXPECT_EQ(roots[3], nullptr);
  // Starts at a value that is no valid position, so the 0 below must have been written by the
  // call. Without a matching root the index becomes -1.
  int index = 9;
  EXPECT_EQ(take(gen_rootrelpath("/src/a/b", &index)), "a/b");
  EXPECT_EQ(index, 0);
  EXPECT_EQ(take(gen_rootrelpath("/other", &index)), ".");
  EXPECT_EQ(index, 1);
  EXPECT_EQ(take(gen_rootrelpath("/elsewhere/x", &index)), "<null>");
  EXPECT_EQ(index, -1);
  gen_freeroots();
  EXPECT_EQ(gen_getroots(&roots, &written), 0);
  EXPECT_EQ(take(gen_rootrelpath("/src/a", &index)), "<null>");

  // Paths with a drive letter are compared without regard to case, others exactly. A match must
  // end at a slash or at the end of the name, so "C:/srcx" is not under "C:/src".
  EXPECT_EQ(take(gen_pathunder("C:/Src", "c:/src/a/b")), "a/b");
  EXPECT_EQ(take(gen_pathunder("/src", "/Src/a")), "<null>");
  EXPECT_EQ(take(gen_pathunder("C:/src", "C:/srcx")), "<null>");
  EXPECT_EQ(take(gen_pathunder("/src/", "/src")), ".");
  EXPECT_EQ(take(gen_pathunder("/src", "/src//")), ".");
  EXPECT_TRUE(gen_isdrivepath("C:"));
  EXPECT_TRUE(gen_isdrivepath("c:\\x"));
  EXPECT_FALSE(gen_isdrivepath("\\c:\\x"));
  EXPECT_FALSE(gen_isdrivepath("/src"));

  char buffer[32];
  // The cast matters: in a variable argument list a bare NULL may be passed as an integer narrower
  // than a pointer, and the end of the list could be missed.
  EXPECT_STREQ(gen_strcatv(buffer, "a", "/", "bc", (char *)NULL), "a/bc");
  char node[GEN_VP_NAME_ROOM];
  EXPECT_STREQ(V_resolvenode("/x/../y", node), "/y");
  EXPECT_EQ(V_resolvenode(NULL, node), nullptr);
}

}  // namespace
