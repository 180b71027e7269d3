/*
 * Cuts text into tokens and lines and measures it in display columns. gen_tokenend decides where a
 * token stops; gen_cuttoken copies that stretch, gen_gettoken skips the blanks around it, and
 * gen_splitcommand and the wrapping calls repeat these steps over a whole text. A non-empty text
 * yields at least one character per token, which is what keeps those loops moving forward. The
 * splitting and wrapping calls close their lists with terminate.
 */
#include "gen_token.h"

#include <stddef.h>
#include <string.h>

#include "gen_alloc.h"
#include "gen_charclass.h"
#include "gen_escape.h"
#include "gen_number.h"
#include "gen_strarray.h"
#include "gen_string.h"

namespace {

const char default_delims[] = " \t";

bool is_delim(char c, const char *delims, int n) {
  if (delims == NULL || n < 0) {
    delims = default_delims;
    n = 2;
  }
  for (int i = 0; i < n && delims[i] != '\0'; i++)
    if (delims[i] == c) return true;
  return false;
}

// The text "a\"b" followed by a blank ends at offset 6, as the backslash pair is stepped over as
// one. A backslash right before the terminator counts alone, which keeps p inside the text.
const char *quoted_end(const char *text) {
  const char *p = text + 1;
  while (*p != '\0' && *p != '"') p += (p[0] == '\\' && p[1] != '\0') ? 2 : 1;
  return *p == '"' ? p + 1 : p;
}

const char *skip_blanks(const char *text) {
  while (gen_isblank((unsigned char)*text)) text++;
  return text;
}

// Closes a list built with gen_strarray_append: a NULL after the last item
// that the count leaves out.
char **terminate(char **items, int count, int *count_out) {
  gen_strarray_append(&items, &count, NULL);
  if (count_out != NULL) *count_out = count - 1;
  return items;
}

void append_all(char ***items, int *count, char **more, int more_count) {
  for (int i = 0; i < more_count; i++) gen_strarray_append(items, count, more[i]);
}

}  // namespace

// A quote matters just at the start: in a"b c" the token ends at the blank. The unchanged pointer
// for an empty text is how gen_cuttoken and gen_tokenend_within recognise the end.
const char *gen_tokenend(const char *text, const char *delims, int n) {
  if (text == NULL || *text == '\0') return text;
  if (*text == '"') return quoted_end(text);
  const char *p = text;
  while (*p != '\0' && *p != '\r' && *p != '\n' && !is_delim(*p, delims, n)) p++;
  return p == text ? p + 1 : p;
}

char *gen_cuttoken(const char *text, const char *delims, int n, const char **next, bool unquote) {
  const char *end = gen_tokenend(text, delims, n);
  if (next != NULL) *next = end;
  if (end == text) return NULL;
  char *token = gen_strndup(text, (int)(end - text));
  if (!unquote || token[0] != '"') return token;
  char *plain = gen_unquote(token);
  gen_free_hook(token);
  return plain;
}

char *gen_gettoken(const char *text, const char *delims, int n, const char **next, bool unquote) {
  if (text == NULL) {
    if (next != NULL) *next = NULL;
    return NULL;
  }
  const char *end;
  char *token = gen_cuttoken(skip_blanks(text), delims, n, &end, unquote);
  // Skipping here too leaves *next on the terminator when only blanks remain, which is what ends
  // the loop in gen_splitcommand.
  if (next != NULL) *next = skip_blanks(end);
  return token;
}

char *gen_nexttoken(const char *text, const char **next) {
  return gen_gettoken(text, default_delims, 2, next, true);
}

// With width 6, "ab cd ef" has token ends at 2, 3, 5 and 6; 6 is no longer below the width, so the
// answer is offset 5.
const char *gen_tokenend_within(const char *text, int width, const char *delims, int n) {
  if (text == NULL) return NULL;
  const char *taken = NULL;
  for (const char *p = text;;) {
    const char *end = gen_tokenend(p, delims, n);
    if (end == p || end - text >= width) break;
    taken = p = end;
  }
  return taken != NULL ? taken : gen_tokenend(text, delims, n);
}

