// Lock files: one process at a time may work on a path that several share.
// The lock is a file beside the path, created exclusively and held open; its
// record names the holder's process and host, so that a lock left by a dead
// process on this host, or one older than a given age, can be broken. A
// lock that another process holds is never broken.
#ifndef GEN_LOCKFILE_H
#define GEN_LOCKFILE_H

#include "gen_types.h"

// A held lock: the lock file's handle, followed in the same block by the
// lock file's name as NUL-terminated text.
struct GenLock {
  u32 handle;
};

// The lock file's name of a held lock.
const char *gen_lockname(const GenLock *lock);

// Takes the lock of path. timeout: -1 waits without end, 0 tries once, n > 0
// keeps trying for n seconds; a request to end the process (a caught
// SIGTERM, SIGINT or SIGHUP) ends the wait as busy after the attempt in
// progress. stale: the age in seconds beyond which an unheld lock file is
// broken, -1 for never. True with a new lock in *out; false with *out NULL,
// and *hard set when trying again cannot help (a missing directory, a full
// disk, no permission, a stale lock file that may not be removed, something
// under the lock's name that is no lock file). Lock files are this user's
// alone (mode 0600), so no other user can hold one open.
bool gen_lockfile(const char *path, GenLock **out, int timeout, int stale, bool *hard);
// As gen_lockfile, for a path that is this user's alone in a directory that
// others share: a lock file of another user under the lock's name is no
// lock of ours, and waiting on it could last for ever. The call then fails
// at once with *hard and *foreign set, reporting nothing: the caller says
// what follows. Whatever else stands under the name that is no lock file
// (a link, a FIFO, a directory, a file that may not be read) fails at once
// with *hard set and the reason reported, in both calls; only a link of this
// user's older than stale is broken like an old lock.
bool gen_lockfile_own(const char *path, GenLock **out, int timeout, int stale, bool *hard, bool *foreign);
bool gen_lock(const char *path, GenLock **out, int timeout, int stale);
// Removes the lock file, closes it and frees the lock. False for NULL or a
// handle that does not close.
bool gen_unlock(GenLock *lock);

// Writes the record of a lock file: process id, length of the host id with
// its NUL, host id with its NUL, little-endian. False when the record could
// not be written whole (a full disk).
bool gen_write_lockrecord(u32 handle, const char *host_id, u32 pid);
// Reads a record from its bytes: the pid and the host id (cut to host_size,
// terminated). False for a record too short to hold a host id.
bool gen_parse_lockrecord(const u8 *bytes, u32 size, u32 *pid, char *host, u32 host_size);
// Removes the unheld lock file lock_name when its owner died on this host or
// when it is older than stale seconds. *guard receives the guard lock taken
// to break a dead owner's lock, or NULL; the caller releases it. False, with
// an error reported, when such a lock file may not be removed.
bool gen_break_stalelock(const char *lock_name, int stale, const char *host_id, GenLock **guard);

// The number naming this machine in lock records, read once; false and 0
// when none could be read.
bool gen_getvolumeserial(u64 *serial);
// path with "t" appended to its extension ("a.txt" gives "a.txtt", "a" gives
// "a.t"); a new string.
char *gen_tempsibling(const char *path);
// Renames or ends the process with exit code 1.
void gen_rename_or_die(const char *from, const char *to);

// Exit handler: releases every lock still held. From here on the free hook
// returns nothing to the heap.
void gen_lockfile_releaseall(void);
// For a crash handler: removes the files of the locks still held, each only
// while its name still gives it, using async-signal-safe calls only.
void gen_lockfile_unlink_held(void);

#endif
