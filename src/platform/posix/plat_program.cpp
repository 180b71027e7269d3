/*
 * Reads the running program's path from the /proc/self/exe link, terminated here because readlink
 * does not do it.
 */
#include "plat_program.h"

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

int plat_program_path(char *buffer, uint32_t size) {
  if (buffer == NULL || size == 0) {
    errno = EINVAL;
    return -1;
  }
  ssize_t length = readlink("/proc/self/exe", buffer, size - 1);
  if (length < 0) {
    buffer[0] = '\0';
    return -1;
  }
  buffer[length] = '\0';
  return (int)length;
}
