// Platform layer: loading shared libraries and finding their symbols.
#ifndef PLAT_DYNLIB_H
#define PLAT_DYNLIB_H

// Loads the library at path with every symbol bound at once and kept out of
// the global scope. A NULL or empty path fails with errno EINVAL: it never
// stands for the running program. Returns NULL on failure.
void *plat_dlopen(const char *path);

// The address of name in module, or NULL. A NULL module fails with errno
// EINVAL rather than searching the global scope.
void *plat_dlsym(void *module, const char *name);

// Unloads module: 0 on success, -1 on failure. A NULL module fails with errno
// EINVAL.
int plat_dlclose(void *module);

// The loader's text for the last failure of the calling thread, or NULL;
// reading it consumes it. Valid until the next call of this layer.
const char *plat_dlerror(void);

#endif
