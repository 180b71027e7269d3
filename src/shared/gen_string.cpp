/*
 * Compares, searches, cuts, copies and joins C strings, deciding case by ASCII letters alone. Most
 * comparisons end in compare_signed, which carries a limit and a case flag, and joins of several
 * texts end in join, which measures first and allocates once. New strings come from cleared
 * blocks, so copying the characters alone leaves them terminated, and the caller owns them. The
 * variants that replace a string build the new one before they free the old. What NULL means
 * differs between the families: equal only to NULL, the same as an empty text, or nothing to
 * return.
 */
#include "gen_string.h"

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include "gen_alloc.h"
#include "gen_exit.h"
#include "gen_format.h"

namespace {

// Other values pass through unchanged, including the negative ones that compare_signed passes for
// bytes from 0x80 up.
int fold(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

bool same_char(char a, char b, bool fold_case) {
  return a == b || (fold_case && fold(a) == fold(b));
}

// A new cleared block for a text of length characters. Lengths past what the
// allocator's size can describe are out of memory, never a short block.
char *new_string(size_t length) {
  // The bound includes UINT_MAX itself, because adding 1 for the terminator would wrap the
  // unsigned size to 0.
  if (length >= UINT_MAX) {
    gen_out_of_memory(UINT_MAX);
    return NULL;
  }
  return (char *)gen_calloc_hook((unsigned)length + 1, 1);
}

// Callers pass the finished result as an argument, so it is built before first is freed. That lets
// the new text be taken from inside the old string.
char *free_after(char *first, char *result) {
  if (first != NULL) gen_free_hook(first);
  return result;
}

}  // namespace

// ---------------------------------------------------------------- blank texts

int gen_strblank(const char *text) {
  // NULL does not count as blank, while an empty text does: strspn returns 0 there and text[0] is
  // the terminator.
  if (text == NULL) return 0;
  return text[strspn(text, " \t")] == '\0';
}

// ---------------------------------------------------------------- comparisons

namespace {

// The program's own three-way loop over at most limit characters: the text
// that ends first sorts first, else the first differing byte decides as a
// signed 8-bit value.
int compare_signed(const char *a, const char *b, size_t limit, bool fold_case) {
  for (size_t i = 0; i < limit; i++) {
    int ca = (i8)a[i], cb = (i8)b[i];
    // The end of a text is tested before the values are compared, since a byte from 0x80 up is
    // negative here and would otherwise sort before the 0. So "a" sorts before "a" followed by
    // 0x80.
    if (ca == 0 || cb == 0) return ca == cb ? 0 : (ca == 0 ? -1 : 1);
    if (fold_case) {
      ca = fold(ca);
      cb = fold(cb);
    }
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  return 0;
}

// A negative count becomes 0 instead of a huge size_t. With limit 0 two non-NULL texts compare
// equal, whatever they hold.
size_t limit_of(int n) { return n < 0 ? 0 : (size_t)n; }

// NULL equals only NULL here, not "", and the limit does not change that: NULL against "a" is
// unequal even at limit 0. The gen_safe_ comparisons read NULL as "" instead.
bool equal_texts(const char *a, const char *b, size_t limit, bool fold_case) {
  if (a == NULL || b == NULL) return a == b;
  return compare_signed(a, b, limit, fold_case) == 0;
}

// Comparing only as far as the prefix reaches lets the text go on: "abc" against "ab" compares 2
// characters. A text shorter than the prefix fails at its own terminator. A NULL prefix matches
// even a NULL text, but an empty prefix does not.
bool prefix_matches(const char *text, const char *prefix, size_t limit, bool fold_case) {
  if (prefix == NULL) return true;
  if (text == NULL) return false;
  return compare_signed(text, prefix, gen_strnlen(prefix, limit), fold_case) == 0;
}

}  // namespace

int gen_quote_length(const char *text) { return text == NULL ? 0 : (int)gen_strnlen(text, GEN_QUOTE_LIMIT); }

// Looks one character past the limit, so a text of exactly GEN_QUOTE_LIMIT characters, which
// gen_quote_length covers whole, gets no dots.
const char *gen_quote_rest(const char *text) {
  return text != NULL && gen_strnlen(text, GEN_QUOTE_LIMIT + 1) > GEN_QUOTE_LIMIT ? "..." : "";
}

bool gen_streq(const char *a, const char *b) { return equal_texts(a, b, SIZE_MAX, false); }

bool gen_strcaseeq(const char *a, const char *b) { return equal_texts(a, b, SIZE_MAX, true); }

bool gen_strneq(const char *a, const char *b, int n) {
  return equal_texts(a, b, limit_of(n), false);
}

bool gen_strncaseeq(const char *a, const char *b, int n) {
  return equal_texts(a, b, limit_of(n), true);
}

// strcmp orders bytes as unsigned, unlike the signed order of the other gen_safe_ comparisons:
// byte 0x80 sorts after 'a' here and before it in gen_safe_strncmp. An array sorted with one must
// not be searched with another.
int gen_safe_strcmp(const char *a, const char *b) {
  return strcmp(a != NULL ? a : "", b != NULL ? b : "");
}

int gen_safe_strcasecmp(const char *a, const char *b) {
  return compare_signed(a != NULL ? a : "", b != NULL ? b : "", SIZE_MAX, true);
}

int gen_safe_strncmp(const char *a, const char *b, int n) {
  return compare_signed(a != NULL ? a : "", b != NULL ? b : "", limit_of(n), false);
}

int gen_safe_strncasecmp(const char *a, const char *b, int n) {
  return compare_signed(a != NULL ? a : "", b != NULL ? b : "", limit_of(n), true);
}

bool gen_has_prefix(const char *text, const char *prefix) {
  return prefix_matches(text, prefix, SIZE_MAX, false);
}

bool gen_has_nprefix(const char *text, const char *prefix, int n) {
  return prefix_matches(text, prefix, limit_of(n), false);
}

bool gen_has_prefix_nocase(const char *text, const char *prefix) {
  return prefix_matches(text, prefix, SIZE_MAX, true);
}

bool gen_has_nprefix_nocase(const char *text, const char *prefix, int n) {
  return prefix_matches(text, prefix, limit_of(n), true);
}

bool gen_has_suffix(const char *text, const char *suffix) {
  if (suffix == NULL) return true;
  if (text == NULL) return false;
  size_t text_length = strlen(text), suffix_length = strlen(suffix);
  // Keeps the start of the tail from falling before the text, as the subtraction below would
  // otherwise wrap.
  if (suffix_length > text_length) return false;
  return memcmp(text + text_length - suffix_length, suffix, suffix_length) == 0;
}

// ---------------------------------------------------------------- searches

namespace {

// Needs no check of the text left at position: its terminator differs from every needle character,
// so the loop stops there before reading further.
bool matches_at(const char *position, const char *needle, size_t length, bool fold_case) {
  for (size_t i = 0; i < length; i++)
    if (!same_char(position[i], needle[i], fold_case)) return false;
  return true;
}

// An empty needle matches at the first character, but an empty haystack gives NULL since the loop
// never runs. gen_strstr refuses an empty needle outright, and find_last finds it at the
// terminator.
char *find_first(const char *haystack, const char *needle, bool fold_case) {
  size_t length = strlen(needle);
  for (const char *p = haystack; *p != '\0'; p++)
    if (matches_at(p, needle, length, fold_case)) return (char *)p;
  return NULL;
}

char *find_last(const char *haystack, const char *needle, bool fold_case) {
  if (haystack == NULL || needle == NULL) return NULL;
  size_t haystack_length = strlen(haystack), needle_length = strlen(needle);
  if (needle_length > haystack_length) return NULL;
  // Counts down from the last place where the needle fits: "ab" in "abcab" starts at 5 - 2 + 1 =
  // 4, so offset 3 is tried first. Testing before the decrement lets offset 0 be tried and keeps
  // the unsigned counter from running on.
  for (size_t start = haystack_length - needle_length + 1; start-- > 0;)
    if (matches_at(haystack + start, needle, needle_length, fold_case))
      return (char *)haystack + start;
  return NULL;
}

}  // namespace

int gen_strlen(const char *text) { return text != NULL ? (int)strlen(text) : 0; }

char *gen_strstr(const char *haystack, const char *needle) {
  if (haystack == NULL || needle == NULL || needle[0] == '\0') return NULL;
  return (char *)strstr(haystack, needle);
}

char *gen_strcasestr(const char *haystack, const char *needle) {
  if (haystack == NULL || needle == NULL) return NULL;
  return find_first(haystack, needle, true);
}

char *gen_strrstr(const char *haystack, const char *needle) {
  return find_last(haystack, needle, false);
}

char *gen_strrcasestr(const char *haystack, const char *needle) {
  return find_last(haystack, needle, true);
}

// ---------------------------------------------------------------- tokenizers

namespace {

// Ends the token at end and returns the position after the cut delimiter, or
// NULL when the text ended there.
char *cut_at(char *end) {
  if (*end == '\0') return NULL;
  *end = '\0';
  return end + 1;
}

}  // namespace

// Writes terminators into text and keeps its place only in *next. Runs of delimiters count as one:
// ",a,,b" gives "a" with ",b" left, then "b" with NULL left. A NULL text returns before *next is
// written.
char *gen_strtok(char *text, const char *delimiters, char **next) {
  if (text == NULL) return NULL;
  if (delimiters == NULL) delimiters = "";
  char *token = text + strspn(text, delimiters);
  char *after = cut_at(token + strcspn(token, delimiters));
  if (next != NULL) *next = after;
  return token[0] != '\0' ? token : NULL;
}

// Unlike gen_strtok it keeps empty fields: ",a" gives "" and then "a". An empty text gives NULL,
// though, so "a," ends after "a" with no empty last field. That early return leaves *next as it
// was.
char *gen_strsep(char *text, const char *delimiters, char **next) {
  if (text == NULL || text[0] == '\0') return NULL;
  bool no_delimiters = delimiters == NULL || delimiters[0] == '\0';
  char *after = no_delimiters ? NULL : cut_at(text + strcspn(text, delimiters));
  if (next != NULL) *next = after;
  return no_delimiters ? NULL : text;
}

namespace {

// Length of the first word: up to the first space outside double quotes.
size_t quoted_word_length(const char *text) {
  bool quoted = false;
  size_t i = 0;
  for (; text[i] != '\0'; i++) {
    // An escaped quote or backslash is stepped over as a pair, so it cannot open or close a
    // quotation. The backslash itself stays in the word.
    if (text[i] == '\\' && (text[i + 1] == '"' || text[i + 1] == '\\'))
      i++;
    else if (text[i] == '"')
      quoted = !quoted;
    else if (text[i] == ' ' && !quoted)
      break;
  }
  return i;
}

bool enclosed_in_quotes(const char *word, size_t length) {
  return length >= 2 && word[0] == '"' && word[length - 1] == '"';
}

}  // namespace

// The word is a new string, while *rest points into text. For "a b" c, the quotes included, the
// scan stops at offset 5, the word becomes a b with length 3, and the rest is c. Only one space is
// consumed, so a second one makes the next word empty.
int gen_nextword_quoted(const char *text, char **word, char **rest) {
  if (text == NULL) {
    *word = *rest = NULL;
    return 0;
  }
  size_t end = quoted_word_length(text);
  *rest = text[end] == ' ' ? (char *)text + end + 1 : NULL;
  const char *start = text;
  size_t length = end;
  // Strips up to two layers of enclosing quotes, so ""x"" also yields x.
  for (int pair = 0; pair < 2 && enclosed_in_quotes(start, length); pair++) {
    start++;
    length -= 2;
  }
  *word = gen_strndup(start, (int)length);
  return (int)length;
}

bool gen_glob_match(const char *pattern, const char *text, int length, int case_sensitive) {
  if (pattern == NULL || text == NULL || length < 0) return false;
  size_t end = (size_t)length;
  // A text that ends before length characters never matches; one that goes on is judged by its
  // first length characters only.
  if (gen_strnlen(text, end) < end) return false;
  // A '*' in the pattern is always a wildcard, also where the text holds a
  // '*' of its own; matching it literally there would miss real matches.
  // On a mismatch, goes back to the latest '*' and lets it take one more
  // character. Earlier '*'s never need to grow, so this answers as trying
  // every run of every '*' would, in time bounded by pattern times text.
  size_t p = 0, t = 0, star = SIZE_MAX, star_text = 0;
  while (t < end) {
    if (pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (pattern[p] != '\0' &&
               (pattern[p] == '?' || same_char(pattern[p], text[t], !case_sensitive))) {
      p++;
      t++;
    } else if (star != SIZE_MAX) {
      // For "a*c" on "abcbc" the star first takes nothing from offset 1. Mismatches then move the
      // retry to offsets 2, 3 and 4, where the final c matches with the text used up.
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (pattern[p] == '*') p++;
  return pattern[p] == '\0';
}

// ---------------------------------------------------------------- case

int gen_strcase_kind(const char *text) {
  bool upper = false, lower = false;
  for (const char *p = text; p != NULL && *p != '\0'; p++) {
    upper = upper || (*p >= 'A' && *p <= 'Z');
    lower = lower || (*p >= 'a' && *p <= 'z');
  }
  // Digits and other characters do not count: "AB1" gives 0, "ab" 1, "Ab" 2, and "12", "" or NULL
  // 3.
  if (upper && lower) return 2;
  if (upper) return 0;
  return lower ? 1 : 3;
}

char *gen_strlowerdup(const char *text) {
  char *copy = gen_strdup(text);
  for (char *p = copy; p != NULL && *p != '\0'; p++) *p = (char)fold(*p);
  return copy;
}

char *gen_strupperdup(const char *text) {
  char *copy = gen_strdup(text);
  for (char *p = copy; p != NULL && *p != '\0'; p++)
    if (*p >= 'a' && *p <= 'z') *p = (char)(*p - ('a' - 'A'));
  return copy;
}

// ---------------------------------------------------------------- copies

size_t gen_strnlen(const char *text, size_t max) {
  // memchr stops at the first match, so nothing past the terminator is read.
  const void *end = memchr(text, '\0', max);
  // Without a terminator among the first max bytes the answer is max, so a text of at least max
  // bytes need not be terminated.
  return end != NULL ? (size_t)((const char *)end - text) : max;
}

char *gen_strdup(const char *text) {
  if (text == NULL) return NULL;
  size_t length = strlen(text);
  char *copy = new_string(length);
  if (copy != NULL) memcpy(copy, text, length);
  return copy;
}

// The block always has n + 1 bytes, even for a shorter text: "abc" with n = 10 takes 11, the tail
// zeroed. An n of 0 gives an empty string, not NULL.
char *gen_strndup(const char *text, int n) {
  if (text == NULL || n < 0) return NULL;
  char *copy = (char *)gen_calloc_hook((unsigned)n + 1, 1);
  memcpy(copy, text, gen_strnlen(text, (size_t)n));
  return copy;
}

char *gen_strdup_free(char *old, const char *text) { return free_after(old, gen_strdup(text)); }

char *gen_strndup_free(char *old, const char *text, int n) {
  return free_after(old, gen_strndup(text, n));
}

void gen_strassign(char **slot, const char *text) {
  // Assigning a slot its own pointer changes nothing and keeps the pointer valid.
  if (*slot != text) *slot = free_after(*slot, gen_strdup(text));
}

// Has no shortcut for the slot's own pointer, because n may shorten that text.
void gen_strnassign(char **slot, const char *text, int n) {
  *slot = free_after(*slot, gen_strndup(text, n));
}

// ---------------------------------------------------------------- concatenation

namespace {

// A borrowed stretch of text. The length alone bounds it, so it may be a single character or the
// front of a longer text.
struct Piece {
  const char *text;
  size_t length;
};

Piece piece(const char *text) { return {text, text != NULL ? strlen(text) : 0}; }

// Measures the pieces, takes one cleared block and copies them in order.
char *join(const Piece *pieces, int count) {
  size_t total = 0;
  for (int i = 0; i < count; i++) total += pieces[i].length;
  char *joined = new_string(total);
  if (joined == NULL) return NULL;
  char *end = joined;
  for (int i = 0; i < count; i++) {
    // An empty piece may have a NULL text, which memcpy must not be given even for 0 bytes.
    if (pieces[i].length > 0) memcpy(end, pieces[i].text, pieces[i].length);
    end += pieces[i].length;
  }
  return joined;
}

// N comes from the braced list at the call, so a NULL among the texts is an empty piece and does
// not end the list.
template <int N>
char *join_texts(const char *const (&texts)[N]) {
  Piece pieces[N];
  for (int i = 0; i < N; i++) pieces[i] = piece(texts[i]);
  return join(pieces, N);
}

}  // namespace

// An empty a hands the result over to b, so "" with NULL gives NULL, while NULL with "" gives "".
char *gen_concat2(const char *a, const char *b) {
  if (a == NULL || a[0] == '\0') return gen_strdup(b);
  if (b == NULL || b[0] == '\0') return gen_strdup(a);
  return join_texts({a, b});
}

// n limits b alone. Below 1 it leaves a copy of a, but when a is empty a negative n gives NULL.
char *gen_concat2n(const char *a, const char *b, int n) {
  if (a == NULL || a[0] == '\0') return gen_strndup(b, n);
  if (b == NULL || n < 1) return gen_strdup(a);
  Piece pieces[] = {piece(a), {b, gen_strnlen(b, (size_t)n)}};
  return join(pieces, 2);
}

char *gen_concat3(const char *a, const char *b, const char *c) {
  if (a == NULL) return gen_concat2(b, c);
  if (b == NULL) return gen_concat2(a, c);
  if (c == NULL) return gen_concat2(a, b);
  return join_texts({a, b, c});
}

// The separator is left out only beside a NULL, not beside an empty text: "" and "x" joined by '/'
// give "/x".
char *gen_concat_sep(const char *a, char separator, const char *b) {
  if (a == NULL) return gen_strdup(b);
  if (separator == '\0') return gen_concat2(a, b);
  if (b == NULL) return gen_strdup(a);
  Piece pieces[] = {piece(a), {&separator, 1}, piece(b)};
  return join(pieces, 3);
}

// From four texts up, NULLs are simply empty pieces: all NULL gives "", where gen_concat3 gives
// NULL.
char *gen_concat4(const char *a, const char *b, const char *c, const char *d) {
  return join_texts({a, b, c, d});
}

char *gen_concat5(const char *a, const char *b, const char *c, const char *d, const char *e) {
  return join_texts({a, b, c, d, e});
}

char *gen_concat6(const char *a, const char *b, const char *c, const char *d, const char *e,
                  const char *f) {
  return join_texts({a, b, c, d, e, f});
}

char *gen_concat7(const char *a, const char *b, const char *c, const char *d, const char *e,
                  const char *f, const char *g) {
  return join_texts({a, b, c, d, e, f, g});
}

char *gen_concat8(const char *a, const char *b, const char *c, const char *d, const char *e,
                  const char *f, const char *g, const char *h) {
  return join_texts({a, b, c, d, e, f, g, h});
}

char *gen_concat9(const char *a, const char *b, const char *c, const char *d, const char *e,
                  const char *f, const char *g, const char *h, const char *i) {
  return join_texts({a, b, c, d, e, f, g, h, i});
}

char *gen_concat_int(const char *a, int value) {
  // The longest int text, "-2147483648", needs 12 bytes with its terminator.
  char digits[16];
  gen_snprintf(digits, sizeof digits, "%d", value);
  return gen_concat2(a, digits);
}

char *gen_concat_sep_long(const char *a, char separator, long value) {
  // A 64-bit long needs at most 21 bytes, sign and terminator included.
  char digits[24];
  gen_snprintf(digits, sizeof digits, "%lld", (long long)value);
  return gen_concat_sep(a, separator, digits);
}

// In this and the following _free variants a is used up even when the result is NULL, so the
// caller must replace its pointer with the result. The other texts may point into a, as they are
// copied before it is freed.
char *gen_concat2_free(char *a, const char *b) { return free_after(a, gen_concat2(a, b)); }

char *gen_concat2n_free(char *a, const char *b, int n) {
  return free_after(a, gen_concat2n(a, b, n));
}

char *gen_concat3_free(char *a, const char *b, const char *c) {
  return free_after(a, gen_concat3(a, b, c));
}

char *gen_concat_sep_free(char *a, char separator, const char *b) {
  return free_after(a, gen_concat_sep(a, separator, b));
}

char *gen_concat4_free(char *a, const char *b, const char *c, const char *d) {
  return free_after(a, gen_concat4(a, b, c, d));
}

char *gen_concat5_free(char *a, const char *b, const char *c, const char *d, const char *e) {
  return free_after(a, gen_concat5(a, b, c, d, e));
}

char *gen_concat6_free(char *a, const char *b, const char *c, const char *d, const char *e,
                       const char *f) {
  return free_after(a, gen_concat6(a, b, c, d, e, f));
}

char *gen_concat7_free(char *a, const char *b, const char *c, const char *d, const char *e,
                       const char *f, const char *g) {
  return free_after(a, gen_concat7(a, b, c, d, e, f, g));
}

char *gen_concat8_free(char *a, const char *b, const char *c, const char *d, const char *e,
                       const char *f, const char *g, const char *h) {
  return free_after(a, gen_concat8(a, b, c, d, e, f, g, h));
}

char *gen_concat9_free(char *a, const char *b, const char *c, const char *d, const char *e,
                       const char *f, const char *g, const char *h, const char *i) {
  return free_after(a, gen_concat9(a, b, c, d, e, f, g, h, i));
}

char *gen_concat_int_free(char *a, int value) { return free_after(a, gen_concat_int(a, value)); }

char *gen_concat_sep_long_free(char *a, char separator, long value) {
  return free_after(a, gen_concat_sep_long(a, separator, value));
}
