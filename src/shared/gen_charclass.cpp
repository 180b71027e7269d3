/*
 * Sorts characters by ASCII ranges written out here, so apart from the isspace call in
 * gen_quotechar_for the answers do not follow the locale. gen_charclass judges a character alone;
 * gen_charclass_ctx also takes its neighbours and tries escapes, words and white space before
 * punctuation and brackets. Nothing here keeps state.
 */
#include "gen_charclass.h"

#include <ctype.h>
#include <string.h>

#include "gen_types.h"

namespace {

bool is_ascii_letter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---------------------------------------------------------------- character tests

int gen_isspace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

int gen_isalnum(int c) { return is_ascii_letter(c) || is_ascii_digit(c); }

int gen_isupper(int c) { return c >= 'A' && c <= 'Z'; }

int gen_isblank(int c) { return c == ' ' || c == '\t'; }

int gen_isseparator(int c) { return c == ';' || c < 33 || c >= 127; }

// ---------------------------------------------------------------- scanner classes

int gen_isopchar(int c) {
  switch (c) {
    case '=': case '>': case '<': case ':': case '!': case '+':
    case '-': case '*': case '/': case '|': case '&':
      return 9;
  }
  return 0;
}

int gen_iswhite(int c) { return c == '\t' || c == '\n' || c == ' ' ? 2 : 0; }

int gen_isslash(int c) { return c == '/' || c == '\\'; }

int gen_isidentchar(int c) {
  // The cast makes a signed char of -23 and its byte value 233 the same character, so both pass
  // the 0x80 test.
  u8 byte = (u8)c;
  return byte >= 0x80 || is_ascii_letter(byte) || is_ascii_digit(byte) || byte == '$';
}

int gen_charclass(int c) {
  u8 byte = (u8)c;
  if (byte == '\0') return -1;
  // The underscore is added here because gen_isidentchar leaves it out.
  if (gen_isidentchar(byte) || byte == '_') return 0;
  return gen_iswhite(byte) ? 2 : 3;
}

namespace {

// The class of a bracket character in context, or 0 when none applies:
// 12 for an empty pair, else the bracket's class.
int bracket_class(int previous, int current, int next) {
  static const struct {
    char open, close;
    int kind;
  } brackets[] = {{'(', ')', 5}, {'{', '}', 6}, {'[', ']', 7}};
  for (const auto &bracket : brackets) {
    // In "()" both characters get 12: '(' finds its partner in next, ')' finds it in previous.
    if (current == bracket.open) return next == bracket.close ? 12 : bracket.kind;
    if (previous == bracket.open) return current == bracket.close ? 12 : bracket.kind;
  }
  return 0;
}

int comment_class(int previous, int current, int next) {
  if (current == '/' && (previous == '*' || next == '*')) return 10;
  return previous == '/' || next == '/' ? 10 : 13;
}

}  // namespace

int gen_charclass_ctx(int previous, int current, int next, bool escapes, bool comments) {
  if (current == '\0') return 0;
  // Tested first, so the letter after a backslash gets 8 and not the word class 1.
  if (escapes && (current == '\\' || previous == '\\')) return 8;
  if (gen_isidentchar(current)) return 1;
  if (gen_iswhite(current)) return 2;
  switch (current) {
    case '-': return 9;
    case '/':
    case '*': return comments ? comment_class(previous, current, next) : 13;
    // The apostrophe in "don't" stays part of the word.
    case '\'': return gen_isidentchar(previous) && gen_isidentchar(next) ? 1 : 13;
    case '_': return 1;
    case ';': return 3;
    case ',': return 4;
  }
  int bracket = bracket_class(previous, current, next);
  return bracket != 0 ? bracket : 13;
}

char gen_quotechar_for(const char *text) {
  if (text == NULL || text[0] == '\0') return '"';
  size_t length = strlen(text);
  // Decided before the scan, so white space between the backquotes does not ask for quotes.
  if (length >= 2 && text[0] == '`' && text[length - 1] == '`') return 0;
  bool doubles = false, singles = false;
  for (const char *p = text; *p != '\0'; p++) {
    // isspace is undefined for negative values other than EOF, hence the cast.
    if (isspace((u8)*p) || *p == '(' || *p == ')' || *p == ';') return '"';
    doubles = doubles || *p == '"';
    singles = singles || *p == '\'';
  }
  if (doubles && !singles) return '\'';
  if (singles && !doubles) return '"';
  return 0;
}
