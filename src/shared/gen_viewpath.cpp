#include "gen_viewpath.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "gen_alloc.h"
#include "gen_cwd.h"
#include "gen_path.h"

namespace {

const u64 FOUR_GIB = 1ull << 32;

int fail(int error) {
  errno = error;
  return -1;
}

// The path a directory test or creation works on: a root gets its
// separator, any other path loses one trailing separator.
std::string directory_form(const char *path) {
  std::string form = path;
  if (form.size() < 2) return form;
  bool trailing = form.back() == '/' || form.back() == '\\';
  if (gen_isrootpath(path, (int)form.size())) {
    if (!trailing) form += gen_getpathsep();
  } else if (trailing) {
    form.pop_back();
  }
  return form;
}

}  // namespace

void gen_viewpathing(int mode) { (void)mode; }

void gen_viewpathoff(void) {}

bool gen_viewpathingactive(void) { return false; }

int V_access(const char *path, int mode) { return gen_plain_access(path, mode); }

int V_accessnowrite(const char *path, int mode) { return V_access(path, mode & ~2); }

int V_chdir(const char *path) {
  gen_forgetcwd();
  if (path == NULL || path[0] == '\0') return fail(ENOENT);
  return gen_plain_chdir(path);
}

int V_creat(const char *path, int mode) { return gen_plain_creat(path, mode & 0666); }

int V_open(const char *path, int flags, int mode) { return gen_plain_open(path, flags, mode); }

FILE *V_fopen(const char *path, const char *mode) { return gen_fopen_noinherit(path, mode); }

FILE *V_freopen(const char *path, const char *mode, FILE *stream) { return gen_plain_freopen(path, mode, stream); }

int V_stat(const char *path, gen_statbuf *record) { return gen_plain_stat64(path, record); }

int V_unlink(const char *path) { return gen_plain_unlink(path); }

int gen_stat64(const char *path, gen_statbuf *record) {
  if (gen_plain_stat64(path, record) != 0) return -1;
  // Only a regular file can be measured by opening it: a FIFO would block
  // and a directory has no end to seek to.
  if ((record->st_mode & GEN_S_IFMT) != GEN_S_IFREG) return 0;
  FILE *stream = gen_vfopen(path, "rb");
  if (stream == NULL) return 0;
  if (gen_fseek64(stream, 0, GEN_SEEK_END) == 0) {
    i64 end = gen_ftell64(stream);
    if (end >= 0 && end != record->st_size) {
      record->st_size = end;
      record->size32 = (u32)end;
    }
  }
  gen_vfclose(stream);
  return 0;
}

int gen_stat(const char *path, gen_statbuf *record) {
  if (gen_stat64(path, record) != 0) return -1;
  return (u64)record->st_size >= FOUR_GIB ? fail(ERANGE) : 0;
}

int gen_isdir(const char *path) {
  if (path == NULL || path[0] == '\0') return -1;
  gen_statbuf record;
  if (V_stat(directory_form(path).c_str(), &record) != 0) return 0;
  return (record.st_mode & GEN_S_IFMT) == GEN_S_IFDIR ? 1 : 0;
}

int gen_isdir_in(const char *dir, const char *name) {
  char *path = gen_combinepath(dir, name);
  int result = gen_isdir(path);
  gen_free_hook(path);
  return result;
}

int gen_mkdir(const char *path, int mode) {
  if (path == NULL || path[0] == '\0') return fail(ENOENT);
  std::string form = directory_form(path);
  if (gen_mkdir_raw(form.c_str(), mode) == 0) return 0;
  if (errno == EEXIST) return gen_isdir(form.c_str()) == 1 ? 0 : -1;
  return -1;
}

int gen_vcreat(const char *path, int mode) { return V_creat(path, mode); }
int gen_vopen(const char *path, int flags, int mode) { return V_open(path, flags, mode); }
FILE *gen_vfopen(const char *path, const char *mode) { return V_fopen(path, mode); }
FILE *gen_vfopen3(const char *path, const char *mode, int ignored) {
  (void)ignored;
  return V_fopen(path, mode);
}

void *gen_mapfile(const char *path, u32 size, u64 offset, bool readonly, gen_fileview **out) {
  if (out != NULL) *out = NULL;
  int fd = gen_vopen(path, readonly ? GEN_O_RDONLY : GEN_O_RDWR, 0);
  if (fd < 0) return NULL;
  void *at = gen_mapview(fd, size, offset, readonly, out);
  gen_close(fd);
  return at;
}
