// Platform layer: lock files that only one process can hold. A lock is a
// file created exclusively and held under an exclusive advisory lock for as
// long as its descriptor stays open; the lock goes with the descriptor, also
// when the holder dies, so a file without a holder is left by a dead one.
#ifndef PLAT_LOCK_H
#define PLAT_LOCK_H

// Why a lock file could not be created.
enum {
  PLAT_LOCK_EXISTS = 1,    // the file is there: held, or left by a dead holder
  PLAT_LOCK_NO_DIR = 2,    // a directory of the path is missing or not one
  PLAT_LOCK_NO_SPACE = 3,  // the disk or the user's quota is full
  PLAT_LOCK_DENIED = 4,    // no permission, or a read-only file system
  PLAT_LOCK_BUSY = 5,      // short of descriptors or memory, interrupted: trying again may help
  PLAT_LOCK_INVALID = 6    // a name the system refuses (too long, a loop of links...)
};

// Creates path exclusively (mode 0600, not inherited by children) and holds
// it without waiting: someone who opened the new file first makes it
// PLAT_LOCK_BUSY. Returns the descriptor, or -1 with *failure set to one of
// the codes.
int plat_lock_create(const char *path, int *failure);

// Opens path for reading (without blocking, not through a link) and holds
// it when nobody else does: while the descriptor stays open nobody else can
// take or break that file. Returns the descriptor, or -1 with errno
// EWOULDBLOCK when another holds it, ENOENT when it is gone, EINVAL when it
// is no regular file, ELOOP for a link, EACCES when it may not be read.
int plat_lock_open_unheld(const char *path);

// Whether path still names the file open on fd (not through a link).
bool plat_lock_still_named(int fd, const char *path);

// Removes path when it still names the held file on fd: 0 when it is gone
// or names another file, else the errno of the failed unlink. Only the
// holder of a file removes it, so the name cannot change in between.
// Async-signal-safe.
int plat_lock_remove(int fd, const char *path);

#endif
