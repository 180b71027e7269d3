// The operating system's name, and sleeping. The tests for old Windows
// versions (gen_os_is_win98 and the like) are in gen_compat.h.
#ifndef GEN_OS_H
#define GEN_OS_H

// The system's name and release ("Linux 6.1.0-18-amd64"), or "Linux" when
// the system does not tell. Selectors 0 and 1 give the same text; any other
// gives NULL. Owned here; not to be freed.
const char *gen_getosname(int selector);

// Sleeps ms milliseconds; 0.
int gen_sleepms(unsigned ms);

#endif
