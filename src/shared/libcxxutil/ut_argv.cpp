/*
 * Splits command lines into argument vectors and edits such vectors. A vector is a heap block of
 * string pointers ended by NULL, each string a block of its own, and ut_free_argv releases them
 * all. The editing calls keep the vector and its count in step; an insert replaces the block, so
 * other copies of the old pointer go stale, while a removal shifts the entries within it.
 */
#include "ut_argv.h"

#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

#include "gen_alloc.h"
#include "gen_escape.h"
#include "gen_string.h"
#include "ut_stringlist.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Reads one word from *cursor, which stands on its first character.
std::string next_word(const char **cursor, bool escapes) {
  std::string word;
  char quote = 0;
  const char *c = *cursor;
  while (*c != '\0' && (quote != 0 || !is_blank(*c))) {
    // A quote mark is dropped and does not end the word: d'e f'g is the one word de fg, and an
    // empty pair alone gives an empty word. The other kind of mark inside is plain text, and an
    // unclosed quote takes in the rest of the line.
    if ((*c == '"' || *c == '\'') && (quote == 0 || quote == *c)) {
      quote = quote == 0 ? *c : 0;
      c++;
    } else if (escapes && *c == '\\') {
      // The loop relies on this call to move c past the sequence. A decoded zero byte adds nothing
      // to the word.
      char decoded = gen_unescapechar(&c);
      if (decoded != '\0') word += decoded;
    } else {
      word += *c++;
    }
  }
  *cursor = c;
  return word;
}

// The converted text of ut_convert_single_quotes written to out (when not
// NULL); its length either way, so that one walk sizes and one fills.
size_t convert_single_quotes(const char *text, char *out) {
  size_t length = 0;
  auto put = [&](char c) {
    if (out != NULL) out[length] = c;
    length++;
  };
  bool in_single = false, in_double = false;
  for (const char *c = text; *c != '\0'; c++) {
    // A backslash pair is copied whole, so an escaped quote leaves both states alone; a lone
    // backslash at the end is copied by the last branch.
    if (*c == '\\' && c[1] != '\0') {
      put(*c++);
      put(*c);
    } else if (*c == '"' && in_single) {
      // The single quotes around this stretch become double ones, so a double quote inside needs a
      // backslash: 'a "b"' turns into "a \"b\"".
      put('\\');
      put('"');
    } else if (*c == '"') {
      in_double = !in_double;
      put('"');
    } else if (*c == '\'' && !in_double) {
      in_single = !in_single;
      put('"');
    } else {
      put(*c);
    }
  }
  return length;
}

// The extra zeroed slot is the NULL that ends the vector.
char **new_vector(int count) { return (char **)gen_calloc_hook((unsigned)count + 1, sizeof(char *)); }

// The limit itself is valid: inserting at the count appends.
bool index_valid(int index, int limit) { return index >= 0 && index <= limit; }

}  // namespace

char **ut_split_command_line(const char *line, int *argc, bool leadingDash, bool escapes) {
  std::vector<std::string> words;
  const char *cursor = line != NULL ? line : "";
  for (;;) {
    while (is_blank(*cursor)) cursor++;
    if (*cursor == '\0') break;
    words.push_back(next_word(&cursor, escapes));
  }
  if (leadingDash && !words.empty()) words[0].insert(0, 1, '-');
  char **vector = new_vector((int)words.size());
  for (size_t i = 0; i < words.size(); i++) vector[i] = gen_strdup(words[i].c_str());
  *argc = (int)words.size();
  return vector;
}

UTStringList *ut_command_line_to_list(const char *line, bool leadingDash) {
  int count = 0;
  char **words = ut_split_command_line(line, &count, leadingDash, true);
  UTStringList *list = NULL;
  if (count > 0) {
    list = new UTStringList();
    for (int i = 0; i < count; i++) list->pushBackText(words[i]);
  }
  ut_free_argv(words);
  return list;
}

u32 ut_count_double_quotes(const char *text) {
  u32 count = 0;
  for (const char *c = text; c != NULL && *c != '\0'; c++)
    if (*c == '"') count++;
  return count;
}

char *ut_convert_single_quotes(const char *text) {
  if (text == NULL) return NULL;
  char *converted = (char *)gen_calloc_hook((unsigned)convert_single_quotes(text, NULL) + 1, 1);
  convert_single_quotes(text, converted);
  return converted;
}

char **ut_dup_argv(char *const *argv, int n) {
  int count = n > 0 ? n : 0;
  char **copy = new_vector(count);
  for (int i = 0; i < count; i++) copy[i] = gen_strdup(argv[i]);
  return copy;
}

void ut_argv_insert(char ***argv, int *argc, int index, const char *text) {
  const char *texts[] = {text, NULL};
  if (text != NULL) ut_argv_insert_array(argv, argc, index, texts);
}

void ut_argv_insert_array(char ***argv, int *argc, int index, const char *const *texts) {
  if (texts == NULL || texts[0] == NULL || !index_valid(index, *argc)) return;
  int added = 0;
  while (texts[added] != NULL) added++;
  char **grown = new_vector(*argc + added);
  char **old = *argv;
  for (int i = 0; i < index; i++) grown[i] = old[i];
  for (int i = 0; i < added; i++) grown[index + i] = gen_strdup(texts[i]);
  // Old strings move by pointer, so only the old block is freed. With three entries, index 1 and
  // two added, old[1] and old[2] land in places 3 and 4.
  for (int i = index; i < *argc; i++) grown[added + i] = old[i];
  gen_free_hook(old);
  *argv = grown;
  *argc += added;
}

void ut_argv_remove_at(char ***argv, int *argc, int index) {
  if (index < 0 || index >= *argc) return;
  char **vector = *argv;
  // The terminating NULL moves too: with 4 entries and index 1, two strings and the NULL shift
  // down. The removed string is not freed, so a caller must take its pointer first.
  memmove(vector + index, vector + index + 1, (size_t)(*argc - index) * sizeof(char *));
  (*argc)--;
}

bool ut_argv_remove(char ***argv, int *argc, const char *text) {
  if (text == NULL) return false;
  for (int i = 0; i < *argc; i++) {
    char *entry = (*argv)[i];
    if (strcmp(entry, text) != 0) continue;
    ut_argv_remove_at(argv, argc, i);
    gen_free_hook(entry);
    return true;
  }
  return false;
}

char *ut_argv_take_option(char ***argv, int *argc, const char *name) {
  if (name == NULL) return NULL;
  for (int i = 0; i + 1 < *argc; i++) {
    char *option = (*argv)[i];
    if (strcmp(option, name) != 0) continue;
    char *value = (*argv)[i + 1];
    ut_argv_remove_at(argv, argc, i);
    // The first removal moved the value down to i, so the same index drops it; the caller then
    // owns its string.
    ut_argv_remove_at(argv, argc, i);
    gen_free_hook(option);
    return value;
  }
  return NULL;
}

void ut_argv_prefix_dash(char **entry) {
  if (entry == NULL || *entry == NULL) return;
  char *dashed = gen_concat2("-", *entry);
  gen_free_hook(*entry);
  *entry = dashed;
}

void ut_free_argv(char **argv) {
  if (argv == NULL) return;
  for (char **entry = argv; *entry != NULL; entry++) gen_free_hook(*entry);
  gen_free_hook(argv);
}
