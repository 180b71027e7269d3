#include "json_parse.h"

#include <stdarg.h>
#include <string.h>

#include "gen_exit.h"
#include "ut_charbuffer.h"

namespace {

struct JsParser {
  UTString error;  // null while no error was recorded
  const char *cursor;
  const char *end;  // the text's terminating NUL
  int depth;        // containers open around the cursor
  // Set when the nesting limit is hit: every open container returns at once,
  // so that the levels above add no messages that quote the rest of the text.
  bool abandoned;
  bool error_full;  // the error text reached its limit; later errors are left out
  u64 tree_bytes;   // what the tree built so far takes, as JsCharge counts it
};

// An error quotes this much of the rest of the text, and its whole text
// stops growing near this size: every enclosing level of a deep text adds a
// line, and a peer must not make us build megabytes of it.
const size_t QUOTE_LIMIT = 40;
const u32 ERROR_TEXT_LIMIT = 8192;

// The rest of the text from a position, as an error quotes it: cut at
// QUOTE_LIMIT bytes, with "..." when cut.
class JsQuote {
 public:
  JsQuote(const char *from, const char *end) {
    size_t n = (size_t)(end - from);
    if (n > QUOTE_LIMIT) n = QUOTE_LIMIT;
    memcpy(text_, from, n);
    strcpy(text_ + n, (size_t)(end - from) > QUOTE_LIMIT ? "..." : "");
  }
  const char *text() const { return text_; }

 private:
  char text_[QUOTE_LIMIT + 4];
};

}  // namespace

// The file named by the parser's assertion messages, kept to the letter
// because readers of those messages match the text exactly.
static const char JS_SOURCE_PATH[] = "../src/shared/json/json_parse.cc";

// Checks that hold for every input: a parser is entered only on its opening
// character, and allocation never fails.
#define JS_CHECK(condition) gen_assert((condition), #condition, JS_SOURCE_PATH, __LINE__, 0)

static JsNode *JsParseValue(JsParser *parser);

static void JsParseError(JsParser *parser, const char *format, ...) GEN_PRINTF(2, 3);

static void JsParseError(JsParser *parser, const char *format, ...) {
  if (parser->error_full) return;
  if (parser->error.length() >= ERROR_TEXT_LIMIT) {
    parser->error += "\nError: further errors left out";
    parser->error_full = true;
    return;
  }
  if (!parser->error.isNull()) parser->error += "\n";
  parser->error += "Error: ";
  va_list args;
  va_start(args, format);
  parser->error.vappendf(format, args);
  va_end(args);
}

// What the allocator takes besides the bytes asked for, per block.
const u64 BLOCK_OVERHEAD = 16;
// A value: its node, and its pointer in the parent, whose array may be twice
// as long as it needs.
const u64 VALUE_BYTES = sizeof(JsNode) + BLOCK_OVERHEAD + 2 * sizeof(JsNode *);
// A container's first array.
const u64 CONTAINER_BYTES = 4 * sizeof(JsNode *) + BLOCK_OVERHEAD;
// A member, besides its key's bytes: the record and two index slots, again
// with room to double.
const u64 MEMBER_BYTES = sizeof(JsMember) + 1 + BLOCK_OVERHEAD + 4 * sizeof(u32);
// A string, besides its bytes.
const u64 STRING_BYTES = 1 + BLOCK_OVERHEAD;

// Counts bytes of the tree against the text's budget; false once it is
// spent, which abandons the parse. The bytes of strings and keys are not
// counted: they never add up to more than the text itself.
static bool JsCharge(JsParser *parser, u64 bytes) {
  parser->tree_bytes += bytes;
  if (parser->tree_bytes <= JS_MAX_TREE_BYTES) return true;
  if (!parser->abandoned) JsParseError(parser, "the values of the text take more than %u bytes", JS_MAX_TREE_BYTES);
  parser->abandoned = true;
  return false;
}

static bool is_blank(char c) {
  const u64 kBlanks = (1ULL << ' ') | (1ULL << '\t') | (1ULL << '\r') | (1ULL << '\n');
  return (unsigned char)c <= ' ' && ((kBlanks >> (unsigned char)c) & 1) != 0;
}
static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Skips blanks and returns the next character as an unsigned byte, or -1 at
// the end of the text.
static int JsPeek(JsParser *parser) {
  const char *c = parser->cursor;
  while (c < parser->end && is_blank(*c)) c++;
  parser->cursor = c;
  return c < parser->end ? (unsigned char)*c : -1;
}

static bool Consume(JsParser *parser, char ch, const char *context) {
  if (parser->cursor < parser->end && *parser->cursor == ch) {
    parser->cursor++;
    return true;
  }
  JsParseError(parser, "expected '%c' %s, got '%s'", ch, context, JsQuote(parser->cursor, parser->end).text());
  return false;
}

