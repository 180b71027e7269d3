#include "gen_lockfile.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "gen_alloc.h"
#include "gen_byteorder.h"
#include "gen_exit.h"
#include "gen_file.h"
#include "gen_fileops.h"
#include "gen_os.h"
#include "gen_path.h"
#include "gen_process.h"
#include "gen_rawio.h"
#include "gen_string.h"
#include "genout.h"
#include "plat_clock.h"
#include "plat_file.h"
#include "plat_hostid.h"
#include "plat_lock.h"
#include "plat_signal.h"
#include "plat_thread.h"
#include "rne_log.h"

namespace {

const char LOG_CATEGORY[] = "gen_lockfile";
const unsigned RETRY_MS = 100;
// A host id is "Disk" and at most 16 hex digits; a longer one is not ours.
const u32 HOST_ID_ROOM = 32;
const u32 RECORD_ROOM = 8 + HOST_ID_ROOM;
// An empty lock file older than this was left by a creator that died before
// writing its record; a younger one may be a creator's that is just taking
// hold of it.
const i64 EMPTY_GRACE_SECONDS = 1;

struct HeldLock {
  GenLock *lock;
  u32 owner;  // the process that took it; a forked child inherits the list
  HeldLock *next;
};

HeldLock *held_locks;
bool release_registered;
bool serial_read;
bool serial_known;
u64 volume_serial;

void note(const char *text) { rne_log_string(LOG_CATEGORY, text); }

void host_id_text(char *buffer, size_t size) {
  u64 serial = 0;
  gen_getvolumeserial(&serial);
  snprintf(buffer, size, "Disk%llx", (unsigned long long)serial);
}

// The lock file's name: the path's extension replaced by "lock"; a trailing
// separator or colon becomes '_' (dir/ is locked by dir_.lock).
char *lock_file_name(const char *path) {
  char *name = gen_replaceext(path, ".lock");
  size_t length = strlen(path);
  if (length > 0 && strchr("\\/:", path[length - 1]) != NULL) name[length - 1] = '_';
  return name;
}

char *name_of(GenLock *lock) { return (char *)(lock + 1); }

GenLock *new_lock(int fd, const char *name) {
  size_t length = strlen(name);
  GenLock *lock = (GenLock *)gen_calloc_hook(1, (unsigned)(sizeof(GenLock) + length + 1));
  lock->handle = (u32)fd;
  memcpy(name_of(lock), name, length + 1);
  return lock;
}

void remember(GenLock *lock) {
  HeldLock *entry = (HeldLock *)gen_calloc_hook(1, sizeof(HeldLock));
  entry->lock = lock;
  entry->owner = gen_getpid();
  entry->next = held_locks;
  held_locks = entry;
  if (!release_registered) {
    release_registered = true;
    atexit(gen_lockfile_releaseall);
  }
}

void forget(GenLock *lock) {
  for (HeldLock **link = &held_locks; *link != NULL; link = &(*link)->next) {
    if ((*link)->lock != lock) continue;
    HeldLock *entry = *link;
    *link = entry->next;
    gen_free_hook(entry);
    return;
  }
}

// Reads the record at the start of an open lock file; false when it is short
// or empty.
bool read_record(int fd, u32 *pid, char *host, u32 host_size) {
  u8 bytes[RECORD_ROOM];
  int got = gen_read(fd, bytes, (int)sizeof bytes);
  return got > 0 && gen_parse_lockrecord(bytes, (u32)got, pid, host, host_size);
}

bool record_names_dead_owner_here(u32 pid, const char *host, const char *host_id) {
  return gen_strcaseeq(host, host_id) && !gen_isprocessalive(pid);
}

// Removes the stale lock file held on fd. False, with the reason reported,
// when it may not be removed: waiting could never help then.
bool remove_stale(int fd, const char *lock_name) {
  int error = plat_lock_remove(fd, lock_name);
  if (error == 0) return true;
  gen_error("Unable to remove the stale lock %s: %s", lock_name, strerror(error));
  return false;
}

bool take_lock(const char *path, GenLock **out, int timeout, int stale, bool own_only, bool *hard, bool *foreign);

// Removes a dead owner's lock under the guard lock. Holding the file itself
// is what makes the removal safe; the guard only keeps breakers in turn, so
// one that cannot be made at all (a directory we may not write to) does not
// stop the removal, which then tells why it fails. The guard of a lock of
// this user's alone is this user's alone too: another user's file under its
// name is no breaker of ours.
bool break_dead_owner(int fd, const char *lock_name, bool own_only, GenLock **guard) {
  char *guard_path = gen_concat2(lock_name, "._rlock");
  bool hard = false;
  bool foreign = false;
  take_lock(guard_path, guard, 0, -1, own_only, &hard, &foreign);
  gen_free_hook(guard_path);
  return (*guard == NULL && !hard) || remove_stale(fd, lock_name);
}

bool break_stale(const char *lock_name, int stale, const char *host_id, bool own_only, GenLock **guard);

// An empty, unheld lock file past the grace period: its creator died before
// it wrote its record, and nobody could ever break the file as a dead
// owner's. A creator that is merely slow checks after taking hold of its
// file that the name still gives it, so removing it is safe in any case.
bool left_empty(int fd) {
  gen_statbuf status;
  return gen_fstat64(fd, &status) == 0 && status.st_size == 0 &&
         (i64)time(NULL) - (i64)status.st_mtime > EMPTY_GRACE_SECONDS;
}

// True when the lock file is older than stale seconds; says so.
bool too_old(int fd, const char *lock_name, int stale, bool pid_known, u32 pid) {
  gen_statbuf status;
  if (stale == -1 || gen_fstat64(fd, &status) != 0) return false;
  i64 age = (i64)time(NULL) - (i64)status.st_mtime;
  if (age <= stale) return false;
  if (!pid_known)
    gen_warning("Breaking lock on %s. It is more than %d seconds old.\n", lock_name, stale);
  else
    gen_warning("Breaking lock from pid %d%s, on %s. It is %lld seconds old.\n", (int)pid, "", lock_name, (long long)age);
  return true;
}

// A lock file that could not be opened: held by another (busy) or gone
// meanwhile; any other reason (another user's file we may not read, a link
// or FIFO put in its place) never goes away by waiting, and is reported.
bool unopened_is_busy(const char *lock_name) {
  int error = errno;
  if (error == EWOULDBLOCK || error == ENOENT) return true;
  const char *why = error == ELOOP    ? "it is a symbolic link"
                    : error == EINVAL ? "it is not a regular file"
                                      : strerror(error);
  gen_error("The lock %s is not usable: %s", lock_name, why);
  return false;
}

enum Attempt { TAKEN, BUSY, HARD, FOREIGN };

// The type bits of a FIFO in a status record's mode.
const u32 FIFO_TYPE = 0x1000;

const char *kind_text(const plat_stat_info &named) {
  if (named.kind == PLAT_KIND_LINK) return "a symbolic link";
  if (named.kind == PLAT_KIND_DIR) return "a directory";
  return (named.mode & 0xF000) == FIFO_TYPE ? "a FIFO" : "a device or socket";
}

// What has the lock's name when the lock file could not be made.
enum Found { LOCK_FILE, GONE, NOT_OURS, UNUSABLE };

// Lock files are regular files; a link, a FIFO or a directory under the
// name was put there by someone, and waiting would never make it go. Only
// a link of this user's past the stale age is broken, like an old lock.
Found what_has_the_name(const char *lock_name, int stale, bool own_only) {
  plat_stat_info named;
  if (plat_lstat(lock_name, &named) != 0) return GONE;
  bool mine = named.uid == plat_euid();
  if (own_only && !mine) return NOT_OURS;
  if (named.kind == PLAT_KIND_FILE) return LOCK_FILE;
  if (named.kind == PLAT_KIND_LINK && mine && stale != -1 && (i64)time(NULL) - named.mtime > stale) {
    gen_warning("Breaking lock on %s. It is more than %d seconds old.\n", lock_name, stale);
    if (plat_unlink(lock_name) == 0 || errno == ENOENT) return GONE;
    gen_error("Unable to remove the stale lock %s: %s", lock_name, strerror(errno));
    return UNUSABLE;
  }
  gen_error("The lock %s is not usable: it is %s", lock_name, kind_text(named));
  return UNUSABLE;
}

Attempt attempt(const char *lock_name, int stale, const char *host_id, bool own_only, int *fd) {
  int failure = 0;
  *fd = plat_lock_create(lock_name, &failure);
  if (*fd < 0 && failure == PLAT_LOCK_EXISTS) {
    Found found = what_has_the_name(lock_name, stale, own_only);
    if (found == NOT_OURS) return FOREIGN;
    if (found == UNUSABLE) return HARD;
    // The file may be left by a dead owner or be too old: break it and try
    // again in the same attempt.
    GenLock *guard = NULL;
    bool removable = found == GONE || break_stale(lock_name, stale, host_id, own_only, &guard);
    if (removable) *fd = plat_lock_create(lock_name, &failure);
    if (guard != NULL && !gen_unlock(guard)) gen_warning("gen_lockfile: Not able to remove lock's lock");
    if (!removable) return HARD;
  }
  if (*fd >= 0) {
    if (gen_write_lockrecord((u32)*fd, host_id, gen_getpid())) return TAKEN;
    // A lock without its record could never be broken as a dead owner's.
    plat_lock_remove(*fd, lock_name);
    plat_close(*fd);
    *fd = -1;
    return HARD;
  }
  return failure == PLAT_LOCK_EXISTS || failure == PLAT_LOCK_BUSY ? BUSY : HARD;
}

// A request to end the process ends every wait as busy: what holds the
// lock may hold it for as long as it likes.
bool time_left(int timeout, u32 start_ms) {
  if (plat_termination_signal() != 0) return false;
  if (timeout < 0) return true;
  if (timeout == 0) return false;
  return (u64)(u32)(plat_tick_ms() - start_ms) < (u64)timeout * 1000u;
}

}  // namespace

