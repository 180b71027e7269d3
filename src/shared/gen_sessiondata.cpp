#include "gen_sessiondata.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gen_alloc.h"
#include "gen_byteorder.h"
#include "gen_dir.h"
#include "gen_file.h"
#include "gen_fileops.h"
#include "gen_identity.h"
#include "gen_lockfile.h"
#include "gen_path.h"
#include "gen_process.h"
#include "gen_string.h"
#include "gen_textread.h"
#include "gen_tmpname.h"
#include "gen_viewpath.h"
#include "genout.h"
#include "plat_file.h"

namespace {

const int stale_seconds = 100;
const int bounded_wait_seconds = 30;
// Names of scratch directories found taken before one is given up.
const int max_taken_names = 1000;
const char data_prefix[] = "DATA_PID_";
const char alternate_prefix[] = "ALTERNATE_PID_";
const char missing_dir_message[] = "Internal error: Could not find QZT user directory.";

int tempdir_counter = 0;

char *with_separator(char *dir) { return gen_concat2_free(dir, "/"); }

int own_pid(int pid) { return pid == -1 ? (int)gen_getpid() : pid; }

bool owner_gone(int pid) { return pid == (int)gen_getpid() || !gen_isprocessalive((unsigned)pid); }

// The decimal number at text, followed by '_'; -1 when there is none.
int pid_before_underscore(const char *text, const char **after) {
  int pid = 0;
  const char *p = text;
  while (*p >= '0' && *p <= '9' && pid < 100000000) pid = pid * 10 + (*p++ - '0');
  if (p == text || *p != '_') return -1;
  if (after != NULL) *after = p + 1;
  return pid;
}

// Says once per directory that others may move its lock files aside.
void warn_of_unguarded(const char *parent) {
  static char *warned = NULL;
  if (warned != NULL && strcmp(warned, parent) == 0) return;
  if (plat_dir_guards_names(parent) != EPERM) return;
  gen_free_hook(warned);
  warned = gen_strdup(parent);
  gen_warning("The temporary directory %s may be written by others: a lock file there can be moved aside by any "
              "user, so its locks do not hold against them.\n",
              parent);
}

// Locks one of the directories. A temporary directory nobody may write to
// fails at once: a lock file there could never be made nor broken. The
// directories are this user's alone, so another user's file under the lock's
// name is no lock of ours, and would make a wait without end last for ever.
bool lock_dir(const char *dir, int timeout, GenLock **lock) {
  char *inside = gen_without_trailing_sep(dir);
  char *parent = gen_dirname(inside);
  bool writable = V_access(parent, 2) == 0;
  if (writable) warn_of_unguarded(parent);
  gen_free_hook(inside);
  gen_free_hook(parent);
  bool hard = false;
  bool foreign = false;
  if (!writable) return false;
  if (gen_lockfile_own(dir, lock, timeout, stale_seconds, &hard, &foreign)) return true;
  if (foreign) gen_error("The directory %s is not used: its lock belongs to another user", dir);
  return false;
}

// A scratch directory stays while an owner file names a live other process.
bool kept_by_alternate(const char *dir) {
  GenDirIter it;
  if (!gen_diropen(&it, dir)) return false;
  bool kept = false;
  for (const char *name; !kept && (name = gen_dirread(&it)) != NULL;) {
    if (!gen_has_prefix(name, alternate_prefix)) continue;
    char *end;
    const char *digits = name + strlen(alternate_prefix);
    int pid = (int)strtol(digits, &end, 10);
    kept = end != digits && pid > 0 && !owner_gone(pid);
  }
  gen_dirclose(&it);
  return kept;
}

bool remove_entry(const GenDirIter &it) {
  // A link is removed itself: where it leads is none of ours.
  if (gen_is_symlink(it.path)) return V_unlink(it.path) == 0;
  if (!it.is_dir) return gen_remove(it.path) == 0;
  GenLock *lock = NULL;
  gen_lock(it.path, &lock, bounded_wait_seconds, stale_seconds);
  bool keep = kept_by_alternate(it.path);
  gen_unlock(lock);
  return keep || gen_rmdir_all(it.path) == 0;
}

// Whether a name holds a pid and, when it does, whether that owner is gone.
bool entry_owner_gone(const char *name) {
  if (gen_has_prefix(name, "PID_")) name += 4;
  int pid = pid_before_underscore(name, NULL);
  return pid < 0 || owner_gone(pid);
}

bool usable_dir(const char *dir) {
  return dir != NULL && dir[0] != '\0' && strcmp(dir, "/") != 0 && gen_ownprivatedir(dir, false) == GEN_DIR_USABLE;
}

// Calls take with the path of each data file for name whose owner is gone,
// under the directory's lock, then removes the directory when it is empty.
template <class Take>
void each_gone_data_file(const char *dir, const char *name, Take take) {
  GenLock *lock = NULL;
  if (!usable_dir(dir) || !lock_dir(dir, bounded_wait_seconds, &lock)) return;
  GenDirIter it;
  if (gen_diropen(&it, dir)) {
    gen_dirsetflags(&it, true, true, false);
    for (const char *entry; (entry = gen_dirnext(&it)) != NULL;) {
      if (!gen_has_prefix(entry, data_prefix)) continue;
      const char *purpose;
      int pid = pid_before_underscore(entry + strlen(data_prefix), &purpose);
      if (pid >= 0) {
        if (!owner_gone(pid)) continue;
        size_t length = strcspn(purpose, "_");
        if (strlen(name) != length || !gen_strncaseeq(purpose, name, (int)length)) continue;
      }
      take(it.path);
    }
    gen_dirclose(&it);
  }
  if (gen_isemptydir(dir)) gen_rmtree(dir, true);
  gen_unlock(lock);
}

// Calls take(data, size) for each whole record of a data file's bytes, in
// order; returns the length they fill. What follows is a record cut short.
template <class Take>
unsigned each_record(const char *bytes, unsigned length, Take take) {
  unsigned at = 0;
  while (at + 4 <= length) {
    u32 record;
    gen_getu32((const u8 *)bytes + at, &record, false);
    if (record > length - at - 4) break;
    take(bytes + at + 4, record);
    at += 4 + record;
  }
  return at;
}

// The size of a data file before a record is appended; -1 when it is new. A
// record cut short at its end (its writer ended during the write) goes
// first: the record appended behind it would be read as its rest.
i64 size_before_append(const char *path) {
  gen_statbuf status;
  if (V_stat(path, &status) != 0) return -1;
  char *bytes = NULL;
  unsigned length = 0;
  if (gen_readfile(path, &bytes, &length) != 0) return status.st_size;
  unsigned whole = each_record(bytes, length, [](const char *, u32) {});
  gen_free_hook(bytes);
  if (whole == length || gen_truncate(path, (int)whole) != 0) return length;
  return whole;
}

// Takes back what a failed append left of its record: the next record
// appended behind a record cut short would be read as part of it.
void undo_append(const char *path, i64 previous_size) {
  if (previous_size < 0)
    gen_remove(path);
  else if (previous_size <= 0x7FFFFFFF)
    gen_truncate(path, (int)previous_size);
}

int write_file(const char *path, const char *bytes, unsigned length) {
  FILE *stream = V_fopen(path, "wb");
  if (stream == NULL) return -1;
  bool written = fwrite(bytes, 1, length, stream) == length;
  return fclose(stream) == 0 && written ? 0 : -1;
}

}  // namespace

