#include "plat_dir.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>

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
