#include "gen_fileops.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "gen_alloc.h"
#include "gen_dir.h"
#include "gen_exit.h"
#include "gen_file.h"
#include "gen_path.h"
#include "gen_rawio.h"
#include "gen_string.h"
#include "gen_tmpname.h"
#include "gen_viewpath.h"
#include "genout.h"
#include "plat_dir.h"
#include "plat_file.h"

namespace {

const int CHUNK = 8192;
// A read that keeps failing with EINVAL is given up after this many tries.
const int READ_TRIES = 3;

const char *open_word(const char *mode) {
  const char *letter = strpbrk(mode != NULL ? mode : "", "rwa");
  return (letter == NULL || *letter == 'r') ? "input" : "output";
}

std::string close_label(const char *name, const char *what) {
  std::string shown = name != NULL ? name : "(null)";
  return what != NULL ? std::string(what) + " '" + shown + "'" : shown;
}

// Copies everything from one descriptor to another: 0, -1 when a read
// fails, -2 when a write falls short.
int copy_descriptors(int in, int out) {
  char chunk[CHUNK];
  for (;;) {
    int got = gen_read(in, chunk, CHUNK);
    if (got == 0) return 0;
    if (got < 0) return -1;
    if (gen_write(out, chunk, got) != got) return -2;
  }
}

int read_retrying(int fd, char *buffer, int count) {
  int got = -1;
  for (int tries = 0; tries < READ_TRIES; tries++) {
    got = gen_read(fd, buffer, count);
    if (got >= 0 || errno != EINVAL) break;
  }
  return got;
}

int compare_descriptors(int a, int b) {
  char chunk_a[CHUNK], chunk_b[CHUNK];
  for (;;) {
    int got = read_retrying(a, chunk_a, CHUNK);
    if (got < 0) return -1;
    if (got == 0) return 0;
    int other = 0;
    while (other < got) {
      int more = read_retrying(b, chunk_b + other, got - other);
      if (more <= 0) break;
      other += more;
    }
    if (other != got) return -1;
    if (memcmp(chunk_a, chunk_b, (size_t)got) != 0) return 1;
  }
}

// Only a regular file is copied or compared: a directory opens for reading
// as well, and creating the target before its first read fails would cost
// the target.
bool regular_source(int fd) {
  gen_statbuf record;
  if (gen_fstat64(fd, &record) != 0) return false;
  if ((record.st_mode & GEN_S_IFMT) == GEN_S_IFREG) return true;
  errno = (record.st_mode & GEN_S_IFMT) == GEN_S_IFDIR ? EISDIR : EINVAL;
  return false;
}

// Opens a regular file for reading: -1 for anything else. A FIFO or device
// is opened without waiting for a writer, so that it can be refused.
int open_regular(const char *path) {
  int fd = V_open(path, GEN_O_RDONLY | GEN_O_BINARY | GEN_O_NONBLOCK, 0);
  if (fd < 0 || regular_source(fd)) return fd;
  int error = errno;
  gen_close(fd);
  errno = error;
  return -1;
}

int open_for_compare(const char *path, gen_statbuf *record) {
  int fd = V_stat(path, record) == 0 ? open_regular(path) : -1;
  if (fd < 0) gen_error("Could not open file: %s", path != NULL ? path : "(null)");
  return fd;
}

// The listing takes an empty name for the working directory; a removal
// must not: an unset setting would empty it.
bool names_a_dir(const char *dir) { return dir != NULL && dir[0] != '\0'; }

// Calls remove_one for every file directly in dir that keep() lets go.
template <typename Keep>
int remove_files_where(const char *dir, Keep keep) {
  GenDirIter it;
  if (!names_a_dir(dir) || !gen_diropen(&it, dir)) return 0;
  gen_dirsetflags(&it, true, true, false);
  while (gen_dirnext(&it) != NULL)
    if (!keep(it)) gen_remove(it.path);
  gen_dirclose(&it);
  return 0;
}

bool same_text(const char *a, const char *b) { return a != NULL && b != NULL && strcmp(a, b) == 0; }

// Creates a file that must be new: nothing already under the name, a link
// included, is opened.
int create_new(const char *path, int mode) {
  return V_open(path, GEN_O_WRONLY | GEN_O_CREAT | GEN_O_EXCL | GEN_O_BINARY, mode);
}

// Creating the target would empty the source when both name one file.
bool copy_onto_itself(const char *from, const char *to) {
  gen_statbuf a, b;
  if (V_stat(from, &a) != 0 || V_stat(to, &b) != 0) return false;
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return false;
  errno = EINVAL;
  return true;
}

// Copies the bytes of one regular file into the target that open_target
// makes or empties; with force, a target that cannot be opened for writing
// is removed and made again, unless something else than a file or link has
// the name. A failed read is a failure too: a truncated copy must not pass as
// done, so the target is removed.
bool copy_file_bytes(const char *from, const char *to, int (*open_target)(const char *, int), bool force) {
  if (copy_onto_itself(from, to)) return false;
  int in = open_regular(from);
  if (in < 0) {
    if (errno == 0) errno = ENOENT;
    return false;
  }
  int out = open_target(to, 0666);
  if (out < 0 && force && errno != EINVAL && errno != EISDIR) {
    gen_remove(to);
    out = open_target(to, 0666);
  }
  if (out < 0) {
    int error = errno != 0 ? errno : EPERM;
    gen_close(in);
    errno = error;
    return false;
  }
  int copied = copy_descriptors(in, out);
  gen_close(in);
  gen_close(out);
  if (copied != 0) {
    gen_remove(to);
    return false;
  }
  return true;
}

}  // namespace

