/*
 * Exercises directory listing, file search, sizes, times, identity, mount types and modes against
 * a fresh temporary tree for each test. The walk helper takes one iterator through its whole life,
 * from open through filter, flags and reading to close, and returns the names as one string so
 * that a full listing compares at once. Strings and arrays handed to the tests are released
 * through gen_free_hook, whereas the result of gen_fileid is not freed, just its duplicate.
 */
#include <sys/stat.h>

#include "gen_dir.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <vector>

#include "gen_alloc.h"
#include "plat_mounts.h"

namespace {

// Frees the result after copying it, with <null> for a null pointer so that a failed search
// compares as text.
std::string take(char *result) {
  std::string text = result != NULL ? result : "<null>";
  gen_free_hook(result);
  return text;
}

class Dirs : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gen_dir_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  void file(const std::string &name, const std::string &text = "") const {
    FILE *f = fopen(path(name).c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
  }
  void sub(const std::string &name) const { mkdir(path(name).c_str(), 0755); }

  // Every name gen_dirnext passes, joined with ',' and '/' after directories.
  std::string walk(bool skip_files, const char *ext, bool skip_dirs, bool skip_dots, bool skip_vcs) const {
    GenDirIter it;
    EXPECT_TRUE(gen_diropen(&it, dir_.c_str()));
    // The filter and flags go on after opening and before the first read, so that they apply from
    // the first entry on.
    gen_dirsetfilter(&it, skip_files, ext);
    gen_dirsetflags(&it, skip_dirs, skip_dots, skip_vcs);
    std::string names;
    while (const char *name = gen_dirnext(&it)) {
      if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
        EXPECT_EQ(std::string(it.path), path(name));
      }
      names += std::string(name) + (it.is_dir ? "/" : "") + ",";
    }
    EXPECT_EQ(gen_dirnext(&it), nullptr);  // and stays at the end
    gen_dirclose(&it);
    return names;
  }

  std::string dir_;
};

