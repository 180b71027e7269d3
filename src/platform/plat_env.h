// Platform layer: changing the process environment.
#ifndef PLAT_ENV_H
#define PLAT_ENV_H

// Puts entry, a "name=value" text, into the environment itself (not a copy):
// the text must stay valid and unchanged for as long as the process may read
// the variable. Returns 0, or -1 with errno.
int plat_env_put(char *entry);
// Removes the variable from the environment. Returns 0, or -1 with errno.
int plat_env_unset(const char *name);

#endif
