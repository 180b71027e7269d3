#include "private_shm.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

bool use_private_shm(unsigned long size) {
  std::string options = "mode=1777";
  if (size != 0) options += ",size=" + std::to_string(size);
  // Mounts made here must not spread back to the namespace left behind.
  return geteuid() == 0 && unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}
