// The system's stat header comes before ours, whose record shares its field
// names (see gen_file.h).
#include <sys/stat.h>

#include "gen_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "child_process.h"
#include "gen_exit.h"
#include "output_capture.h"

extern char **environ;

namespace {

// Gives each test a new directory under /tmp, removed with its contents afterwards, so that tests
// can use short fixed names without meeting each other's files.
class FileCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
    // X characters.
    char pattern[] = "/tmp/gen_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string path(const char *name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// Whether a child program started now sees descriptor fd open.
bool child_sees(int fd) {
  // The shell is a new program, so descriptors marked close-on-exec are gone by the time it looks
  // in its own /proc/self/fd. Its exit status 0 means that the descriptor is open there.
  std::string script = "[ -e /proc/self/fd/" + std::to_string(fd) + " ]";
  const char *argv[] = {"/bin/sh", "-c", script.c_str(), NULL};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", NULL, NULL, (char *const *)argv, environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(FileCalls, ChildrenDoNotInheritOpenedFiles) {
  std::string name = path("f");
  FILE *stream = gen_fopen(name.c_str(), "w");
  ASSERT_NE(stream, nullptr);
  int fd = gen_open(name.c_str(), GEN_O_RDONLY, 0);
  int created = gen_creat(path("g").c_str(), 0644);
  ASSERT_GE(fd, 0);
  ASSERT_GE(created, 0);
  EXPECT_FALSE(child_sees(fileno(stream)));
  EXPECT_FALSE(child_sees(fd));
  EXPECT_FALSE(child_sees(created));
  // The check itself can tell: a stream marked inheritable is seen.
  gen_setinherit(stream, true);
  EXPECT_TRUE(child_sees(fileno(stream)));
  gen_setinherit(stream, false);
  EXPECT_FALSE(child_sees(fileno(stream)));
  // The close-on-exec mark belongs to a descriptor, not to a stream, so it is checked anew after
  // the reopening.
  FILE *again = gen_freopen(path("h").c_str(), "w", stream);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(child_sees(fileno(again)));
  fclose(again);
  close(fd);
  close(created);
}

TEST_F(FileCalls, StatRecordMatchesTheSystem) {
  std::string name = path("f");
  int fd = gen_open(name.c_str(), GEN_O_WRONLY | GEN_O_CREAT | GEN_O_EXCL, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "hello", 5), 5);
  // The same flags on a name that now exists: exclusive creation must refuse it rather than open
  // it.
  EXPECT_EQ(gen_open(name.c_str(), GEN_O_WRONLY | GEN_O_CREAT | GEN_O_EXCL, 0640), -1);
  EXPECT_EQ(errno, EEXIST);
  gen_statbuf record;
  ASSERT_EQ(gen_fstat64(fd, &record), 0);
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(record.st_size, 5);
  EXPECT_EQ(record.size32, 5u);
  EXPECT_EQ(record.st_mode, (u32)st.st_mode);
  EXPECT_EQ(record.st_mode & GEN_S_IFMT, (u32)GEN_S_IFREG);
  EXPECT_EQ(record.st_ino, (u64)st.st_ino);
  EXPECT_EQ(record.st_dev, (u64)st.st_dev);
  EXPECT_EQ(record.st_mtime, (i64)st.st_mtim.tv_sec);
  EXPECT_EQ(record.st_nlink, 1);
  gen_statbuf by_path;
  ASSERT_EQ(gen_plain_stat64(name.c_str(), &by_path), 0);
  EXPECT_EQ(by_path.st_ino, record.st_ino);
  ASSERT_EQ(gen_plain_stat64(dir_.c_str(), &by_path), 0);
  EXPECT_EQ(by_path.st_mode & GEN_S_IFMT, (u32)GEN_S_IFDIR);
  close(fd);

  EXPECT_EQ(gen_fstat(-1, &record), -1);
  EXPECT_EQ(gen_plain_stat64(NULL, &record), -1);
  EXPECT_EQ(gen_plain_stat64(path("missing").c_str(), &record), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileCalls, SizesAndPositionsBeyondFourGiB) {
  const i64 big = (1ll << 32) + 1;
  int fd = gen_open(path("big").c_str(), GEN_O_RDWR | GEN_O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, big), 0);  // sparse: no disk space taken
  gen_statbuf record;
  ASSERT_EQ(gen_fstat64(fd, &record), 0);
  EXPECT_EQ(record.st_size, big);
  // The low 32 bits of 2^32 + 1.
  EXPECT_EQ(record.size32, 1u);
  errno = 0;
  // gen_fstat refuses a size that gen_fstat64 has just reported without trouble.
  EXPECT_EQ(gen_fstat(fd, &record), -1);
  EXPECT_EQ(errno, ERANGE);
  // Seeking past the end is allowed and does not grow the file, so the end found next is still at
  // big.
  EXPECT_EQ(gen_lseek64(fd, 5ll << 30, GEN_SEEK_SET), 5ll << 30);
  EXPECT_EQ(gen_lseek64(fd, 0, GEN_SEEK_END), big);
  close(fd);