char *gen_splitcommand(const char *text, int *argc, char ***argv, const char *first_delims,
                       const char *rest_delims, bool decode) {
  if (argc != NULL) *argc = 0;
  if (argv != NULL) *argv = NULL;
  if (text == NULL) return NULL;
  const char *first_set = first_delims != NULL ? first_delims : default_delims;
  const char *rest_set = rest_delims != NULL ? rest_delims : default_delims;
  auto take = [decode](const char *from, const char *set, const char **next) {
    char *token = gen_gettoken(from, set, (int)strlen(set), next, decode);
    // Without decode the outer quotes go but backslashes stay; a token that begins with a quote
    // and does not end in one is kept as it is.
    if (decode || token == NULL || token[0] != '"') return token;
    char *stripped = gen_stripquotes(token, '"');
    gen_free_hook(token);
    return stripped;
  };
  const char *p;
  char *first = take(text, first_set, &p);
  char **items = NULL;
  int count = 0;
  if (argc != NULL || argv != NULL) {
    while (*p != '\0') {
      char *token = take(p, rest_set, &p);
      if (token == NULL) break;
      gen_strarray_append(&items, &count, token);
      gen_free_hook(token);
    }
  }
  if (count > 0) items = terminate(items, count, &count);
  if (argc != NULL) *argc = count;
  if (argv != NULL)
    *argv = items;
  else
    gen_strarray_free(&items, &count);
  return first;
}

char *gen_stripquotes(const char *text, char quote) {
  if (text == NULL) return NULL;
  if (quote == '\0') quote = text[0];
  size_t length = strlen(text);
  // The length test keeps a lone quote, whose first and last character are the same one, from
  // being cut to a negative length.
  if (length >= 2 && text[0] == quote && text[length - 1] == quote)
    return gen_strndup(text + 1, (int)length - 2);
  return gen_strdup(text);
}

char **gen_splitchars(const char *text, const char *separators, int *count) {
  char **items = NULL;
  int n = 0;
  const char *field = text;
  for (const char *p = text;; p++) {
    // Splitting "a,,b" at "," gives "a", "" and "b"; an empty text gives one empty field, because
    // the end closes a field too.
    bool at_end = *p == '\0';
    if (at_end || (separators != NULL && strchr(separators, *p) != NULL)) {
      gen_strarray_nappend(&items, &n, field, (int)(p - field));
      field = p + 1;
    }
    if (at_end) break;
  }
  return terminate(items, n, count);
}

char **gen_splitchar(const char *text, char separator, int *count) {
  const char separators[] = {separator, '\0'};
  return gen_splitchars(text, separators, count);
}

char *gen_joinstrings(char **items, int n, const char *sep, bool trailing_sep) {
  if (items == NULL) return NULL;
  if (n < 0)
    for (n = 0; items[n] != NULL;) n++;
  if (n == 0) return NULL;
  char *joined = gen_strdup("");
  for (int i = 0; i < n; i++) {
    joined = gen_concat2_free(joined, items[i]);
    if (i + 1 < n || trailing_sep) joined = gen_concat2_free(joined, sep);
  }
  return joined;
}

char **gen_wraptext(const char *text, int first_width, int width, const char *delims, int n,
                    bool skip_blanks_flag, int *count) {
  if (count != NULL) *count = 0;
  if (text == NULL) return NULL;
  if (delims == NULL) {
    delims = default_delims;
    n = 2;
  } else if (n < 0) {
    // Here a negative n means the whole delims string, unlike in gen_tokenend, where it selects
    // the default set.
    n = (int)strlen(delims);
  }
  char **lines = NULL;
  int lines_count = 0;
  const char *start = text;
  int limit = first_width;
  while (*start != '\0') {
    const char *end = gen_tokenend_within(start, limit, delims, n);
    gen_strarray_nappend(&lines, &lines_count, start, (int)(end - start));
    // At width 6 "aa bb cc" breaks into "aa bb" and "cc" with skipping, or "aa bb" and " cc"
    // without.
    start = skip_blanks_flag ? skip_blanks(end) : end;
    limit = width;
  }
  return terminate(lines, lines_count, count);
}

char **gen_wraplines(const char *text, int first_width, int width, const char *delims, int n,
                     bool skip_blanks_flag, int *count) {
  if (count != NULL) *count = 0;
  if (text == NULL) return NULL;
  int piece_count;
  char **pieces = gen_splitchars(text, "\n\r", &piece_count);
  char **lines = NULL;
  int lines_count = 0;
  for (int i = 0; i < piece_count; i++) {
    if (pieces[i][0] == '\0') {
      // gen_wraptext gives no line for an empty piece, so it is added here. "a\r\nb" therefore
      // comes out as "a", "" and "b".
      gen_strarray_append(&lines, &lines_count, "");
      continue;
    }
    int wrapped_count;
    char **wrapped =
        gen_wraptext(pieces[i], first_width, width, delims, n, skip_blanks_flag, &wrapped_count);
    append_all(&lines, &lines_count, wrapped, wrapped_count);
    gen_strarray_free(&wrapped, &wrapped_count);
  }
  gen_strarray_free(&pieces, &piece_count);
  return terminate(lines, lines_count, count);
}

