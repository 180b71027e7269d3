/*
 * Counts the entries of /proc/self/fd, less the one that opendir itself opened to read them.
 */
#include "open_descriptors.h"

#include <dirent.h>

int open_descriptors() {
  DIR *directory = opendir("/proc/self/fd");
  if (directory == nullptr) return -1;
  int count = 0;
  while (struct dirent *entry = readdir(directory))
    if (entry->d_name[0] != '.') count++;
  closedir(directory);
  return count - 1;  // the directory's own
}
