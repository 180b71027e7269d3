// Fuzzes the task-info reader: any bytes, in either byte order and with any
// legacy address-space version, must end in a clean true or false. A record
// read whole must write out and read back to the same bytes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "genout.h"
#include "trace_task_info.h"

namespace {

void quiet(int, const char *, va_list) {}

std::vector<u8> written(const TraceAppInfo &app) {
  FILE *file = tmpfile();
  if (file == NULL || !writeTaskInfoFile(&app, file)) __builtin_trap();
  std::vector<u8> bytes((size_t)ftell(file));
  rewind(file);
  if (fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) __builtin_trap();
  fclose(file);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  gen_output_hook = quiet;
  if (size == 0) return 0;
  static const i32 legacy_versions[] = {0, 1, 1000, 1001, 1002, 1003, 1004, 1005};
  bool big_endian = (data[0] & 1) != 0;
  i32 legacy = legacy_versions[(data[0] >> 1) & 7];
  TaskInfoBytesInput in(data + 1, size - 1);
  TraceAppInfo app;
  if (!readTaskInfoFile(&app, &in, big_endian, legacy)) return 0;
  std::vector<u8> first = written(app);
  TaskInfoBytesInput again(first.data(), first.size());
  TraceAppInfo back;
  if (!readTaskInfoFile(&back, &again, false, 1005)) __builtin_trap();
  if (written(back) != first) __builtin_trap();
  return 0;
}
