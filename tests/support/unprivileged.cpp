#include "unprivileged.h"

#include <grp.h>
#include <unistd.h>

bool become_unprivileged() {
  if (geteuid() != 0) return true;
  return become_user(UNPRIVILEGED_ID);
}

bool become_user(unsigned id) {
  // The group first: once the user has changed, the group may not be.
  return geteuid() == 0 && setgroups(0, nullptr) == 0 && setgid(id) == 0 && setuid(id) == 0 && geteuid() == id;
}
