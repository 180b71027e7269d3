#include "private_shm.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

bool use_private_shm() {
  // Mounts made here must not spread back to the namespace left behind.
  return geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}