const char *gen_lockname(const GenLock *lock) { return (const char *)(lock + 1); }

namespace {

bool take_lock(const char *path, GenLock **out, int timeout, int stale, bool own_only, bool *hard, bool *foreign) {
  *out = NULL;
  *foreign = false;
  *hard = path == NULL || path[0] == '\0';
  if (*hard) return false;
  char host_id[HOST_ID_ROOM];
  host_id_text(host_id, sizeof host_id);
  char *lock_name = lock_file_name(path);
  note(path);
  u32 start_ms = plat_tick_ms();
  int fd = -1;
  for (;;) {
    Attempt result = attempt(lock_name, stale, host_id, own_only, &fd);
    if (result == HARD || result == FOREIGN) {
      *hard = true;
      *foreign = result == FOREIGN;
      note("CreateFile failed");
      gen_free_hook(lock_name);
      return false;
    }
    if (result == TAKEN || !time_left(timeout, start_ms)) break;
    gen_sleepms(RETRY_MS);
  }
  if (fd >= 0) {
    *out = new_lock(fd, lock_name);
    remember(*out);
  }
  gen_free_hook(lock_name);
  note(*out != NULL ? "locked" : "lock failed");
  return *out != NULL;
}

}  // namespace

bool gen_lockfile(const char *path, GenLock **out, int timeout, int stale, bool *hard) {
  bool foreign = false;
  return take_lock(path, out, timeout, stale, false, hard, &foreign);
}

