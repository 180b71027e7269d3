// Compatibility names: the names that callers written for Windows use, kept
// together here so that the rest of the library has one name per thing. New
// code uses the names these forward to.
#ifndef GEN_COMPAT_H
#define GEN_COMPAT_H

#include "gen_types.h"

// Shared-memory segments: the same as gen_shmget, gen_shmat and gen_shmdt
// (gen_shm.h), which say what each does.
int w32_shmget(u32 *key, u32 size, int create);
void *w32_shmat(int handle, int read_only);
int w32_shmdt(void *view);

// Tests for features of old Windows versions, which callers use to choose
// their modern branch: this system is never Windows 98 and has everything
// that later versions brought, so each answers a constant.
bool gen_os_is_win98(void);
bool gen_os_is_xp_or_later(void);
bool gen_os_is_vista_or_later(void);
bool gen_os_is_win8_or_later(void);

#endif
