/*
 * Forwards the segment calls with arguments and results unchanged and answers the version tests
 * with constants, so there is no state here.
 */
#include "gen_compat.h"

#include "gen_shm.h"

int w32_shmget(u32 *key, u32 size, int create) { return gen_shmget(key, size, create); }

void *w32_shmat(int handle, int read_only) { return gen_shmat(handle, read_only); }

int w32_shmdt(void *view) { return gen_shmdt(view); }

bool gen_os_is_win98(void) { return false; }

bool gen_os_is_xp_or_later(void) { return true; }

bool gen_os_is_vista_or_later(void) { return true; }

bool gen_os_is_win8_or_later(void) { return true; }
