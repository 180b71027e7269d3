// Fuzzes response files: a file of any bytes named by "@@" arguments, once
// and twice, expands into as many arguments as the file has lines that are
// not blank (the marker aside), each without a line end or leading blanks.
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fuzz_input.h"
#include "gen_alloc.h"
#include "gen_atatfile.h"
#include "genout.h"

namespace {

void quiet(int, const char *, va_list) {}

char file_name[] = "/tmp/qzt_fuzz_atatXXXXXX";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  gen_output_hook = quiet;
  fuzz_make_scratch_file(file_name);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string argument = std::string("@@") + file_name;
  char *argv[] = {(char *)"program", &argument[0], (char *)"middle", &argument[0], nullptr};
  fuzz_write_scratch_file(data, size);
  int argc = 0;
  char **expanded = gen_expand_atatfiles(argv, 4, &argc);
  fuzz_require(expanded[argc] == nullptr, "the vector ends with NULL");
  for (int i = 1; i < argc; i++) {
    fuzz_require(strpbrk(expanded[i], "\r\n") == nullptr, "no line end in an argument");
    fuzz_require(expanded[i][0] != ' ' && expanded[i][0] != '\t', "no leading blank");
  }
  if (expanded != argv) gen_free_hook(expanded);
  // The marker deletes the file: the next input writes it again.
  return 0;
}