int gen_vopen_regular(const char *path) { return open_regular(path); }

FILE *gen_vfopen_regular(const char *path) {
  int fd = gen_vopen_regular(path);
  if (fd < 0) return NULL;
  FILE *stream = plat_fdopen(fd, "rb");
  if (stream == NULL) gen_close(fd);
  return stream;
}

FILE *gen_safe_fopen(const char *path, const char *what, const char *mode) {
  FILE *stream = NULL;
  if (gen_isdir(path) == 1) {
    errno = EISDIR;  // the system would open a directory for reading
  } else {
    stream = gen_vfopen(path, mode);
    if (stream != NULL && strchr(mode, 'a') != NULL && gen_fseek64(stream, 0, GEN_SEEK_END) != 0) {
      gen_vfclose(stream);
      stream = NULL;
    }
  }
  if (stream != NULL) return stream;
  if (what != NULL)
    gen_perror_exit(1, "Unable to open %s '%s' for %s", what, path, open_word(mode));
  else
    gen_perror_exit(1, "Unable to open %s for %s", path, open_word(mode));
  return NULL;
}

int gen_safe_fread(const char *name, void *buffer, int size, int count, FILE *stream) {
  if (buffer == NULL) {
    gen_error("internal: null buffer passed to gen_safe_fread");
    return -1;
  }
  int got = (stream == NULL || size <= 0 || count <= 0) ? 0 : (int)fread(buffer, (size_t)size, (size_t)count, stream);
  if (got <= 0) {
    if (name != NULL)
      gen_perror("Error reading from '%s'", name);
    else
      gen_perror("Error reading from file");
  }
  return got;
}

void *gen_safe_freadbuf(const char *name, FILE *stream, void *buffer, int size) {
  if (buffer == NULL) {
    if (size <= 0) return NULL;
    buffer = gen_calloc_hook(1, (unsigned)size);
  }
  gen_safe_fread(name, buffer, size, 1, stream);
  return buffer;
}

int gen_safe_fwrite(const char *name, const void *buffer, int size, int count, FILE *stream) {
  int written = (stream == NULL || buffer == NULL || size <= 0 || count <= 0)
                    ? 0
                    : (int)fwrite(buffer, (size_t)size, (size_t)count, stream);
  if (written < count) {
    if (name != NULL)
      gen_perror("Error writing to '%s'", name);
    else
      gen_perror("Error writing to file");
  }
  return written;
}