const char *gen_getdeletabledir(void) {
  static char *cached = NULL;
  if (cached != NULL) return cached;
  const char *tmp = gen_tmpdir_hook(NULL);
  if (tmp == NULL) return NULL;
  char *user = gen_getuserpathname();
  char *name = gen_concat2("QZTSD_", user);
  cached = with_separator(gen_joinpath(tmp, name));
  gen_free_hook(name);
  gen_free_hook(user);
  return cached;
}

const char *gen_getsessiondatadir(void) {
  static char *cached = NULL;
  if (cached != NULL) return cached;
  const char *tmp = gen_tmpdir_hook(NULL);
  if (tmp == NULL) return NULL;
  char *user = gen_getuserpathname();
  cached = gen_concat6(tmp, gen_has_suffix(tmp, "/") ? "" : "/", "QZTSessionData_",
                       gen_gethostname(), "_", user);
  cached = with_separator(cached);
  gen_free_hook(user);
  return cached;
}

char *gen_make_tempdir(const char *name, int mode, int pid) {
  const char *dir = gen_getdeletabledir();
  if (dir == NULL) {
    gen_error("%s", missing_dir_message);
    return NULL;
  }
  GenLock *lock = NULL;
  if (!lock_dir(dir, -1, &lock)) return NULL;
  if (gen_ownprivatedir(dir, true) != GEN_DIR_USABLE) {
    gen_unlock(lock);
    return NULL;
  }
  char number[16];
  gen_snprintf(number, sizeof number, "%d_", own_pid(pid));
  char *prefix = gen_concat2(dir, number);
  if (name != NULL) prefix = gen_concat3_free(prefix, name, "_");
  // Made here, never found: a process of the same id before this one (ids
  // come back) may have left something under the name.
  char *path = NULL;
  bool made = false;
  for (int tries = 0; !made && tries < max_taken_names; tries++) {
    gen_free_hook(path);
    path = gen_concat_int(prefix, ++tempdir_counter);
    made = gen_mkdir_raw(path, mode) == 0;
    if (!made && errno != EEXIST) break;
  }
  if (!made) {
    gen_error("Internal error: Temporary directory '%s' could not be created", path);
    gen_free_and_clear((void **)&path);
  }
  gen_free_hook(prefix);
  gen_unlock(lock);
  return path;
}

