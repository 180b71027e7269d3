#include "plat_shm.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plat_signal.h"

namespace {

// The guarded mappings, read by the bus-error recoverer: base NULL is free.
struct Guarded {
  char *volatile base;
  size_t length;
  int protection;
  volatile bool lost;
};

// The table grows, so that every mapping is guarded however many there are.
// The recoverer runs on the thread that touched a lost page, never while the
// table is being replaced, which touches no mapping; the new table is
// published before its size, so a look at any moment sees whole entries.
Guarded *volatile guarded;
volatile size_t guarded_count;

Guarded *guarded_at(const void *address) {
  Guarded *table = guarded;
  for (size_t i = 0; i < guarded_count; i++) {
    Guarded &g = table[i];
    if (g.base != NULL && (const char *)address >= g.base && (const char *)address < g.base + g.length) return &g;
  }
  return NULL;
}

// Puts private zero pages over the rest of the mapping from the page touched:
// the part of the object that cannot be had is gone for this process too.
bool recover_lost(void *address) {
  Guarded *g = guarded_at(address);
  if (g == NULL) return false;
  uintptr_t page_size = (uintptr_t)sysconf(_SC_PAGESIZE);
  char *page = (char *)((uintptr_t)address & ~(page_size - 1));
  size_t rest = (size_t)(g->base + g->length - page);
  void *patch = mmap(page, rest, g->protection, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (patch == MAP_FAILED) return false;
  g->lost = true;
  return true;
}

Guarded *free_guard() {
  for (size_t i = 0; i < guarded_count; i++)
    if (guarded[i].base == NULL) return &guarded[i];
  size_t count = guarded_count == 0 ? 64 : 2 * guarded_count;
  Guarded *table = (Guarded *)calloc(count, sizeof(Guarded));
  if (table == NULL) return NULL;
  Guarded *old = guarded;
  for (size_t i = 0; i < guarded_count; i++) {
    table[i].length = old[i].length;
    table[i].protection = old[i].protection;
    table[i].lost = old[i].lost;
    table[i].base = old[i].base;
  }
  size_t used = guarded_count;
  guarded = table;
  guarded_count = count;
  free(old);
  return &table[used];
}

// False, with errno set, when the mapping cannot be guarded.
bool guard(void *base, size_t length, int protection) {
  if (plat_recover_bus_errors(recover_lost) != 0) return false;
  Guarded *g = free_guard();
  if (g == NULL) {
    errno = ENOMEM;
    return false;
  }
  g->length = length;
  g->protection = protection;
  g->lost = false;
  g->base = (char *)base;
  return true;
}

}  // namespace

int plat_shm_create(const char *name, size_t size) {
  // An empty object could never be mapped.
  if (size == 0) {
    errno = EINVAL;
    return -1;
  }
  int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return -1;
  if (ftruncate(fd, (off_t)size) == 0) return fd;
  int saved = errno;
  close(fd);
  shm_unlink(name);
  errno = saved;
  return -1;
}

int plat_shm_open(const char *name) { return shm_open(name, O_RDWR, 0); }

int plat_shm_open_read(const char *name, size_t *size) {
  // A FIFO under the name would hold a plain open for reading until some
  // process opened it for writing.
  int fd = shm_open(name, O_RDONLY | O_NONBLOCK, 0);
  if (fd < 0) return -1;
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    *size = (size_t)info.st_size;
    return fd;
  }
  close(fd);
  errno = EINVAL;
  return -1;
}

int plat_shm_size(int fd, size_t *size) {
  struct stat info;
  if (fstat(fd, &info) != 0) return -1;
  *size = (size_t)info.st_size;
  return 0;
}

void *plat_shm_map(int fd, size_t length, bool read_only) {
  int protection = read_only ? PROT_READ : PROT_READ | PROT_WRITE;
  void *base = mmap(NULL, length, protection, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return NULL;
  if (guard(base, length, protection)) return base;
  int saved = errno;
  munmap(base, length);
  errno = saved;
  return NULL;
}

bool plat_shm_lost_pages(const void *base) {
  Guarded *g = guarded_at(base);
  return g != NULL && g->lost;
}

long long plat_shm_read(int fd, unsigned long long offset, void *buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, (char *)buffer + done, length - done, (off_t)(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += (size_t)n;
  }
  return (long long)done;
}

int plat_shm_populate(void *at, size_t length) {
#ifdef MADV_POPULATE_WRITE
  return madvise(at, length, MADV_POPULATE_WRITE);
#else
  (void)at;
  (void)length;
  errno = ENOSYS;
  return -1;
#endif
}

int plat_shm_unmap(void *base, size_t length) {
  Guarded *g = guarded_at(base);
  if (g != NULL && g->base == base) g->base = NULL;
  return munmap(base, length);
}

int plat_shm_close(int fd) { return close(fd); }

int plat_shm_unlink(const char *name) { return shm_unlink(name); }
