#include "plat_env.h"

#include <stdlib.h>

int plat_env_put(char *entry) { return putenv(entry) == 0 ? 0 : -1; }