int gen_safe_fclose(const char *name, const char *what, FILE *stream) {
  std::string label = close_label(name, what);
  if (stream == NULL) {
    gen_error("Attempt to close NULL file %s", label.c_str());
    return -1;
  }
  int result = fclose(stream);
  if (result != 0) gen_perror("Error closing %s", label.c_str());
  return result;
}

int gen_safe_fseek(const char *name, FILE *stream, int offset, int whence) {
  int result = stream != NULL ? fseek(stream, offset, whence) : -1;
  if (result < 0) {
    if (name != NULL)
      gen_perror_exit(1, "seek failed to %d in '%s'", offset, name);
    else
      gen_perror_exit(1, "seek failed to %d in file", offset);
  }
  return result;
}

int gen_safe_fseek64(const char *name, FILE *stream, u32 offset_low, u32 offset_high, int whence) {
  i64 offset = (i64)(((u64)offset_high << 32) | offset_low);
  int result = gen_fseek64(stream, offset, whence);
  if (result < 0) {
    // The engine's own 64-bit length, which the compiler's format check
    // does not know.
    const char *with_name = "seek failed to 0x%I64x in '%s'";
    const char *without_name = "seek failed to 0x%I64x in file";
    if (name != NULL)
      gen_perror_exit(1, with_name, offset, name);
    else
      gen_perror_exit(1, without_name, offset);
  }
  return result;
}

int gen_mkdirs(const char *path, int mode) {
  char *parent = gen_dirname(path);
  if (parent != NULL && strcmp(parent, path) != 0 && gen_isdir(parent) < 1) gen_mkdirs(parent, mode);
  gen_free_hook(parent);
  return gen_mkdir(path, mode);
}

bool gen_ensuredir(const char *path, int mode) {
  if (path == NULL || path[0] == '\0' || gen_isdir(path) == 1) return true;
  char *parent = gen_dirname(path);
  bool parent_ready = parent == NULL || strcmp(parent, path) == 0 || gen_ensuredir(parent, mode);
  gen_free_hook(parent);
  return parent_ready && gen_mkdir(path, mode) == 0;
}

int gen_remove(const char *path) {
  if (gen_isdir(path) != 0) return -1;
  if (V_unlink(path) == 0) return 0;
  unsigned old_mode = gen_makewritable(path, 0);
  int result = V_unlink(path);
  if (result != 0 && old_mode != 0) plat_chmod(path, old_mode);
  return result;
}

int gen_rmtree(const char *dir, bool remove_self) {
  if (!names_a_dir(dir)) return -1;
  // A link given as the tree is removed itself; what it leads to is not
  // ours. "link/" would name the directory it leads to.
  char *tree = gen_without_trailing_sep(dir);
  bool link = gen_is_symlink(tree);
  int removed = link && remove_self ? plat_unlink(tree) : -1;
  if (!link) plat_dir_clear(tree);
  gen_free_hook(tree);
  if (link) return removed;
  return remove_self ? plat_rmdir(dir) : 0;
}

int gen_rmdir_all(const char *dir) { return gen_rmtree(dir, true); }

int gen_cleardir(const char *dir) { return gen_rmtree(dir, false); }

int gen_removefiles(const char *dir) {
  return remove_files_where(dir, [](const GenDirIter &) { return false; });
}

int gen_removefiles_ext(const char *dir, const char *ext) {
  return remove_files_where(dir, [ext](const GenDirIter &it) { return !gen_hasext(it.name, ext); });
}

int gen_removefiles_except(const char *dir, const char *keep1, const char *keep2, const char *keep3) {
  return remove_files_where(dir, [=](const GenDirIter &it) {
    return same_text(it.path, keep1) || same_text(it.path, keep2) || same_text(it.path, keep3);
  });
}

