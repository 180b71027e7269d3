// Tokens for command-like input, splitting and joining, word wrapping and tab
// columns. A delimiter set is the first n characters of delims; where n < 0
// or delims is NULL it is " \t". Carriage return, line feed and the
// terminator always end an unquoted token. A quoted token runs from a double
// quote to the next one not escaped by a backslash, or to the end of the text.
// Results are new heap strings, or NULL-terminated arrays of them whose count
// excludes the terminator, freed with gen_strarray_free(&items, &count).
#ifndef GEN_TOKEN_H
#define GEN_TOKEN_H

// End of the token that starts at text; a text that begins with a delimiter,
// CR or LF gives a token of that one character.
const char *gen_tokenend(const char *text, const char *delims, int n);
// The token at text, or NULL when it is empty; *next = its end. With unquote,
// a quoted token loses its quotes and has its escapes decoded.
char *gen_cuttoken(const char *text, const char *delims, int n, const char **next, bool unquote);
// The next token after leading blanks, or NULL; *next (may be NULL) = the
// position after the token and the blanks that follow it.
char *gen_gettoken(const char *text, const char *delims, int n, const char **next, bool unquote);
char *gen_nexttoken(const char *text, const char **next);
// End of the last whole token that ends less than width bytes after text; at
// least the first token, however long.
const char *gen_tokenend_within(const char *text, int width, const char *delims, int n);

// The first token, taken over first_delims; the later tokens, over
// rest_delims, go to *argv and *argc (both may be NULL). With decode quoted
// tokens are unquoted and decoded, without only their enclosing quotes go.
char *gen_splitcommand(const char *text, int *argc, char ***argv, const char *first_delims,
                       const char *rest_delims, bool decode);
// Without one enclosing pair of the quote character (0: the first character).
char *gen_stripquotes(const char *text, char quote);

// The fields between separator characters, empty ones included.
char **gen_splitchars(const char *text, const char *separators, int *count);
char **gen_splitchar(const char *text, char separator, int *count);
// n items (-1: up to NULL) joined with sep; NULL for NULL items or none.
char *gen_joinstrings(char **items, int n, const char *sep, bool trailing_sep);

// Lines that end at token boundaries: the first below first_width bytes, the
// others below width, unless one token alone is longer. With skip_blanks a
// line does not begin with blanks.
char **gen_wraptext(const char *text, int first_width, int width, const char *delims, int n,
                    bool skip_blanks, int *count);
// gen_wraptext on each line of text; CR and LF each end a line.
char **gen_wraplines(const char *text, int first_width, int width, const char *delims, int n,
                     bool skip_blanks, int *count);

// Line feeds in the first len bytes (-1: all); *lastlen (may be NULL) = the
// bytes after the last one.
int gen_countnewlines(const char *text, int len, int *lastlen);
// Tabs turned into spaces up to the next multiple of tabwidth; with
// leading_only only those of the leading blanks. A width below 1 gives a copy.
char *gen_expandtabs(const char *text, int tabwidth, bool leading_only);
// Display column of byte index, and the byte index of a display column; with
// before, a tab that passes beyond the column is not counted.
int gen_tabcolumn(const char *text, int len, int index, int tabwidth);
int gen_columnindex(const char *text, int len, int column, int tabwidth, bool before);

// 1 for yes, y, true, t, on or a non-zero number, 0 for no, n, false, f, off,
// 0 or nothing after leading blanks, -1 for anything else.
int gen_parsebool(const char *text);
bool gen_ispathchar(char c);

#endif
