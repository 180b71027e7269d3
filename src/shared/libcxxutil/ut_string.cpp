/*
 * Implements a string whose copies share one reference-counted block until one of them is changed.
 * Assignments swap in another block; edits first make the text growable and held by this string
 * alone, then work in place. Appending goes through growForAppend, which hands the old
 * representation to its caller for release once the source has been read, so that arguments may
 * point into the string itself. The null and the empty string are two static blocks, told apart by
 * address.
 */
#include "ut_string.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "gen_alloc.h"
#include "gen_exit.h"
#include "gen_string.h"

// The text of a string lives in a block whose 32-bit header word, just before
// the text, holds reference count * 16 + header size. An exact block (header
// size 4) holds the header, the text and a NUL. A growable block (header size
// 12) starts with the end of the text and the end of its capacity, kept as
// offsets from the start of the text so that the header stays 12 bytes on a
// 64-bit host, then the header word and the text area.
namespace {

// The header size sits in the low four bits and the count above it: an exact block with one
// reference reads 20, a growable one 28, and with two references 44.
const u32 kExactHeaderSize = 4;
const u32 kGrowableHeaderSize = 12;
const u32 kHeaderSizeMask = 15;
const u32 kOneReference = 16;

struct StaticRep {
  u32 header;
  char text[4];
};

// The null and the empty string. They are never counted, written or freed.
StaticRep null_rep = {kOneReference + kExactHeaderSize, {0, 0, 0, 0}};
StaticRep empty_rep = {kOneReference + kExactHeaderSize, {0, 0, 0, 0}};

// The header word comes last so that header_of finds it just before the text in both kinds of
// block.
struct GrowableFields {
  u32 end;
  u32 capacity;
  u32 header;
};

u32 &header_of(char *text) { return *reinterpret_cast<u32 *>(text - sizeof(u32)); }

GrowableFields *fields_of(char *text) {
  return reinterpret_cast<GrowableFields *>(text - kGrowableHeaderSize);
}

bool is_static(const char *text) { return text == null_rep.text || text == empty_rep.text; }

bool is_growable(char *text) { return (header_of(text) & kHeaderSizeMask) == kGrowableHeaderSize; }

// Edits in place need this to hold: another holder of the block would see the change, and an exact
// block has no end field to update.
bool is_unshared_growable(char *text) { return is_growable(text) && header_of(text) / kOneReference == 1; }

void add_reference(char *text) {
  if (!is_static(text)) header_of(text) += kOneReference;
}

// Sizes are worked out in 64 bits; a block the allocator cannot describe is
// out of memory.
u32 block_size(u64 bytes) { return gen_size_to_u32(bytes, UINT32_MAX); }

// No terminator is written here: the code counts on the hook returning a zeroed block. With a NULL
// source the caller fills in the n characters.
char *new_exact(const char *source, u64 n) {
  char *block = (char *)gen_calloc_hook(1, block_size(n + kExactHeaderSize + 1));
  char *text = block + kExactHeaderSize;
  header_of(text) = kOneReference + kExactHeaderSize;
  if (source != NULL) memcpy(text, source, n);
  return text;
}

// A growable block sized for content characters, holding a copy of the
// first length characters of source.
char *new_growable(const char *source, u32 length, u64 content) {
  // The capacity counts the terminator too. Content of 10 gives 29, in a block of 41 bytes.
  u64 capacity = (content + 1) * 2 + 7;
  char *block = (char *)gen_calloc_hook(1, block_size(capacity + kGrowableHeaderSize));
  char *text = block + kGrowableHeaderSize;
  GrowableFields *fields = fields_of(text);
  fields->end = length;
  fields->capacity = (u32)capacity;
  fields->header = kOneReference + kGrowableHeaderSize;
  memcpy(text, source, length);
  return text;
}

// The representation for n characters of plain text.
char *rep_for_text(const char *text, i64 n) {
  if (text == NULL) return null_rep.text;
  if (n <= 0 || text[0] == '\0') return empty_rep.text;
  return new_exact(text, (u64)n);
}

// The representation for the concatenation of count parts.
char *rep_for_concat(const char *const *parts, int count) {
  u64 total = 0;
  bool given = false;
  for (int i = 0; i < count; i++) {
    total += (u64)gen_strlen(parts[i]);
    given = given || parts[i] != NULL;
  }
  // An empty result is null only when all parts are NULL; one empty part makes it the empty
  // string.
  if (total == 0) return given ? empty_rep.text : null_rep.text;
  char *text = new_exact(NULL, total);
  char *position = text;
  for (int i = 0; i < count; i++) {
    size_t length = (size_t)gen_strlen(parts[i]);
    if (length > 0) memcpy(position, parts[i], length);
    position += length;
  }
  return text;
}

// The first characters compare as signed bytes, the rest as unsigned bytes
// (strcmp compares unsigned).
i32 order(const char *a, const char *b) {
  int first = (signed char)a[0] - (signed char)b[0];
  // Equal first characters that are NUL mean both texts end here; going on would read past the
  // terminators.
  if (first != 0 || a[0] == '\0') return first;
  return strcmp(a + 1, b + 1);
}

// A backslash alone does not call for quotes, yet it is doubled once another character has brought
// them in.
bool is_quote_trigger(char ch) { return ch == ' ' || ch == '"' || ch == '\''; }

bool needs_backslash(char ch) { return ch == '\\' || ch == '"'; }

// The address of the terminator counts as inside.
bool points_into(const char *pointer, const char *text, u32 length) {
  uintptr_t address = (uintptr_t)pointer;
  return address >= (uintptr_t)text && address <= (uintptr_t)text + length;
}

}  // namespace

