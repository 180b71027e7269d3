// Argument lists of one-line requests and their dispatch through chained
// command tables: a command word, then "-name value" pairs and "-flag"s.
// Parse errors are collected as text for an "-error" reply, never printed.
#ifndef GEN_ARGLIST_H
#define GEN_ARGLIST_H

#include "gen_types.h"

struct gen_argpair {
  char *name;
  char *value;  // NULL for a flag
};

struct gen_arglist {
  i32 status;   // 1 while fine, 0 after a parse error; handlers may set others
  char *reply;  // appended to the error text
  char *error;  // the collected error messages
  char *delims;
  i32 ndelims;
  i32 count;
  i32 capacity;
  gen_argpair *pairs;
  void *user;
};

typedef int (*gen_cmd_handler)(gen_arglist *list, void *user);
typedef void (*gen_cmd_notfound)(gen_arglist *list, const char *message, const char *rest_of_line);

struct gen_cmdentry {
  const char *name;  // NULL ends the entries
  gen_cmd_handler handler;
};

struct gen_cmdtable {
  const gen_cmdtable *parent;
  const gen_cmdentry *entries;
};

// Clears the list; its delimiters are the first n of delims (-1: all) plus a
// double quote, a space and a tab where they are missing.
void gen_arglist_init(gen_arglist *list, const char *delims, int n, void *user);
// Frees the pairs, reply and error; unless keep_delims also the delimiters
// and the user pointer.
void gen_arglist_reset(gen_arglist *list, bool keep_delims);
void gen_arglist_free(gen_arglist *list);
gen_argpair *gen_arglist_add(gen_arglist *list, const char *name, const char *value);
// 1, or 0 after a value that no name precedes (pairs found so far stay).
int gen_arglist_parse(gen_arglist *list, const char *text);
int gen_arglist_parsetext(gen_arglist *list, const char *delims, int n, const char *text);

gen_argpair *gen_arglist_find(gen_arglist *list, const char *name);
bool gen_arglist_has(gen_arglist *list, const char *name, bool *has_value);
// Values in C notation; the default when absent or a flag.
int gen_arglist_getint(gen_arglist *list, const char *name, int fallback);
u64 gen_arglist_getint64(gen_arglist *list, const char *name, u64 fallback);
// The value (NULL for a flag), owned by the list, or fallback when absent.
const char *gen_arglist_getstr(gen_arglist *list, const char *name, const char *fallback);
// "-error \"<error>\"" followed by the reply, or NULL when there is neither.
char *gen_arglist_errortext(gen_arglist *list);

gen_cmd_handler gen_cmdtable_lookup(const gen_cmdtable *table, const char *name);
// Runs the command of line: its handler's result (a status other than 1 when
// the handler returns 1), or 0 when the word is unknown. An unknown word goes
// to notfound, else is reported as an error. *reply_out (may be NULL) gets the
// error text. list may be NULL for a list of the call's own.
int gen_runcommand(gen_arglist *list, const gen_cmdtable *table, const char *delims, int n,
                   gen_cmd_notfound notfound, void *user, const char *line, char **reply_out);

#endif
