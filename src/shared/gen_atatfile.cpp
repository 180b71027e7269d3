#include "gen_atatfile.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "gen_alloc.h"
#include "gen_charclass.h"
#include "gen_env.h"
#include "gen_exit.h"
#include "gen_file.h"
#include "gen_process.h"
#include "gen_string.h"
#include "gen_textread.h"
#include "gen_tmpname.h"
#include "gen_viewpath.h"
#include "genout.h"

namespace {

const char remove_marker[] = "-remove_atatfile";

bool read_whole_file(const char *name, std::string *text) {
  char *buffer = NULL;
  unsigned length = 0;
  if (gen_readfile(name, &buffer, &length) != 0) return false;
  text->assign(buffer, length);
  gen_free_hook(buffer);
  return true;
}

// The arguments of a response file: its lines less leading white space,
// empty ones skipped, the marker noted instead of kept.
void file_arguments(const std::string &text, std::vector<std::string> *arguments, bool *remove) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos) end = text.size();
    size_t start = at;
    while (start < end && gen_isspace((unsigned char)text[start])) start++;
    if (start < end) {
      std::string line = text.substr(start, end - start);
      if (line == remove_marker) {
        *remove = true;
      } else {
        arguments->push_back(line);
      }
    }
    at = end + 1;
  }
}

// One block: the NULL-terminated pointers, then the texts they point to.
char **build_vector(const std::vector<const char *> &entries) {
  size_t bytes = (entries.size() + 1) * sizeof(char *);
  for (const char *entry : entries) bytes += strlen(entry) + 1;
  // The hook counts in 32 bits: a larger vector is out of memory, never a wrapped size.
  if (bytes > UINT_MAX) gen_out_of_memory(UINT_MAX);
  char **vector = (char **)gen_calloc_hook(1, (unsigned)bytes);
  char *text = (char *)(vector + entries.size() + 1);
  for (size_t i = 0; i < entries.size(); i++) {
    size_t length = strlen(entries[i]) + 1;
    memcpy(text, entries[i], length);
    vector[i] = text;
    text += length;
  }
  return vector;
}

// Keeps an argument of the vector unless it is the marker.
void keep_argument(std::vector<const char *> *entries, const char *argument, bool *remove) {
  if (argument != NULL && strcmp(argument, remove_marker) == 0) {
    *remove = true;
  } else {
    entries->push_back(argument);
  }
}

// Whether an argument reads back from its own line as itself: a line end
// would split it, leading white space is skipped and an empty line gives no
// argument.
bool fits_one_line(const char *argument) {
  return argument[0] != '\0' && !gen_isspace((unsigned char)argument[0]) && strpbrk(argument, "\r\n") == NULL;
}

// Appends the arguments of the response file; false when it cannot be read.
// *remove is set when the file holds the marker.
bool read_file_arguments(const char *file, std::vector<std::string> *arguments, bool *remove) {
  std::string text;
  if (file == NULL || !read_whole_file(file, &text)) return false;
  file_arguments(text, arguments, remove);
  return true;
}

// A new file under the next free temporary name. "x": the name must still be
// new, so another process's file is never taken; one that another process
// made between the name's check and the open costs only that name.
FILE *create_response_file(char **name) {
  for (;;) {
    *name = gen_tmpname(NULL, "tmp");
    if (*name == NULL) gen_fatal(1, "Can't even make a name for @@file\n");
    FILE *stream = gen_fopen_noinherit(*name, "wx");
    if (stream != NULL) return stream;
    if (errno != EEXIST) gen_fatal(1, "Can't open %s for writing\n", *name);
    free(*name);  // the temporary-name functions allocate with malloc
  }
}

}  // namespace

char **gen_expand_atatfile(const char *file, char **argv, int *index, int *argc) {
  bool remove = false;
  std::vector<std::string> from_file;
  if (!read_file_arguments(file, &from_file, &remove)) return NULL;
  std::vector<const char *> entries;
  for (int i = 0; i < *index; i++) keep_argument(&entries, argv[i], &remove);
  for (const std::string &argument : from_file) entries.push_back(argument.c_str());
  int last_from_file = (int)entries.size() - 1;
  for (int i = *index + 1; i < *argc; i++) keep_argument(&entries, argv[i], &remove);
  if (remove) V_unlink(file);
  *index = last_from_file;
  *argc = (int)entries.size();
  return build_vector(entries);
}

// One pass over argv that builds the new vector once: rebuilding it for each
// "@@" argument would cost the square of their number. As expanding them
// one at a time would, the first file read drops every "-remove_atatfile" of
// argv and is deleted when there was one.
char **gen_expand_atatfiles(char **argv, int argc, int *new_argc) {
  *new_argc = argc;
  bool argv_marker = false;
  for (int i = 0; i < argc; i++) argv_marker |= argv[i] != NULL && strcmp(argv[i], remove_marker) == 0;
  std::deque<std::vector<std::string>> files;  // the texts the entries point into
  std::vector<const char *> entries;
  for (int i = 0; i < argc; i++) {
    files.emplace_back();
    bool remove = argv_marker && files.size() == 1;
    if (i == 0 || strncmp(argv[i], "@@", 2) != 0 || !read_file_arguments(argv[i] + 2, &files.back(), &remove)) {
      files.pop_back();
      entries.push_back(argv[i]);
      continue;
    }
    if (remove) V_unlink(argv[i] + 2);
    for (const std::string &argument : files.back()) entries.push_back(argument.c_str());
  }
  if (files.empty()) return argv;
  std::vector<const char *> kept;
  for (const char *entry : entries) keep_argument(&kept, entry, &argv_marker);
  *new_argc = (int)kept.size();
  return build_vector(kept);
}

void gen_make_atatfile(char **argv, unsigned limit) {
  unsigned long long total = 0;
  for (char **argument = argv; *argument != NULL; argument++) total += strlen(*argument) + 1;
  if (limit > total) return;
  // A vector the file cannot carry is left whole rather than handed over as
  // other arguments.
  for (char **argument = argv; *argument != NULL; argument++)
    if (!fits_one_line(*argument)) return;
  char *name = NULL;
  FILE *stream = create_response_file(&name);
  gen_fprintf(stream, "%s\n", remove_marker);
  for (char **argument = argv; *argument != NULL; argument++) gen_fprintf(stream, "%s\n", *argument);
  // A short response file would hand the program other arguments.
  bool written = ferror(stream) == 0;
  if (fclose(stream) != 0 || !written) {
    gen_plain_unlink(name);
    gen_fatal(1, "Can't write %s\n", name);
  }
  argv[0] = gen_concat2("@@", name);
  argv[1] = NULL;
  free(name);  // the temporary-name functions allocate with malloc
}
