/*
 * Tests program lookup, the program and user data directories, the working directory and the
 * building of absolute paths. Cases that change the environment, the working directory or the
 * program directory run in a child process and are judged by its output, so the changes end with
 * the child. The child bodies are lambdas without captures, so the paths they need travel in
 * static strings that are set first.
 */
#include "gen_cwd.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "child_process.h"
#include "gen_alloc.h"
#include "genout.h"

namespace {

// Copies the result and then releases it, so a call can sit inside a printf. A null result turns
// into the text <null>, which keeps it apart from an empty string.
std::string take(char *result) {
  std::string text = result != NULL ? result : "<null>";
  gen_free_hook(result);
  return text;
}

// Leaves the pointer alone, unlike take(), for results that the tests do not free.
std::string show(const char *text) { return text != NULL ? text : "<null>"; }

std::string cwd() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) != NULL ? buffer : "";
}

class Where : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gen_cwd_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Owner permissions are restored first so that rm can enter and empty the directories.
  void TearDown() override { ASSERT_EQ(system(("chmod -R u+rwx '" + dir_ + "'; rm -rf '" + dir_ + "'").c_str()), 0); }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  void make_file(const std::string &name, mode_t mode) const {
    FILE *f = fopen(path(name).c_str(), "w");
    fclose(f);
    // chmod sets the exact mode, whereas the mode a file gets on creation is cut down by the
    // umask.
    chmod(path(name).c_str(), mode);
  }
  void make_dir(const std::string &name) const { mkdir(path(name).c_str(), 0755); }

  std::string dir_;
};

TEST_F(Where, ProgramFileTestsThePathItself) {
  make_file("tool", 0755);
  make_file("plain", 0644);
  make_file("only.exe", 0755);
  make_dir("d");
  const std::pair<std::string, int> cases[] = {
      {path("tool"), 1}, {path("plain"), 0}, {path("d"), 0}, {path("missing"), -1},
      {path("only"), -1},  // never name + ".exe"
      {"", -1},
  };
  for (const auto &c : cases) EXPECT_EQ(gen_isprogfile(c.first.c_str()), c.second) << c.first;
  EXPECT_EQ(gen_isprogfile(NULL), -1);
}

TEST_F(Where, FindingPrograms) {
  make_dir("bin");
  make_dir("prog");
  make_file("bin/tool", 0755);
  make_file("bin/data", 0644);
  make_file("prog/tool", 0755);
  static std::string d;
  d = dir_;
  ChildResult child = run_in_child([] {
    // The search has to get past a missing directory and an empty element before it reaches
    // bin/tool.
    setenv("PATH", ("/nonexistent::" + d + "/bin").c_str(), 1);
    gen_setprogdir((d + "/prog").c_str());
    printf("%s\n", take(gen_findprogram("tool", false, false)).c_str());
    // With the first flag set the program directory comes before PATH, so prog/tool is returned
    // and not bin/tool.
    printf("%s\n", take(gen_findprogram("tool", true, true)).c_str());
    printf("%s\n", take(gen_findprogram("data", false, false)).c_str());
    printf("%s\n", take(gen_findprogram((d + "/bin/./tool").c_str(), false, false)).c_str());
    printf("%s\n", take(gen_findprogramdir("tool", false, true)).c_str());
    // An empty PATH element stands for the working directory.
    chdir((d + "/bin").c_str());
    // The tool is now found through the empty element, and the second flag decides the form of the
    // answer: the full path when set, plain "tool" when clear.
    setenv("PATH", ":/nonexistent", 1);
    printf("%s\n", take(gen_findprogram("tool", false, true)).c_str());
    printf("%s\n", take(gen_findprogram("tool", false, false)).c_str());
    printf("%s\n", take(gen_findprogram(NULL, false, false)).c_str());
  });
  // getcwd reports a path with its symbolic links resolved, so the expected text needs realpath in
  // case the temporary directory lies behind a link.
  char *real = realpath(dir_.c_str(), NULL);
  std::string r = real;
  free(real);
  EXPECT_EQ(child.out, d + "/bin/tool\n" + d + "/prog/tool\n<null>\n" + d + "/bin/tool\n" + d + "/bin\n" + r +
                           "/bin/tool\ntool\n<null>\n");
}

TEST_F(Where, ProgramDirectoryWarnsOnce) {
  ChildResult missing = run_in_child([] {
    gen_setprogname("prog");
    gen_setprogpath("/nonexistent/dir/prog");
    // Two calls both return null, but stderr may hold the warning just once.
    printf("%s %s", show(gen_getprogdir()).c_str(), show(gen_getprogdir()).c_str());
  });
  EXPECT_EQ(missing.out, "<null> <null>");
  EXPECT_EQ(missing.err,
            "prog: warning: gen_getprogdir(): for /nonexistent/dir/prog returns NULL\n\tmost likely gen_init() "
            "was not called with the correct argv[0] value\n");

  ChildResult own = run_in_child([] {
    // A bare name has no directory part, so the expected answer is the directory of the running
    // executable, read here from /proc/self/exe.
    gen_setprogpath("relative-name");
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n < 0 ? 0 : n] = '\0';
    *strrchr(self, '/') = '\0';
    printf("%d", strcmp(show(gen_getprogdir()).c_str(), self) == 0);
  });
  EXPECT_EQ(own.out, "1");
  EXPECT_EQ(own.err, "");
}

