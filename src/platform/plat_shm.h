// Named POSIX shared-memory objects and their mappings. Each function is a
// thin wrapper that prints nothing: failures return -1 (NULL for a mapping)
// with errno telling why.
#ifndef PLAT_SHM_H
#define PLAT_SHM_H

#include <stddef.h>

// Creates the object exclusively (readable and writable by its owner) and
// gives it size bytes. EEXIST when the name is taken, EINVAL for a size of 0;
// when the object cannot be sized it is removed again, so a failure leaves
// nothing behind.
int plat_shm_create(const char *name, size_t size);

// Opens an existing object for reading and writing; never creates one.
int plat_shm_open(const char *name);

// Opens an existing object for reading only, never waiting, and gives its
// size; never creates one. Anything but a regular file under the name (a
// FIFO, a directory) is refused with EINVAL.
int plat_shm_open_read(const char *name, size_t *size);

// The object's current size in bytes.
int plat_shm_size(int fd, size_t *size);

// Maps length bytes from offset 0, shared with every other mapping of the
// object; read-only mappings fault on a write. A page of the object may not
// be had when it is touched: another process cut the object (ftruncate)
// below it, or the file system has no room left for it (objects are sparse,
// so their pages are taken as they are first written). From that page on
// the mapping then reads as zeros and takes writes in memory private to this
// process, instead of ending it with a bus error, and plat_shm_lost_pages
// tells. Every mapping is guarded so, however many there are: one that
// cannot be (no memory for the guard) is refused.
void *plat_shm_map(int fd, size_t length, bool read_only);

// Whether a page under a mapping from plat_shm_map could not be had while
// this process touched it.
bool plat_shm_lost_pages(const void *base);

// Reads up to length bytes from offset into buffer, retrying after signals
// and partial reads: the number read, fewer when the object ends first (it
// may have been cut since it was opened), or -1.
long long plat_shm_read(int fd, unsigned long long offset, void *buffer, size_t length);

// Makes the pages of length bytes from at (page-aligned, inside a writable
// mapping from plat_shm_map) present and writable in one call, instead of
// one fault per page at their first write. -1 where that cannot be done (an
// older kernel, pages that cannot be had): the pages then fault in on use,
// as without the call.
int plat_shm_populate(void *at, size_t length);

int plat_shm_unmap(void *base, size_t length);
int plat_shm_close(int fd);
// Async-signal-safe.
int plat_shm_unlink(const char *name);

#endif
