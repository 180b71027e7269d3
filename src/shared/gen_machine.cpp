/*
 * Answers machine queries through the plat_ layer; gen_diskfree first cuts the path after its last
 * separator, so "/x" asks about "/", and frees that copy before returning.
 */
#include "gen_machine.h"

#include <stddef.h>

#include "gen_alloc.h"
#include "gen_string.h"
#include "plat_machine.h"

u64 gen_diskfree(const char *path) {
  if (path == NULL) return 0;
  int cut = -1;
  for (int i = 0; path[i] != '\0'; i++) {
    if (path[i] == '/' || path[i] == '\\') cut = i;
  }
  if (cut < 0) return plat_disk_free(".");
  char *directory = gen_strndup(path, cut + 1);
  u64 free_bytes = plat_disk_free(directory);
  gen_free_hook(directory);
  return free_bytes;
}

u64 gen_physmem(void) { return plat_physical_memory(); }

int gen_numcpus(void) { return plat_processor_count(); }