char *gen_make_tempdir_self(const char *name, int mode) { return gen_make_tempdir(name, mode, -1); }

bool gen_clean_deletable(const char *dir) {
  if (dir == NULL) return true;
  if (dir[0] == '\0' || strcmp(dir, "/") == 0) return false;
  GenDirUse use = gen_ownprivatedir(dir, false);
  if (use != GEN_DIR_USABLE) return use == GEN_DIR_ABSENT;
  GenLock *lock = NULL;
  if (!lock_dir(dir, bounded_wait_seconds, &lock)) return false;
  bool ok = true;
  GenDirIter it;
  if (gen_diropen(&it, dir)) {
    gen_dirsetflags(&it, false, true, false);
    for (const char *name; (name = gen_dirnext(&it)) != NULL;) {
      if (gen_has_prefix(name, data_prefix) || !entry_owner_gone(name)) continue;
      if (!remove_entry(it)) ok = false;
    }
    gen_dirclose(&it);
  }
  if (gen_isemptydir(dir) && gen_rmtree(dir, true) != 0) ok = false;
  gen_unlock(lock);
  return ok;
}

bool gen_clean_all_deletable(void) {
  bool deletable = gen_clean_deletable(gen_getdeletabledir());
  bool session = gen_clean_deletable(gen_getsessiondatadir());
  return deletable && session;
}

bool gen_isdeletablepath(const char *path) {
  const char *dir = gen_getdeletabledir();
  return dir != NULL && path != NULL && gen_isinsidepath(dir, path);
}

bool gen_add_alternate_pid(const char *dir, int pid) {
  char name[32];
  gen_snprintf(name, sizeof name, "%s%d", alternate_prefix, pid);
  char *path = gen_joinpath(dir, name);
  bool made = gen_touch(path) == 0;
  gen_free_hook(path);
  return made;
}

char *gen_datapid_filename(const char *name, int pid) {
  char number[16];
  gen_snprintf(number, sizeof number, "%d_", pid);
  return gen_concat4(data_prefix, number, name, "_");
}

int gen_set_deletable_data_pid(const char *name, u32 size, const void *data, int pid) {
  const char *dir = gen_getdeletabledir();
  if (dir == NULL) {
    gen_error("%s", missing_dir_message);
    return -1;
  }
  GenLock *lock = NULL;
  if (!lock_dir(dir, -1, &lock)) {
    gen_warning("gen_set_deletable_data_pid failed to lock deletable dir.");
    return -1;
  }
  int result = 0;
  char *file = gen_datapid_filename(name, own_pid(pid));
  char *path = gen_concat2(dir, file);
  bool usable = gen_ownprivatedir(dir, true) == GEN_DIR_USABLE;
  i64 previous_size = usable ? size_before_append(path) : -1;
  FILE *stream = usable ? V_fopen(path, "ab+") : NULL;
  if (!usable) {
    gen_warning("gen_set_deletable_data_pid failed to create deletable dir.");
    result = -1;
  } else if (stream == NULL) {
    gen_error("Internal error: Data file '%s' could not be opened: %s", path, strerror(errno));
    result = -1;
  } else {
    u8 length[4];
    gen_putu32(size, length, false);
    size_t lengths = fwrite(length, sizeof length, 1, stream);
    if (lengths != 1) {
      gen_warning("gen_set_deletable_data_pid fwrite1 failed: 1 != %d", (int)lengths);
      result = -1;
    }
    size_t written = size != 0 ? fwrite(data, 1, size, stream) : 0;
    if (written != size) {
      gen_warning("gen_set_deletable_data_pid fwrite2 failed: %d != %d", (int)size, (int)written);
      result = -1;
    }
    int closed = fclose(stream);
    if (closed != 0) {
      gen_warning("gen_set_deletable_data_pid fclose failed: %d", closed);
      result = -1;
    }
    if (result != 0) undo_append(path, previous_size);
  }
  gen_free_hook(path);
  gen_free_hook(file);
  gen_unlock(lock);
  return result;
}

