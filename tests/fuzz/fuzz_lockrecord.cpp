// Fuzzes the lock-record reader with arbitrary lock-file contents: the host
// id it gives back always fits its buffer, is terminated, and is a prefix of
// the bytes after the two header words.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "gen_lockfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0xFFFF) return 0;
  u32 pid = 0;
  char host[9];
  memset(host, 'x', sizeof host);
  if (!gen_parse_lockrecord(data, (u32)size, &pid, host, sizeof host)) return 0;
  size_t length = strnlen(host, sizeof host);
  if (length == sizeof host) abort();
  if (size < 8 + length || memcmp(host, data + 8, length) != 0) abort();
  return 0;
}
