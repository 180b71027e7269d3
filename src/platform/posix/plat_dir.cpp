#include "plat_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "plat_file.h"

namespace {

int kind_of_entry(unsigned char type) {
  switch (type) {
    case DT_REG: return PLAT_KIND_FILE;
    case DT_DIR: return PLAT_KIND_DIR;
    case DT_LNK: return PLAT_KIND_LINK;
    case DT_UNKNOWN: return PLAT_KIND_UNKNOWN;
    default: return PLAT_KIND_OTHER;
  }
}

// Removes every entry of the directory open on fd (which stays open).
void clear_at(int fd) {
  int listing = dup(fd);
  DIR *entries = listing >= 0 ? fdopendir(listing) : NULL;
  if (entries == NULL) {
    if (listing >= 0) close(listing);
    return;
  }
  while (const struct dirent *entry = readdir(entries)) {
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (unlinkat(fd, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) continue;
    int inner = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) continue;
    clear_at(inner);
    close(inner);
    unlinkat(fd, name, AT_REMOVEDIR);
  }
  closedir(entries);
}

}  // namespace

struct plat_dir {
  DIR *handle;
};

plat_dir *plat_dir_open(const char *path) {
  DIR *handle = opendir(path);
  if (handle == NULL) return NULL;
  plat_dir *dir = (plat_dir *)malloc(sizeof *dir);
  if (dir == NULL) {
    closedir(handle);
    errno = ENOMEM;
    return NULL;
  }
  dir->handle = handle;
  return dir;
}

const char *plat_dir_next(plat_dir *dir, int *kind) {
  errno = 0;
  struct dirent *entry = readdir(dir->handle);
  if (entry == NULL) return NULL;
  if (kind != NULL) *kind = kind_of_entry(entry->d_type);
  return entry->d_name;
}

void plat_dir_close(plat_dir *dir) {
  if (dir == NULL) return;
  closedir(dir->handle);
  free(dir);
}

int plat_dir_clear(const char *dir) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  clear_at(fd);
  close(fd);
  return 0;
}