bool gen_lockfile_own(const char *path, GenLock **out, int timeout, int stale, bool *hard, bool *foreign) {
  return take_lock(path, out, timeout, stale, true, hard, foreign);
}

bool gen_lock(const char *path, GenLock **out, int timeout, int stale) {
  bool hard = false;
  return gen_lockfile(path, out, timeout, stale, &hard);
}

bool gen_unlock(GenLock *lock) {
  if (lock == NULL) return false;
  if (lock->handle == 0xFFFFFFFFu) {
    note("failed to unlock");
    return false;
  }
  forget(lock);
  // Removed while still held, so that nobody can take the name's old file;
  // a name that no longer gives this file belongs to someone else.
  plat_lock_remove((int)lock->handle, name_of(lock));
  bool closed = plat_close((int)lock->handle) == 0;
  note(closed ? "unlocked" : "failed to unlock");
  gen_free_hook(lock);
  return closed;
}

bool gen_write_lockrecord(u32 handle, const char *host_id, u32 pid) {
  u8 record[RECORD_ROOM + 256];
  u32 length = (u32)strlen(host_id) + 1;
  if (length > sizeof record - 8) length = sizeof record - 8;
  gen_putu32(pid, record, false);
  gen_putu32(length, record + 4, false);
  memcpy(record + 8, host_id, length);
  // One write: a reader never sees the header without the host id.
  return gen_write((int)handle, record, (int)(8 + length)) == (int)(8 + length);
}

