#include "plat_dynlib.h"

#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>

namespace {

void *fail_invalid() {
  errno = EINVAL;
  return NULL;
}

}  // namespace

void *plat_dlopen(const char *path) {
  dlerror();
  // dlopen reads both NULL and "" as the running program.
  if (path == NULL || path[0] == '\0') return fail_invalid();
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void *plat_dlsym(void *module, const char *name) {
  dlerror();
  // A NULL module is RTLD_DEFAULT, the whole process; a NULL name crashes.
  if (module == NULL || name == NULL) return fail_invalid();
  return dlsym(module, name);
}

int plat_dlclose(void *module) {
  dlerror();
  // The C library crashes on dlclose(NULL).
  if (module == NULL) {
    fail_invalid();
    return -1;
  }
  return dlclose(module) == 0 ? 0 : -1;
}

const char *plat_dlerror(void) { return dlerror(); }
