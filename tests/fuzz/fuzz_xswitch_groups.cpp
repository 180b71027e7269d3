// Fuzzes the switch groups file: any text read as "xswitch_groups.udb" ends
// in a clean true or false, and leaves every switch at 0 or 1.
#include <stdarg.h>
#include <stdlib.h>
#include <unistd.h>

#include "fuzz_input.h"
#include "genout.h"
#include "xswitch.h"
#include "xswitch_files.h"

namespace {

char file_name[] = "/tmp/qzt_fuzz_groupsXXXXXX";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  gen_output_hook = fuzz_format_and_drop;
  fuzz_make_scratch_file(file_name);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  xswitch_init_defaults();
  fuzz_write_scratch_file(data, size);
  xswitch_read_groups_file(file_name, "fuzzer");
  for (u8 value : xswitch_values) fuzz_require(value <= 1, "every switch is 0 or 1");
  return 0;
}
