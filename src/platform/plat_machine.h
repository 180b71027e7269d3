// Platform layer: the size of the machine: free disk space, memory and
// processors.
#ifndef PLAT_MACHINE_H
#define PLAT_MACHINE_H

#include <stdint.h>

// Bytes that an unprivileged user may still write on the file system that
// holds path; 0 when it cannot be asked.
uint64_t plat_disk_free(const char *path);

// Total physical memory in bytes; 0 when unknown.
uint64_t plat_physical_memory(void);

// Processors online; at least 1.
int plat_processor_count(void);

#endif