TEST_F(Where, BuildTreeAndPath) {
  make_dir("bin");
  make_dir("src");
  make_dir("src/target");
  make_dir("src/configuration");
  EXPECT_TRUE(gen_isbuildtree(path("bin").c_str()));
  make_dir("bin/defaults");
  EXPECT_FALSE(gen_isbuildtree(path("bin").c_str()));
  EXPECT_FALSE(gen_isbuildtree(path("src").c_str()));

  static std::string d;
  d = dir_;
  ChildResult child = run_in_child([] {
    gen_setprogdir((d + "/bin").c_str());
    setenv("PATH", "/usr/bin", 1);
    gen_addprogdirtopath();
    printf("%s|", getenv("PATH"));
    // With PATH unset the result must be the program directory alone. A trailing colon would leave
    // an empty element, which stands for the working directory.
    unsetenv("PATH");
    gen_addprogdirtopath();
    printf("%s|%d", getenv("PATH"), gen_inbuildtree());
  });
  EXPECT_EQ(child.out, d + "/bin:/usr/bin|" + d + "/bin|0");
}

TEST_F(Where, UserDataDirectory) {
  static std::string d;
  d = dir_;
  make_dir("xdg");
  ChildResult xdg = run_in_child([] {
    setenv("XDG_DATA_HOME", (d + "/xdg").c_str(), 1);
    printf("%s", show(gen_getuserdatadir()).c_str());
  });
  EXPECT_EQ(xdg.out, d + "/xdg");
  ChildResult home = run_in_child([] {
    // A data directory that does not exist is passed over in favour of HOME, and .local/share is
    // created there, as the stat below confirms.
    setenv("XDG_DATA_HOME", (d + "/missing").c_str(), 1);
    setenv("HOME", d.c_str(), 1);
    printf("%s", show(gen_getuserdatadir()).c_str());
  });
  EXPECT_EQ(home.out, d + "/.local/share");
  struct stat st;
  EXPECT_EQ(stat(path(".local/share").c_str(), &st), 0);
}

TEST_F(Where, LostWorkingDirectoryFallsBackThenEnds) {
  static std::string d;
  d = dir_;
  make_dir("gone");
  make_dir("data");
  ChildResult fallback = run_in_child([] {
    chdir((d + "/gone").c_str());
    // Removing the directory the process stands in makes getcwd fail, which forces the fallback to
    // the user data directory.
    rmdir((d + "/gone").c_str());
    setenv("XDG_DATA_HOME", (d + "/data").c_str(), 1);
    printf("%s", gen_getcwd());
  });
  EXPECT_EQ(fallback.out, d + "/data");
  make_dir("gone");
  ChildResult fatal = run_in_child([] {
    gen_setprogname("prog");
    chdir((d + "/gone").c_str());
    rmdir((d + "/gone").c_str());
    unsetenv("XDG_DATA_HOME");
    // With neither variable set nothing is left to fall back on, so the call must end the process
    // before "survived" is printed.
    unsetenv("HOME");
    gen_getcwd();
    printf("survived");
  });
  EXPECT_TRUE(fatal.exited);
  EXPECT_EQ(fatal.exit_code, 1);
  EXPECT_EQ(fatal.out, "");
  EXPECT_EQ(fatal.err, "prog: fatal: Could not get current working directory.\n");
}

TEST(AbsolutePaths, Table) {
  static std::string here;
  here = cwd();
  ChildResult child = run_in_child([] {
    // The home directory is kept once found, so "~" without HOME comes first.
    unsetenv("HOME");
    printf("%s|", take(gen_abspath("~")).c_str());
    printf("%s|", take(gen_abspath("~/a")).c_str());
    setenv("HOME", "/home/u/", 1);
    // A tilde is expanded when it stands alone or before a slash of either kind: "~\x" gives
    // /home/u/x, but "~x" is an ordinary name under the working directory. The URL keeps its "..",
    // and an empty input stays empty.
    const char *inputs[] = {"~", "~/", "~/a/../b", "~\\x", "~x", "/a/./b", "a/b/..", "a:notes.txt", "http://h/x/../y", ""};
    for (const char *input : inputs) printf("%s|", take(gen_abspath(input)).c_str());
    printf("%s|", take(gen_abspath(NULL)).c_str());
    printf("%s|", take(gen_abspath_in("/base", "x/y")).c_str());
    printf("%s|", take(gen_abspath_in("/base", "/x/../y")).c_str());
    printf("%s|", take(gen_abspath_in("/base", "~/z")).c_str());
    printf("%s|", take(gen_abspath_in(NULL, "q")).c_str());
    printf("%s|%s", take(gen_abspath_in("/b", "")).c_str(), take(gen_abspath_in("/b", NULL)).c_str());
  });
  EXPECT_EQ(child.out, "~|~/a|/home/u/|/home/u/|/home/u/b|/home/u/x|" + here + "/~x|/a/b|" + here +
                           "/a|" + here + "/a:notes.txt|http://h/x/../y||<null>|/base/x/y|/y|/home/u/z|" + here + "/q||<null>");
}

}  // namespace