TEST_F(Dirs, FiltersAndFlags) {
  file("b.c");
  file("a.h");
  file("CVS");
  file("Z.C");
  sub("CVS.d");
  sub(".svn");
  sub("sub");
  // Names are expected in byte order, so Z.C comes before a.h. The extension matches with or
  // without its dot and in either letter case, and it does not hide directories: "c" keeps b.c and
  // Z.C and still shows sub. Skipping version control names drops the directory .svn, but CVS.d
  // stays because the whole name has to match.
  const struct {
    bool skip_files;
    const char *ext;
    bool skip_dirs, skip_dots, skip_vcs;
    const char *expected;
  } cases[] = {
      {false, NULL, false, true, false, ".svn/,CVS,CVS.d/,Z.C,a.h,b.c,sub/,"},
      {false, NULL, false, false, false, "./,../,.svn/,CVS,CVS.d/,Z.C,a.h,b.c,sub/,"},
      {false, NULL, false, true, true, "CVS,CVS.d/,Z.C,a.h,b.c,sub/,"},  // a file "CVS" stays
      {false, "c", false, true, false, ".svn/,CVS.d/,Z.C,b.c,sub/,"},
      {false, ".c", true, true, false, "Z.C,b.c,"},
      {true, NULL, false, true, true, "CVS.d/,sub/,"},
      {true, "c", true, true, true, ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(walk(c.skip_files, c.ext, c.skip_dirs, c.skip_dots, c.skip_vcs), c.expected) << c.expected;
}

TEST_F(Dirs, OpeningAndListing) {
  GenDirIter it;
  file("f");
  // A failed open must still leave the iterator fit for gen_dirnext, which reports the end at
  // once, and for gen_dirclose.
  EXPECT_FALSE(gen_diropen(&it, path("f").c_str()));
  EXPECT_EQ(gen_dirnext(&it), nullptr);
  gen_dirclose(&it);
  EXPECT_FALSE(gen_diropen(&it, NULL));
  EXPECT_TRUE(gen_diropen(&it, ""));  // the working directory
  EXPECT_NE(gen_dirnext(&it), nullptr);
  gen_dirclose(&it);

  std::vector<std::string> expected;
  for (int i = 0; i < 40; i++) {
    char name[8];
    // The files are made from n39 down to n00, so a sorted result cannot simply be the order of
    // creation.
    snprintf(name, sizeof name, "n%02d", 39 - i);
    file(name);
  }
  char **paths = NULL;
  // Forty new files and f make 41. One more slot holds a null, which ends the freeing loop below;
  // the paths are freed first, then the array itself.
  EXPECT_EQ(gen_listdir(dir_.c_str(), &paths), 41);  // past the first room of 32
  ASSERT_NE(paths, nullptr);
  EXPECT_EQ(std::string(paths[0]), path("f"));
  EXPECT_EQ(std::string(paths[1]), path("n00"));
  EXPECT_EQ(std::string(paths[40]), path("n39"));
  EXPECT_EQ(paths[41], nullptr);
  for (int i = 0; paths[i] != NULL; i++) gen_free_hook(paths[i]);
  gen_free_hook(paths);
  EXPECT_EQ(gen_listdir(dir_.c_str(), NULL), 41);
  // paths still holds the freed array here, so a failed listing has to overwrite it with null.
  EXPECT_EQ(gen_listdir(path("f").c_str(), &paths), 0);
  EXPECT_EQ(paths, nullptr);

  sub("v");
  sub("v/CVS");
  ASSERT_TRUE(gen_diropen(&it, path("v").c_str()));
  gen_dirsetflags(&it, false, true, true);
  // The one entry is skipped by the flags, so the iterator must go on to the end and not return
  // it.
  EXPECT_EQ(gen_dirnext(&it), nullptr);
  gen_dirclose(&it);

  sub("empty");
  EXPECT_TRUE(gen_isemptydir(path("empty").c_str()));
  EXPECT_FALSE(gen_isemptydir(dir_.c_str()));
  EXPECT_FALSE(gen_isemptydir(path("f").c_str()));
  EXPECT_TRUE(gen_isvcsname("CVS"));
  EXPECT_FALSE(gen_isvcsname("cvs"));
  EXPECT_FALSE(gen_isvcsname(NULL));
}

TEST_F(Dirs, FindFileDepthFirstInListingOrder) {
  sub("a");
  sub("a/deep");
  sub("b");
  file("b/target");
  file("a/deep/target");
  sub("a/target");  // a directory of that name does not count
  // The link leads back to the root. A search that followed it would keep entering the same tree,
  // and the search for "none" below has to visit everything.
  ASSERT_EQ(symlink(dir_.c_str(), path("a/loop").c_str()), 0);
  // a is listed before b and searched to its full depth first, so a/deep/target wins over
  // b/target, which lies nearer the root.
  EXPECT_EQ(take(gen_findfile(dir_.c_str(), "target", 0, true)), path("a/deep/target"));
  EXPECT_EQ(take(gen_findfile(dir_.c_str(), "target", 0, false)), "<null>");
  EXPECT_EQ(take(gen_findfile(path("b").c_str(), "target", 4, false)), path("b/target"));
  EXPECT_EQ(take(gen_findfile(dir_.c_str(), "b/target", 0, true)), "<null>");
  EXPECT_EQ(take(gen_findfile(dir_.c_str(), "none", 0, true)), "<null>");
  EXPECT_EQ(take(gen_findfile(NULL, "x", 0, true)), "<null>");
}

TEST_F(Dirs, ExistenceSizesAndTimes) {
  file("f", "hello");
  file("g", "x");
  // 1234 is just a marker: probing for a missing file must leave the caller's errno as it was.
  errno = 1234;
  EXPECT_TRUE(gen_exists(path("f").c_str()));
  EXPECT_FALSE(gen_exists(path("missing").c_str()));
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(gen_filesize(path("f").c_str()), 5);
  EXPECT_EQ(gen_filesize(path("missing").c_str()), -1);
  EXPECT_EQ(gen_filesize64(path("f").c_str()), 5);
  EXPECT_EQ(gen_filesize64(dir_.c_str()), -1);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(gen_filesize64(path("fifo").c_str()), -1);

  // The second number is the modification time, the one compared. Setting it by hand spares the
  // test a wait for the clock.
  struct utimbuf old_times = {1000, 2000}, new_times = {1000, 3000};
  utime(path("f").c_str(), &old_times);
  utime(path("g").c_str(), &old_times);
  EXPECT_EQ(gen_isnewer(path("f").c_str(), path("g").c_str()), 0);
  utime(path("g").c_str(), &new_times);
  EXPECT_EQ(gen_isnewer(path("f").c_str(), path("g").c_str()), 0);
  EXPECT_EQ(gen_isnewer(path("g").c_str(), path("f").c_str()), 1);
  // A missing second file counts as older than the first, while a missing first file is an error,
  // -1.
  EXPECT_EQ(gen_isnewer(path("f").c_str(), path("missing").c_str()), 1);
  EXPECT_EQ(gen_isnewer(path("missing").c_str(), path("f").c_str()), -1);
  EXPECT_EQ(gen_isnewerthan(path("g").c_str(), 2999, 0), 1);
  EXPECT_EQ(gen_isnewerthan(path("g").c_str(), 3000, 0), 0);
  EXPECT_EQ(gen_isnewerthan(path("g").c_str(), 0, 1), 0);
  EXPECT_EQ(gen_isnewerthan(path("missing").c_str(), 0, 0), -1);

  EXPECT_EQ(gen_copytimes(path("g").c_str(), path("f").c_str()), 0);
  struct stat st;
  stat(path("f").c_str(), &st);
  EXPECT_EQ(st.st_mtim.tv_sec, 3000);
  EXPECT_EQ(gen_copytimes(path("missing").c_str(), path("f").c_str()), -1);
}

TEST_F(Dirs, SameFileByDeviceAndInode) {
  file("f");
  sub("d");
  ASSERT_EQ(link(path("f").c_str(), path("d/hard").c_str()), 0);
  ASSERT_EQ(symlink(path("f").c_str(), path("soft").c_str()), 0);
  EXPECT_TRUE(gen_samefile(path("f").c_str(), path("d/../f").c_str()));
  EXPECT_TRUE(gen_samefile(path("f").c_str(), path("d/hard").c_str()));
  EXPECT_TRUE(gen_samefile(path("f").c_str(), path("soft").c_str()));
  EXPECT_TRUE(gen_samefile(path("d/").c_str(), path("d").c_str()));
  EXPECT_FALSE(gen_samefile(path("f").c_str(), path("d").c_str()));
  EXPECT_FALSE(gen_samefile(path("f").c_str(), path("F").c_str()));  // names keep their case here
  EXPECT_TRUE(gen_samefile(path("x/y/").c_str(), path("x/y").c_str()));  // missing: by full path
  EXPECT_TRUE(gen_samefile(NULL, NULL));
  EXPECT_FALSE(gen_samefile(NULL, "a"));
  EXPECT_EQ(gen_issamefile(path("f").c_str(), path("soft").c_str()), 1);
  // The quick form goes by normalised names, so a hard link counts as a different file while
  // d/../f still matches.
  EXPECT_FALSE(gen_samefile_quick(path("f").c_str(), path("d/hard").c_str()));
  EXPECT_TRUE(gen_samefile_quick(path("f").c_str(), path("d/../f").c_str()));

  EXPECT_EQ(gen_islink(path("soft").c_str()), 0);
  char buffer[64];
  EXPECT_EQ(gen_readlink(path("soft").c_str(), buffer, sizeof buffer), -1);
  EXPECT_EQ(gen_symlink("a", path("b").c_str()), -1);
}

// The mount that holds a file's directory decides, by its type in any
// letter case; a path with no file part is no file at all.
TEST_F(Dirs, AFileOnAMountOfTheVersionedTypeIsOnIt) {
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir_.c_str(), real), nullptr);
  const std::string root = real;
  // In each row the fifth field is the mount point and the type follows the lone dash. The tmpfs
  // nested at view/scratch checks that the deepest mount holding a path decides, not the first one
  // that fits.
  file("mountinfo", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                    "31 22 0:27 / " + root + "/view rw - mvfs view_server rw\n"
                    "32 22 0:28 / " + root + "/upper rw - MVFS view_server rw\n"
                    "33 22 0:29 / " + root + "/view/scratch rw - tmpfs tmpfs rw\n");
  const std::string table = path("mountinfo");
  const char *saved = plat_mountinfo_table;
  // The table path is a global shared with other tests, so it is put back at the end, and the
  // string behind it must live until then.
  plat_mountinfo_table = table.c_str();
  struct Case {
    std::string path;
    bool onIt;
  };
  // /viewer merely begins with the letters of /view, so a match has to end at a path separator.
  // root/view without a slash is judged by the directory that holds it, root, which is on the ext4
  // mount.
  const Case cases[] = {
      {root + "/view/f", true},        {root + "/view/src/main.c", true}, {root + "/upper/f", true},
      {root + "/view/scratch/f", false}, {root + "/viewer/f", false},       {root + "/view", false},
      {root + "/view/", false},        {root + "/f", false},              {"", false},
  };
  for (const Case &c : cases) EXPECT_EQ(gen_isMVFS(c.path.c_str()), c.onIt) << c.path;
  EXPECT_FALSE(gen_isMVFS(NULL));
  plat_mountinfo_table = saved;
}