bool gen_parse_lockrecord(const u8 *bytes, u32 size, u32 *pid, char *host, u32 host_size) {
  if (size < 8 || host_size == 0) return false;
  u32 length = 0;
  gen_getu32(bytes + 4, &length, false);
  if (length == 0) return false;
  gen_getu32(bytes, pid, false);
  u32 room = size - 8 < host_size - 1 ? size - 8 : host_size - 1;
  u32 copy = length < room ? length : room;
  memcpy(host, bytes + 8, copy);
  host[copy] = '\0';
  return true;
}

bool gen_break_stalelock(const char *lock_name, int stale, const char *host_id, GenLock **guard) {
  return break_stale(lock_name, stale, host_id, false, guard);
}

namespace {

bool break_stale(const char *lock_name, int stale, const char *host_id, bool own_only, GenLock **guard) {
  *guard = NULL;
  // A held lock cannot be opened: it is never broken. Once opened, the file
  // is held here until this check is done, so no other breaker can remove it
  // meanwhile; and it is removed only while the name still gives it, never a
  // lock made under the name after it.
  int fd = plat_lock_open_unheld(lock_name);
  if (fd < 0) return unopened_is_busy(lock_name);
  u32 pid = 0;
  char host[HOST_ID_ROOM];
  bool readable = read_record(fd, &pid, host, sizeof host);
  bool removable = true;
  if (!readable) {
    gen_breakpoint_tag("CORRUPT_LOCKFILE", 0);
    if (left_empty(fd)) removable = remove_stale(fd, lock_name);
  } else if (record_names_dead_owner_here(pid, host, host_id))
    removable = break_dead_owner(fd, lock_name, own_only, guard);
  if (removable && plat_lock_still_named(fd, lock_name) && too_old(fd, lock_name, stale, readable, pid))
    removable = remove_stale(fd, lock_name);
  plat_close(fd);
  return removable;
}

}  // namespace

bool gen_getvolumeserial(u64 *serial) {
  if (!serial_read) {
    serial_read = true;
    serial_known = plat_machine_serial(&volume_serial) == 0;
  }
  *serial = volume_serial;
  return serial_known;
}

char *gen_tempsibling(const char *path) {
  const char *ext = gen_getext(path);
  if (ext == NULL || *ext == '\0') return gen_concat2(path, ".t");
  return gen_concat2(path, "t");
}

void gen_rename_or_die(const char *from, const char *to) {
  int result = gen_rename(from, to);
  if (result != 0) gen_fatal(1, "Failed (%d) to rename %s to %s\n", result, from, to);
}

void gen_lockfile_releaseall(void) {
  HeldLock *entry = held_locks;
  held_locks = NULL;
  gen_free_hook = gen_free_noop;
  u32 self = gen_getpid();
  while (entry != NULL) {
    HeldLock *next = entry->next;
    // A forked child only lets go of its copy: the file stays its parent's.
    if (entry->owner == self)
      gen_unlock(entry->lock);
    else
      plat_close((int)entry->lock->handle);
    entry = next;
  }
}

void gen_lockfile_unlink_held(void) {
  u32 self = plat_process_id();
  for (const HeldLock *entry = held_locks; entry != NULL; entry = entry->next)
    if (entry->owner == self) plat_lock_remove((int)entry->lock->handle, gen_lockname(entry->lock));
}