UTString::UTString() : text_(null_rep.text) {}

UTString::UTString(const char *text) : text_(rep_for_text(text, text != NULL ? (i64)strlen(text) : 0)) {}

UTString::UTString(const char *text, int length) : text_(rep_for_text(text, length)) {}

UTString::UTString(const UTString &other) : text_(other.text_) { add_reference(text_); }

UTString::~UTString() { releaseRep(text_); }

void UTString::releaseRep(char *text) {
  if (is_static(text)) return;
  u32 &header = header_of(text);
  // Above 32 there are at least two references (36 or 44), so one is taken off. 20 and 28 are a
  // last reference, and the low bits then give the distance back to the start of the block.
  if (header > 2 * kOneReference) {
    header -= kOneReference;
  } else {
    gen_free_hook(text - (header & kHeaderSizeMask));
  }
}

// The new representation is in place before the old one goes, so that the
// new one may have been built from the old text.
void UTString::replaceRep(char *text) {
  char *old = text_;
  text_ = text;
  releaseRep(old);
}

u32 UTString::length() const {
  if (is_growable(text_)) return fields_of(text_)->end;
  return (u32)strlen(text_);
}

bool UTString::isNull() const { return text_ == null_rep.text; }

void UTString::clear() { replaceRep(null_rep.text); }

UTString &UTString::operator=(const UTString &other) {
  if (text_ == other.text_) return *this;
  add_reference(other.text_);
  replaceRep(other.text_);
  return *this;
}

UTString &UTString::operator=(const char *text) {
  if (text == text_) return *this;
  replaceRep(rep_for_text(text, text != NULL ? (i64)strlen(text) : 0));
  return *this;
}

UTString &UTString::assign(const char *text, int n) {
  replaceRep(rep_for_text(text, n));
  return *this;
}

// NULL or a length below 1 makes the null string and a leading NUL the empty one, both without
// quotes.
UTString &UTString::assignQuoted(const char *text, int n) {
  if (text == NULL || n < 1) {
    clear();
  } else if (text[0] == '\0') {
    replaceRep(empty_rep.text);
  } else {
    char *quoted = new_exact(NULL, quotedLength(text, n));
    writeQuoted(quoted, text, n);
    replaceRep(quoted);
  }
  return *this;
}

UTString &UTString::assignQuoted(const char *text) {
  // NULL leaves the string unchanged here, whereas the form with a length clears it.
  if (text == NULL) return *this;
  return assignQuoted(text, (int)strlen(text));
}

UTString &UTString::assignConcat(const char *a, const char *b) {
  const char *parts[] = {a, b};
  replaceRep(rep_for_concat(parts, 2));
  return *this;
}

UTString &UTString::assignConcat3(const char *a, const char *b, const char *c) {
  const char *parts[] = {a, b, c};
  replaceRep(rep_for_concat(parts, 3));
  return *this;
}

// Needs a growable block with length below its capacity, since the terminator is written at that
// index.
void UTString::setEnd(u64 length) {
  fields_of(text_)->end = (u32)length;
  text_[length] = '\0';
}

// Afterwards no copy shares this string's block. The text may have moved, so pointers into it
// taken before can be stale.
void UTString::makeGrowable() {
  if (is_unshared_growable(text_)) return;
  u32 old_length = length();
  replaceRep(new_growable(text_, old_length, old_length));
}