TEST_F(Dirs, FileIdentityHashesTheFullPath) {
  // The first id is duplicated so that it stays valid across the later gen_fileid calls.
  u32 *first = gen_fileid_dup(gen_fileid(path("x").c_str()));
  const u32 *second = gen_fileid(path("d/../x").c_str());
  EXPECT_TRUE(gen_fileid_equal(first, second));
  EXPECT_FALSE(gen_fileid_equal(first, gen_fileid(path("y").c_str())));
  EXPECT_FALSE(gen_fileid_equal(first, NULL));
  gen_free_hook(first);
  // h1 = 'a', h2 = 'a' * 53 + 'b' over "/ab" and so on, in u32 arithmetic.
  const u32 *id = gen_fileid("/ab");
  // Each word is a polynomial hash of the path with its own multiplier. As '/' is 47, the first is
  // (47 * 47 + 97) * 47 + 98 = 108480.
  EXPECT_EQ(id[0], (u32)((('/' * 47) + 'a') * 47 + 'b'));
  EXPECT_EQ(id[1], (u32)((('/' * 53) + 'a') * 53 + 'b'));
  EXPECT_EQ(id[2], (u32)((('/' * 97) + 'a') * 97 + 'b'));
  EXPECT_EQ(gen_fileid_dup(NULL), nullptr);
}