int gen_rename(const char *from, const char *to) {
  if (gen_isdir(to) == 1 || gen_isdir(from) != 0 || to == NULL) return -1;
  // rename(2) replaces the target in one step; a failure leaves it alone.
  return plat_rename(from, to) == 0 ? 0 : -1;
}

// Across file systems the bytes go to a new file beside the target, which
// then replaces it as a rename would: a link under the name is replaced, not
// written through, and a copy that fails leaves the target as it was.
int gen_move(const char *from, const char *to) {
  if (gen_rename(from, to) == 0) return 0;
  if (to == NULL || gen_isdir(to) == 1) return -1;
  char *fresh = gen_tmpname_beside(to, "tmp");
  if (fresh == NULL) return -1;
  bool placed = copy_file_bytes(from, fresh, create_new, false);
  if (placed) {
    gen_statbuf record;
    if (gen_stat64(from, &record) == 0) plat_chmod(fresh, record.st_mode);
    placed = gen_rename(fresh, to) == 0;
    if (!placed) gen_remove(fresh);
  }
  free(fresh);  // the temporary-name functions allocate with malloc
  if (!placed) return -1;
  gen_remove(from);
  return 0;
}

int gen_copyfile_plain(const char *src, const char *dst) {
  if (!copy_file_bytes(src, dst, V_creat_regular, false)) return -1;
  gen_statbuf record;
  if (gen_stat64(src, &record) == 0) plat_chmod(dst, record.st_mode);
  return 0;
}

int gen_move_transacted(const char *from, const char *to) { return gen_rename(from, to); }

int gen_movefiles(const char *from_dir, const char *to_dir, const char *ext) {
  GenDirIter it;
  if (!gen_diropen(&it, from_dir)) return 0;
  gen_dirsetflags(&it, true, true, false);
  bool all = ext != NULL && strcmp(ext, "*") == 0;
  while (gen_dirnext(&it) != NULL) {
    if (!all && !gen_hasext(it.name, ext)) continue;
    char *target = gen_joinpath(to_dir, it.name);
    gen_move(it.path, target);
    gen_free_hook(target);
  }
  gen_dirclose(&it);
  return 0;
}

int gen_copyfile(const char *from, const char *to) {
  if (!copy_file_bytes(from, to, V_creat_regular, false)) return -1;
  gen_copymode(to, from);
  return 0;
}

int gen_copyfile_force(const char *from, const char *to) {
  if (!copy_file_bytes(from, to, V_creat_regular, true)) return -1;
  gen_copymode(to, from);
  return 0;
}

int gen_touch(const char *path) {
  int fd = V_open(path, GEN_O_WRONLY | GEN_O_CREAT | GEN_O_EXCL, 0666);
  if (fd >= 0) {
    gen_close(fd);
    return 0;
  }
  if (errno != EEXIST) return -1;
  errno = 0;
  int result = gen_setfiletimes(path, 0, 0, 0, 0, true);
  if (result != 0 && (errno == EACCES || errno == EPERM)) {
    unsigned old_mode = gen_makewritable(path, 0);
    result = gen_setfiletimes(path, 0, 0, 0, 0, true);
    if (old_mode != 0) plat_chmod(path, old_mode);
  }
  return result;
}

int gen_cmpfiles(const char *a, const char *b) {
  gen_statbuf record_a, record_b;
  int fd_a = open_for_compare(a, &record_a);
  if (fd_a < 0) return -1;
  int fd_b = open_for_compare(b, &record_b);
  if (fd_b < 0) {
    gen_close(fd_a);
    return -1;
  }
  int result = record_a.st_size != record_b.st_size ? 1 : compare_descriptors(fd_a, fd_b);
  gen_close(fd_a);
  gen_close(fd_b);
  return result;
}

int gen_truncate(const char *path, int size) {
  int fd = gen_vopen(path, GEN_O_RDWR, 0);
  if (fd < 0) return -1;
  int result = gen_ftruncate(fd, size);
  gen_close(fd);
  return result;
}

int gen_ftruncate(int fd, int size) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  return plat_ftruncate(fd, (i64)size) == 0 ? 0 : -1;
}