int gen_set_deletable_data(const char *name, u32 size, const void *data) {
  return gen_set_deletable_data_pid(name, size, data, -1);
}

int gen_remove_deletable_data(const char *name, u32 size, const void *data) {
  const char *dir = gen_getdeletabledir();
  GenLock *lock = NULL;
  if (dir == NULL || !lock_dir(dir, -1, &lock)) return -1;
  if (gen_ownprivatedir(dir, false) != GEN_DIR_USABLE) {
    gen_unlock(lock);
    return -1;
  }
  char *file = gen_datapid_filename(name, (int)gen_getpid());
  char *path = gen_concat2(dir, file);
  char *bytes = NULL;
  unsigned length = 0;
  int result = -1;
  if (gen_readfile(path, &bytes, &length) >= 0) {
    for (unsigned at = 0; at + 4 <= length;) {
      u32 record;
      gen_getu32((const u8 *)bytes + at, &record, false);
      if (record > length - at - 4) break;
      if (record == size && (size == 0 || memcmp(bytes + at + 4, data, size) == 0)) {
        memmove(bytes + at, bytes + at + 4 + record, length - at - 4 - record);
        unsigned rest = length - 4 - record;
        result = rest == 0 ? gen_remove(path) : write_file(path, bytes, rest);
        break;
      }
      at += 4 + record;
    }
  }
  gen_free_hook(bytes);
  gen_free_hook(path);
  gen_free_hook(file);
  gen_unlock(lock);
  return result == 0 ? 0 : -1;
}

void **gen_read_deletable_data(const char *path, int *count, bool remove) {
  *count = 0;
  char *bytes = NULL;
  unsigned length = 0;
  if (gen_readfile(path, &bytes, &length) < 0) return NULL;
  void **blocks = NULL;
  int n = 0;
  each_record(bytes, length, [&blocks, &n](const char *data, u32 size) {
    blocks = (void **)gen_realloc_array(blocks, (unsigned)n + 1, sizeof(void *));
    blocks[n] = gen_calloc_hook(size + 1, 1);
    memcpy(blocks[n++], data, size);
  });
  gen_free_hook(bytes);
  if (remove) gen_remove(path);
  *count = n;
  return blocks;
}

void **gen_collect_deletable_data(const char *name, int *count) {
  *count = 0;
  void **all = NULL;
  each_gone_data_file(gen_getdeletabledir(), name, [&all, count](const char *path) {
    int n;
    void **blocks = gen_read_deletable_data(path, &n, true);
    if (n == 0) return;
    all = (void **)gen_realloc_array(all, (unsigned)(*count + n), sizeof(void *));
    memcpy(all + *count, blocks, (size_t)n * sizeof(void *));
    *count += n;
    gen_free_hook(blocks);
  });
  return all;
}

int gen_foreach_deletable_data(const char *name, gen_deletable_data_fn callback) {
  return gen_foreach_deletable_data_in(gen_getdeletabledir(), name, callback) +
         gen_foreach_deletable_data_in(gen_getsessiondatadir(), name, callback);
}

int gen_foreach_deletable_data_in(const char *dir, const char *name,
                                  gen_deletable_data_fn callback) {
  int handed = 0;
  each_gone_data_file(dir, name, [&handed, callback](const char *path) {
    int n;
    void **blocks = gen_read_deletable_data(path, &n, true);
    for (int i = 0; i < n; i++) {
      callback(blocks[i]);
      gen_free_hook(blocks[i]);
    }
    gen_free_hook(blocks);
    handed += n;
  });
  return handed;
}