  FILE *stream = gen_fopen(path("big").c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(gen_fseek64(stream, big - 1, GEN_SEEK_SET), 0);
  EXPECT_EQ(gen_ftell64(stream), big - 1);
  EXPECT_EQ(gen_fseek64(stream, 0, GEN_SEEK_END), 0);
  EXPECT_EQ(gen_ftell64(stream), big);
  EXPECT_EQ(gen_fseek64(stream, -1, GEN_SEEK_SET), -1);
  fclose(stream);
  EXPECT_EQ(gen_fseek64(NULL, 0, GEN_SEEK_SET), -1);
  EXPECT_EQ(gen_ftell64(NULL), -1);
}

TEST_F(FileCalls, ViewsStartOnAPageBoundary) {
  const u32 page = (u32)sysconf(_SC_PAGESIZE);
  EXPECT_EQ(gen_mapgranularity(), page);
  std::string contents(3 * 65536, '\0');
  // The first term alone repeats every 256 bytes and would look the same on each page. The i / 251
  // term shifts it, so a view that starts at the wrong page does not compare equal.
  for (size_t i = 0; i < contents.size(); i++) contents[i] = (char)(i * 7 + i / 251);
  int fd = gen_open(path("data").c_str(), GEN_O_RDWR | GEN_O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, contents.data(), contents.size()), (ssize_t)contents.size());

  gen_fileview *view = NULL;
  const u64 offset = 70000;
  char *at = (char *)gen_mapview(fd, 1000, offset, true, &view);
  ASSERT_NE(at, nullptr);
  ASSERT_NE(view, nullptr);
  // With 4096-byte pages, 70000 is 17 * 4096 + 368: the mapping starts at 69632, the returned
  // pointer lies 368 bytes into it, and the view's length is 1368.
  const u64 delta = offset % page;
  EXPECT_EQ((char *)view->base + delta, at);
  EXPECT_EQ(view->length, 1000 + delta);
  EXPECT_EQ(memcmp(at, contents.data() + offset, 1000), 0);
  // Unmapping takes the view record, which holds the aligned base and the full length, not the
  // pointer into the middle of the page.
  EXPECT_EQ(gen_unmapview(view), 0);

  char *writable = (char *)gen_mapview(fd, 16, 65536 + 3, false, &view);
  ASSERT_NE(writable, nullptr);
  memcpy(writable, "written", 7);
  EXPECT_EQ(gen_unmapview(view), 0);
  char back[7];
  // Reading through the descriptor shows that the write went to the file and not to a private copy
  // of the page.
  ASSERT_EQ(pread(fd, back, 7, 65536 + 3), 7);
  EXPECT_EQ(std::string(back, 7), "written");
  close(fd);

  EXPECT_EQ(gen_mapview(-1, 10, 0, true, &view), nullptr);
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(gen_unmapview(NULL), -1);
}