// Without a line feed *lastlen is the whole length; "ab\ncd" gives 1 line feed and 2 bytes after
// it. A carriage return counts as an ordinary byte.
int gen_countnewlines(const char *text, int len, int *lastlen) {
  int lines = 0;
  int after = 0;
  for (int i = 0; text != NULL && (len < 0 ? text[i] != '\0' : i < len); i++) {
    if (text[i] == '\n') {
      lines++;
      after = 0;
    } else {
      after++;
    }
  }
  if (lastlen != NULL) *lastlen = after;
  return lines;
}

char *gen_expandtabs(const char *text, int tabwidth, bool leading_only) {
  if (text == NULL) return NULL;
  // A width of 0 has no tab stops to expand to; a copy keeps the text whole.
  if (tabwidth < 1 || strchr(text, '\t') == NULL) return gen_strdup(text);
  size_t tabs = 0;
  for (const char *p = text; *p != '\0'; p++) tabs += *p == '\t';
  // Counts each tab at full width on top of its own byte, which is an upper bound; the zeroed
  // block supplies the terminator.
  char *out = (char *)gen_calloc_hook(
      gen_size_to_u32((u64)strlen(text) + (u64)tabs * (u64)tabwidth + 1, 0xFFFFFFFFu), 1);
  size_t column = 0;
  bool leading = true;
  for (const char *p = text; *p != '\0'; p++) {
    if (!gen_isblank((unsigned char)*p)) leading = false;
    if (*p == '\t' && (leading || !leading_only)) {
      // With width 4, "a\tb" has column 1 at the tab and gets 3 spaces. The column is also the
      // write position and is not reset by a line feed.
      size_t spaces = (size_t)tabwidth - column % (size_t)tabwidth;
      memset(out + column, ' ', spaces);
      column += spaces;
    } else {
      out[column++] = *p;
    }
  }
  return out;
}

// For "\tx" at width 8, index 1 is column 8 and index 2 is column 9. Below width 2 a tab fills one
// column, so index and column agree.
int gen_tabcolumn(const char *text, int len, int index, int tabwidth) {
  if (index < 1 || text == NULL || tabwidth < 2) return index;
  int column = 0;
  for (int i = 0; i < index && (len < 0 || i < len) && text[i] != '\0'; i++)
    column = text[i] == '\t' ? (column / tabwidth + 1) * tabwidth : column + 1;
  return column;
}

int gen_columnindex(const char *text, int len, int column, int tabwidth, bool before) {
  if (column < 1 || text == NULL || tabwidth < 2) return column;
  int walked = 0;
  int at = 0;
  while (at < column && (len < 0 || walked < len) && text[walked] != '\0') {
    at = text[walked] == '\t' ? (at / tabwidth + 1) * tabwidth : at + 1;
    walked++;
  }
  // Column 5 of "\tx" at width 8 lies inside the tab: the walk has reached 8, so the answer is 1,
  // or 0 with before.
  if (before && walked > 0 && text[walked - 1] == '\t' && at > column) walked--;
  return walked;
}

int gen_parsebool(const char *text) {
  if (text == NULL) return -1;
  const char *rest = skip_blanks(text);
  if (*rest == '\0') return 0;
  static const char *const truths[] = {"yes", "y", "true", "t", "on"};
  static const char *const falsehoods[] = {"no", "n", "false", "f", "off"};
  for (const char *word : truths)
    if (gen_strcaseeq(rest, word)) return 1;
  for (const char *word : falsehoods)
    if (gen_strcaseeq(rest, word)) return 0;
  char *end;
  u32 value = gen_strtou32(rest, &end, 0);
  // Words and numbers must reach the end of the text, so "2" gives 1 but "yes " with a trailing
  // blank gives -1.
  if (end == rest || *end != '\0') return -1;
  return value != 0 ? 1 : 0;
}

bool gen_ispathchar(char c) {
  unsigned char byte = (unsigned char)c;
  // strchr would find the terminator as well, so 0 is ruled out first. Bytes from 0x80 up pass,
  // which lets UTF-8 names through whole.
  return byte >= 0x80 || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= '0' && byte <= '9') || (c != '\0' && strchr("./:\\_$", c) != NULL);
}
