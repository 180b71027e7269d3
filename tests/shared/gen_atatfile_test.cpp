#include "gen_atatfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "gen_alloc.h"
#include "gen_tmpname.h"
#include "held_bytes.h"
#include "name_race.h"
#include "scoped_hook.h"
#include "temp_dir.h"

namespace {

typedef std::vector<std::string> Strings;

// A response file in a directory of its own, removed with it.
struct ResponseFile {
  explicit ResponseFile(const std::string &content) {
    char pattern[] = "/tmp/qzt_atatXXXXXX";
    directory = mkdtemp(pattern);
    path = directory + "/args";
    FILE *stream = fopen(path.c_str(), "wb");
    fwrite(content.data(), 1, content.size(), stream);
    fclose(stream);
  }
  ~ResponseFile() {
    unlink(path.c_str());
    rmdir(directory.c_str());
  }
  bool exists() const { return access(path.c_str(), F_OK) == 0; }
  std::string directory;
  std::string path;
};

struct Vector {
  explicit Vector(const Strings &entries) : texts(entries) {
    for (std::string &text : texts) pointers.push_back(&text[0]);
    pointers.push_back(NULL);
  }
  Strings texts;
  std::vector<char *> pointers;
};

// The temporary directory the tests hand to the response-file writer
// through the hook, so that no test leaves the process-wide answer of
// gen_gettmpdir pointing at a directory it has removed.
std::string test_tmpdir;
const char *test_tmpdir_of(const char *) { return test_tmpdir.c_str(); }

Strings strings_of(char **argv, int argc) {
  Strings result;
  for (int i = 0; i < argc; i++) result.push_back(argv[i]);
  EXPECT_EQ(argv[argc], nullptr);
  return result;
}

TEST(GenAtatfileTest, EveryArgumentProducedIsCounted) {
  struct Case {
    const char *content;
    Strings argv;  // "@@" stands for the file
    Strings expected;
    bool removed;
  };
  const Case cases[] = {
      {"a b\n\n  c\n", {"p", "@@", "z"}, {"p", "a b", "c", "z"}, false},
      // A last line without a line end is an argument too.
      {"x", {"p", "@@"}, {"p", "x"}, false},
      {"one\r\ntwo\rthree", {"p", "@@", "z"}, {"p", "one", "two", "three", "z"}, false},
      // Lines of blanks yield nothing and are not counted.
      {"  \n\t\n \r\n", {"p", "@@", "z"}, {"p", "z"}, false},
      {"", {"p", "@@"}, {"p"}, false},
      // The marker, wherever it stands, is dropped and the file deleted once.
      {"-remove_atatfile\nq\n", {"p", "@@", "z"}, {"p", "q", "z"}, true},
      {"q\n-remove_atatfile\n", {"p", "-remove_atatfile", "@@", "-remove_atatfile"}, {"p", "q"}, true},
      {"@@nested\n", {"p", "@@"}, {"p", "@@nested"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.content);
    ResponseFile file(c.content);
    Strings argv = c.argv;
    for (std::string &entry : argv) {
      if (entry == "@@") entry += file.path;
    }
    Vector input(argv);
    int new_argc = -1;
    char **result = gen_expand_atatfiles(input.pointers.data(), (int)argv.size(), &new_argc);
    ASSERT_NE(result, input.pointers.data());
    EXPECT_EQ(strings_of(result, new_argc), c.expected);
    EXPECT_EQ(file.exists(), !c.removed);
    gen_free_hook(result);
    // The caller's vector is untouched.
    EXPECT_EQ(strings_of(input.pointers.data(), (int)argv.size()), argv);
  }
}

TEST(GenAtatfileTest, IndexPointsAtTheLastArgumentFromTheFile) {
  ResponseFile file("a\nb\n");
  Vector input({"p", "-remove_atatfile", "@@" + file.path, "z"});
  int index = 2;
  int argc = 4;
  char **result = gen_expand_atatfile(file.path.c_str(), input.pointers.data(), &index, &argc);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(argc, 4);
  EXPECT_STREQ(result[index], "b");
  gen_free_hook(result);
}

TEST(GenAtatfileTest, SeveralFilesAndUnreadableOnes) {
  ResponseFile first("a\nb\n");
  ResponseFile second("c\n");
  Vector input({"p", "@@" + first.path, "@@/no/such/file", "@@" + second.path});
  int new_argc = 0;
  char **result = gen_expand_atatfiles(input.pointers.data(), 4, &new_argc);
  EXPECT_EQ(strings_of(result, new_argc), (Strings{"p", "a", "b", "@@/no/such/file", "c"}));
  gen_free_hook(result);

  Vector untouched({"p", "@@/no/such/file"});
  EXPECT_EQ(gen_expand_atatfiles(untouched.pointers.data(), 2, &new_argc), untouched.pointers.data());
  EXPECT_EQ(new_argc, 2);
}

// The new vector is built once, however many "@@" arguments there are: it
// was once rebuilt for each, which cost the square of their number. A
// "-remove_atatfile" of the vector goes with the first file read, as it did
// when the files were read one at a time.
TEST(GenAtatfileTest, ManyFilesBuildTheVectorOnce) {
  std::vector<std::unique_ptr<ResponseFile>> files;
  Strings argv = {"p", "-remove_atatfile"}, expected = {"p"};
  for (int i = 0; i < 1000; i++) {
    files.push_back(std::make_unique<ResponseFile>("arg" + std::to_string(i) + "\n"));
    argv.push_back("@@" + files.back()->path);
    expected.push_back("arg" + std::to_string(i));
  }
  Vector input(argv);
  int new_argc = 0;
  HeldBytes held;
  char **result = gen_expand_atatfiles(input.pointers.data(), (int)argv.size(), &new_argc);
  EXPECT_LT(held.total(), 256 * 1024) << "bytes handed out for a vector of about 16 KB";
  EXPECT_EQ(strings_of(result, new_argc), expected);
  gen_free_hook(result);
  EXPECT_FALSE(files[0]->exists());
  EXPECT_TRUE(files[1]->exists());
}

// A response file that cannot be written whole (here: beyond the file size
// limit, as on a full disk) is fatal and leaves no file behind.
TEST(GenAtatfileTest, AResponseFileThatCannotBeWrittenWholeIsFatal) {
  TempDir tmp;
  std::string dir = tmp.path();
  ChildResult result = run_in_child([&dir] {
    setenv("TMP", dir.c_str(), 1);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = {64, 64};
    setrlimit(RLIMIT_FSIZE, &small);
    Vector vector({std::string(200, 'a'), "b"});
    gen_make_atatfile(vector.pointers.data(), 0);
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("Can't write " + dir + "/"), std::string::npos) << result.err;
  EXPECT_EQ(system(("test -z \"$(ls -A '" + dir + "')\"").c_str()), 0) << "a file was left";
}

// Another user who creates the next name between its check and the
// exclusive open costs only that name: the file goes under the next one,
// and what the other user made is left as it is.
TEST(GenAtatfileTest, ANameTakenJustBeforeTheOpenMovesTheFileToTheNextName) {
  const int kNotTraced = 77;
  TempDir tmp;
  std::string dir = tmp.path();
  ChildResult result = run_in_child([&dir] {
    NameRace race = run_with_names_taken(
        [&dir] {
          setenv("TMP", dir.c_str(), 1);
          Vector vector({"first", "second"});
          gen_make_atatfile(vector.pointers.data(), 0);
          Vector reading({"prog", vector.pointers[0]});
          int new_argc = 0;
          char **expanded = gen_expand_atatfiles(reading.pointers.data(), 2, &new_argc);
          EXPECT_EQ(strings_of(expanded, new_argc), (Strings{"prog", "first", "second"}));
        },
        dir, 3);
    if (!race.traced) _exit(kNotTraced);
    EXPECT_TRUE(WIFEXITED(race.status) && WEXITSTATUS(race.status) == 0) << race.status;
    ASSERT_EQ(race.taken.size(), 3u);
    for (const std::string &name : race.taken) {
      struct stat st;
      EXPECT_TRUE(stat(name.c_str(), &st) == 0 && st.st_size == 0) << name;
    }
  });
  if (result.exited && result.exit_code == kNotTraced) GTEST_SKIP() << "no process may trace another here";
  EXPECT_TRUE(result.exited && result.exit_code == 0) << result.err;
  EXPECT_EQ(result.err, "");
}

TEST(GenAtatfileTest, AWrittenResponseFileExpandsBackAndIsDeleted) {
  char directory[] = "/tmp/qzt_atatdirXXXXXX";
  ASSERT_NE(mkdtemp(directory), nullptr);
  // A long directory name must not overflow anything.
  std::string tmp = std::string(directory) + "/" + std::string(200, 'd');
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  test_tmpdir = tmp;
  Vector written({"first", "with blanks", "x", "-o", "out file"});
  {
    ScopedHook tmpdir_hook(gen_tmpdir_hook, test_tmpdir_of);
    gen_make_atatfile(written.pointers.data(), 10);
  }
  ASSERT_EQ(strncmp(written.pointers[0], "@@", 2), 0);
  EXPECT_EQ(written.pointers[1], nullptr);
  std::string name = written.pointers[0] + 2;
  EXPECT_EQ(name.compare(0, tmp.size() + 1, tmp + "/"), 0);

  Vector reading({"prog", written.pointers[0]});
  int new_argc = 0;
  char **result = gen_expand_atatfiles(reading.pointers.data(), 2, &new_argc);
  EXPECT_EQ(strings_of(result, new_argc), (Strings{"prog", "first", "with blanks", "x", "-o", "out file"}));
  EXPECT_NE(access(name.c_str(), F_OK), 0);
  gen_free_hook(result);
  gen_free_hook(written.pointers[0]);
  rmdir(tmp.c_str());
  rmdir(directory);
}

// A response file holds one argument per line, less its leading white
// space, and no empty one: a vector with an argument it cannot carry is left
// as it is rather than handed over as other arguments.
TEST(GenAtatfileTest, AVectorAResponseFileCannotCarryStaysAsItIs) {
  const Strings cases[] = {
      {"prog", "two\nlines"}, {"prog", "carriage\rreturn"}, {"prog", "  leading blanks"},
      {"prog", "\tleading tab"}, {"prog", "", "after an empty one"}, {"prog", "last line\n"},
  };
  TempDir tmp;
  test_tmpdir = tmp.path();
  ScopedHook tmpdir_hook(gen_tmpdir_hook, test_tmpdir_of);
  for (const Strings &argv : cases) {
    Vector vector(argv);
    gen_make_atatfile(vector.pointers.data(), 0);
    EXPECT_EQ(strings_of(vector.pointers.data(), (int)argv.size()), argv) << argv[1];
    EXPECT_EQ(system(("test -z \"$(ls -A '" + tmp.path() + "')\"").c_str()), 0) << "a file was left";
  }
}

TEST(GenAtatfileTest, AShortVectorStaysAndAnUnwritableDirectoryIsFatal) {
  Vector shortVector({"a", "b"});
  gen_make_atatfile(shortVector.pointers.data(), 5);
  EXPECT_STREQ(shortVector.pointers[0], "a");

  ChildResult result = run_in_child([] {
    // A directory that exists but takes no new files, even from root.
    test_tmpdir = "/proc";
    gen_tmpdir_hook = test_tmpdir_of;
    Vector vector({"abc"});
    gen_make_atatfile(vector.pointers.data(), 0);
  });
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("Can't open /proc/"), std::string::npos) << result.err;
}

}  // namespace
