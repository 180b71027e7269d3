/*
 * Looks up the type of the file system that holds a path, first in fixed tables and then in the
 * running system's own. The two fixed tables list largely the same mounts in two formats, and one
 * list of paths runs against both, with an expected type for each format.
 */
#include "plat_mounts.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Optional fields such as shared:1 vary in number, so the type can only be found after the lone
// "-". The last line lacks that mark and must not count as a mount.
const char MOUNTINFO[] =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:26 / /home rw,relatime shared:5 - xfs /dev/sda2 rw\n"
    "31 22 0:27 / /view rw - mvfs view_server rw\n"
    "32 22 0:28 / /mnt/my\\040disk rw shared:7 master:2 - vfat /dev/sdb1 rw\n"
    "33 22 0:29 / /tmp rw - tmpfs tmpfs rw\n"
    "34 22 0:30 / /tmp rw - ramfs ramfs rw\n"
    "35 22 0:31 / /broken rw no-separator-here\n";

// Nothing is mounted on /tmp here, so /tmp/x falls back to the root's ext4, where the other table
// gives ramfs.
const char MOUNTS[] =
    "/dev/sda1 / ext4 rw 0 0\n"
    "/dev/sda2 /home xfs rw 0 0\n"
    "view_server /view mvfs rw 0 0\n"
    "/dev/sdb1 /mnt/my\\040disk vfat rw 0 0\n";

struct Case {
  const char *path;
  const char *in_mountinfo, *in_mounts;  // NULL: no mount point holds it
};

// The longest mount point that is the path or ends at one of its
// separators decides; the last of several mounts on one point wins.
TEST(PlatMounts, TheLongestMountPointOfThePathNamesItsType) {
  // "/homework/file" starts with "/home", but the next character is "w" and not a separator, so
  // "/" decides. The table's \040 stands for a space, so a path spelling out the backslash doesn't
  // match that mount.
  const Case cases[] = {
      {"/", "ext4", "ext4"},
      {"/etc/passwd", "ext4", "ext4"},
      {"/home", "xfs", "xfs"},
      {"/home/user/file", "xfs", "xfs"},
      {"/homework/file", "ext4", "ext4"},
      {"/view/vob/src/main.c", "mvfs", "mvfs"},
      {"/mnt/my disk/photo", "vfat", "vfat"},
      {"/mnt/my\\040disk/photo", "ext4", "ext4"},
      {"/tmp/x", "ramfs", "ext4"},
      {"/broken/x", "ext4", "ext4"},
      {"relative/path", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    for (bool mountinfo : {true, false}) {
      const char *expected = mountinfo ? c.in_mountinfo : c.in_mounts;
      SCOPED_TRACE(std::string(c.path) + (mountinfo ? " in mountinfo" : " in mounts"));
      // The old content shows that a failed lookup must leave an empty string behind.
      char type[32] = "junk";
      int code = plat_fs_type_in_table(mountinfo ? MOUNTINFO : MOUNTS, mountinfo, c.path, type, sizeof type);
      EXPECT_EQ(code, expected != nullptr ? 0 : ENOENT);
      EXPECT_STREQ(type, expected != nullptr ? expected : "");
    }
  }
}

TEST(PlatMounts, TheTypeIsCutToTheBufferAndAnEmptyTableHoldsNothing) {
  // Room for two characters and the terminator: "xfs" becomes "xf", and the call still returns 0.
  char type[3];
  EXPECT_EQ(plat_fs_type_in_table(MOUNTS, false, "/home/x", type, sizeof type), 0);
  EXPECT_STREQ(type, "xf");
  EXPECT_EQ(plat_fs_type_in_table("", true, "/home/x", type, sizeof type), ENOENT);
  EXPECT_EQ(plat_fs_type_in_table(nullptr, true, "/home/x", type, sizeof type), ENOENT);
}

// This system's own table: /proc is the proc file system wherever Linux runs.
TEST(PlatMounts, TheSystemsTableIsRead) {
  char type[64] = "";
  EXPECT_EQ(plat_fs_type("/proc/self/status", type, sizeof type), 0);
  EXPECT_STREQ(type, "proc");
  EXPECT_EQ(plat_fs_type("/", type, sizeof type), 0);
  EXPECT_NE(type[0], '\0');
}

}  // namespace