TEST_F(Dirs, ModeChanges) {
  std::string f = path("f");
  file("f");
  auto mode_of = [&] {
    struct stat st;
    stat(f.c_str(), &st);
    return (unsigned)(st.st_mode & 07777);
  };
  // Each call returns the old mode. Argument 0 means starting from the file's own mode, so 0644
  // made read-only is 0444; a nonzero argument replaces it, so 0755 gives 0555 although the file
  // was 0600. gen_makeownerwritable also takes write away from group and others, turning 0666 into
  // 0644.
  const struct {
    unsigned (*change)(const char *, unsigned);
    unsigned start, argument, expected;
  } cases[] = {
      {gen_makereadonly, 0644, 0, 0444},      {gen_makegroupwritable, 0644, 0, 0664},
      {gen_makewritable, 0400, 0, 0660},      {gen_makeownerwritable, 0666, 0, 0644},
      {gen_makereadonly, 0600, 0755, 0555},
  };
  for (const auto &c : cases) {
    chmod(f.c_str(), c.start);
    EXPECT_EQ(c.change(f.c_str(), c.argument), c.start);
    EXPECT_EQ(mode_of(), c.expected);
  }
  chmod(f.c_str(), 0644);
  // Execute is added for owner and group but not for others: 0644 | 0110 = 0754.
  EXPECT_EQ(gen_makeexecutable(f.c_str()), 0644u);
  EXPECT_EQ(mode_of(), 0754u);

  unsigned mode = 0;
  // A missing file still fills in a default mode of 0664, so the zero return is what tells it from
  // a real one.
  EXPECT_EQ(gen_getmode(path("missing").c_str(), &mode), 0u);
  EXPECT_EQ(mode, 0664u);
  mode = 0;
  EXPECT_EQ(gen_getmode(f.c_str(), &mode), 0754u);
  EXPECT_EQ(mode, 0754u);
  EXPECT_EQ(gen_makewritable(path("missing").c_str(), 0), 0u);

  file("g");
  chmod(path("g").c_str(), 0600);
  // The mode travels from the second path to the first. The return value is the mode copied, or 0
  // when the source is missing.
  EXPECT_EQ(gen_copymode(path("g").c_str(), f.c_str()), 0754u);
  struct stat st;
  stat(path("g").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0754u);
  EXPECT_EQ(gen_copymode(path("g").c_str(), path("missing").c_str()), 0u);
}

}  // namespace
