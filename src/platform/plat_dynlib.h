// Platform layer: loading shared libraries and finding their symbols.
// Every call first discards a loader text left over from earlier calls, so
// that plat_dlerror describes this call only.
#ifndef PLAT_DYNLIB_H
#define PLAT_DYNLIB_H

// Loads the library at path with every symbol bound at once and kept out of
// the global scope. A NULL or empty path fails with errno EINVAL: it never
// stands for the running program. Returns NULL on failure.
void *plat_dlopen(const char *path);

// The address of name in module, or NULL. A NULL module or name fails with
// errno EINVAL rather than searching the whole process or crashing.
void *plat_dlsym(void *module, const char *name);

// Unloads module: 0 on success, -1 on failure. A NULL module fails with errno
// EINVAL.
int plat_dlclose(void *module);

// The loader's text for the last failure of the calling thread, or NULL when
// the failure has none; reading it consumes it.
const char *plat_dlerror(void);

#endif