// No boundary check follows the keyword: "truex" matches "true".
static bool JsMatchKeyword(JsParser *parser, const char *keyword) {
  size_t length = strlen(keyword);
  if ((size_t)(parser->end - parser->cursor) < length || memcmp(parser->cursor, keyword, length) != 0) return false;
  parser->cursor += length;
  return true;
}

// ---------------------------------------------------------------- scalars

// True when the eight characters at text are all digits, with their value
// in *value: the cookies' integers are long, and this takes eight digits in
// a few steps instead of eight.
static bool eight_digits(const char *text, u64 *value) {
  u64 chunk;
  memcpy(&chunk, text, 8);
  const u64 kHighNibbles = 0xF0F0F0F0F0F0F0F0ULL;
  const u64 kZeros = 0x3030303030303030ULL;
  // Every byte from '0' to '9': its high nibble is 3, and so it stays once 6
  // is added.
  if ((chunk & kHighNibbles) != kZeros || ((chunk + 0x0606060606060606ULL) & kHighNibbles) != kZeros) return false;
  chunk -= kZeros;  // the first digit in the lowest byte
  chunk = (chunk * 10 + (chunk >> 8)) & 0x00FF00FF00FF00FFULL;
  chunk = (chunk * 100 + (chunk >> 16)) & 0x0000FFFF0000FFFFULL;
  *value = (chunk * 10000 + (chunk >> 32)) & 0xFFFFFFFFULL;
  return true;
}

static JsNode *JsParseInteger(JsParser *parser) {
  const char *c = parser->cursor;
  bool negative = *c == '-';
  if (negative) c++;
  if (!is_digit(*c)) {
    JsParseError(parser, "expected a digit after '-', got '%s'", JsQuote(c, parser->end).text());
    return NULL;
  }
  // Nineteen digits always fit; only the later ones can overflow.
  int unchecked = 19;
  u64 magnitude = 0;
  u64 eight;
  for (; unchecked >= 8 && parser->end - c >= 8 && eight_digits(c, &eight); unchecked -= 8, c += 8)
    magnitude = magnitude * 100000000 + eight;
  for (; unchecked > 0 && is_digit(*c); unchecked--, c++) magnitude = magnitude * 10 + (unsigned)(*c - '0');
  const u64 kLastSafe = 0x1999999999999999ULL;  // (2^64 - 1) / 10
  bool out_of_range = false;
  for (; is_digit(*c); c++) {
    unsigned digit = (unsigned)(*c - '0');
    if (magnitude > kLastSafe || (magnitude == kLastSafe && digit > 5)) out_of_range = true;
    magnitude = magnitude * 10 + digit;
  }
  if (out_of_range) {
    JsParseError(parser, "integer value out of range");
    return NULL;
  }
  if (negative && magnitude > (1ULL << 63)) {
    JsParseError(parser, "negative integer value out of range");
    return NULL;
  }
  parser->cursor = c;
  // Negating in unsigned arithmetic keeps -2^63 defined.
  return JsNewInt64((i64)(negative ? 0 - magnitude : magnitude));
}

static JsNode *JsParseBoolean(JsParser *parser) {
  if (JsMatchKeyword(parser, "true")) return JsNewBool(1);
  if (JsMatchKeyword(parser, "false")) return JsNewBool(0);
  JsParseError(parser, "unable to parse Boolean, got '%s'", JsQuote(parser->cursor, parser->end).text());
  return NULL;
}

static JsNode *JsParseNull(JsParser *parser) {
  if (JsMatchKeyword(parser, "null")) return JsNewNull();
  JsParseError(parser, "unable to parse null, got '%s'", JsQuote(parser->cursor, parser->end).text());
  return NULL;
}

// ---------------------------------------------------------------- strings

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of a backslash-u escape whose digits start at digits, or -1 when
// fewer than four hex digits follow. Only the low 8 bits are kept.
static int unicode_escape_byte(const char *digits) {
  for (int i = 0; i < 4; i++)
    if (hex_digit(digits[i]) < 0) return -1;
  return hex_digit(digits[2]) * 16 + hex_digit(digits[3]);
}

// Appends the character of the escape at the cursor (behind its backslash)
// and steps over it. A byte of 0 adds nothing: the buffer ignores NULs.
static void JsUnescape(JsParser *parser, UTCharBuffer &text) {
  char c = *parser->cursor++;
  switch (c) {
    case 'b': text.appendChar('\b'); return;
    case 'f': text.appendChar('\f'); return;
    case 'n': text.appendChar('\n'); return;
    case 'r': text.appendChar('\r'); return;
    case 't': text.appendChar('\t'); return;
    case 'u': {
      int byte = unicode_escape_byte(parser->cursor);
      if (byte < 0) break;
      parser->cursor += 4;
      text.appendChar((char)byte);
      return;
    }
    default: break;
  }
  text.appendChar(c);
}

