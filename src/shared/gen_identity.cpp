/*
 * Answers who the user is and what the host is called, keeping the system's answers in static
 * buffers; user names are handed out as copies, host names as pointers into those buffers.
 */
#include "gen_identity.h"

#include <string.h>

#include "gen_string.h"
#include "genout.h"
#include "plat_sysinfo.h"

char *gen_getusername(void) {
  static char name[257];
  static bool looked_up;
  if (!looked_up) {
    // Set before the lookup, so an empty result is remembered too and not asked for again.
    looked_up = true;
    plat_user_name(name, sizeof name);
  }
  return name[0] != '\0' ? gen_strdup(name) : NULL;
}

char *gen_getuserpathname(void) {
  char *name = gen_getusername();
  return name != NULL ? name : gen_strprintf("%u", plat_user_id());
}

const char *gen_gethostname(void) {
  static char name[256];
  static bool looked_up;
  if (!looked_up) {
    looked_up = true;
    plat_host_name(name, sizeof name);
  }
  return name;
}

const char *gen_getfqdn(bool reuse) {
  static char name[1024];
  if (reuse && name[0] != '\0') return name;
  strncpy(name, gen_gethostname(), sizeof name);
  name[sizeof name - 1] = '\0';
  if (strchr(name, '.') != NULL) return name;
  // A separate buffer, because name is still the resolver's input while the answer is written.
  char canonical[sizeof name];
  if (plat_canonical_host_name(name, canonical, sizeof canonical) == 0) strcpy(name, canonical);
  return name;
}
