/*
 * Walks directories, finds and compares files, and reads or changes their modes and times. A
 * GenDirIter goes through gen_diropen, optional filter and flag calls, repeated gen_dirnext and a
 * closing gen_dirclose; the first gen_dirread loads the whole sorted listing, and gen_dirnext
 * passes over entries that the filters reject. gen_listdir, gen_findfile and gen_isemptydir are
 * built on that cycle. The mode functions share change_mode, and file ids share one static buffer.
 */
#include "gen_dir.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gen_alloc.h"
#include "gen_path.h"
#include "gen_string.h"
#include "gen_viewpath.h"
#include "genout.h"
#include "plat_dir.h"
#include "plat_file.h"
#include "plat_mounts.h"

namespace {

// is_dir describes what a link points to, so a link to a directory counts as a directory.
struct Entry {
  std::string name;
  bool is_dir;
};

typedef std::vector<Entry> Listing;

// Reads the whole directory and sorts it, so that every walker sees the
// same order whatever the file system's.
Listing *read_listing(const char *dir) {
  plat_dir *handle = plat_dir_open(dir);
  // NULL means the directory could not be opened; an empty one gives an empty listing.
  if (handle == NULL) return NULL;
  Listing *listing = new Listing;
  int kind = PLAT_KIND_UNKNOWN;
  while (const char *name = plat_dir_next(handle, &kind)) {
    bool is_dir = kind == PLAT_KIND_DIR;
    // Other kinds are settled by the directory entry and need no further call. A link whose target
    // is missing fails plat_stat and counts as a file.
    if (kind == PLAT_KIND_LINK || kind == PLAT_KIND_UNKNOWN) {
      std::string full = std::string(dir) + "/" + name;
      plat_stat_info info;
      is_dir = plat_stat(full.c_str(), &info) == 0 && info.kind == PLAT_KIND_DIR;
    }
    listing->push_back({name, is_dir});
  }
  plat_dir_close(handle);
  // The order is by byte value, so "B" comes before "a".
  std::sort(listing->begin(), listing->end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
  return listing;
}

bool is_dot_name(const char *name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// skip_dots concerns just "." and "..", not other names with a leading dot. Version-control names
// are rejected as directories only, and the extension is tested on files only, so directories pass
// whatever ext says.
bool passes(const GenDirIter *it) {
  if (it->is_dir) {
    if (it->skip_dirs) return false;
    if (it->skip_dots && is_dot_name(it->name)) return false;
    return !(it->skip_vcs && gen_isvcsname(it->name));
  }
  if (it->skip_files) return false;
  return it->ext == NULL || gen_hasext(it->name, it->ext);
}


// The mask drops the file type and keeps the nine permission bits with set-user-id, set-group-id
// and sticky.
unsigned permission_bits(const gen_statbuf &record) { return record.st_mode & 07777; }

// Starts from mode, or from the file's present bits when mode is 0, then clears and sets. The
// result is the mode before the change, 0 when the file cannot be examined; it does not tell
// whether plat_chmod succeeded.
unsigned change_mode(const char *path, unsigned mode, unsigned clear, unsigned set) {
  gen_statbuf record;
  if (V_stat(path, &record) != 0) return 0;
  unsigned before = permission_bits(record);
  if (mode == 0) mode = before;
  plat_chmod(path, (mode & ~clear) | set);
  return before;
}

bool is_regular(const char *path) {
  gen_statbuf record;
  return V_stat(path, &record) == 0 && (record.st_mode & GEN_S_IFMT) == GEN_S_IFREG;
}

// Each successful gen_fileid overwrites this buffer; a caller comparing two files keeps the first
// id with gen_fileid_dup.
u32 file_id[3];

}  // namespace

bool gen_diropen(GenDirIter *it, const char *dir) {
  // Cleared before the checks, so gen_dirread on an iterator that failed to open just gives NULL.
  // Nothing is freed here: an iterator in use must be closed before it is opened again.
  memset(it, 0, sizeof *it);
  it->find_handle = -1;
  // Only the answer 0 is refused here; a directory that cannot be read shows up later as NULL from
  // gen_dirread.
  if (dir == NULL || gen_isdir(dir) == 0) return false;
  // The empty text names the working directory.
  it->dir = gen_strdup(dir[0] != '\0' ? dir : ".");
  it->skip_dots = 1;
  return true;
}

void gen_dirsetfilter(GenDirIter *it, bool skip_files, const char *ext) {
  it->skip_files = skip_files;
  gen_strassign(&it->ext, ext);
}

void gen_dirsetflags(GenDirIter *it, bool skip_dirs, bool skip_dots, bool skip_vcs) {
  it->skip_dirs = skip_dirs;
  it->skip_dots = skip_dots;
  it->skip_vcs = skip_vcs;
}

const char *gen_dirread(GenDirIter *it) {
  // The previous entry is dropped first, so after the last one name and path are both NULL.
  it->name = NULL;
  it->is_dir = 0;
  gen_free_and_clear((void **)&it->path);
  if (it->dir == NULL) return NULL;
  // Reading waits until the first call; find_handle then serves as the index of the next entry.
  if (it->find_data == NULL) {
    it->find_data = read_listing(it->dir);
    if (it->find_data == NULL) return NULL;
    it->find_handle = 0;
  }
  const Listing &listing = *(Listing *)it->find_data;
  if (it->find_handle < 0 || (size_t)it->find_handle >= listing.size()) return NULL;
  const Entry &entry = listing[(size_t)it->find_handle++];
  // The name points into the listing and lasts until gen_dirclose, whereas path is freed by the
  // next read.
  it->name = entry.name.c_str();
  it->path = gen_combinepath(it->dir, it->name);
  it->is_dir = entry.is_dir;
  return it->name;
}

const char *gen_dirnext(GenDirIter *it) {
  while (gen_dirread(it) != NULL)
    if (passes(it)) return it->name;
  return NULL;
}

void gen_dirclose(GenDirIter *it) {
  gen_free_hook(it->dir);
  gen_free_hook(it->ext);
  gen_free_hook(it->path);
  // The cast back to Listing is needed for the destructor to run, as find_data does not carry the
  // type.
  delete (Listing *)it->find_data;
  memset(it, 0, sizeof *it);
  it->find_handle = -1;
}

int gen_listdir(const char *dir, char ***paths) {
  // With NULL paths the entries are just counted. Otherwise the array and its strings become the
  // caller's; a directory that gen_diropen refuses leaves *paths NULL.
  if (paths != NULL) *paths = NULL;
  GenDirIter it;
  if (!gen_diropen(&it, dir)) return 0;
  unsigned room = 32, count = 0;
  // One slot beyond room is kept for the closing NULL: 32 entries fit in 33 slots, and the 33rd
  // entry doubles room to 64.
  char **array = paths != NULL ? (char **)gen_realloc_array(NULL, room + 1, sizeof(char *)) : NULL;
  while (gen_dirnext(&it) != NULL) {
    if (array != NULL) {
      if (count == room) {
        room *= 2;
        array = (char **)gen_realloc_array(array, room + 1, sizeof(char *));
      }
      array[count] = gen_strdup(it.path);
    }
    count++;
  }
  gen_dirclose(&it);
  if (array != NULL) {
    array[count] = NULL;
    *paths = array;
  }
  return (int)count;
}

char *gen_findfile(const char *dir, const char *name, int mode, bool recurse) {
  if (!gen_isbarename(name) || dir == NULL || gen_isdir(dir) != 1) return NULL;
  char *candidate = gen_joinpath(dir, name);
  // A directory that bears the wanted name is no match, though the search may still go down into
  // it.
  if (V_access(candidate, mode) == 0 && gen_isdir(candidate) != 1) return candidate;
  gen_free_hook(candidate);
  if (!recurse) return NULL;
  GenDirIter it;
  gen_diropen(&it, dir);
  gen_dirsetfilter(&it, true, NULL);
  char *found = NULL;
  // Subdirectories are searched depth first in name order, and the first match ends the walk.
  // Links are passed over, since one pointing to a parent would make the recursion endless.
  while (found == NULL && gen_dirnext(&it) != NULL)
    if (!gen_is_symlink(it.path)) found = gen_findfile(it.path, name, mode, true);
  gen_dirclose(&it);
  return found;
}

bool gen_isemptydir(const char *dir) {
  GenDirIter it;
  if (dir == NULL || !gen_diropen(&it, dir)) return false;
  bool empty = gen_dirnext(&it) == NULL;
  gen_dirclose(&it);
  return empty;
}

bool gen_isvcsname(const char *name) { return name != NULL && (strcmp(name, "CVS") == 0 || strcmp(name, ".svn") == 0); }

bool gen_exists(const char *path) {
  int saved = errno;
  gen_statbuf record;
  bool found = V_stat(path, &record) == 0;
  // The caller's errno survives the question, whatever V_stat did to it.
  errno = saved;
  return found;
}

int gen_filesize(const char *path) {
  gen_statbuf record;
  return V_stat(path, &record) == 0 ? (int)record.size32 : -1;
}

i64 gen_filesize64(const char *path) {
  // Only a regular file has an end to seek to; opening a FIFO would block.
  if (!is_regular(path)) return -1;
  FILE *stream = gen_vfopen(path, "rb");
  if (stream == NULL) return -1;
  i64 size = gen_fseek64(stream, 0, GEN_SEEK_END) == 0 ? gen_ftell64(stream) : -1;
  gen_vfclose(stream);
  return size;
}

int gen_isnewer(const char *a, const char *b) {
  gen_statbuf ra, rb;
  // This file is tested first, so two missing files give -1, not 1.
  if (V_stat(a, &ra) != 0) return -1;
  if (V_stat(b, &rb) != 0) return 1;
  if (ra.st_mtime == rb.st_mtime) return 0;
  return ra.st_mtime > rb.st_mtime ? 1 : 0;
}

int gen_isnewerthan(const char *path, u32 time_low, u32 time_high) {
  gen_statbuf record;
  if (V_stat(path, &record) != 0) return -1;
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined;
  // high 1 and low 0 make 4294967296.
  i64 when = (i64)(((u64)time_high << 32) | time_low);
  return record.st_mtime > when ? 1 : 0;
}

int gen_copytimes(const char *from, const char *to) {
  int saved = errno;
  gen_statbuf record;
  int result = -1;
  if (V_stat(from, &record) == 0) {
    u64 atime = (u64)record.st_atime, mtime = (u64)record.st_mtime;
    result = gen_setfiletimes(to, (u32)atime, (u32)(atime >> 32), (u32)mtime, (u32)(mtime >> 32), false);
  }
  errno = saved;
  return result;
}

int gen_islink(const char *path) {
  (void)path;
  return 0;
}

int gen_symlink(const char *target, const char *link) {
  (void)target;
  (void)link;
  return -1;
}

int gen_readlink(const char *path, char *buffer, int size) {
  (void)path;
  (void)buffer;
  (void)size;
  return -1;
}

// The directory part of the full path decides: a path with no file part
// (one ending in a separator) is no file on any volume.
bool gen_isMVFS(const char *path) {
  if (path == NULL || path[0] == '\0') return false;
  char *full = gen_fullpathname(path);
  std::string directory = full != NULL ? full : "";
  gen_free_hook(full);
  const char *file = gen_filepart(directory.c_str());
  if (file == NULL || file[0] == '\0' || file == directory.c_str()) return false;
  // For "/a/b" the file part starts at 3, so cut is 2 and "/a" remains; for "/b" cut is 0 and one
  // byte is kept for the root.
  size_t cut = (size_t)(file - directory.c_str()) - 1;
  directory.resize(cut == 0 ? 1 : cut);
  char type[128];
  return plat_fs_type(directory.c_str(), type, sizeof type) == 0 && gen_safe_strcasecmp(type, "MVFS") == 0;
}

bool gen_samefile(const char *a, const char *b) {
  if (a == NULL || b == NULL) return a == b;
  if (strcmp(a, b) == 0) return true;
  gen_statbuf ra, rb;
  // When both exist, device and inode decide, so hard links count as the same file; the names are
  // compared when either cannot be examined.
  if (V_stat(a, &ra) == 0 && V_stat(b, &rb) == 0) return ra.st_dev == rb.st_dev && ra.st_ino == rb.st_ino;
  char *full_a = gen_fullpathname(a), *full_b = gen_fullpathname(b);
  std::string x = full_a, y = full_b;
  gen_free_hook(full_a);
  gen_free_hook(full_b);
  // The size test keeps the root "/" from becoming empty.
  if (x.size() > 1 && x.back() == '/') x.pop_back();
  if (y.size() > 1 && y.back() == '/') y.pop_back();
  return x == y;
}

signed char gen_issamefile(const char *a, const char *b) { return (signed char)gen_samefile(a, b); }

bool gen_samefile_quick(const char *a, const char *b) {
  const char *base_a = gen_basename(a), *base_b = gen_basename(b);
  // Different last names settle the answer without a look at the files, so two hard links with
  // different names are false here but true in gen_samefile. Names differing just in case go on to
  // the full test.
  if (base_a != NULL && base_b != NULL && base_a[0] != '\0' && base_b[0] != '\0' &&
      gen_safe_strcasecmp(base_a, base_b) != 0)
    return false;
  return gen_samefile(a, b);
}

const u32 *gen_fileid(const char *path) {
  char *full = gen_fullpathname(path);
  if (full == NULL) return NULL;
  u32 h1 = 0, h2 = 0, h3 = 0;
  for (size_t i = 0; full[i] != '\0'; i++) {
    u32 b = (unsigned char)full[i];
    // The first sum covers 15 bytes at most, the others the whole path, all wrapping at 32 bits.
    // The full path "/a" gives 47 * 47 + 97 = 2306, then 2588 and 4656. The id depends on the path
    // text, not on the file's contents.
    if (i < 15) h1 = h1 * 47 + b;
    h2 = h2 * 53 + b;
    h3 = h3 * 97 + b;
  }
  gen_free_hook(full);
  file_id[0] = h1;
  file_id[1] = h2;
  file_id[2] = h3;
  return file_id;
}

u32 *gen_fileid_dup(const u32 *id) { return id != NULL ? (u32 *)gen_memdup(id, 3 * sizeof(u32)) : NULL; }

bool gen_fileid_equal(const u32 *a, const u32 *b) {
  // NULL equals nothing, not even another NULL.
  return a != NULL && b != NULL && a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

unsigned gen_getmode(const char *path, unsigned *mode) {
  gen_statbuf record;
  unsigned bits = V_stat(path, &record) == 0 ? permission_bits(record) : 0;
  // A mode the caller has already chosen stays; 0 is replaced by the file's bits, or by 0664 when
  // there are none, while the result stays 0.
  if (mode != NULL && *mode == 0) *mode = bits != 0 ? bits : 0664;
  return bits;
}

unsigned gen_makereadonly(const char *path, unsigned mode) { return change_mode(path, mode, 0222, 0); }
unsigned gen_makegroupwritable(const char *path, unsigned mode) { return change_mode(path, mode, 0, 0220); }
unsigned gen_makewritable(const char *path, unsigned mode) { return change_mode(path, mode, 0, 0660); }
// 0666 becomes 0644: write permission is taken from group and others and ensured for the owner.
unsigned gen_makeownerwritable(const char *path, unsigned mode) { return change_mode(path, mode, 022, 0200); }
unsigned gen_makeexecutable(const char *path) { return change_mode(path, 0, 0, 0110); }

unsigned gen_copymode(const char *to, const char *from) {
  unsigned mode = gen_getmode(from, NULL);
  // With 0 there is nothing to copy, and the target keeps its mode.
  if (mode != 0) plat_chmod(to, mode);
  return mode;
}

bool gen_is_symlink(const char *path) {
  plat_stat_info info;
  // plat_lstat examines the link itself; plat_stat would report its target.
  return path != NULL && plat_lstat(path, &info) == 0 && info.kind == PLAT_KIND_LINK;
}

char *gen_without_trailing_sep(const char *path) {
  // "/a//" becomes "/a", while a lone "/" stays because length never drops below 1.
  int length = (int)strlen(path);
  while (length > 1 && (path[length - 1] == '/' || path[length - 1] == '\\')) length--;
  return gen_strndup(path, length);
}

GenDirUse gen_ownprivatedir(const char *dir, bool create) {
  // A trailing separator would make the system follow a link, and plat_own_dir could not tell that
  // the name is one.
  char *own = gen_without_trailing_sep(dir);
  int found = plat_own_dir(own, create);
  // Saved before gen_free_hook, which might change errno, for the message below.
  int error = errno;
  gen_free_hook(own);
  if (found == PLAT_OWN_DIR_OK) return GEN_DIR_USABLE;
  // A missing directory is an ordinary answer and is not reported; the remaining outcomes are
  // errors.
  if (found == PLAT_OWN_DIR_MISSING) return GEN_DIR_ABSENT;
  const char *why = found == PLAT_OWN_DIR_LINK      ? "it is a link"
                    : found == PLAT_OWN_DIR_NOT_DIR ? "it is not a directory"
                    : found == PLAT_OWN_DIR_FOREIGN ? "it belongs to another user"
                                                    : strerror(error);
  gen_error("The directory %s is not used: %s", dir, why);
  return GEN_DIR_REFUSED;
}
