// Platform layer: a number that names this machine.
#ifndef PLAT_HOSTID_H
#define PLAT_HOSTID_H

#include <stdint.h>

// A stable number of this machine, the same for every process and boot: the
// first 16 hexadecimal digits of the machine id, else the host id. Returns 0
// with *serial set, or -1 (and 0) when neither can be read.
int plat_machine_serial(uint64_t *serial);

#endif
