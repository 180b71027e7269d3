// C escapes in both directions, and quoting and unquoting of texts.
// Results are new strings; a NULL text gives NULL unless a function says
// otherwise.
#ifndef GEN_ESCAPE_H
#define GEN_ESCAPE_H

// The character at *cursor, decoding one C escape (\n, \x41, \101, \" ...),
// and *cursor moved past it. A lone backslash at the end gives 0 with the
// cursor on the terminator.
char gen_unescapechar(const char **cursor);

// A copy with backslash, double and single quote escaped, and with
// escape_controls also \n \r \t \a \b \v \f and the bytes 1 to 3; inside the
// quote character when it is not 0. Multibyte characters are copied whole.
char *gen_quote_ex(const char *text, char quote, bool escape_controls);
char *gen_dquote(const char *text);  // in double quotes, controls kept
char *gen_squote(const char *text);  // in single quotes, controls kept
char *gen_escape(const char *text);  // no quotes, controls escaped

// A copy without every occurrence of the quote character (0: none); with
// decode, escapes are decoded, so an escaped quote stays.
char *gen_unquote_ex(const char *text, char quote, bool decode);
// Decodes escapes and, when the text begins with a double or single quote,
// drops the unescaped occurrences of that quote.
char *gen_unquote(const char *text);
char *gen_unsquote(const char *text);
char *gen_undquote(const char *text);
char *gen_unescape(const char *text);

// True when the text holds a blank (space or tab) or a double quote.
bool gen_needsquotes(const char *text);
// A text that needs quotes becomes gen_dquote(text) with escape, else the
// text between single quotes, unescaped; any other text is copied.
char *gen_quoteifneeded(const char *text, bool escape);
// A text in single quotes loses them without decoding; one that begins with a
// double quote goes through gen_unquote; anything else is copied.
char *gen_unquoteword(const char *text);

#endif
