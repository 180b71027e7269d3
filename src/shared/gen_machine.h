// The size of the machine: free disk space, memory and processors.
#ifndef GEN_MACHINE_H
#define GEN_MACHINE_H

#include "gen_types.h"

// Bytes available to the caller on the file system of the path's directory
// part (up to and including its last '/' or '\'; the current directory when
// there is none); 0 on failure.
u64 gen_diskfree(const char *path);
// Total physical memory in bytes.
u64 gen_physmem(void);
// Processors online.
int gen_numcpus(void);

#endif
