/*
 * Checks how the temporary directory is chosen and how temporary file and directory names are
 * made. The environment, the kept directory and the name counter belong to the whole process, so
 * the tests that depend on them run their body in a child, which prints what it saw for the parent
 * to compare. The fixture gives each of its tests a fresh directory, and use_only_tmp() points the
 * child there. File names count on from 1 in each child, so the number and order of calls in a
 * body matter.
 */
#include <sys/stat.h>

#include "gen_tmpname.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "child_process.h"
#include "gen_alloc.h"

namespace {

// The process id in the name's 7 base-32 places, from bit 30 down.
std::string pid_places(unsigned pid) {
  std::string places;
  // The shift starts at 30, so the first place holds just the two top bits and the lowest five
  // bits come last.
  for (int shift = 30; shift >= 0; shift -= 5) places += "0123456789abcdefghijklmnopqrstuv"[(pid >> shift) & 31];
  return places;
}

class TmpNames : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gen_tmpname_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Set before the child starts, so that lambdas without captures can find the directory.
    shared_dir = dir_;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }

  std::string dir_;
  static std::string shared_dir;  // for the bodies of child processes

 public:
  static void touch(const std::string &name) { fclose(fopen((shared_dir + "/" + name).c_str(), "w")); }
  // An inherited BUILDER_TEMPORARY_NAME would replace the counted names that expected() builds, so
  // it has to go.
  static void use_only_tmp() {
    setenv("TMP", shared_dir.c_str(), 1);
    unsetenv("BUILDER_TEMPORARY_NAME");
  }
  // The name with the given counter text in this (child) process.
  static std::string expected(const std::string &counter, const std::string &ext) {
    // Right only when called in the child, since getpid() differs in the parent. Process 1000 with
    // counter "1" and "tmp" gives tq_00000v81.tmp; an empty ext still leaves the dot.
    return shared_dir + "/tq_" + pid_places((unsigned)getpid()) + counter + "." + ext;
  }
};
std::string TmpNames::shared_dir;

// 1000 is 31 * 32 + 8, so the last two places are v and 8.
TEST(TmpNameDigits, ProcessIdInBase32) { EXPECT_EQ(pid_places(1000), "00000v8"); }

TEST_F(TmpNames, DirectoryOrder) {
  mkdir(path("temp").c_str(), 0755);
  mkdir(path("tmpdir").c_str(), 0755);
  mkdir(path("fallback").c_str(), 0755);
  touch("plainfile");
  // NULL leaves a variable unset. A missing path and a plain file are both passed over for the
  // next candidate, with /tmp as the last resort.
  const struct {
    const char *tmp, *temp, *tmpdir, *fallback, *expected;
  } cases[] = {
      {"missing", "temp", "tmpdir", "fallback", "temp"},
      {"plainfile", NULL, "tmpdir", "fallback", "tmpdir"},
      {NULL, NULL, NULL, "fallback", "fallback"},
      {NULL, "", "missing", NULL, "/tmp"},
  };
  for (const auto &c : cases) {
    ChildResult child = run_in_child([&] {
      // An empty value is passed on as it is; with the prefix it would become the test directory
      // itself, which exists and would be chosen.
      auto set = [](const char *name, const char *value) {
        if (value == NULL)
          unsetenv(name);
        else
          setenv(name, value[0] == '\0' ? "" : (shared_dir + "/" + value).c_str(), 1);
      };
      set("TMP", c.tmp);
      set("TEMP", c.temp);
      set("TMPDIR", c.tmpdir);
      std::string fallback = c.fallback != NULL ? shared_dir + "/" + c.fallback : "";
      printf("%s|", gen_gettmpdir(c.fallback != NULL ? fallback.c_str() : NULL));
      printf("%s", gen_gettmpdir(NULL));  // kept
    });
    std::string want = c.expected[0] == '/' ? c.expected : path(c.expected);
    EXPECT_EQ(child.out, want + "|" + want) << c.expected;
  }
}

// Callers keep the answer: asking again, with or without a fallback, must
// not take an earlier answer away.
TEST_F(TmpNames, EarlierAnswersStayValid) {
  mkdir(path("fallback").c_str(), 0755);
  ChildResult child = run_in_child([] {
    unsetenv("TMP");
    unsetenv("TEMP");
    unsetenv("TMPDIR");
    std::string fallback = shared_dir + "/fallback";
    const char *first = gen_gettmpdir(NULL);
    const char *second = gen_gettmpdir(fallback.c_str());
    char *name = gen_tmpname(fallback.c_str(), "x");
    gen_free_hook(name);
    // The /tmp of the first call gave way to the fallback, but the fallback remains the answer
    // even when none is passed.
    const char *third = gen_gettmpdir(NULL);
    // Printed only after all the calls, so that an answer overwritten in the meantime would show.
    printf("%s|%s|%s", first, second, third);
  });
  EXPECT_TRUE(child.exited) << child.err;
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(child.out, "/tmp|" + path("fallback") + "|" + path("fallback"));
}

