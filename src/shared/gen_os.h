// The operating system's name and version tests, and sleeping.
#ifndef GEN_OS_H
#define GEN_OS_H

// The system's name and release ("Linux 6.1.0-18-amd64"), or "Linux" when
// the system does not tell. Selectors 0 and 1 give the same text; any other
// gives NULL. Owned here; not to be freed.
const char *gen_getosname(int selector);

// Tests for features of old Windows versions, which callers use to choose
// their modern branch: this system is never Windows 98 and has everything
// that later versions brought.
bool gen_os_is_win98(void);
bool gen_os_is_xp_or_later(void);
bool gen_os_is_vista_or_later(void);
bool gen_os_is_win8_or_later(void);

// Sleeps ms milliseconds; 0.
int gen_sleepms(unsigned ms);

#endif
