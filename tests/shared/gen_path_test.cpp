/*
 * Checks the path helpers of gen_path.h against tables of inputs and expected texts, and the
 * normaliser also against Python's posixpath.normpath on random paths. Heap results go through
 * take, which copies and frees them; pointers the test does not own go through show. Both turn
 * null into "<null>", so a table can expect it like any other text. The separator is state shared
 * by the whole process: tests run under '/', except those on the BackslashMode fixture.
 */
#include "gen_path.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "gen_alloc.h"
#include "gen_string.h"

namespace {

// A heap result as a std::string; NULL reads as "<null>".
std::string take(char *result) {
  // The text is copied before the buffer is freed; afterwards the pointer may no longer be read.
  std::string text = result != NULL ? result : "<null>";
  gen_free_hook(result);
  return text;
}

// Unlike take it frees nothing, so it suits literals and results that point into the caller's
// path.
std::string show(const char *result) { return result != NULL ? result : "<null>"; }

std::string normalised(const char *path, bool full = true) {
  // Both normalisers rewrite the text in place, so they get a heap copy and never the literal
  // itself.
  char *copy = gen_strdup(path);
  full ? gen_normpath(copy) : gen_normpath_plain(copy);
  return take(copy);
}

// Runs a test body with the separator set, then restores '/'.
class BackslashMode : public ::testing::Test {
 protected:
  void SetUp() override { gen_setpathsep('\\'); }
  // GoogleTest calls this even after a fatal assertion in the body, so a failing test cannot leave
  // the backslash set for the ones that follow.
  void TearDown() override { gen_setpathsep('/'); }
};

struct Case2 {
  const char *a;
  // The second path of a join; null in the Normalise table, which does not read it.
  const char *b;
  const char *expected;
};

TEST(Normalise, SlashModeTable) {
  // A ".." removes the name before it. With none left it stays in a relative path, so "a/../../b"
  // gives "../b", but it is dropped at a root, so "/a/../.." gives "/". A trailing separator
  // survives, with a run of them cut to one, whereas a trailing "/." goes away altogether.
  const Case2 cases[] = {
      {"a/b/..", nullptr, "a"},
      {"a/../../b", nullptr, "../b"},
      {"../a", nullptr, "../a"},
      {"../../a/b/../c", nullptr, "../../a/c"},
      {"/a/../..", nullptr, "/"},
      {"/..", nullptr, "/"},
      {"/../x", nullptr, "/x"},
      {"/a/b/../../../c", nullptr, "/c"},
      {"./a", nullptr, "./a"},
      {"./../a", nullptr, "../a"},
      {"x/y/", nullptr, "x/y/"},
      {"x//y//", nullptr, "x/y/"},
      {"x/y/z/..", nullptr, "x/y"},
      {"a/./b/.", nullptr, "a/b"},
      {"a\\b\\..\\c", nullptr, "a/c"},
      // A drive letter keeps its case under '/', and a letter with a colon
      // but no separator after it is an ordinary name.
      {"c:\\a", nullptr, "c:/a"},
      {"a:notes.txt", nullptr, "a:notes.txt"},
      {"C:/a/b/../c", nullptr, "C:/a/c"},
      {"//srv/share/x/../y", nullptr, "//srv/share/y"},
      {"", nullptr, ""},
      {".", nullptr, "."},
  };
  for (const Case2 &c : cases) EXPECT_EQ(normalised(c.a), c.expected) << c.a;
}

TEST(Normalise, PlainModeKeepsBackslashesAndDrives) {
  // The plain form splits at '/' only, so this whole text is one ordinary name and its ".."
  // removes nothing.
  EXPECT_EQ(normalised("c:\\a\\..", false), "c:\\a\\..");
  EXPECT_EQ(normalised("a//b/../c", false), "a/c");
  EXPECT_EQ(normalised("/..", false), "/");
  // Nothing to compare: the calls only have to return when given null.
  gen_normpath(NULL);
  gen_normpath_plain(NULL);
}

TEST_F(BackslashMode, NormaliseWritesBackslashes) {
  EXPECT_EQ(normalised("C:/a/b/../c"), "C:\\a\\c");
  EXPECT_EQ(normalised("a/../../b"), "..\\b");
  EXPECT_EQ(normalised("/a/../.."), "\\");
  EXPECT_EQ(normalised("./a"), ".\\a");
  EXPECT_EQ(normalised("x/y/"), "x\\y\\");
  EXPECT_EQ(normalised("//srv/share/x/../y"), "\\\\srv\\share\\y");
  EXPECT_EQ(take(gen_joinpath("C:/a", "b/./c")), "C:\\a\\b\\c");
  EXPECT_EQ(take(gen_joinpath("dir", "~/x")), "dir\\~\\x");
  EXPECT_EQ(take(gen_relpath("C:/a/b", "C:/a/c/d", false, 5)), "..\\c\\d");
  // A character that is no separator is ignored, and the one set before stays in force.
  gen_setpathsep('x');
  EXPECT_EQ(gen_getpathsep(), '\\');
}

// Under '\\' the comparisons ignore case, whereas the Roots and Parts tests expect them to heed it
// under '/'.
TEST_F(BackslashMode, ComparisonsFoldCase) {
  EXPECT_TRUE(gen_pathisunder("C:/a/b/c", "C:/A/B/"));
  // A common beginning is not enough: the match has to stop at a separator, and "bc" goes on after
  // "b".
  EXPECT_FALSE(gen_pathisunder("C:/a/bc", "C:/a/b"));
  EXPECT_TRUE(gen_ischildpath("C:/Dir", "c:/dir/x"));
  EXPECT_TRUE(gen_samedir("C:/a/x", "c:/A/y"));
}

TEST(Join, Table) {
  // An absolute second path replaces the first, but "b:list" has no separator after its colon and
  // "~/x" is not expanded, so both are appended. A missing or empty first path returns the second
  // as it is, with "a//b" left unnormalised. Where the parts cancel out the answer is ".", not an
  // empty text.
  const Case2 cases[] = {
      {"a", "..", "."},
      {"a/b", "..", "a"},
      {"a", "b", "a/b"},
      {"a/", "b", "a/b"},
      {"dir", "/x", "/x"},
      {"dir", "C:/x", "C:/x"},
      {"/home/u/work", "b:list", "/home/u/work/b:list"},
      {"dir", "~/x", "dir/~/x"},
      {nullptr, "a//b", "a//b"},
      {"", "a//b", "a//b"},
      {"a/b", "../../..", ".."},
      {"/a", "../..", "/"},
      {"a", "", "a"},
      {"a", nullptr, "a"},
      {"a/", nullptr, "a/"},
      {nullptr, nullptr, "<null>"},
  };
  for (const Case2 &c : cases) EXPECT_EQ(take(gen_joinpath(c.a, c.b)), c.expected) << show(c.a) << " + " << show(c.b);
}

TEST(Join, CombineKeepsCopiesUnnormalised) {
  // A lone "~" replaces the first path, but "~x" is appended as a name. Only a real combination is
  // normalised: "d/" and "a/../b" give "d/b", while a path returned alone keeps its "/./" or "//".
  const Case2 cases[] = {
      {"dir", "", "dir"},     {"", "x/./y", "x/./y"},       {"dir", "~x", "dir/~x"},
      {"d", "~", "~"},        {"d/", "a/../b", "d/b"},      {"d", "/x//y", "/x//y"},
      {nullptr, nullptr, "<null>"},
  };
  for (const Case2 &c : cases) EXPECT_EQ(take(gen_combinepath(c.a, c.b)), c.expected) << show(c.a) << " + " << show(c.b);
  EXPECT_EQ(take(gen_combinepath3("a", "", "c")), "a/c");
  EXPECT_EQ(take(gen_combinejoinpath("a", "b", "../c")), "a/c");
  EXPECT_EQ(take(gen_combinejoinpath4("a", "/b", "c", "d")), "/b/c/d");
  // The _free forms are handed a fresh heap copy that the test itself does not free; only the
  // result goes through take.
  EXPECT_EQ(take(gen_joinpath_free(gen_strdup("x"), "y")), "x/y");
  EXPECT_EQ(take(gen_combinepath_free(gen_strdup("x"), "y")), "x/y");
}

TEST(Join, MakePathName) {
  // The name loses its directory and extension before the suffix and the new extension are added:
  // "src/file.c" becomes "file", then "file_v.o". The extension may come with or without its dot,
  // and a null directory, suffix or extension is left out.
  EXPECT_EQ(take(gen_makepathname("out", "src/file.c", "_v", ".o")), "out/file_v.o");
  EXPECT_EQ(take(gen_makepathname("out/", "file", NULL, NULL)), "out/file");
  EXPECT_EQ(take(gen_makepathname(NULL, "a/b.c", NULL, "h")), "b.h");
  EXPECT_EQ(take(gen_makepathname("d", NULL, NULL, "e")), "d/e");
}

struct RelCase {
  const char *from;
  const char *to;
  // The most ".." steps the answer may contain. From "/a/b/c/d" to "/a/x" takes three, so a limit
  // of 2 gives null and 3 gives "../../../x".
  int max_up;
  const char *expected;
};

TEST(Relative, Table) {
  // With the third argument of gen_relpath false, relative paths are not completed from the
  // working directory, so "a/b" to "a/c" has no answer.
  const RelCase cases[] = {
      {"/a/b", "/a/c/d", 5, "../c/d"},
      {"/a", "/a", 5, "."},
      {"/a", "/a/x/y", 5, "x/y"},
      {"/a/", "/a/x", 5, "x"},
      {"/x", "/y", 5, "<null>"},  // the root alone is not a common directory
      {"C:/a/b", "C:/a/c/d", 5, "../c/d"},
      {"C:/x", "C:/y", 5, "../y"},  // "C:/" is
      {"/a/b/c/d", "/a/x", 2, "<null>"},
      {"/a/b/c/d", "/a/x", 3, "../../../x"},
      {"/a/b", "/a/x", 0, "<null>"},
      {"a/b", "a/c", 5, "<null>"},
      {"/a/B", "/a/b", 5, "../b"},  // names differ in case on this system
  };
  for (const RelCase &c : cases)
    EXPECT_EQ(take(gen_relpath(c.from, c.to, false, c.max_up)), c.expected) << c.from << " -> " << c.to;
  EXPECT_EQ(take(gen_relpath(NULL, "/a", false, 1)), "<null>");
}

TEST(Relative, TryFullUsesTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  std::string inside = std::string(cwd) + "/sub/x";
  // With true, "sub" is first completed to the working directory plus "/sub", which leaves "x" as
  // the rest of the second path.
  EXPECT_EQ(take(gen_relpath("sub", inside.c_str(), true, 5)), "x");
  EXPECT_EQ(take(gen_fullpathname("a/../b")), std::string(cwd) + "/b");
  EXPECT_EQ(take(gen_fullpathname("/x/./y")), "/x/y");
}

// On success both pointers move past the shared directories and the separator after them, so
// "/a/b/c" against "/a/b" leaves "c" and an empty text. A relative path against an absolute one
// fails and leaves the pointer where it was.
TEST(Relative, SkipCommonAndDepth) {
  const char *a = "/a/b/c", *b = "/a/b";
  EXPECT_TRUE(gen_path_skipcommon(&a, &b));
  EXPECT_STREQ(a, "c");
  EXPECT_STREQ(b, "");
  const char *x = "rel", *y = "/abs";
  EXPECT_FALSE(gen_path_skipcommon(&x, &y));
  EXPECT_STREQ(x, "rel");

  // The root counts as a level only when it stands alone: "/" gives 1, but "/a/b" gives 2. A
  // trailing separator adds nothing.
  const std::pair<const char *, int> depths[] = {{"/", 1}, {"a/b/", 2}, {"a", 1}, {"/a/b", 2}, {"", 0}, {NULL, 0}};
  for (const auto &d : depths) EXPECT_EQ(gen_path_depth(d.first), d.second) << show(d.first);
}

// Leading "./" and "../" parts of the wanted ending are skipped, and the match must begin at a
// separator, so "/x/ya/b" does not end with "a/b". The last argument says whether case matters.
TEST(Relative, EndsWith) {
  EXPECT_TRUE(gen_path_endswith("/x/a/b", "a/b", true));
  EXPECT_TRUE(gen_path_endswith("/x/a/b", "./a/b", true));
  EXPECT_TRUE(gen_path_endswith("/x/a/b", "../a/b", true));
  EXPECT_FALSE(gen_path_endswith("/x/ya/b", "a/b", true));
  EXPECT_FALSE(gen_path_endswith("/x/A/b", "a/b", true));
  EXPECT_TRUE(gen_path_endswith("/x/A/b", "a/b", false));
  EXPECT_FALSE(gen_path_endswith("b", "a/b", true));
  EXPECT_FALSE(gen_path_endswith(NULL, "a", true));
}

// The second argument is the length of the path text. Drive roots and complete "//host/share"
// roots count, with or without a final separator; a lone "/" does not, nor does a host without a
// share.
TEST(Roots, RootAndUnder) {
  EXPECT_TRUE(gen_isrootpath("C:", 2));
  EXPECT_TRUE(gen_isrootpath("C:\\", 3));
  EXPECT_TRUE(gen_isrootpath("//host/share", 12));
  EXPECT_TRUE(gen_isrootpath("//host/share/", 13));
  EXPECT_FALSE(gen_isrootpath("//host/", 7));
  EXPECT_FALSE(gen_isrootpath("//host", 6));
  EXPECT_FALSE(gen_isrootpath("//host/share/dir", 16));
  EXPECT_FALSE(gen_isrootpath("/", 1));

  EXPECT_FALSE(gen_pathisunder("C:/a/bc", "C:/a/b"));
  EXPECT_TRUE(gen_pathisunder("/a/b/c", "/a/b/"));
  // A path counts as being under itself. The ".." in the next line has to be resolved first, since
  // "/a/x/../b/c" does not begin with "/a/b" as written.
  EXPECT_TRUE(gen_pathisunder("/a/b", "/a/b"));
  EXPECT_TRUE(gen_pathisunder("/a/x/../b/c", "/a/b"));
  EXPECT_TRUE(gen_pathisunder("/anything", "/"));
  EXPECT_FALSE(gen_pathisunder("/a/B/c", "/a/b"));
  EXPECT_FALSE(gen_pathisunder(NULL, "/"));
}

struct PartsCase {
  const char *path;
  const char *dirname;
  const char *basename;
  const char *filepart;
};

TEST(Parts, Table) {
  // Both kinds of slash and a drive colon split a path, even under '/'. The directory loses its
  // separator except at a root: "a/b/c" gives "a/b", but "/x" gives "/" and "C:\\x" keeps its
  // backslash. No directory at all is null, while a missing file name is an empty text.
  const PartsCase cases[] = {
      {"a", "<null>", "a", "a"},
      {"a/b/c", "a/b", "c", "c"},
      {"/x", "/", "x", "x"},
      {"C:x", "C:", "x", "x"},
      {"C:\\x", "C:\\", "x", "x"},
      {"x:", "x:", "", ""},
      {"a\\b", "a", "b", "b"},
      {"d/", "d", "", ""},
      {"", "<null>", "", ""},
  };
  for (const PartsCase &c : cases) {
    EXPECT_EQ(take(gen_dirname(c.path)), c.dirname) << c.path;
    EXPECT_EQ(show(gen_basename(c.path)), c.basename) << c.path;
    EXPECT_EQ(show(gen_filepart(c.path)), c.filepart) << c.path;
  }
  EXPECT_EQ(gen_basename(NULL), nullptr);
  EXPECT_EQ(take(gen_dirname(NULL)), "<null>");
}

TEST(Parts, Predicates) {
  // "~" alone or before a separator counts as absolute, but "~a" does not; gen_isrootedpath below
  // is wider and accepts "~a" too. "C:a" has a drive but no separator after it, so it is not
  // absolute.
  const std::pair<const char *, bool> absolute[] = {{"/a", true}, {"\\a", true}, {"C:/a", true}, {"C:a", false}, {"~", true},
                                                    {"~/a", true}, {"~a", false}, {"a", false}, {"", false},
                                                    {NULL, false}};
  for (const auto &c : absolute) EXPECT_EQ(gen_isabspath(c.first), c.second) << show(c.first);
  EXPECT_TRUE(gen_isrootedpath("~a"));
  EXPECT_FALSE(gen_isrootedpath("a"));

  EXPECT_TRUE(gen_isbarename("a.c"));
  EXPECT_FALSE(gen_isbarename("d/a.c"));
  EXPECT_FALSE(gen_isbarename(""));
  EXPECT_FALSE(gen_isbarename("C:a"));
  EXPECT_TRUE(gen_basename_is("d/a.c", "a.c"));
  // An empty file name matches nothing, not even an empty name.
  EXPECT_FALSE(gen_basename_is("d/", ""));

  // Leading separators are passed over when a later one exists, so "//a/b" gives "/b"; "//a" has
  // none and yields its second slash. After a drive the result is what follows the colon.
  EXPECT_EQ(show(gen_path_firstsep("//a/b")), "/b");
  EXPECT_EQ(show(gen_path_firstsep("C:x")), "x");
  EXPECT_EQ(show(gen_path_firstsep("//a")), "/a");
  EXPECT_EQ(show(gen_path_firstsep("a")), "<null>");
  EXPECT_EQ(take(gen_path_firstcomponent("//a/b")), "a");
  EXPECT_EQ(take(gen_path_firstcomponent("C:/x")), "C:");

  EXPECT_TRUE(gen_samedir("/a/b/x.c", "/a/b/y.c"));
  EXPECT_FALSE(gen_samedir("/a/b/x.c", "/a/c/x.c"));
  EXPECT_FALSE(gen_samedir("/a/B/x", "/a/b/y"));

  // A child lies exactly one level down, with a run of separators counting as one, and "/a/" names
  // no child. gen_isinsidepath further down accepts any depth.
  EXPECT_TRUE(gen_ischildpath("/a", "/a/b"));
  EXPECT_TRUE(gen_ischildpath("/a/", "/a/b"));
  EXPECT_TRUE(gen_ischildpath("/a", "/a//b"));
  EXPECT_FALSE(gen_ischildpath("/a", "/a/b/c"));
  EXPECT_FALSE(gen_ischildpath("/a", "/ab"));
  EXPECT_FALSE(gen_ischildpath("/a", "/a/"));
  EXPECT_TRUE(gen_isinsidepath("/a", "/a/b/c"));
  EXPECT_TRUE(gen_isinsidepath("/a/", "/a/b"));
  EXPECT_FALSE(gen_isinsidepath("/a", "/ab"));
  EXPECT_FALSE(gen_isinsidepath("/A", "/a/b"));
}

TEST(Extensions, GetExt) {
  // Up to two version numbers after "so" or "sa" are passed over: "libx.so.1.2" gives "so", but a
  // third makes the last number the extension. A name has to come before the "so", hence "1" for
  // "so.1". A final dot gives an empty extension, whereas a dot in a directory name gives none at
  // all.
  const std::pair<const char *, const char *> cases[] = {
      {"libx.so.1", "so"},     {"libx.so.1.2", "so"},   {"libx.sa.3", "sa"}, {"libx.so.1.2.3", "3"},
      {"a.1", "1"},            {"x.so.1", "so"}, {"so.1", "1"},         {"d.x/file", "<null>"}, {"file.tar.gz", "gz"},
      {"a.", ""},              {"libx.so", "so"},       {"libfoo.1", "1"},   {NULL, "<null>"},
  };
  for (const auto &c : cases) EXPECT_EQ(show(gen_getext(c.first)), c.second) << show(c.first);
}

TEST(Extensions, ChangeAndCompare) {
  EXPECT_TRUE(gen_hasext("a.C", "c"));
  EXPECT_TRUE(gen_hasext("a.C", ".c"));
  // A null extension asks whether the name has one at all.
  EXPECT_FALSE(gen_hasext("a", NULL));
  EXPECT_TRUE(gen_hasext("a.b", NULL));
  EXPECT_TRUE(gen_hasext("libz.so.1.2", "so"));
  EXPECT_FALSE(gen_hasext("a.cc", "c"));

  // Only the last extension is replaced, so "file.tar.gz" becomes "file.tar.o". A null extension
  // leaves the path unchanged, and a null path returns the extension without a dot in front.
  const struct {
    const char *path;
    const char *ext;
    const char *replaced;
    const char *added;
  } cases[] = {
      {"d.x/file.tar.gz", ".o", "d.x/file.tar.o", "d.x/file.tar.gz.o"},
      {"d.x/file", NULL, "d.x/file", "d.x/file"},
      {"file.c", "h", "file.h", "file.c.h"},
      {NULL, "e", "e", "e"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(take(gen_replaceext(c.path, c.ext)), c.replaced) << show(c.path);
    EXPECT_EQ(take(gen_addext(c.path, c.ext)), c.added) << show(c.path);
  }
  EXPECT_EQ(take(gen_basename_replaceext("dir/a.c", "o")), "a.o");
  // The stem runs to the last dot, here "a.b", or over the whole name if it has none.
  EXPECT_EQ(gen_stemlen("a.b.c"), 3);
  EXPECT_EQ(gen_stemlen("abc"), 3);
  EXPECT_TRUE(gen_samestem("x/ab.c", "y/ab.h"));
  EXPECT_FALSE(gen_samestem("x/ab.c", "y/Ab.c"));
  EXPECT_FALSE(gen_samestem("ab.c", "abc.c"));
}

TEST(Extensions, SymbolFileFollowsTheEnvironment) {
  // The variable may be set in the environment the tests run in, so it is cleared before the
  // default ".sym" is checked.
  unsetenv("KORVOSYM");
  EXPECT_EQ(take(gen_symfilename("d/prog.elf")), "d/prog.sym");
  setenv("KORVOSYM", ".dbg", 1);
  EXPECT_EQ(take(gen_symfilename("d/prog.elf")), "d/prog.dbg");
  // The environment belongs to the whole process, so the setting must not outlive this test.
  unsetenv("KORVOSYM");
}

// Where the two agree by design, the normaliser must give what Python's
// posixpath.normpath gives. Our rules differ on purpose in these cases:
//  - a "./" at the start of the body (after a root '/'), given or left there
//    by a collapse, stays with the separators after it, as does a lone "."
//    body: dropped from our answer before comparing;
//  - an empty result stays empty where posixpath answers "." (gen_joinpath
//    answers "." itself): compared as ".";
//  - a trailing separator stays when the path had one: such paths are left
//    out of the sweep;
//  - a leading "//" starts a network root "//host": left out too.
bool documented_difference(const std::string &path) { return path.back() == '/' || path.rfind("//", 0) == 0; }

std::string comparable(std::string ours) {
  // The body starts after a root '/'. Indexing an empty std::string at 0 yields a NUL, so an empty
  // answer gets here without harm.
  size_t body = ours[0] == '/' ? 1 : 0;
  // Drops the "./" with the separators behind it: in ".//a" the next name starts at 3, so three
  // characters go and "a" is left.
  if (ours.compare(body, 2, "./") == 0) ours.erase(body, ours.find_first_not_of('/', body + 1) - body);
  if (ours.compare(body, std::string::npos, ".") == 0) ours.erase(body);
  // An answer emptied here or empty from the start reads as ".", but "/." has become "/" and stays
  // so.
  return ours.empty() ? "." : ours;
}

std::vector<std::string> random_paths(unsigned seed, int count) {
  // The empty part makes runs of separators, and "..." is an ordinary name that must not be taken
  // for "..".
  static const char *const parts[] = {"a", "bc", ".", "..", "", "d.e", "..."};
  std::mt19937 random(seed);
  std::vector<std::string> paths;
  // Loops on the number of paths kept, not tried, since rejected ones must not shorten the list.
  while ((int)paths.size() < count) {
    std::string path = random() % 3 == 0 ? "/" : "";
    int components = 1 + (int)(random() % 6);
    for (int i = 0; i < components; i++) {
      if (i > 0) path += '/';
      path += parts[random() % (sizeof parts / sizeof parts[0])];
    }
    // The test for an empty path has to come first, because documented_difference calls back(),
    // which is undefined on an empty string.
    if (!path.empty() && !documented_difference(path)) paths.push_back(path);
  }
  return paths;
}

TEST(Normalise, AgreesWithPosixpathOnARandomSweep) {
  if (system("python3 -c '' 2>/dev/null") != 0) GTEST_SKIP() << "python3 is not available";
  std::vector<std::string> paths = random_paths(20261212, 3000);
  // An array rather than a pointer to a literal, because mkstemp writes the chosen name into it.
  char list[] = "/tmp/gen_path_sweep_XXXXXX";
  int fd = mkstemp(list);
  ASSERT_GE(fd, 0);
  FILE *out = fdopen(fd, "w");
  for (const std::string &path : paths) fprintf(out, "%s\n", path.c_str());
  // Flushes the list and closes fd with it; Python opens the file by name and needs the full text.
  fclose(out);
  std::string command = std::string("python3 -c 'import sys, posixpath\n"
                                    "for line in open(sys.argv[1]): print(posixpath.normpath(line.rstrip(\"\\n\")))' ") +
                        list;
  FILE *python = popen(command.c_str(), "r");
  ASSERT_NE(python, nullptr);
  char line[4096];
  size_t index = 0, mismatches = 0;
  // Python prints one line for each path in the order of the list, so index pairs an answer with
  // its path.
  while (fgets(line, sizeof line, python) != NULL && index < paths.size()) {
    std::string expected(line);
    // fgets keeps the newline, which is no part of the answer.
    expected.pop_back();
    std::string ours = comparable(normalised(paths[index].c_str()));
    // Every mismatch is counted, but only the first ten are printed, so one broken rule does not
    // flood the log.
    if (ours != expected && ++mismatches <= 10) ADD_FAILURE() << paths[index] << ": ours " << ours << ", posixpath " << expected;
    index++;
  }
  EXPECT_EQ(pclose(python), 0);
  unlink(list);
  // Had Python stopped early, the loop would have ended without a mismatch; this check keeps a
  // short run from passing.
  EXPECT_EQ(index, paths.size());
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