TEST_F(TmpNames, NamesCarryTheProcessAndAFreshCounter) {
  ChildResult child = run_in_child([] {
    use_only_tmp();
    char name[GEN_TMPNAME_MAX];
    bool ok = gen_tmpname(NULL, name, "tmp") == name && name == expected("1", "tmp");
    // An extension may bring its own dot; the name has one dot either way.
    ok = ok && std::string(gen_tmpname(NULL, name, ".tmp")) == expected("2", "tmp");
    // touch() takes a name relative to shared_dir, so the directory and its slash are cut off.
    touch(expected("3", "tmp").substr(shared_dir.size() + 1));  // taken: skipped
    ok = ok && std::string(gen_tmpname(NULL, name, "tmp")) == expected("4", "tmp");
    ok = ok && std::string(gen_tmpname(NULL, name, NULL)) == expected("5", "");
    char *fresh = gen_tmpname(NULL, "xml");
    ok = ok && fresh == expected("6", "xml");
    free(fresh);
    printf("%s", ok ? "ok" : name);
  });
  EXPECT_EQ(child.out, "ok");
}

// Another user may put a link under the next, predictable name: a link that
// leads nowhere, or one to a file of ours, takes the name as a file would,
// for the template names and for the short directory names alike.
TEST_F(TmpNames, ALinkUnderTheNextNameTakesIt) {
  ChildResult child = run_in_child([] {
    use_only_tmp();
    touch("ours");
    const std::string targets[] = {"/nonexistent/x", shared_dir + "/ours"};
    for (const std::string &target : targets) {
      char name[GEN_TMPNAME_MAX];
      std::string planted = expected(target == targets[0] ? "1" : "3", "tmp");
      symlink(target.c_str(), planted.c_str());
      gen_tmpname(NULL, name, "tmp");
      printf("%s|", name != planted ? "moved on" : name);
      gen_tmpname(NULL, name, "tmp");
    }
    char prefix[16];
    snprintf(prefix, sizeof prefix, "tq%04Xaa", (unsigned)getpid() & 0xFFFF);
    // The link leads nowhere, so a check that follows links would take this name for a free one.
    symlink("/nonexistent/x", (shared_dir + "/" + prefix).c_str());
    char *dir = gen_tmpdirname(NULL);
    printf("%s", dir != shared_dir + "/" + prefix ? "moved on" : dir);
    gen_free_hook(dir);
  });
  EXPECT_EQ(child.out, "moved on|moved on|moved on");
}

TEST_F(TmpNames, CounterDigitsGrowWithoutLeadingZeros) {
  ChildResult child = run_in_child([] {
    use_only_tmp();
    char name[GEN_TMPNAME_MAX];
    // Each call uses up a number although no file is made. One place reaches v for 31, so the 32nd
    // name is the first with two places.
    for (int i = 0; i < 32; i++) gen_tmpname(NULL, name, "x");
    printf("%s", name == expected("10", "x") ? "ok" : name);  // counter 32
  });
  EXPECT_EQ(child.out, "ok");
}

TEST_F(TmpNames, ThreeNamesOfOneBase) {
  ChildResult child = run_in_child([] {
    use_only_tmp();
    // Only 1.b is taken. Names are tested with their extension, so 1.a is still free, while b goes
    // on to 2 and c follows it there.
    touch(expected("1", "b").substr(shared_dir.size() + 1));
    char a[GEN_TMPNAME_MAX], b[GEN_TMPNAME_MAX], c[GEN_TMPNAME_MAX];
    gen_tmpname_ex(NULL, a, "a", b, "b", c, "c");
    // The first name keeps the earlier counter; the others move on.
    bool ok = a == expected("1", "a") && b == expected("2", "b") && c == expected("2", "c");
    printf("%s", ok ? "ok" : (std::string(a) + " " + b + " " + c).c_str());
  });
  EXPECT_EQ(child.out, "ok");
}

TEST_F(TmpNames, PairAndBeside) {
  mkdir(path("other").c_str(), 0755);
  ChildResult child = run_in_child([] {
    use_only_tmp();
    // A pair needs one base that is free in both directories: 1.o is taken in the other one, so
    // the counter goes on to 2.
    touch("other/tq_" + pid_places((unsigned)getpid()) + "1.o");
    char name[GEN_TMPNAME_MAX];
    bool ok = std::string(gen_tmpname_pair(NULL, name, "c", (shared_dir + "/other").c_str(), "o")) ==
              expected("2", "c");
    char *beside = gen_tmpname_beside((shared_dir + "/x/file.c").c_str(), "bak");
    ok = ok && std::string(beside) == shared_dir + "/x/tq_" + pid_places((unsigned)getpid()) + "3.bak";
    free(beside);
    // A path without a slash gives a name without a directory. The counter is shared with the
    // calls above, hence 4.
    beside = gen_tmpname_beside("file.c", "bak");
    ok = ok && std::string(beside) == "tq_" + pid_places((unsigned)getpid()) + "4.bak";
    free(beside);
    printf("%s", ok ? "ok" : name);
  });
  EXPECT_EQ(child.out, "ok");
}