// The end of the run of characters that need no attention in a string.
static const char *plain_run_end(const char *c, const char *end) {
  while (c < end && *c != '"' && *c != '\\') c++;
  return c;
}

// Appends the text of the string at the cursor to text; false when the
// string is not terminated.
static bool JsParseStringInto(JsParser *parser, UTCharBuffer &text) {
  JS_CHECK(Consume(parser, '"', "at beginning of string"));
  const char *open = parser->cursor;
  while (parser->cursor < parser->end) {
    const char *stop = plain_run_end(parser->cursor, parser->end);
    text.appendN(parser->cursor, (int)(stop - parser->cursor));
    parser->cursor = stop;
    if (stop == parser->end) break;
    parser->cursor++;
    if (*stop == '"') return true;
    if (parser->cursor == parser->end) break;
    JsUnescape(parser, text);
  }
  JsParseError(parser, "unterminated string constant");
  parser->cursor = open;
  return false;
}

static JsNode *JsParseString(JsParser *parser) {
  // Sized for the first run, which is the whole text of most strings.
  UTCharBuffer text((int)(plain_run_end(parser->cursor + 1, parser->end) - parser->cursor));
  if (!JsParseStringInto(parser, text)) return NULL;
  if (!JsCharge(parser, STRING_BYTES)) return NULL;
  return JsNewStringAdopt(text.detach(false));
}

// ---------------------------------------------------------------- arrays

enum JsArrayState { ARRAY_START, ARRAY_AFTER_VALUE, ARRAY_AFTER_COMMA };

// Appends in place while there is room; growth is left to the array
// functions. Arrays of a hundred items make this the parser's commonest step.
static void append_item(JsNode *array, JsNode *item) {
  if (array->value.array.count == array->value.array.capacity) {
    JsArrayAppendRaw(array, item);
    return;
  }
  array->value.array.items[array->value.array.count++] = item;
}

// One step of the array loop on the peeked character c; false ends the
// array.
static bool JsArrayStep(JsParser *parser, JsNode *array, JsArrayState *state, int c) {
  if (*state == ARRAY_AFTER_VALUE) {
    if (c == ',') {
      Consume(parser, ',', "after value in array contents");
      *state = ARRAY_AFTER_COMMA;
      return true;
    }
    if (c == ']') {
      Consume(parser, ']', "at end of array");
      return false;
    }
    JsParseError(parser, "unexpected '%c' after value in array contents, got '%s'", c, JsQuote(parser->cursor, parser->end).text());
    return false;
  }
  if (c == ']' && *state == ARRAY_START) {
    Consume(parser, ']', "at end of array");
    return false;
  }
  if (c == ',' || c == ']') {
    if (*state == ARRAY_START)
      JsParseError(parser, "unexpected '%c' at beginning of array contents, got '%s'", c, JsQuote(parser->cursor, parser->end).text());
    else
      JsParseError(parser, "unexpected '%c' after comma in array contents, got '%s'", c, JsQuote(parser->cursor, parser->end).text());
    return false;
  }
  JsNode *item = JsParseValue(parser);
  if (item == NULL) return false;
  append_item(array, item);
  *state = ARRAY_AFTER_VALUE;
  return true;
}

static JsNode *JsParseArray(JsParser *parser) {
  JS_CHECK(Consume(parser, '[', "at beginning of array"));
  JsNode *array = JsNewArray();
  JS_CHECK(array != NULL);
  JsArrayState state = ARRAY_START;
  while (!parser->abandoned) {
    int c = JsPeek(parser);
    if (c < 0) {
      JsParseError(parser, "unexpected end of input while parsing array");
      break;
    }
    if (!JsArrayStep(parser, array, &state, c)) break;
  }
  return array;
}

// ---------------------------------------------------------------- objects

enum JsObjectState { OBJECT_START, OBJECT_AFTER_KEY, OBJECT_AFTER_COLON, OBJECT_AFTER_VALUE, OBJECT_AFTER_COMMA };

struct JsObjectParse {
  JsNode *object;
  UTCharBuffer key;  // the pending key; one buffer serves all keys of the object
  JsObjectState state;
};

