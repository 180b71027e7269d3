/*
 * Picks the lexical pieces out of an attribute text, working on pointers into NUL-terminated
 * characters. Scanning returns the position behind a piece, and the copying functions use that
 * position or the decoder to size and fill a new block. Quoted text is walked in whole characters
 * through attrCharLength, so a trailing byte of a multi-byte character is not mistaken for a quote
 * or backslash. attrQuote and attrDecodeQuoted form a pair: each escape the first writes must be
 * one decode_escape turns back. AttrBraceFinder alone keeps state between calls.
 */
#include "ut_attrscan.h"

#include <string.h>

#include "gen_alloc.h"
#include "gen_locale.h"
#include "gen_number.h"
#include "gen_string.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_name_char(char c) { return is_ascii_letter(c) || attrIsDigit(c) || c == '_' || c == '/'; }

bool is_ident_char(char c) { return is_ascii_letter(c) || attrIsDigit(c) || c == '_'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the escape after a backslash at *p (p already past the backslash)
// and advances *p.
char decode_escape(const char **p) {
  const char *s = *p;
  char c = *s++;
  switch (c) {
    case 'a': c = '\a'; break;
    case 'b': c = '\b'; break;
    case 'f': c = '\f'; break;
    case 'n': c = '\n'; break;
    case 'r': c = '\r'; break;
    case 't': c = '\t'; break;
    case 'v': c = '\v'; break;
    case 'x': {
      int value = 0, digits = 0;
      // Takes two hex digits at most, so "\x4a1" gives the byte 0x4a and leaves the '1' as
      // ordinary text.
      for (int d; digits < 2 && (d = hex_digit(*s)) >= 0; digits++, s++) value = value * 16 + d;
      if (digits > 0) c = (char)value;
      break;
    }
    default:
      // A first digit up to 3 keeps three octal digits within a byte (\377 is 255). "\101" runs 1,
      // 8, 65 and gives 'A'. Any other character, such as '"', '$' or a backslash, stands for
      // itself.
      if (c >= '0' && c <= '3') {
        int value = c - '0';
        for (int digits = 0; digits < 2 && *s >= '0' && *s <= '7'; digits++, s++) value = value * 8 + (*s - '0');
        c = (char)value;
      }
      break;
  }
  *p = s;
  return c;
}

}  // namespace

int attrCharLength(const char *p) {
  // An ASCII byte is a character of its own in every locale we run in.
  if ((unsigned char)*p < 0x80) return 1;
  int length = gen_mbcharlen(p);
  // A result of 0 or below also counts as one byte, so a loop that adds the length always
  // advances.
  if (length <= 1) return 1;
  for (int i = 1; i < length; i++)
    if (p[i] == '\0') return i;
  return length;
}

const char *attrSkipBlanks(const char *p) {
  while (is_blank(*p)) p++;
  return p;
}

const char *attrTrimEnd(const char *text) {
  const char *end = text + strlen(text);
  while (end > text && is_blank(end[-1])) end--;
  return end;
}

const char *attrFindComment(const char *text) {
  const char *p = text;
  // Holds the quote character that opened the string, or 0 outside one. Only the same character
  // closes it, so the apostrophe in "it's # here" opens nothing and that '#' is kept.
  char quote = 0;
  for (; *p; p++) {
    if (quote) {
      if (*p == '\\' && p[1]) p++;
      else if (*p == quote) quote = 0;
    } else if (*p == '"' || *p == '\'') {
      quote = *p;
    } else if (*p == '#') {
      break;
    }
  }
  while (p > text && is_blank(p[-1])) p--;
  return p;
}

// attrScanName does not apply this test itself: it accepts '/' anywhere in an unquoted name,
// although '/' is no start.
bool attrIsNameStart(char c) { return is_ascii_letter(c) || attrIsDigit(c) || c == '_' || c == '"'; }

const char *attrScanName(const char *p) {
  if (*p == '"') {
    const char *q = p + 1;
    while (*q && *q != '"' && *q != '\n') q++;
    return *q == '"' ? q + 1 : q;
  }
  while (is_name_char(*p)) p++;
  return p;
}

char *attrCopyName(const char *p) {
  const char *end = attrScanName(p);
  if (*p == '"') {
    p++;
    // For a lone '"' at the end of the text, end equals p here. Without the comparison the opening
    // quote would be taken for the closing one and the length would become -1.
    if (end > p && end[-1] == '"') end--;
  }
  return gen_strndup(p, (int)(end - p));
}