TEST_F(TmpNames, FixedNameFromTheEnvironment) {
  ChildResult child = run_in_child([] {
    use_only_tmp();
    // Has to follow use_only_tmp(), which removes this variable.
    setenv("BUILDER_TEMPORARY_NAME", "fixed", 1);
    char *first = gen_tmpname(NULL, NULL, "o");
    printf("%s|", first);
    free(first);
    touch("fixed.o");
    // fixed.o now exists, so the name falls back to the bare counter text, without tq_ and the
    // process id.
    char *second = gen_tmpname(NULL, NULL, "o");
    printf("%s", second);
    free(second);
  });
  EXPECT_EQ(child.out, path("fixed.o") + "|" + path("1.o"));
}

TEST_F(TmpNames, NamesThatDoNotFitAreRefused) {
  ChildResult child = run_in_child([] {
    use_only_tmp();
    std::string deep = shared_dir + "/" + std::string(GEN_TMPNAME_MAX, 'd');
    // The 64 extra bytes reveal a write past GEN_TMPNAME_MAX.
    static char buffer[GEN_TMPNAME_MAX + 64];
    memset(buffer, '#', sizeof buffer);
    char *result = gen_mktmpnames(deep.c_str(), buffer, "x", NULL, NULL, NULL, NULL);
    bool untouched = true;
    for (size_t i = 0; i < sizeof buffer; i++) untouched = untouched && buffer[i] == '#';
    printf("%s %d", result == NULL ? "null" : "name", untouched);
    printf(" %s", gen_mktmpnames(NULL, NULL, "x", NULL, NULL, NULL, NULL) == NULL ? "null" : "name");
  });
  EXPECT_EQ(child.out, "null 1 null");
}

TEST_F(TmpNames, ShortDirectoryNames) {
  ChildResult child = run_in_child([] {
    use_only_tmp();
    char prefix[16];
    // The low 16 bits of the process id in four hex digits: 1000 gives tq03E8, 70000 gives tq1170.
    snprintf(prefix, sizeof prefix, "tq%04X", (unsigned)getpid() & 0xFFFF);
    std::string base = shared_dir + "/" + prefix;
    char *first = gen_tmpdirname(NULL);
    printf("%s|", first == base + "aa" ? "aa" : first);
    gen_free_hook(first);
    mkdir((base + "aa").c_str(), 0755);
    char *second = gen_tmpdirname(NULL);
    printf("%s|", second == base + "ab" ? "ab" : second);
    gen_free_hook(second);
    // Fill "ab" to "a9": the next is "ba".
    for (const char *c = "bcdefghijklmnopqrstuvwxyz0123456789"; *c != '\0'; c++)
      mkdir((base + "a" + *c).c_str(), 0755);
    // The last place runs from a to z and then 0 to 9, so after a9 it starts again and the first
    // place moves to b. This call also makes the directory, which stat confirms.
    char *made = gen_mktmpdir(NULL, 0700);
    struct stat st;
    printf("%s %d", made == base + "ba" ? "ba" : made, stat(made, &st) == 0 && S_ISDIR(st.st_mode));
    gen_free_hook(made);
  });
  EXPECT_EQ(child.out, "aa|ab|ba 1");
}

TEST_F(TmpNames, ExclusiveFiles) {
  std::string pattern = path("fXXXXXX");
  char name[256];
  strcpy(name, pattern.c_str());
  int fd = gen_mkstemp(name);
  ASSERT_GE(fd, 0);
  EXPECT_NE(std::string(name), pattern);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  close(fd);
  // The Xs were replaced in place, so the pattern has to be copied in again.
  strcpy(name, pattern.c_str());
  FILE *stream = gen_mkstemp_fopen(name, "w");
  ASSERT_NE(stream, nullptr);
  fclose(stream);
  std::string missing = path("none/fXXXXXX");
  strcpy(name, missing.c_str());
  // Failure leaves the pattern as it was, so the fopen variant below can use the same buffer
  // without another copy.
  EXPECT_EQ(gen_mkstemp(name), -1);
  EXPECT_EQ(std::string(name), missing);
  EXPECT_EQ(gen_mkstemp_fopen(name, "w"), nullptr);
}

}  // namespace
