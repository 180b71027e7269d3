#include "plat_dynlib.h"

#include <dlfcn.h>
#include <errno.h>

void *plat_dlopen(const char *path) {
  // dlopen reads both NULL and "" as the running program.
  if (path == NULL || path[0] == '\0') {
    errno = EINVAL;
    return NULL;
  }
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void *plat_dlsym(void *module, const char *name) {
  // A NULL module would be RTLD_DEFAULT, the whole process.
  if (module == NULL) {
    errno = EINVAL;
    return NULL;
  }
  dlerror();
  return dlsym(module, name);
}

int plat_dlclose(void *module) {
  // The C library crashes on dlclose(NULL).
  if (module == NULL) {
    errno = EINVAL;
    return -1;
  }
  return dlclose(module) == 0 ? 0 : -1;
}

const char *plat_dlerror(void) { return dlerror(); }
