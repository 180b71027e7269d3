// The program's C-string toolkit. NULL is accepted where each function says
// so; every new string comes from gen_calloc_hook (a cleared block) and is
// released by the caller through gen_free_hook. Letter case is folded for
// 'A' to 'Z' only; bytes from 0x80 up are never letters. Character classes
// are in gen_charclass.h, URLs in gen_url.h, the string hashes in
// gen_hash.h.
#ifndef GEN_STRING_H
#define GEN_STRING_H

#include <stddef.h>

#include "gen_types.h"

// Only spaces and tabs: "" is, NULL is not.
int gen_strblank(const char *text);

// Comparisons. The equality tests: two NULLs are equal, NULL and a text not.
bool gen_streq(const char *a, const char *b);
bool gen_strcaseeq(const char *a, const char *b);
bool gen_strneq(const char *a, const char *b, int n);
bool gen_strncaseeq(const char *a, const char *b, int n);
// strcmp with NULL read as "": bytes compared unsigned.
int gen_safe_strcmp(const char *a, const char *b);
// -1, 0 or 1 with NULL read as "". The text that ends first sorts first;
// otherwise bytes compare as signed 8-bit values (0x80 and up before ASCII).
// n below 1 gives 0.
int gen_safe_strcasecmp(const char *a, const char *b);
int gen_safe_strncmp(const char *a, const char *b, int n);
int gen_safe_strncasecmp(const char *a, const char *b, int n);
// A NULL prefix or suffix matches everything (NULL too); a NULL text has no
// other. The n forms use at most n characters of the prefix.
bool gen_has_prefix(const char *text, const char *prefix);
bool gen_has_nprefix(const char *text, const char *prefix, int n);
bool gen_has_prefix_nocase(const char *text, const char *prefix);
bool gen_has_nprefix_nocase(const char *text, const char *prefix, int n);
bool gen_has_suffix(const char *text, const char *suffix);

// Searches; results point into the haystack, as with strstr.
int gen_strlen(const char *text);  // NULL counts as ""
// NULL for a NULL argument, an empty needle or no occurrence.
char *gen_strstr(const char *haystack, const char *needle);
// NULL for a NULL argument or an empty haystack; an empty needle matches at
// the start.
char *gen_strcasestr(const char *haystack, const char *needle);
// Last occurrence; an empty needle gives the terminator's position.
char *gen_strrstr(const char *haystack, const char *needle);
char *gen_strrcasestr(const char *haystack, const char *needle);

// Tokenizers; next may be NULL and receives the position after the cut
// delimiter, or NULL when the text ended. A NULL delimiter set is empty.
// gen_strtok skips leading delimiters and returns NULL for an empty token.
char *gen_strtok(char *text, const char *delimiters, char **next);
// Returns empty tokens as ""; a NULL or empty text gives NULL with *next
// untouched, an empty delimiter set NULL with *next = NULL.
char *gen_strsep(char *text, const char *delimiters, char **next);
// Splits off the first word ending at an unquoted space; \" and \\ are plain
// characters (the backslash stays). *word receives a new copy without up to
// two pairs of enclosing double quotes, *rest the position after the space or
// NULL. Returns the length of *word. A NULL text gives 0 and two NULLs.
int gen_nextword_quoted(const char *text, char **word, char **rest);
// True when the pattern matches exactly length characters of the text: '?'
// any one character, '*' any run, letters of either case unless
// case_sensitive. A text shorter than length, or a NULL argument, never
// matches.
bool gen_glob_match(const char *pattern, const char *text, int length, int case_sensitive);

// 0 all letters upper case, 1 all lower, 2 both, 3 no letter or NULL.
int gen_strcase_kind(const char *text);
char *gen_strlowerdup(const char *text);
char *gen_strupperdup(const char *text);

// The length of text, but at most max: no byte at or past the first
// terminator, nor past text + max, is read.
size_t gen_strnlen(const char *text, size_t max);

// A message that quotes outside text quotes at most GEN_QUOTE_LIMIT of its
// characters, so that the message does not grow with the text:
//   gen_error("bad: \"%.*s%s\"", gen_quote_length(text), text, gen_quote_rest(text));
// gives the text's first GEN_QUOTE_LIMIT characters and "..." when there
// were more. Neither reads past that; NULL quotes as nothing.
enum { GEN_QUOTE_LIMIT = 80 };
int gen_quote_length(const char *text);
const char *gen_quote_rest(const char *text);

// Copies and assignment. The copy is made before the old value is freed, so
// the text may lie inside it.
char *gen_strdup(const char *text);
char *gen_strndup(const char *text, int n);
char *gen_strdup_free(char *old, const char *text);
char *gen_strndup_free(char *old, const char *text, int n);
void gen_strassign(char **slot, const char *text);
void gen_strnassign(char **slot, const char *text, int n);

// Concatenation into a new string. The _free forms then free their first
// argument, for s = gen_concat2_free(s, ...).
char *gen_concat2(const char *a, const char *b);
char *gen_concat2n(const char *a, const char *b, int n);
char *gen_concat3(const char *a, const char *b, const char *c);
char *gen_concat_sep(const char *a, char separator, const char *b);
// All parts in order, a NULL part read as "".
char *gen_concat4(const char *a, const char *b, const char *c, const char *d);
char *gen_concat5(const char *a, const char *b, const char *c, const char *d, const char *e);
char *gen_concat6(const char *a, const char *b, const char *c, const char *d, const char *e,
                  const char *f);
char *gen_concat7(const char *a, const char *b, const char *c, const char *d, const char *e,
                  const char *f, const char *g);
char *gen_concat8(const char *a, const char *b, const char *c, const char *d, const char *e,
                  const char *f, const char *g, const char *h);
char *gen_concat9(const char *a, const char *b, const char *c, const char *d, const char *e,
                  const char *f, const char *g, const char *h, const char *i);
char *gen_concat_int(const char *a, int value);
char *gen_concat_sep_long(const char *a, char separator, long value);

char *gen_concat2_free(char *a, const char *b);
char *gen_concat2n_free(char *a, const char *b, int n);
char *gen_concat3_free(char *a, const char *b, const char *c);
char *gen_concat_sep_free(char *a, char separator, const char *b);
char *gen_concat4_free(char *a, const char *b, const char *c, const char *d);
char *gen_concat5_free(char *a, const char *b, const char *c, const char *d, const char *e);
char *gen_concat6_free(char *a, const char *b, const char *c, const char *d, const char *e,
                       const char *f);
char *gen_concat7_free(char *a, const char *b, const char *c, const char *d, const char *e,
                       const char *f, const char *g);
char *gen_concat8_free(char *a, const char *b, const char *c, const char *d, const char *e,
                       const char *f, const char *g, const char *h);
char *gen_concat9_free(char *a, const char *b, const char *c, const char *d, const char *e,
                       const char *f, const char *g, const char *h, const char *i);
char *gen_concat_int_free(char *a, int value);
char *gen_concat_sep_long_free(char *a, char separator, long value);

#endif
