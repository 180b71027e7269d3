#include "plat_thread.h"

#include <errno.h>
#include <unistd.h>

uint32_t plat_process_id(void) { return (uint32_t)getpid(); }

uint32_t plat_thread_id(void) { return (uint32_t)gettid(); }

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