// Lengthens the string by n characters and returns where they go, for the caller to fill. The
// caller must pass *previous to releaseRep after its last read of the source. With a new block,
// that drops the string's hold on the old one; in place, previous is the current block, and the
// release only takes off the extra reference.
char *UTString::growForAppend(u32 n, char **previous) {
  u32 old_length = length();
  u64 new_end = (u64)old_length + n;
  *previous = text_;
  // The strict comparison leaves a byte for the NUL: with capacity 29 the string grows in place up
  // to 28 characters and moves at 29.
  if (is_unshared_growable(text_) && new_end < fields_of(text_)->capacity) {
    // The caller's release of the previous representation takes this back.
    header_of(text_) += kOneReference;
  } else {
    text_ = new_growable(text_, old_length, new_end);
  }
  setEnd(new_end);
  return text_ + old_length;
}

// The old block is released before the return, so what the caller fills in must not be read from
// this string's former text.
char *UTString::appendSpace(u32 n) {
  char *previous;
  char *position = growForAppend(n, &previous);
  releaseRep(previous);
  return position;
}

char *UTString::allocate(u32 n) {
  replaceRep(new_exact(NULL, n));
  return text_;
}

UTString &UTString::append(const char *text, int n) {
  if (text == NULL || n <= 0) return *this;
  char *previous;
  char *position = growForAppend((u32)n, &previous);
  memmove(position, text, (size_t)n);
  releaseRep(previous);
  return *this;
}

UTString &UTString::appendQuoted(const char *text, int n) {
  if (text == NULL || n <= 0) return *this;
  char *previous;
  char *position = growForAppend(quotedLength(text, n), &previous);
  writeQuoted(position, text, n);
  releaseRep(previous);
  return *this;
}

UTString &UTString::appendQuoted(const char *text) {
  if (text == NULL) return *this;
  return appendQuoted(text, (int)strlen(text));
}

UTString &UTString::appendMaybeQuoted(const char *text, int n) {
  if (text == NULL) return *this;
  return needsQuotes(text, n) ? appendQuoted(text, n) : append(text, n);
}

UTString &UTString::appendMaybeQuoted(const char *text) {
  if (text == NULL) return *this;
  return appendMaybeQuoted(text, (int)strlen(text));
}

UTString &UTString::operator+=(const char *text) {
  if (text == NULL) return *this;
  return append(text, (int)strlen(text));
}

UTString &UTString::operator+=(char ch) {
  // A NUL would make the recorded end disagree with what strlen finds.
  if (ch == '\0') return *this;
  return append(&ch, 1);
}

UTString &UTString::operator+=(const UTString &other) { return append(other.text_, (int)other.length()); }

// The text goes one character behind the old end: the arguments may point
// into this string's own text, whose terminator must stay in place until
// they have been read. The old block is released only afterwards. Room is
// reserved even for an empty output, so that the result is never the null
// string.
char *UTString::reservePrintf(void *owner, size_t length) {
  PrintfRoom *room = (PrintfRoom *)owner;
  room->position = room->string->growForAppend(gen_size_to_u32((u64)length + 1, UINT32_MAX), &room->previous);
  return room->position + 1;
}

UTString &UTString::vappendf(const char *format, va_list args) {
  PrintfRoom room = {this, NULL, NULL};
  size_t written;
  gen_vformat_reserved(&room, reservePrintf, format, args, &written);
  // Closes the one-character gap. When ab appends itself and an exclamation mark, 4 characters are
  // reserved, the output lands at 3 to 5 and moves to 2 to 4, and the end becomes 5.
  memmove(room.position, room.position + 1, written);
  setEnd((u64)(room.position - text_) + written);
  releaseRep(room.previous);
  return *this;
}

UTString &UTString::appendf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vappendf(format, args);
  va_end(args);
  return *this;
}

UTString &UTString::vsprintf(const char *format, va_list args) {
  // Keeps the old text alive for arguments that point into it.
  UTString previous(*this);
  clear();
  return vappendf(format, args);
}

UTString &UTString::sprintf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsprintf(format, args);
  va_end(args);
  return *this;
}

void UTString::setChar(int index, char ch) { replaceChar(index, ch); }

// An index outside the text changes nothing and answers NUL. Storing a NUL shortens the string: at
// index 2, abcdef becomes ab.
char UTString::replaceChar(int index, char ch) {
  if (index < 0 || (u32)index >= length()) return '\0';
  makeGrowable();
  char old = text_[index];
  text_[index] = ch;
  if (ch == '\0') setEnd((u32)index);
  return old;
}