// A page of a view past the end of its file cannot be read: a read-only
// view of a region the file does not reach is refused, and a writable one
// grows the file first.
TEST_F(FileCalls, ViewsPastTheEndOfTheFile) {
  const u32 page = (u32)sysconf(_SC_PAGESIZE);
  int fd = gen_open(path("short").c_str(), GEN_O_RDWR | GEN_O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  // Not null at first, so that the first refused call is seen to reset it.
  gen_fileview *view = (gen_fileview *)1;
  // The file has 10 bytes: 11 from offset 0 pass the end by one, and 4 from offset 8 end at 12.
  // Both lie within the file's first page, where the system itself would map them, so the refusal
  // has to come from a check of the size.
  const struct {
    u32 size;
    u64 offset;
  } beyond[] = {{11, 0}, {page * 2, 0}, {1, page}, {4, 8}};
  for (const auto &c : beyond) {
    errno = 0;
    EXPECT_EQ(gen_mapview(fd, c.size, c.offset, true, &view), nullptr) << c.size << "@" << c.offset;
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
  char *whole = (char *)gen_mapview(fd, 10, 0, true, &view);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(std::string(whole, 10), "0123456789");
  EXPECT_EQ(gen_unmapview(view), 0);

  // Two pages from offset page end at 3 * page, so the file must grow from 10 bytes to that
  // length. Without the growth the store into the last byte would raise SIGBUS.
  char *grown = (char *)gen_mapview(fd, 2 * page, page, false, &view);
  ASSERT_NE(grown, nullptr);
  grown[2 * page - 1] = 'z';
  EXPECT_EQ(gen_unmapview(view), 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ((u64)st.st_size, 3ull * page);
  close(fd);
}

TEST_F(FileCalls, ShortWriteIsReportedAndCounted) {
  FILE *full = fopen("/dev/full", "w");
  if (full == NULL) GTEST_SKIP() << "no /dev/full";
  // Without a buffer the write reaches the device inside the call; otherwise the failure would
  // show up at a later flush or close.
  setvbuf(full, NULL, _IONBF, 0);
  OutputCapture capture;
  EXPECT_EQ(gen_safe_fwrite64(NULL, "abcd", 1, 4, full), 0u);
  EXPECT_EQ(gen_safe_fwrite64("disk", "abcd", 2, 2, full), 0u);
  fclose(full);
  EXPECT_EQ(capture.joined(), "102:Error writing to file102:Error writing to 'disk'");

  FILE *ok = fopen(path("ok").c_str(), "w");
  EXPECT_EQ(gen_safe_fwrite64("ok", "abcd", 2, 2, ok), 2u);
  fclose(ok);
}

TEST_F(FileCalls, CloseAfterTheExitBeganLeavesTheStreamOpen) {
  // Static, because the function given to atexit cannot capture anything and still needs the
  // stream.
  static FILE *kept;
  static std::string name;
  name = path("kept");
  ChildResult child = run_in_child([] {
    kept = fopen(name.c_str(), "w");
    atexit([] {
      // The call reports success, and F_GETFD still working on the descriptor proves that nothing
      // was closed.
      int result = gen_vfclose(kept);
      printf("%d %s", result, fcntl(fileno(kept), F_GETFD) >= 0 ? "open" : "closed");
      fflush(stdout);
    });
    gen_default_exit(0);
  });
  EXPECT_TRUE(child.exited);
  EXPECT_EQ(child.out, "0 open");
  EXPECT_EQ(gen_vfclose(NULL), 0);
  FILE *stream = fopen(path("x").c_str(), "w");
  EXPECT_EQ(gen_vfclose(stream), 0);
}

TEST_F(FileCalls, PlainCallsAndTimes) {
  std::string name = path("t");
  EXPECT_EQ(gen_plain_access(name.c_str(), 0), -1);
  int fd = gen_creat(name.c_str(), 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  // The mode bits are those of access: 4 to read, 2 to write, 1 to execute. A 0600 file has no
  // execute bit for anyone, so the next check fails even for root.
  EXPECT_EQ(gen_plain_access(name.c_str(), 4 | 2), 0);
  EXPECT_EQ(gen_plain_access(name.c_str(), 1), -1);
  const u64 when = 5000000000ull;  // past 2106: needs the high half
  // Each time is passed as a low and a high 32-bit half: 5000000000 is 1 * 2^32 + 705032704.
  ASSERT_EQ(gen_setfiletimes(name.c_str(), 1000, 0, (u32)when, (u32)(when >> 32), false), 0);
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000);
  EXPECT_EQ((u64)st.st_mtim.tv_sec, when);
  // With true as the last argument the file gets the current time and the zeros are ignored, as
  // the comparison with 1000 below shows.
  ASSERT_EQ(gen_setfiletimes(name.c_str(), 0, 0, 0, 0, true), 0);
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1000);

  EXPECT_EQ(gen_mkdir_raw(path("d").c_str(), 0700), 0);
  EXPECT_EQ(gen_mkdir_raw(path("d").c_str(), 0700), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(gen_plain_unlink(name.c_str()), 0);
  EXPECT_EQ(gen_plain_unlink(name.c_str()), -1);
  EXPECT_EQ(gen_plain_unlink(NULL), -1);
  EXPECT_EQ(gen_plain_open(NULL, 0, 0), -1);
  EXPECT_EQ(gen_fopen(NULL, "r"), nullptr);
  EXPECT_EQ(gen_freopen("x", "r", NULL), nullptr);
  EXPECT_EQ(gen_plain_chdir(NULL), -1);
}

}  // namespace
