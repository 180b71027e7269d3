// What the harnesses share: the libFuzzer entry point and the input as a
// NUL-terminated text, since most of the parsers under test read C strings.
#ifndef FUZZ_INPUT_H
#define FUZZ_INPUT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "gen_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// The input up to its first NUL.
inline std::string fuzz_text(const uint8_t *data, size_t size) {
  std::string text((const char *)data, size);
  return text.substr(0, text.find('\0'));
}

// An output hook that formats each message and drops it, as the program's
// writers format every message: a message that grows faster than the input
// makes the input slow, and the fuzzer reports it.
inline void fuzz_format_and_drop(int, const char *format, va_list args) { gen_vformat(NULL, NULL, format, args); }

// A broken property: reported with the input's text, then the process ends
// so that the fuzzer keeps the input.
inline void fuzz_require(bool holds, const char *what) {
  if (holds) return;
  fprintf(stderr, "property broken: %s\n", what);
  abort();
}

// A scratch file for harnesses whose parser reads a file: made once from a
// mkstemp pattern, removed at exit, and written anew with each input.
inline char *fuzz_scratch_name = nullptr;

inline void fuzz_make_scratch_file(char *pattern) {
  int fd = mkstemp(pattern);
  if (fd < 0) abort();
  close(fd);
  fuzz_scratch_name = pattern;
  atexit([] { unlink(fuzz_scratch_name); });
}

inline void fuzz_write_scratch_file(const uint8_t *data, size_t size) {
  FILE *f = fopen(fuzz_scratch_name, "wb");
  if (f == nullptr) abort();
  fwrite(data, 1, size, f);
  fclose(f);
}

#endif