void UTString::erase(int pos, u32 n) {
  u32 old_length = length();
  if (n == 0 || pos < 0 || (u32)pos >= old_length) return;
  makeGrowable();
  if (n == UINT32_MAX || (u64)pos + n >= old_length) {
    setEnd((u32)pos);
    return;
  }
  // Taking 2 characters at 1 out of abcdef moves the last 3 down and leaves adef.
  memmove(text_ + pos, text_ + pos + n, old_length - pos - n);
  setEnd(old_length - n);
}

void UTString::replace(int pos, u32 n, const char *text) {
  u32 old_length = length();
  if (pos < 0 || (u32)pos > old_length) return;
  // A range running past the end is cut to the text; pos equal to the length gives an empty range,
  // so the text is appended.
  u32 range = n < old_length - pos ? n : old_length - pos;
  UTString own_copy;
  if (text == NULL) text = "";
  // The edit would move or overwrite text taken from this string, so that is copied first.
  if (points_into(text, text_, old_length)) {
    own_copy = text;
    text = own_copy.text_;
  }
  u32 count = (u32)strlen(text);
  if (count == 0 && range == 0) return;
  if (count > range) {
    char *previous;
    growForAppend(count - range, &previous);
    // The tail has to move before the new text covers its old place: replacing 2 characters at 1
    // of abcdef by WXYZ moves def from 3 to 5 and gives aWXYZdef.
    memmove(text_ + pos + count, text_ + pos + range, old_length - pos - range);
    memcpy(text_ + pos, text, count);
    releaseRep(previous);
  } else {
    // erase returns at once when both lengths are equal, so the block is made private here.
    // Otherwise the surplus goes first and the remainder is overwritten: 4 characters at 1 of
    // abcdef replaced by X leave aef, then aXf.
    makeGrowable();
    erase(pos, range - count);
    memcpy(text_ + pos, text, count);
  }
}

bool UTString::needsQuotes(const char *text, int n) {
  if (text == NULL) return false;
  for (int i = 0; i < n && text[i] != '\0'; i++) {
    if (is_quote_trigger(text[i])) return true;
  }
  return false;
}

// Must count exactly what writeQuoted writes, as the result is the room reserved for it: a"b takes
// 6, for two quotes, three characters and one backslash. Neither stops at a NUL within n.
u32 UTString::quotedLength(const char *text, int n) {
  u32 length = 2;
  for (int i = 0; text != NULL && i < n; i++) length += needs_backslash(text[i]) ? 2 : 1;
  return length;
}

void UTString::writeQuoted(char *destination, const char *text, int n) {
  *destination++ = '"';
  for (int i = 0; text != NULL && i < n; i++) {
    if (needs_backslash(text[i])) *destination++ = '\\';
    *destination++ = text[i];
  }
  *destination = '"';
}

