// The text scanners shared by the attribute reader, its preprocessor and
// condition evaluator, and the attribute writer: blanks, comments, names,
// identifiers, quoted strings and numbers. They take a pointer into a text
// and allocate only where a copy is returned.
#ifndef UT_ATTRSCAN_H
#define UT_ATTRSCAN_H

#include "gen_types.h"

// The length of the character at p in the current locale: 1 for an ASCII
// byte, a multi-byte character whole, but never past a NUL.
int attrCharLength(const char *p);

// The first character that is not a space or tab.
const char *attrSkipBlanks(const char *p);
// The position after the last character of text that is not a space or tab
// (text itself when there is none).
const char *attrTrimEnd(const char *text);
// The first '#' outside single and double quotes (a backslash inside quotes
// protects the next character), moved back over blanks; the end of the text
// when there is none.
const char *attrFindComment(const char *text);

// ASCII letter, digit, '_' or double quote.
bool attrIsNameStart(char c);
// The end of a quoted name (after its closing quote, which may not lie
// beyond a line feed) or of a run of letters, digits, '_' and '/'.
const char *attrScanName(const char *p);
// A new copy of the name at p, without its quotes.
char *attrCopyName(const char *p);

// ASCII letter or '_'.
bool attrIsIdentStart(char c);
// The end of an identifier: a letter or '_', then letters, digits and '_'.
const char *attrScanIdent(const char *p);
char *attrCopyIdent(const char *p);

// The letter that follows a backslash to write c: "abtnvfr" for the control
// characters, the character itself for 1, 2, 3, '"', '\'' and '\\', else 0.
char attrEscapeLetter(char c);
bool attrIsQuote(char c);
// The end of the quoted string at p (after its closing quote, or at the end
// of the text), honouring backslash escapes.
const char *attrScanQuoted(const char *p);
// Decodes the quoted string at p (its opening quote included) into out,
// which needs room for the string's length plus one, NUL-terminates it and
// returns the position after the closing quote (or the end of the text).
// A decoded NUL byte ("\0") ends the text there. "\x" without a hex digit is
// the letter x.
const char *attrDecodeQuoted(const char *p, char *out);
// A new decoded copy of the quoted string at p; *end, when not NULL, gets
// the position after it.
char *attrCopyQuoted(const char *p, const char **end);
// A new quoted copy of text that attrDecodeQuoted turns back into text. A '$'
// is escaped too, so that the reader does not expand it as a macro.
char *attrQuote(const char *text);

// The closing '}' of the "${" references of one text, looked up from
// positions that only move forward: the text is searched once, however many
// references lack their '}'.
class AttrBraceFinder {
 public:
  // The first '}' at or after from, or NULL.
  const char *find(const char *from);

 private:
  const char *found_ = nullptr;
  bool none_ = false;  // no '}' lies behind the positions looked up so far
};

bool attrIsDigit(char c);
// The end and value of a number read with gen_strtoul base 0, and base 16.
const char *attrScanNumber(const char *p);
u32 attrParseNumber(const char *p, const char **end);
const char *attrScanHex(const char *p);
u32 attrParseHex(const char *p, const char **end);

#endif
