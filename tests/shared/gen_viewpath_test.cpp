#include "gen_viewpath.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "child_process.h"
#include "gen_cwd.h"

namespace {

class ViewPathOff : public ::testing::Test {
 protected:
  void SetUp() override {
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
  const std::pair<std::string, int> cases[] = {
      {dir_, 1}, {path("d/"), 1}, {path("d//"), 1}, {path("file"), 0}, {path("file/"), 0},
      {path("missing"), 0}, {"/", 1}, {"", -1},
  };
  for (const auto &c : cases) EXPECT_EQ(gen_isdir(c.first.c_str()), c.second) << c.first;
  EXPECT_EQ(gen_isdir(NULL), -1);
  EXPECT_EQ(gen_isdir_in(dir_.c_str(), "d"), 1);
  EXPECT_EQ(gen_isdir_in(dir_.c_str(), "file"), 0);

  EXPECT_EQ(gen_mkdir(path("d/new/").c_str(), 0755), 0);
  EXPECT_EQ(gen_isdir(path("d/new").c_str()), 1);
  EXPECT_EQ(gen_mkdir(path("d/new").c_str(), 0755), 0);
  EXPECT_EQ(gen_mkdir(path("file").c_str(), 0755), -1);
  EXPECT_EQ(gen_mkdir(path("no/parent").c_str(), 0755), -1);
  EXPECT_EQ(gen_mkdir(NULL, 0755), -1);
}

TEST_F(ViewPathOff, CallsAreThePlainCalls) {
  unsetenv("NVPATH");
  unsetenv("NVSRPATH");
  gen_viewpathing(2);
  EXPECT_FALSE(gen_viewpathingactive());
  std::string name = path("v");
  int fd = gen_vcreat(name.c_str(), 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  EXPECT_EQ(V_access(name.c_str(), 4), 0);
  EXPECT_EQ(V_accessnowrite(name.c_str(), 2), 0);
  chmod(name.c_str(), 0444);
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
  gen_viewpathing(0);
}

TEST_F(ViewPathOff, ChangingDirectoryRefreshesTheWorkingDirectory) {
  static std::string target;
  target = dir_;
  ChildResult child = run_in_child([] {
    printf("%s|", gen_getcwd());
    printf("%d|", V_chdir(target.c_str()));
    printf("%s|", gen_getcwd());
    printf("%d %d", V_chdir(""), V_chdir(NULL));
  });
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  char *real = realpath(dir_.c_str(), NULL);
  EXPECT_EQ(child.out, std::string(cwd) + "|0|" + real + "|-1 -1");
  free(real);
}

TEST_F(ViewPathOff, MapFile) {
  write_file("m", "0123456789");
  gen_fileview *view = NULL;
  const char *at = (const char *)gen_mapfile(path("m").c_str(), 4, 3, true, &view);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(std::string(at, 4), "3456");
  EXPECT_EQ(gen_unmapview(view), 0);
  EXPECT_EQ(gen_mapfile(path("none").c_str(), 4, 0, true, &view), nullptr);
  EXPECT_EQ(view, nullptr);
}

}  // namespace
