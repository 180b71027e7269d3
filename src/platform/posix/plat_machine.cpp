/*
 * Reports free disk space, physical memory and processors online; a failed query gives 0, or 1
 * processor.
 */
#include "plat_machine.h"

#include <sys/statvfs.h>
#include <unistd.h>

uint64_t plat_disk_free(const char *path) {
  struct statvfs volume;
  if (path == NULL || statvfs(path, &volume) != 0) return 0;
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize.
  return (uint64_t)volume.f_bavail * (uint64_t)volume.f_frsize;
}

uint64_t plat_physical_memory(void) {
  long pages = sysconf(_SC_PHYS_PAGES);
  long page_size = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  return (uint64_t)pages * (uint64_t)page_size;
}

int plat_processor_count(void) {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? (int)count : 1;
}
