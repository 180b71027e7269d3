/*
 * Turns a one-line request into name and value pairs and runs the handler its first word selects.
 * gen_runcommand empties and sets up the list, looks the word up along the table chain, parses the
 * rest of the line and calls the handler, which can read the pairs through the find and get
 * functions. The list owns copies of its names, values and delimiters, and its status and error
 * text carry a parse failure to the reply.
 */
#include "gen_arglist.h"

#include <string.h>

#include "gen_alloc.h"
#include "gen_escape.h"
#include "gen_number.h"
#include "gen_string.h"
#include "gen_token.h"
#include "genout.h"

namespace {

const int pairs_step = 10;

// The whole token must convert: -5 counts as a number and can be a value, while -5x stops at the x
// and is taken as a name.
bool is_number(const char *token) {
  char *end;
  gen_strtoull(token, &end, 0);
  return end != token && *end == '\0';
}

void add_error(gen_arglist *list, const char *token) {
  list->error = gen_concat4_free(list->error, "Expect an argument name but got ", token, ".\n");
  list->status = 0;
}

// Stores the value of a pending name: a quoted one decoded.
void add_value(gen_arglist *list, const char *name, const char *token) {
  // A quoted token still has its quotes here, so a quoted "-x" begins with a quote and is a value,
  // not a name.
  if (token[0] != '"') {
    gen_arglist_add(list, name, token);
    return;
  }
  char *value = gen_unquote(token);
  gen_arglist_add(list, name, value);
  gen_free_hook(value);
}

}  // namespace

// Overwrites the pointers without freeing them, so a list in use must be freed first.
void gen_arglist_init(gen_arglist *list, const char *delims, int n, void *user) {
  memset(list, 0, sizeof *list);
  list->status = 1;
  list->user = user;
  if (delims == NULL) delims = "";
  if (n < 0) n = (int)strlen(delims);
  char *copy = gen_strndup(delims, n);
  // With delims "=," and n 1 the copy starts as "=" and gains all three characters, giving ndelims
  // 4.
  for (const char *added = "\" \t"; *added != '\0'; added++)
    if (memchr(delims, *added, (size_t)n) == NULL) {
      const char one[] = {*added, '\0'};
      copy = gen_concat2_free(copy, one);
    }
  list->delims = copy;
  list->ndelims = (i32)strlen(copy);
}

// With keep_delims the list is ready for another parse; without it gen_arglist_init has to come
// first.
void gen_arglist_reset(gen_arglist *list, bool keep_delims) {
  list->status = 1;
  gen_free_and_clear((void **)&list->reply);
  gen_free_and_clear((void **)&list->error);
  for (int i = 0; i < list->count; i++) {
    gen_free_hook(list->pairs[i].name);
    gen_free_hook(list->pairs[i].value);
  }
  gen_free_and_clear((void **)&list->pairs);
  list->count = 0;
  list->capacity = 0;
  if (keep_delims) return;
  gen_free_and_clear((void **)&list->delims);
  list->ndelims = 0;
  list->user = NULL;
}

void gen_arglist_free(gen_arglist *list) { gen_arglist_reset(list, false); }

// Growing may move the array, so the returned pair is good only until the next add.
gen_argpair *gen_arglist_add(gen_arglist *list, const char *name, const char *value) {
  if (list->count == list->capacity) {
    list->pairs = (gen_argpair *)gen_realloc_array(
        list->pairs, (unsigned)list->capacity + pairs_step, sizeof(gen_argpair));
    list->capacity += pairs_step;
  }
  gen_argpair *pair = &list->pairs[list->count++];
  pair->name = gen_strdup(name);
  pair->value = gen_strdup(value);
  return pair;
}

// A name is held back until the next token shows whether it has a value: "-a 5 -b -c x" gives -a
// with 5, the flag -b, and -c with x. The dash stays part of the stored name, so lookups must
// include it.
int gen_arglist_parse(gen_arglist *list, const char *text) {
  char *pending = NULL;
  const char *p = text;
  for (char *token; (token = gen_gettoken(p, list->delims, list->ndelims, &p, false)) != NULL;) {
    if (token[0] == '-' && !is_number(token)) {
      if (pending != NULL) gen_arglist_add(list, pending, NULL);
      gen_free_hook(pending);
      // The token now belongs to pending and is freed once its pair has been added.
      pending = token;
      continue;
    }
    // In "-a 5 6" the 5 used up the name, so the 6 ends the parse with an error.
    if (pending == NULL) {
      add_error(list, token);
      gen_free_hook(token);
      return 0;
    }
    add_value(list, pending, token);
    gen_free_hook(token);
    gen_free_and_clear((void **)&pending);
  }
  if (pending != NULL) gen_arglist_add(list, pending, NULL);
  gen_free_hook(pending);
  return 1;
}