// Here n is the modulus, not a length: ab with 100 is 97 * 16 + 98 = 1650, which gives 50.
u32 UTString::hash(const char *text, u32 n) {
  if (text == NULL || text[0] == '\0' || n == 0) return 0;
  u32 h = 0;
  for (int i = 0; text[i] != '\0'; i++) {
    h = h * 16 + (unsigned char)text[i];
    // Six ASCII characters reach at most 142047087, below 2 to the 28th, so for such text the top
    // four bits need folding only from the seventh on.
    if (i < 6) continue;
    u32 g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h % n;
}

// An n of -1 means the rest of the text. A start outside the text, an n of 0 or any other negative
// n gives the null string, and a request for the whole text shares the block instead of copying
// it.
UTString UTString::substr(int pos, int n) const {
  u32 text_length = length();
  if (pos < 0 || (u32)pos >= text_length || n == 0) return UTString();
  if (pos == 0 && n > 0 && (u32)n >= text_length) return *this;
  u32 rest = text_length - pos;
  if (n < -1) return UTString();
  u32 count = (n == -1 || (u32)n >= rest) ? rest : (u32)n;
  return UTString(text_ + pos, (int)gen_strnlen(text_ + pos, count));
}

int UTString::copyOut(char *buffer, int n, int pos) const {
  u32 text_length = length();
  if (pos < 0 || (u32)pos > text_length) return 0;
  // The terminator counts as available, so -1 copies it too: abc from 1 gives 3 bytes. A smaller n
  // can leave the copy without one.
  i32 available = (i32)(text_length + 1 - pos);
  i32 count = n == -1 ? available : minInt(n, available);
  if (count <= 0) return 0;
  memcpy(buffer, text_ + pos, (size_t)count);
  return count;
}

i32 UTString::find(char ch, int pos) const {
  u32 text_length = length();
  if (pos < 0 || (u32)pos > text_length) return -1;
  // The search includes the terminator, so looking for NUL finds the length.
  const char *found = (const char *)memchr(text_ + pos, ch, text_length - pos + 1);
  return found != NULL ? (i32)(found - text_) : -1;
}

i32 UTString::find(const char *text, int pos) const {
  if (pos < 0 || (u32)pos > length()) return -1;
  const char *found = strstr(text_ + pos, text != NULL ? text : "");
  return found != NULL ? (i32)(found - text_) : -1;
}

// pos bounds the end of the match, not its start: in abcabc, abc is found at 3 with pos 6 but at 0
// with pos 5.
i32 UTString::rfind(const char *text, int pos) const {
  i64 text_length = length();
  if (pos == -1) pos = (int)text_length;
  i64 start = (i64)pos - gen_strlen(text);
  if (start < 0 || pos > text_length) return -1;
  for (i64 i = start; i >= 0; i--) {
    if (gen_has_prefix(text_ + i, text)) return (i32)i;
  }
  return -1;
}

i32 UTString::compare(const UTString &other) const { return order(text_, other.text_); }

i32 UTString::compare(const char *text) const { return order(text_, text != NULL ? text : ""); }

UTString UTString::wordWrap(int width, const char *firstPrefix, const char *continuationPrefix,
                            int *breaks) const {
  UTString out(firstPrefix);
  const char *rest = text_;
  i64 rest_length = (i64)strlen(text_);
  i64 usable = width > 0 ? width - 1 : 0;
  i64 available = usable - gen_strlen(firstPrefix);
  int break_count = 0;
  while (rest_length > 0) {
    i64 last = rest_length - 1;
    i64 limit = last < available ? last : available;
    i64 break_at = -1;
    bool at_newline = false;
    // Keeps the last blank before the limit; a word too long for the line runs on to the first
    // blank after it. The final character is not examined, so a trailing newline or blank starts
    // no new line.
    for (i64 i = 0; i < last && (i < limit || break_at < 0); i++) {
      if (rest[i] == '\n') {
        break_at = i;
        at_newline = true;
        break;
      }
      if (rest[i] == ' ' || rest[i] == '\t') break_at = i;
    }
    if (break_at < 0 || (!at_newline && rest_length <= available)) {
      out.append(rest, (int)rest_length);
      break;
    }
    // The blank or newline at break_at gives way to the line break. Width 7 without prefixes
    // leaves 6 columns, and aa bb cc breaks at 5 into aa bb and cc.
    out.append(rest, (int)break_at);
    out += '\n';
    out += continuationPrefix;
    rest += break_at + 1;
    rest_length -= break_at + 1;
    available = usable - gen_strlen(continuationPrefix);
    break_count++;
  }
  if (breaks != NULL) *breaks = break_count;
  return out;
}

UTString &UTString::wrap(int width, const char *firstPrefix, const char *continuationPrefix, int *breaks) {
  *this = wordWrap(width, firstPrefix, continuationPrefix, breaks);
  return *this;
}

bool operator<(const UTString &a, const UTString &b) { return a.compare(b) < 0; }

// The NULL test matters because compare takes NULL for empty text, and a first byte of 0x80 or
// more, read as negative, sorts below that.
bool operator<(const UTString &a, const char *b) { return b != NULL && a.compare(b) < 0; }

// The null and the empty string are equal here; isNull tells them apart.
bool operator==(const UTString &a, const UTString &b) {
  return a.text() == b.text() || strcmp(a.text(), b.text()) == 0;
}

bool operator==(const UTString &a, const char *b) {
  if (b == a.text()) return true;
  if (b == NULL) return a.text()[0] == '\0';
  return strcmp(a.text(), b) == 0;
}

bool operator!=(const UTString &a, const UTString &b) { return !(a == b); }

bool operator!=(const UTString &a, const char *b) { return !(a == b); }

UTString operator+(const UTString &a, const UTString &b) {
  UTString result;
  result.assignConcat(a.text(), b.text());
  return result;
}

UTString operator+(const char *a, const UTString &b) {
  UTString result;
  result.assignConcat(a, b.text());
  return result;
}

UTString operator+(const UTString &a, const char *b) {
  UTString result;
  result.assignConcat(a.text(), b);
  return result;
}

// All three constructors start both words at 0; no argument sets them.
UTNamedValue::UTNamedValue() : value(0), name(), word1(0), word2(0) {}

UTNamedValue::UTNamedValue(const UTString &name, i32 value) : value(value), name(name), word1(0), word2(0) {}

UTNamedValue::UTNamedValue(const char *name, i32 value) : value(value), name(name), word1(0), word2(0) {}

UTNamedValue::~UTNamedValue() {}