bool attrIsIdentStart(char c) { return is_ascii_letter(c) || c == '_'; }

const char *attrScanIdent(const char *p) {
  // A leading digit gives an empty identifier, so the returned position equals p.
  if (!attrIsIdentStart(*p)) return p;
  while (is_ident_char(*p)) p++;
  return p;
}

char *attrCopyIdent(const char *p) { return gen_strndup(p, (int)(attrScanIdent(p) - p)); }

char attrEscapeLetter(char c) {
  switch (c) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\v': return 'v';
    case '\f': return 'f';
    case '\r': return 'r';
    case 1: case 2: case 3: case '"': case '\'': case '\\': return c;
    default: return 0;
  }
}

bool attrIsQuote(char c) { return c == '"'; }

const char *attrScanQuoted(const char *p) {
  if (*p == '"') p++;
  while (*p && *p != '"') {
    // The character after a backslash is stepped over whole, which keeps an escaped quote from
    // ending the string. A backslash right before the NUL counts as an ordinary character, so the
    // scan cannot pass the end.
    if (*p == '\\' && p[1]) p += 1 + attrCharLength(p + 1);
    else p += attrCharLength(p);
  }
  return *p == '"' ? p + 1 : p;
}

const char *attrDecodeQuoted(const char *p, char *out) {
  if (*p == '"') p++;
  bool ended = false;  // a decoded NUL ends the text, but not the scan
  while (*p && *p != '"') {
    if (*p == '\\' && p[1]) {
      p++;
      // A backslash before a multi-byte character is dropped and the character copied whole below;
      // decode_escape handles single bytes only.
      if (attrCharLength(p) == 1) {
        char c = decode_escape(&p);
        if (c == '\0') ended = true;
        if (!ended) *out++ = c;
        continue;
      }
    }
    int length = attrCharLength(p);
    if (!ended) {
      memcpy(out, p, (size_t)length);
      out += length;
    }
    p += length;
  }
  *out = '\0';
  return *p == '"' ? p + 1 : p;
}

char *attrCopyQuoted(const char *p, const char **end) {
  // Decoding never writes more bytes than it reads, so the length of all the remaining text plus a
  // NUL is enough.
  char *out = (char *)gen_calloc_hook((unsigned)strlen(p) + 1, 1);
  const char *after = attrDecodeQuoted(p, out);
  if (end) *end = after;
  return out;
}

char *attrQuote(const char *text) {
  size_t length = strlen(text);
  // In the worst case each byte gains a backslash, and two quotes and the NUL are added: 2 *
  // length + 3.
  char *out = (char *)gen_calloc_hook((unsigned)(2 * length + 3), 1);
  char *o = out;
  *o++ = '"';
  for (const char *p = text; *p;) {
    int n = attrCharLength(p);
    if (n > 1) {
      memcpy(o, p, (size_t)n);
      o += n;
      p += n;
      continue;
    }
    char letter = *p == '$' ? '$' : attrEscapeLetter(*p);
    if (letter) {
      *o++ = '\\';
      *o++ = letter;
    } else {
      *o++ = *p;
    }
    p++;
  }
  *o++ = '"';
  return out;
}

bool attrIsDigit(char c) { return c >= '0' && c <= '9'; }

const char *attrScanNumber(const char *p) {
  const char *end;
  attrParseNumber(p, &end);
  return end;
}

u32 attrParseNumber(const char *p, const char **end) {
  // Starts at p so that *end is a defined position whatever gen_strtoul stores.
  char *stop = (char *)p;
  u32 value = gen_strtoul(p, &stop, 0);
  if (end) *end = stop;
  return value;
}

const char *attrScanHex(const char *p) {
  const char *end;
  attrParseHex(p, &end);
  return end;
}

u32 attrParseHex(const char *p, const char **end) {
  char *stop = (char *)p;
  u32 value = gen_strtoul(p, &stop, 16);
  if (end) *end = stop;
  return value;
}

const char *AttrBraceFinder::find(const char *from) {
  if (none_) return nullptr;
  // The last brace found is reused until from passes it. In "${a${b}" the lookups from 2 and 5
  // both give 6 with one search. Use one finder per text and never step back: an earlier from
  // would get the cached, later brace.
  if (found_ == nullptr || found_ < from) {
    found_ = strchr(from, '}');
    none_ = found_ == nullptr;
  }
  return found_;
}
