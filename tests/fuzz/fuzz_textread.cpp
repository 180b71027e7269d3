// Fuzzes the text readers and the archive sniffer with arbitrary file
// contents. The line reader is also checked against a plain model of its
// line ends (\n, \r, \r\n), so a wrong split is a finding, not just a crash.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "gen_alloc.h"
#include "gen_textread.h"
#include "genout.h"

namespace {

void quiet(int, const char *, va_list) {}

// The lines as the reader must give them; a NUL ends a line's text.
std::vector<std::string> model_lines(const uint8_t *data, size_t size) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < size) {
    std::string line;
    while (i < size && data[i] != '\n' && data[i] != '\r') line += (char)data[i++];
    if (i < size && data[i] == '\r' && i + 1 < size && data[i + 1] == '\n') i++;
    if (i < size) i++;
    lines.push_back(line.substr(0, strlen(line.c_str())));
  }
  return lines;
}

FILE *stream_over(std::string &bytes) {
  // A stream over no bytes at all is refused by some C libraries; an empty
  // temporary file stands in for it.
  return bytes.empty() ? tmpfile() : fmemopen(&bytes[0], bytes.size(), "rb");
}

void check_lines(const uint8_t *data, size_t size) {
  std::string bytes((const char *)data, size);
  FILE *stream = stream_over(bytes);
  if (stream == NULL) return;
  char *buffer = NULL;
  unsigned capacity = 0;
  std::vector<std::string> lines;
  while (char *line = gen_readline(stream, &buffer, &capacity)) {
    lines.push_back(line);
    if (lines.size() > size + 1) abort();
  }
  if (lines != model_lines(data, size)) abort();

  rewind(stream);
  while (gen_readconfigline(stream, &buffer, &capacity, true, true) != NULL) {
  }
  rewind(stream);
  while (gen_readword(stream, &buffer, &capacity) != NULL) {
  }
  gen_free_hook(buffer);
  rewind(stream);
  for (;;) {
    char *line = gen_fgetline(stream);
    bool end = line[0] == '\0';
    gen_free_hook(line);
    if (end) break;
  }
  rewind(stream);
  long before = ftell(stream);
  gen_archivekind(stream, "fuzz");
  gen_iself(stream);
  if (ftell(stream) != before) abort();
  fclose(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  gen_output_hook = quiet;
  check_lines(data, size);
  std::string text((const char *)data, size);
  unsigned count = 0;
  char **words = gen_splitwords(text.c_str(), &count);
  gen_freewords(words, (int)count);
  return 0;
}
