// Character classes: the plain tests and the classes of the expression
// scanner. A character may be given as a char or as its byte value; bytes
// from 0x80 up are never letters.
#ifndef GEN_CHARCLASS_H
#define GEN_CHARCLASS_H

// Tests: 0 or 1.
int gen_isspace(int c);  // space, \t, \n, \r, \f (not \v)
int gen_isalnum(int c);
int gen_isupper(int c);
int gen_isblank(int c);
int gen_isseparator(int c);  // ';', below 33 (negatives too), 127 and up

// The classes of the expression scanner.
int gen_isopchar(int c);     // 9 for = > < : ! + - * / | &
int gen_iswhite(int c);      // 2 for \t, \n and space
int gen_isslash(int c);      // 1 for '/' and '\'
int gen_isidentchar(int c);  // 1 for letters, digits, '$' and bytes 0x80 and up
int gen_charclass(int c);    // 0 word, 2 white, -1 NUL, 3 other
int gen_charclass_ctx(int previous, int current, int next, bool escapes, bool comments);
// The quote character a word needs, or 0.
char gen_quotechar_for(const char *text);

#endif
