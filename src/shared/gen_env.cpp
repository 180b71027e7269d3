#include "gen_env.h"

#include <stdlib.h>
#include <string.h>

#include "gen_alloc.h"
#include "gen_string.h"
#include "plat_env.h"

const char *gen_getenv(const char *name, const char *default_value) {
  const char *value = name != NULL ? getenv(name) : NULL;
  return value != NULL && value[0] != '\0' ? value : default_value;
}

const char *gen_getenv_exact(const char *name) { return name != NULL ? getenv(name) : NULL; }

const char *gen_getenv_nz(const char *name) {
  if (name == NULL || name[0] == '\0') return NULL;
  return gen_getenv(name, NULL);
}

namespace {

// Every string handed to the environment, kept reachable for good: one that a
// later entry of the same name replaces may still be referenced by callers.
char **handed_strings;
unsigned handed_count;

void keep_handed(char *entry) {
  handed_strings = (char **)gen_realloc_array(handed_strings, handed_count + 1, sizeof(char *));
  handed_strings[handed_count++] = entry;
}

}  // namespace

bool gen_setenv(const char *name, const char *value) {
  // A name holding '=' would set the variable named by its first part.
  if (name == NULL || name[0] == '\0' || strchr(name, '=') != NULL) return false;
  char *entry = gen_concat3(name, "=", value != NULL ? value : "");
  if (plat_env_put(entry) != 0) {
    gen_free_hook(entry);
    return false;
  }
  keep_handed(entry);
  return true;
}

bool gen_unsetenv(const char *name) {
  if (name == NULL || name[0] == '\0') return false;
  return plat_env_unset(name) == 0;
}

const char *gen_nextpathelem(const char *list, char *buffer, int max) {
  if (list == NULL) return NULL;
  const char *p = list;
  while (*p == GEN_PATH_LIST_SEPARATOR) p++;
  int copied = 0;
  while (*p != '\0' && *p != GEN_PATH_LIST_SEPARATOR && copied < max) buffer[copied++] = *p++;
  if (copied == 0) return NULL;
  buffer[copied] = '\0';
  while (*p != '\0' && *p != GEN_PATH_LIST_SEPARATOR) p++;
  return p;
}

const char *gen_gethomedir(void) {
  static const char *home;
  if (home == NULL) home = gen_getenv("HOME", NULL);
  return home;
}
