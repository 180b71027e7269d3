/*
 * Derives a 64-bit machine number from the first 16 hex digits of a machine-id file, trying two
 * paths before falling back on gethostid.
 */
#include "plat_hostid.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool serial_from_machine_id(const char *path, uint64_t *serial) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char digits[16];
  ssize_t got = read(fd, digits, sizeof digits);
  close(fd);
  if (got != (ssize_t)sizeof digits) return false;
  // Each digit shifts the earlier ones up four bits, so 16 digits fill the value exactly; "1f" at
  // the start gives the top byte 0x1F.
  uint64_t value = 0;
  for (char c : digits) {
    int digit = hex_value(c);
    if (digit < 0) return false;
    value = value << 4 | (uint64_t)digit;
  }
  *serial = value;
  return true;
}

}  // namespace

int plat_machine_serial(uint64_t *serial) {
  if (serial_from_machine_id("/etc/machine-id", serial)) return 0;
  if (serial_from_machine_id("/var/lib/dbus/machine-id", serial)) return 0;
  long id = gethostid();
  *serial = (uint32_t)id;
  return id != 0 ? 0 : -1;
}
