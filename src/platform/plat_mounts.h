// Platform layer: the file system a path lies on, as the mount table names
// it.
#ifndef PLAT_MOUNTS_H
#define PLAT_MOUNTS_H

#include <stddef.h>

// The type of the file system that holds path, an absolute path ("ext4",
// "tmpfs", "mvfs", ...), cut to fit the buffer. The mount point that is the
// longest leading part of the path (of its real path when it exists)
// decides; of several mounts on one point the last one, which hides the
// others. The table is /proc/self/mountinfo, else /proc/mounts. 0, or
// ENOENT when no table can be read or no mount point holds the path.
int plat_fs_type(const char *path, char *buffer, size_t size);

// The tables plat_fs_type reads: the system's, unless a test puts paths of
// its own here. The second is read when the first gives nothing.
extern const char *plat_mountinfo_table;  // in the form of /proc/self/mountinfo
extern const char *plat_mounts_table;     // in the form of /proc/mounts

// The same over the text of a mount table: mountinfo true for the form of
// /proc/self/mountinfo, false for that of /proc/mounts. Path is taken as it
// is.
int plat_fs_type_in_table(const char *table, bool mountinfo, const char *path, char *buffer, size_t size);

#endif
