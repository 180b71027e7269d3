// Fuzz target: arbitrary bytes through the attribute-file parser and writer.
// The input holds virtual files separated by two NUL bytes in a row, named
// f0.udb, f1.udb, ...; f0.udb is parsed. A single NUL byte stays in its
// file. Every include is accepted, so the reader's own limits (depth, files
// per parse) are what stops a fan-out. A tree that parsed and has no
// attribute name twice in a node must read back unchanged from its written
// form. Files open only from memory; "%include_many" may list real
// directories, but whatever it lists cannot be opened.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "attr_memfiles.h"
#include "fuzz_input.h"
#include "gen_string.h"
#include "genout.h"
#include "ut_attrclient.h"
#include "ut_attrfile.h"

namespace {

char *command_output(void *, const char *) { return gen_strdup("1"); }

FILE *open_file(void *ctx, const char *path, const char *) { return ((MemFiles *)ctx)->read(path); }

bool is_defined(void *, const char *name) { return name[0] == 'E'; }

const char *value_of(void *, const char *) { return "0x10"; }

bool names_unique(AttrNode *node) {
  for (AttrValue *v = node->firstAttr(); v; v = node->nextAttr(v))
    if (node->findAttr(v->name) != v) return false;
  for (AttrNode *c = node->firstChild(0); c; c = c->nextSibling(0))
    if (!names_unique(c)) return false;
  return true;
}

AttrFile *parsed(MemFiles &files, bool intLists, bool sizes, bool *ok) {
  AttrClient *client = new AttrClient;
  client->setCallbacks(&files, nullptr, is_defined, value_of, command_output, nullptr, open_file, nullptr);
  AttrFile *file = new AttrFile("fuzz", client, 1);
  file->setIntLists(intLists);
  file->setSizeSuffixes(sizes);
  *ok = file->parseFile("f0.udb");
  return file;
}

std::string written(AttrFile *file) {
  char *buffer = nullptr;
  size_t size = 0;
  FILE *f = open_memstream(&buffer, &size);
  file->write(f);
  fclose(f);
  std::string text(buffer, size);
  free(buffer);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  gen_output_hook = fuzz_format_and_drop;
  MemFiles files;
  std::string input((const char *)data, size);
  const std::string separator("\0\0", 2);
  size_t start = 0;
  for (int index = 0; start <= input.size(); index++) {
    size_t end = input.find(separator, start);
    if (end == std::string::npos) end = input.size();
    files.add("f" + std::to_string(index) + ".udb", input.substr(start, end - start));
    start = end + separator.size();
  }
  bool intLists = size % 2 == 1, sizes = size % 4 >= 2;
  bool ok;
  AttrFile *first = parsed(files, intLists, sizes, &ok);
  std::string text = written(first);
  if (ok && names_unique(first->root())) {
    MemFiles again;
    again.add("f0.udb", text);
    bool reread;
    AttrFile *second = parsed(again, intLists, sizes, &reread);
    if (!reread || attr_dump(first->root()) != attr_dump(second->root())) {
      fprintf(stderr, "round trip changed the tree:\n%s\n", text.c_str());
      abort();
    }
    delete second;
  }
  delete first;
  return 0;
}
