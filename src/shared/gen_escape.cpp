/*
 * Turns plain text into escaped or quoted text and back. Escaping runs the same routine twice,
 * first to measure the result and then to fill a buffer of that size. Decoding moves a cursor
 * through the text, taking at least one byte for each byte it writes, so a buffer as long as the
 * input is enough. The quoting and unquoting functions mostly just choose a quote character and
 * options for these two loops, and no state is kept between calls.
 */
#include "gen_escape.h"

#include <string.h>

#include "gen_alloc.h"
#include "gen_charclass.h"
#include "gen_hex.h"
#include "gen_locale.h"
#include "gen_string.h"

static bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// The value of the escape letter c that follows a backslash; p points after
// c and moves past the further digits of a numeric escape.
static char decode_escape(char c, const char **p) {
  switch (c) {
    case 'b': return 8;
    case 'f': return 12;
    case 'n': return 10;
    case 'r': return 13;
    case 't': return 9;
    case 'v': return 11;
    case 'a': return 7;
    // Takes at most two hex digits, so \x414 gives 'A' (4 * 16 + 1 = 65) and leaves the last 4 as
    // ordinary text. With no digit after the x the value is 0.
    case 'x': {
      int value = 0;
      for (int i = 0; i < 2 && gen_hexdigitval(**p) >= 0; i++) {
        value = value * 16 + gen_hexdigitval(*(*p)++);
      }
      return (char)value;
    }
  }
  // Any other character stands for itself, which is how an escaped backslash or quote is decoded.
  if (!is_octal_digit(c)) return c;
  // The first digit is already in c, so at most two more are read: \101 gives 64 + 0 + 1 = 65.
  // Three digits can exceed a byte, and the mask then keeps the low eight bits: \777 is 511 and
  // becomes 255.
  int value = c - '0';
  for (int i = 0; i < 2 && is_octal_digit(**p); i++) value = value * 8 + (*(*p)++ - '0');
  return (char)(value & 0xFF);
}

char gen_unescapechar(const char **cursor) {
  const char *p = *cursor;
  if (*p != '\\') {
    *cursor = p + 1;
    return *p;
  }
  char c = *++p;
  // The cursor must stay on the terminator here; one step further would take the caller's loop
  // past the end of the text.
  if (c == '\0') {
    *cursor = p;
    return 0;
  }
  p++;
  char value = decode_escape(c, &p);
  *cursor = p;
  return value;
}

// The escape written for the byte c, which next follows, or NULL when c is
// copied as it is.
static const char *escape_for(char c, char next, bool escape_controls) {
  switch (c) {
    case '\\': return "\\\\";
    case '"': return "\\\"";
    case '\'': return "\\'";
  }
  if (!escape_controls) return NULL;
  switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\v': return "\\v";
    case '\f': return "\\f";
  }
  if (c < 1 || c > 3) return NULL;
  // Before an octal digit, the short form would absorb that digit when read
  // back, so the three-digit form is written there.
  static const char *const short_forms[] = {"\\1", "\\2", "\\3"};
  static const char *const long_forms[] = {"\\001", "\\002", "\\003"};
  // Byte 1 before the character 7 is written as \001 and then 7, because \17 would read back as
  // the single byte 15.
  return is_octal_digit(next) ? long_forms[c - 1] : short_forms[c - 1];
}

// Writes the escaped text to out (when not NULL) and returns its length.
static size_t write_escaped(const char *text, bool escape_controls, char *out) {
  size_t length = 0;
  for (const char *p = text; *p != '\0';) {
    int width = gen_mbcharlen(p);
    // Only single-byte characters are looked up, since a byte inside a multibyte character may
    // have the value of a backslash or quote. Reading p[1] is within bounds because *p is not the
    // terminator.
    const char *escape = width == 1 ? escape_for(*p, p[1], escape_controls) : NULL;
    const char *piece = escape != NULL ? escape : p;
    size_t piece_length = escape != NULL ? strlen(escape) : (size_t)width;
    if (out != NULL) memcpy(out + length, piece, piece_length);
    length += piece_length;
    p += width;
  }
  return length;
}

char *gen_quote_ex(const char *text, char quote, bool escape_controls) {
  if (text == NULL) return NULL;
  size_t quotes = quote != '\0' ? 1 : 0;
  size_t length = write_escaped(text, escape_controls, NULL);
  // write_escaped adds no terminator, so the last byte must come zeroed from the allocation.
  char *result = (char *)gen_calloc_hook((unsigned)(length + 2 * quotes + 1), 1);
  // For a three-byte escaped text the quotes go to positions 0 and 4, and the terminator stays at
  // 5.
  if (quotes) result[0] = result[length + 1] = quote;
  write_escaped(text, escape_controls, result + quotes);
  return result;
}

char *gen_dquote(const char *text) { return gen_quote_ex(text, '"', false); }

char *gen_squote(const char *text) { return gen_quote_ex(text, '\'', false); }

char *gen_escape(const char *text) { return gen_quote_ex(text, '\0', true); }

char *gen_unquote_ex(const char *text, char quote, bool decode) {
  if (text == NULL) return NULL;
  char *result = (char *)gen_calloc_hook((unsigned)strlen(text) + 1, 1);
  char *out = result;
  for (const char *p = text; *p != '\0';) {
    // The quote is tested before decoding, so with decode a backslash and the quote after it are
    // taken as one pair and the quote is kept. Without decode the backslash is copied alone and
    // the quote is then dropped.
    if (quote != '\0' && *p == quote) {
      p++;
    } else {
      *out++ = decode ? gen_unescapechar(&p) : *p++;
    }
  }
  return result;
}

char *gen_unquote(const char *text) {
  if (text == NULL) return NULL;
  char quote = text[0] == '"' || text[0] == '\'' ? text[0] : '\0';
  return gen_unquote_ex(text, quote, true);
}

char *gen_unsquote(const char *text) { return gen_unquote_ex(text, '\'', true); }

char *gen_undquote(const char *text) { return gen_unquote_ex(text, '"', true); }

char *gen_unescape(const char *text) { return gen_unquote_ex(text, '\0', true); }

bool gen_needsquotes(const char *text) {
  if (text == NULL) return false;
  for (const char *p = text; *p != '\0'; p++) {
    if (gen_isblank(*p) || *p == '"') return true;
  }
  return false;
}

char *gen_quoteifneeded(const char *text, bool escape) {
  if (!gen_needsquotes(text)) return gen_strdup(text);
  // The unescaped form leaves quotes inside the text as they are.
  return escape ? gen_dquote(text) : gen_concat3("'", text, "'");
}

char *gen_unquoteword(const char *text) {
  if (text == NULL) return NULL;
  if (text[0] == '"') return gen_unquote(text);
  if (text[0] != '\'') return gen_strdup(text);
  const char *inner = text + 1;
  int length = (int)strlen(inner);
  // Only one closing quote is dropped, and quotes further inside stay. The length test keeps a
  // text that is just one quote from reading before inner.
  if (length > 0 && inner[length - 1] == '\'') length--;
  return gen_strndup(inner, length);
}
