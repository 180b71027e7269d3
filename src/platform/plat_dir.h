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

#endif
