/*
 * Edits the process environment, reporting failure as -1.
 */
#include "plat_env.h"

#include <stdlib.h>

// putenv keeps entry itself, uncopied, so it must stay allocated.
int plat_env_put(char *entry) { return putenv(entry) == 0 ? 0 : -1; }

int plat_env_unset(const char *name) { return unsetenv(name) == 0 ? 0 : -1; }