static bool JsObjectKeyStep(JsParser *parser, JsObjectParse *parse, int c) {
  if (c == '"') {
    parse->key.clear();
    // An unterminated key has no text to use: the object ends here.
    if (!JsParseStringInto(parser, parse->key)) return false;
    parse->state = OBJECT_AFTER_KEY;
    return true;
  }
  if (parse->state == OBJECT_START && c == '}') {
    Consume(parser, '}', "at end of object");
    return false;
  }
  if (parse->state == OBJECT_START)
    JsParseError(parser, "unexpected '%c' at beginning of object contents, got '%s'", c, JsQuote(parser->cursor, parser->end).text());
  else
    JsParseError(parser, "unexpected '%c' after comma in object contents, got '%s'", c, JsQuote(parser->cursor, parser->end).text());
  return false;
}

static bool JsObjectValueStep(JsParser *parser, JsObjectParse *parse, int c) {
  if (c == ',' || c == '}') {
    JsParseError(parser, "unexpected '%c' after colon in object contents, got '%s'", c, JsQuote(parser->cursor, parser->end).text());
    return false;
  }
  if (!JsCharge(parser, MEMBER_BYTES)) return false;
  JsNode *value = JsParseValue(parser);
  if (value == NULL || !JsObjectSet(parse->object, parse->key.text(), value)) {
    JsParseError(parser, "failed to set '%s' property in object",
                 JsQuote(parse->key.text(), parse->key.text() + parse->key.length()).text());
    JsFree(value);
  }
  parse->state = OBJECT_AFTER_VALUE;
  return true;
}

// One step of the object loop on the peeked character c; false ends the
// object.
static bool JsObjectStep(JsParser *parser, JsObjectParse *parse, int c) {
  switch (parse->state) {
    case OBJECT_START:
    case OBJECT_AFTER_COMMA: return JsObjectKeyStep(parser, parse, c);
    case OBJECT_AFTER_KEY:
      if (!Consume(parser, ':', "after name in object contents")) return false;
      parse->state = OBJECT_AFTER_COLON;
      return true;
    case OBJECT_AFTER_COLON: return JsObjectValueStep(parser, parse, c);
    case OBJECT_AFTER_VALUE: break;
  }
  if (c == ',') {
    Consume(parser, ',', "after value in object contents");
    parse->state = OBJECT_AFTER_COMMA;
    return true;
  }
  if (c == '}') {
    Consume(parser, '}', "at end of object");
    return false;
  }
  JsParseError(parser, "unexpected '%c' after value in object contents, got '%s'", c, JsQuote(parser->cursor, parser->end).text());
  return false;
}

static JsNode *JsParseObject(JsParser *parser) {
  JS_CHECK(Consume(parser, '{', "at beginning of object"));
  JsObjectParse parse;
  parse.object = JsNewObject();
  parse.state = OBJECT_START;
  JS_CHECK(parse.object != NULL);
  while (!parser->abandoned) {
    int c = JsPeek(parser);
    if (c < 0) {
      JsParseError(parser, "unexpected end of input while parsing object");
      break;
    }
    if (!JsObjectStep(parser, &parse, c)) break;
  }
  return parse.object;
}

// ---------------------------------------------------------------- values

// Bounds the recursion, so that deep input from a peer fails instead of
// exhausting the stack.
static JsNode *JsParseNested(JsParser *parser, int c) {
  if (parser->depth == JS_MAX_DEPTH) {
    JsParseError(parser, "nesting deeper than %d levels", JS_MAX_DEPTH);
    parser->abandoned = true;
    return NULL;
  }
  if (!JsCharge(parser, CONTAINER_BYTES)) return NULL;
  parser->depth++;
  JsNode *node = c == '[' ? JsParseArray(parser) : JsParseObject(parser);
  parser->depth--;
  return node;
}

static JsNode *JsParseValue(JsParser *parser) {
  int c = JsPeek(parser);
  if (c < 0) {
    JsParseError(parser, "unexpected end of input, expected a value");
    return NULL;
  }
  if (!JsCharge(parser, VALUE_BYTES)) return NULL;
  if (is_digit((char)c) || c == '-') return JsParseInteger(parser);
  switch (c) {
    case 't':
    case 'f': return JsParseBoolean(parser);
    case 'n': return JsParseNull(parser);
    case '"': return JsParseString(parser);
    case '[':
    case '{': return JsParseNested(parser, c);
    default: break;
  }
  JsParseError(parser, "unexpected character '%c', expected a value, got: '%s'", c, JsQuote(parser->cursor, parser->end).text());
  return NULL;
}

JsNode *JsParse(const char *text, UTString &error) {
  JsParser parser;
  parser.cursor = text;
  parser.end = text + strlen(text);
  parser.depth = 0;
  parser.abandoned = false;
  parser.error_full = false;
  parser.tree_bytes = 0;
  JsNode *value = JsParseValue(&parser);
  if (!parser.error.isNull()) {
    JsFree(value);
    error = parser.error;
    return NULL;
  }
  error.clear();
  return value;
}