int gen_arglist_parsetext(gen_arglist *list, const char *delims, int n, const char *text) {
  // This frees the old delimiters, so delims must not point at the list's own.
  gen_arglist_free(list);
  gen_arglist_init(list, delims, n, NULL);
  return gen_arglist_parse(list, text);
}

// Repeated names are all stored, and the first one wins.
gen_argpair *gen_arglist_find(gen_arglist *list, const char *name) {
  for (int i = 0; i < list->count; i++)
    if (gen_streq(list->pairs[i].name, name)) return &list->pairs[i];
  return NULL;
}

bool gen_arglist_has(gen_arglist *list, const char *name, bool *has_value) {
  const gen_argpair *pair = gen_arglist_find(list, name);
  if (has_value != NULL) *has_value = pair != NULL && pair->value != NULL;
  return pair != NULL;
}

int gen_arglist_getint(gen_arglist *list, const char *name, int fallback) {
  const gen_argpair *pair = gen_arglist_find(list, name);
  if (pair == NULL || pair->value == NULL) return fallback;
  return (int)gen_strtou32(pair->value, NULL, 0);
}

u64 gen_arglist_getint64(gen_arglist *list, const char *name, u64 fallback) {
  const gen_argpair *pair = gen_arglist_find(list, name);
  if (pair == NULL || pair->value == NULL) return fallback;
  return gen_strtoull(pair->value, NULL, 0);
}

const char *gen_arglist_getstr(gen_arglist *list, const char *name, const char *fallback) {
  const gen_argpair *pair = gen_arglist_find(list, name);
  return pair != NULL ? pair->value : fallback;
}

// With only a reply set, the text still opens with -error and an empty message.
char *gen_arglist_errortext(gen_arglist *list) {
  if (list->error == NULL && list->reply == NULL) return NULL;
  char *quoted = gen_dquote(list->error != NULL ? list->error : "");
  char *text = gen_concat3("-error ", quoted, list->reply);
  gen_free_hook(quoted);
  return text;
}

gen_cmd_handler gen_cmdtable_lookup(const gen_cmdtable *table, const char *name) {
  // A table's own entries come before its parent's, so it can replace a parent's command by using
  // the same name.
  for (; table != NULL; table = table->parent)
    for (const gen_cmdentry *entry = table->entries; entry != NULL && entry->name != NULL; entry++)
      if (gen_streq(entry->name, name)) return entry->handler;
  return NULL;
}

int gen_runcommand(gen_arglist *list, const gen_cmdtable *table, const char *delims, int n,
                   gen_cmd_notfound notfound, void *user, const char *line, char **reply_out) {
  if (reply_out != NULL) *reply_out = NULL;
  if (table == NULL || line == NULL || *line == '\0') return 0;
  gen_arglist local;
  if (list == NULL) {
    // The free below reads the list's pointers, so they must be NULL here; a caller's list must
    // likewise be zeroed or initialised.
    memset(&local, 0, sizeof local);
    list = &local;
  }
  gen_arglist_free(list);
  gen_arglist_init(list, delims, n, user);
  const char *rest;
  char *word = gen_gettoken(line, list->delims, list->ndelims, &rest, true);
  gen_cmd_handler handler = word != NULL ? gen_cmdtable_lookup(table, word) : NULL;
  int result = 0;
  if (handler == NULL) {
    char *message = gen_concat3("Unknown command \"", word != NULL ? word : "", "\".\n");
    if (notfound != NULL)
      notfound(list, message, rest);
    else
      gen_error("%s", message);
    gen_free_hook(message);
  } else {
    gen_arglist_parse(list, rest);
    result = handler(list, user);
    // The handler runs even after a parse error, with the pairs found so far. Its 1 then becomes
    // the status 0, while any other result stands.
    if (result == 1 && list->status != 1) result = list->status;
  }
  gen_free_hook(word);
  // The text is built before the local list, which holds the error and reply, is freed.
  if (reply_out != NULL) *reply_out = gen_arglist_errortext(list);
  if (list == &local) gen_arglist_free(list);
  return result;
}
