// Platform layer: directory listings. Entries come in the order the system
// gives them, "." and ".." included; kinds are the PLAT_KIND_ values of
// plat_file.h.
#ifndef PLAT_DIR_H
#define PLAT_DIR_H

struct plat_dir;

// NULL with errno when the directory cannot be read.
plat_dir *plat_dir_open(const char *path);
// The next entry's name, valid until the next call; NULL ends the listing
// (errno 0) or reports a failure.
const char *plat_dir_next(plat_dir *dir, int *kind);
void plat_dir_close(plat_dir *dir);

// Removes everything inside the directory dir, which is opened without
// following a link. Each directory below is opened relative to its parent
// and never through a link, so a link swapped in meanwhile is removed
// itself, not followed. A few descriptors are held at any depth: a parent
// is reopened as ".." of its subdirectory, and the removal stops when that
// is no longer the parent (the subdirectory was moved meanwhile). 0, or -1
// with errno when dir cannot be opened.
int plat_dir_clear(const char *dir);

#endif
