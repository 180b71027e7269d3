#include "plat_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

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

// A directory being cleared: its name in its parent, its identity, and
// the subdirectories found in it that are still to be cleared.
struct Level {
  std::string name;
  struct stat id;
  std::vector<std::string> pending;
};

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes every entry of the directory open on fd but its subdirectories,
// whose names it keeps in level.
void remove_files_at(int fd, Level &level) {
  int listing = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR *entries = listing >= 0 ? fdopendir(listing) : NULL;
  if (entries == NULL) {
    if (listing >= 0) close(listing);
    return;
  }
  while (const struct dirent *entry = readdir(entries)) {
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (unlinkat(fd, name, 0) != 0 && (errno == EISDIR || errno == EPERM)) level.pending.push_back(name);
  }
  closedir(entries);
}

// Goes into the next subdirectory still to be cleared, whose descriptor
// replaces here; one that cannot be opened is left.
void descend(int *here, std::vector<Level> &levels) {
  Level below{std::move(levels.back().pending.back()), {}, {}};
  levels.back().pending.pop_back();
  int inner = openat(*here, below.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (inner < 0) return;
  if (fstat(inner, &below.id) != 0) {
    close(inner);
    return;
  }
  close(*here);
  *here = inner;
  levels.push_back(std::move(below));
  remove_files_at(inner, levels.back());
}

// Goes back up from a cleared directory, reopening its parent as "..", and
// removes it. False when ".." is no longer the parent: the directory was
// moved out of the tree meanwhile, and what ".." gives now is not ours.
bool ascend(int *here, std::vector<Level> &levels) {
  std::string name = std::move(levels.back().name);
  levels.pop_back();
  int parent = openat(*here, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  close(*here);
  *here = parent;
  struct stat id;
  if (parent < 0 || fstat(parent, &id) != 0 || !same_file(id, levels.back().id)) return false;
  unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  return true;
}

// Removes every entry of the directory open on fd (which stays open),
// holding a few descriptors however deep the tree: a directory's own is
// closed while its subdirectories are cleared.
void clear_at(int fd) {
  std::vector<Level> levels(1);
  int here = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (here >= 0 && fstat(here, &levels.back().id) == 0) {
    remove_files_at(here, levels.back());
    bool going = true;
    while (going && (!levels.back().pending.empty() || levels.size() > 1)) {
      if (levels.back().pending.empty())
        going = ascend(&here, levels);
      else
        descend(&here, levels);
    }
  }
  if (here >= 0) close(here);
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
