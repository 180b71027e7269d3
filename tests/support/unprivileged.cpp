#include "unprivileged.h"

#include <grp.h>
#include <unistd.h>

bool become_unprivileged() {
  if (geteuid() != 0) return true;
  // The group first: once the user has changed, the group may not be.
  return setgroups(0, nullptr) == 0 && setgid(UNPRIVILEGED_ID) == 0 && setuid(UNPRIVILEGED_ID) == 0 &&
         geteuid() == UNPRIVILEGED_ID;
}
