#include "stp_ascii_codec.h"

#include <string.h>

#include "gen_alloc.h"
#include "gen_number.h"
#include "genout.h"
#include "stp_message.h"

namespace {

// The fewest characters an array element takes: one character and a space.
const u32 kMinElementChars = 2;

// Marks a saved position whose struct or array was really opened (not
// missing); offsets stay far below it, as frames do.
const u32 kScopeOpened = 0x80000000u;

bool ends_word(char c) { return c == '\0' || c == ' ' || c == '}' || c == ']'; }

const char *skip_word(const char *p) {
  while (!ends_word(*p)) p++;
  return p;
}

// From an opening quote to its closing quote, or to the NUL when there is
// none.
const char *closing_quote(const char *p) {
  p++;
  while (*p != '\0' && *p != '"') p += p[0] == '\\' && p[1] != '\0' ? 2 : 1;
  return p;
}

const char *skip_quoted(const char *p) {
  p = closing_quote(p);
  return *p == '"' ? p + 1 : p;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_value(char c) { return c == '"' || c == '{' || c == '[' || c == '('; }

// The ')' that closes the count in parentheses at p, or nullptr when what
// follows the '(' is not a count (a number and spaces): the search never
// looks past the count, so an unclosed '(' costs only its own few bytes.
const char *count_close(const char *p) {
  p++;
  while (*p == ' ' || *p == '+' || *p == '-' || *p == 'x' || *p == 'X' || hex_digit(*p) >= 0) p++;
  return *p == ')' ? p : nullptr;
}

// A struct or array: up to the bracket that closes the first one, quoted
// strings skipped whole. Counting depth instead of recursing keeps deep
// nesting from a peer off the stack.
const char *skip_bracketed(const char *p) {
  u32 depth = 0;
  while (*p != '\0') {
    char c = *p;
    if (c == '"') {
      p = skip_quoted(p);
      continue;
    }
    p++;
    if (c == '{' || c == '[') {
      depth++;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      break;
    }
  }
  return p;
}

// "0x" and the digits without leading zeros, or exactly `width` digits.
void put_hex(UTByteBuffer &buffer, u32 value, int width) {
  char text[9];
  int n = 0;
  do {
    text[8 - n++] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0 || n < width);
  char out[9];
  memcpy(out, text + 9 - n, n);
  out[n] = '\0';
  buffer.putText(out);
}

void put_name(UTByteBuffer &buffer, const char *name) {
  buffer.putText(name);
  buffer.putU8(':');
}

// Copies the quoted string at p (its opening quote) without its escapes.
char *unescape(const char *p, const char **end) {
  const char *q = p + 1;
  size_t length = 0;
  for (; *q != '\0' && *q != '"'; q++, length++)
    if (*q == '\\' && *++q == '\0') break;
  char *copy = (char *)gen_calloc_hook((unsigned)length + 1, 1);
  char *to = copy;
  for (q = p + 1; *q != '\0' && *q != '"'; q++) {
    if (*q == '\\') {
      if (*++q == '\0') break;
      *to++ = *q == 'n' ? '\n' : *q;
    } else {
      *to++ = *q;
    }
  }
  *end = *q == '"' ? q + 1 : q;
  return copy;
}

// The end of the name of the item at p: its colon when it has one, else
// where its bare value begins or its word ends.
const char *item_name_end(const char *p) {
  if (starts_value(*p)) return p;
  while (!ends_word(*p) && *p != ':' && *p != '"') p++;
  return p;
}

// The item after the one at p: a named value or a bare one.
const char *next_item(const char *p) {
  const char *name_end = item_name_end(p);
  return stp_ascii_skip_value(*name_end == ':' ? stp_ascii_skip_spaces(name_end + 1) : p);
}

bool item_named(const char *p, const char *name) {
  size_t length = strlen(name);
  return strncmp(p, name, length) == 0 && p[length] == ':';
}

}  // namespace

const char *stp_ascii_skip_spaces(const char *text) {
  while (*text == ' ') text++;
  return text;
}

const char *stp_ascii_skip_value(const char *text) {
  const char *p = text;
  // A count in parentheses belongs to the array behind it.
  while (*p == '(') {
    const char *close = count_close(p);
    if (close == nullptr) return stp_ascii_skip_spaces(skip_word(p));
    p = stp_ascii_skip_spaces(close + 1);
  }
  if (*p == '"')
    p = skip_quoted(p);
  else if (*p == '{' || *p == '[')
    p = skip_bracketed(p);
  else
    p = skip_word(p);
  return stp_ascii_skip_spaces(p);
}

u64 stp_ascii_parse_number(const char *text, const char **end) {
  const char *p = text;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  u64 value = 0;
  if (p[0] == '0' && p[1] == 'x') {
    for (p += 2; hex_digit(*p) >= 0; p++) value = value * 16 + (u64)hex_digit(*p);
  } else {
    for (; *p >= '0' && *p <= '9'; p++) value = value * 10 + (u64)(*p - '0');
  }
  *end = p;
  return negative ? 0 - value : value;
}

// ---------------------------------------------------------------- writers

STPMessage::STPMessage(const char *text) : STPMessage(0, 0, 0, 0, 0, 0, 0, 0) {
  asciiAppendRaw(text);
  if (text != nullptr && text[0] != '\0') buffer_.putU8(' ');
  // The terminator stands behind the text without being part of it.
  u32 end = buffer_.writeOffset();
  for (int i = 0; i < 4; i++) buffer_.putU8(0);
  buffer_.setWriteOffset(end);
}

void STPMessage::asciiPutU32(const char *name, u32 value) {
  put_name(buffer_, name);
  asciiAppendU32(value);
}

void STPMessage::asciiPutU64(const char *name, u32 low, u32 high) {
  put_name(buffer_, name);
  asciiAppendU64(low, high);
}

void STPMessage::asciiAppendU32(u32 value) {
  buffer_.putText("0x");
  put_hex(buffer_, value, 1);
  buffer_.putU8(' ');
}

void STPMessage::asciiAppendU64(u32 low, u32 high) {
  buffer_.putText("0x");
  put_hex(buffer_, high, 1);
  put_hex(buffer_, low, 8);
  buffer_.putU8(' ');
}

void STPMessage::asciiPutString(const char *name, const char *text) {
  put_name(buffer_, name);
  asciiAppendQuoted(text);
}

void STPMessage::asciiAppendQuoted(const char *text) {
  if (text == nullptr) {
    buffer_.putText("null ");
    return;
  }
  buffer_.putU8('"');
  for (const char *p = text; *p != '\0'; p++) {
    if (*p == '\\' || *p == '"') buffer_.putU8('\\');
    if (*p == '\n') {
      buffer_.putText("\\n");
      continue;
    }
    buffer_.putU8((u8)*p);
  }
  buffer_.putText("\" ");
}

void STPMessage::asciiPutWord(const char *name, const char *word) {
  put_name(buffer_, name);
  asciiAppendWord(word);
}

void STPMessage::asciiPutRawQuoted(const char *name, const char *text) {
  put_name(buffer_, name);
  asciiAppendRawQuoted(text);
}

void STPMessage::asciiAppendRaw(const char *text) { buffer_.putText(text); }

void STPMessage::asciiAppendRawQuoted(const char *text) {
  buffer_.putU8('"');
  buffer_.putText(text);
  buffer_.putText("\" ");
}

void STPMessage::asciiAppendWord(const char *word) {
  buffer_.putText(word);
  buffer_.putU8(' ');
}

void STPMessage::asciiBeginArray(const char *name, i32 count) {
  put_name(buffer_, name);
  asciiBeginUnnamedArray(count);
}

void STPMessage::asciiBeginUnnamedArray(i32 count) {
  if (count >= 0) {
    buffer_.putText("(0x");
    put_hex(buffer_, (u32)count, 1);
    buffer_.putText(" )");
  }
  buffer_.putText("[ ");
}

void STPMessage::asciiEndArray() { buffer_.putText(" ] "); }

void STPMessage::asciiBeginNamedStruct(const char *name) {
  put_name(buffer_, name);
  asciiBeginStruct();
}

void STPMessage::asciiBeginStruct() { buffer_.putText("{ "); }
void STPMessage::asciiEndStruct() { buffer_.putText(" } "); }

// ---------------------------------------------------------------- readers

const char *STPMessage::asciiTextEnd() {
  if (textEnd_ == 0) {
    const char *body = textAt(scopeStart_);
    textEnd_ = offsetOf(body + strlen(body));
  }
  return textAt(textEnd_);
}

void STPMessage::asciiMoveToEnd() {
  asciiSetCursor(asciiTextEnd());
  nextItem_ = textEnd_;
}

const char *STPMessage::asciiSkipValue(const char *position) { return stp_ascii_skip_value(position); }

const char *STPMessage::asciiFindField(const char *name) {
  const char *next = stp_ascii_skip_spaces(textAt(nextItem_));
  bool inOrder = next == stp_ascii_skip_spaces(asciiCursor());
  asciiSetCursor(next);
  if (*next == ']') return nullptr;
  for (const char *p = next;;) {
    if (*p == '}' || *p == '\0') return nullptr;
    if (item_named(p, name)) {
      const char *value = stp_ascii_skip_spaces(p + strlen(name) + 1);
      asciiSetCursor(value);
      if (inOrder) nextItem_ = offsetOf(stp_ascii_skip_value(value));
      return value;
    }
    inOrder = false;
    // A bare value is stepped over as one: a search for the next colon would
    // run past the end of the struct, for every field looked up.
    p = next_item(p);
    if (*p == ']') return nullptr;
  }
}

u32 STPMessage::asciiGetU32(const char *name) { return (u32)asciiGetU64(name); }

u64 STPMessage::asciiGetU64(const char *name) {
  const char *value = asciiFindField(name);
  if (value == nullptr) return 0;
  const char *end;
  u64 number = stp_ascii_parse_number(value, &end);
  asciiSetCursor(end);
  return number;
}

char *STPMessage::asciiGetString(const char *name) {
  if (asciiFindField(name) == nullptr) return nullptr;
  return asciiParseString();
}

char *STPMessage::asciiParseString() {
  // Strings of an array follow "[ " or the space behind the previous one.
  const char *p = stp_ascii_skip_spaces(asciiCursor());
  if (*p == '"') {
    const char *end;
    char *copy = unescape(p, &end);
    asciiSetCursor(end);
    return copy;
  }
  if (strncmp(p, "null", 4) == 0 && (p[4] == ' ' || p[4] == '\0')) asciiSetCursor(stp_ascii_skip_spaces(p + 4));
  return nullptr;
}

const char *STPMessage::asciiGetWord(const char *name, u32 *length) {
  const char *value = asciiFindField(name);
  if (value == nullptr) {
    *length = 0;
    return "";
  }
  const char *end = skip_word(value);
  *length = (u32)(end - value);
  asciiSetCursor(end);
  return value;
}

const char *STPMessage::asciiNextWord(u32 *length) {
  const char *word = stp_ascii_skip_spaces(asciiCursor());
  const char *end = skip_word(word);
  *length = (u32)(end - word);
  asciiSetCursor(stp_ascii_skip_spaces(end));
  return word;
}

const char *STPMessage::asciiPeekWord(u32 *length) {
  const char *word = stp_ascii_skip_spaces(asciiCursor());
  const char *end = skip_word(word);
  *length = (u32)(end - word);
  nextItem_ = offsetOf(stp_ascii_skip_spaces(end));
  return word;
}

const char *STPMessage::asciiNextItem(u32 *nameLength, const char **value) {
  *nameLength = 0;
  *value = nullptr;
  const char *item = stp_ascii_skip_spaces(textAt(nextItem_));
  asciiSetCursor(item);
  if (*item == ']' || *item == '}' || *item == '\0') return nullptr;
  const char *name_end = item_name_end(item);
  if (*name_end != ':') {
    asciiMoveToEnd();
    return nullptr;
  }
  *nameLength = (u32)(name_end - item);
  *value = stp_ascii_skip_spaces(name_end + 1);
  asciiSetCursor(*value);
  nextItem_ = offsetOf(stp_ascii_skip_value(*value));
  return item;
}

const char *STPMessage::asciiNextValue(u32 *length) {
  const char *value = stp_ascii_skip_spaces(asciiCursor());
  *length = 0;
  if (*value == ']' || *value == '}' || *value == '\0') return nullptr;
  const char *after = stp_ascii_skip_value(value);
  const char *end = after;
  while (end > value && end[-1] == ' ') end--;
  *length = (u32)(end - value);
  asciiSetCursor(after);
  return value;
}

const char *STPMessage::asciiGetStringRef(const char *name, u32 *length) {
  const char *value = asciiFindField(name);
  *length = 0;
  if (value == nullptr || *value != '"') return "";
  const char *close = closing_quote(value);
  *length = (u32)(close - value - 1);
  asciiSetCursor(*close == '"' ? close + 1 : close);
  return value + 1;
}

u32 STPMessage::asciiGetArraySize(u32 *saved, const char *name) {
  const char *value = asciiFindField(name);
  *saved = nextItem_;
  return asciiOpenArray(value, name, saved);
}

u32 STPMessage::asciiEnterNextArray(u32 *saved) {
  *saved = nextItem_;
  return asciiOpenArray(stp_ascii_skip_spaces(asciiCursor()), "at the cursor", saved);
}

u32 STPMessage::asciiOpenArray(const char *value, const char *name, u32 *saved) {
  if (value == nullptr) {
    asciiMoveToEnd();
    return 0;
  }
  if (*value == '[') {
    const char *inside = stp_ascii_skip_spaces(value + 1);
    if (*inside != ']') gen_warning("unspecified stp ascii array size\n");
    asciiOpenScope(value + 1, saved);
    return 0;
  }
  if (*value != '(') {
    asciiMoveToEnd();
    return 0;
  }
  u32 count = gen_strtoul(value + 1, nullptr, 0);
  const char *close = count_close(value);
  const char *open = close != nullptr ? stp_ascii_skip_spaces(close + 1) : asciiTextEnd();
  if (*open == '[') {
    asciiOpenScope(open + 1, saved);
  } else {
    asciiMoveToEnd();
  }
  // The count comes from the peer and callers loop over it: no more elements
  // than the text left could hold.
  u32 left = (u32)(asciiTextEnd() - textAt(nextItem_));
  if (count > left / kMinElementChars) {
    gen_warning("stp ascii array %s announces %u elements, more than its text holds\n", name, count);
    count = left / kMinElementChars;
  }
  return count;
}

void STPMessage::asciiOpenScope(const char *inside, u32 *saved) {
  asciiSetCursor(inside);
  nextItem_ = offsetOf(inside);
  *saved |= kScopeOpened;
}

// Skips what is left of the array or struct, items or bare values, and steps
// over its closing bracket.
void STPMessage::asciiLeave(u32 *saved) {
  u32 before = *saved & ~kScopeOpened;
  const char *p = stp_ascii_skip_spaces(asciiCursor());
  while (*p != ']' && *p != '}' && *p != '\0') {
    const char *next = next_item(p);
    p = stp_ascii_skip_spaces(next == p ? p + 1 : next);
  }
  // A struct or array that was never closed holds the rest of the text, so
  // every enclosing scope ends with it and the reader stays at the end: an
  // element loop then stops instead of entering the same struct again. A
  // missing one left the reader at the end too; reading goes on where it was
  // before the enter, so that one missing item does not hide the rest of the
  // enclosing scope.
  if (*p == '\0' && (*saved & kScopeOpened)) {
    asciiMoveToEnd();
    return;
  }
  asciiSetCursor(*p == '\0' ? textAt(before) : p + 1);
  nextItem_ = before;
}

void STPMessage::asciiLeaveArray(u32 *saved) { asciiLeave(saved); }
void STPMessage::asciiLeaveStruct(u32 *saved) { asciiLeave(saved); }

void STPMessage::asciiEnterStruct(u32 *saved, const char *name) {
  const char *value = asciiFindField(name);
  *saved = nextItem_;
  if (value == nullptr || *value != '{') {
    asciiMoveToEnd();
    return;
  }
  asciiOpenScope(value + 1, saved);
}

void STPMessage::asciiEnterNextStruct(u32 *saved) {
  const char *p = stp_ascii_skip_spaces(asciiCursor());
  *saved = nextItem_;
  if (*p != '{') {
    asciiMoveToEnd();
    return;
  }
  asciiOpenScope(p + 1, saved);
}
