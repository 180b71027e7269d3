/*
 * Walks a JsNode tree and appends its JSON text to a UTCharBuffer. One JsSink on the stack serves
 * a whole call: put_node and put_container call each other level by level, so the tree's nesting
 * sets the stack depth. Text gathers in the sink and has wholly reached the buffer once the sink
 * is destroyed. Strings are copied in runs, broken where a table built at compile time holds an
 * escape.
 */
#include "json_write.h"

#include <string.h>

namespace {

// The replacement of one byte in a string; length 0 writes the byte itself.
struct JsEscape {
  u8 length;
  char text[7];
};

struct JsEscapeTable {
  JsEscape entries[256];
};

constexpr JsEscape short_escape(char letter) { return JsEscape{2, {'\\', letter}}; }

constexpr JsEscape unicode_escape(unsigned byte) {
  const char *hex = "0123456789abcdef";
  return JsEscape{6, {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]}};
}

constexpr JsEscapeTable build_escape_table() {
  JsEscapeTable table{};
  for (unsigned byte = 0; byte < 256; byte++)
    if (byte < 0x20 || byte >= 0x7F) table.entries[byte] = unicode_escape(byte);
  table.entries[(unsigned char)'\b'] = short_escape('b');
  table.entries[(unsigned char)'\t'] = short_escape('t');
  table.entries[(unsigned char)'\n'] = short_escape('n');
  table.entries[(unsigned char)'\f'] = short_escape('f');
  table.entries[(unsigned char)'\r'] = short_escape('r');
  table.entries[(unsigned char)'"'] = short_escape('"');
  table.entries[(unsigned char)'\\'] = short_escape('\\');
  return table;
}

constexpr JsEscapeTable kEscapes = build_escape_table();

// Collects the text in a chunk on the stack and hands it to the buffer a
// chunk at a time: the writer appends a few characters per value, and the
// buffer's append costs far more than a store.
class JsSink {
 public:
  explicit JsSink(UTCharBuffer *out) : out_(out) {}
  // The last partial chunk goes out here, so the buffer must outlive the sink.
  ~JsSink() { flush(); }
  JsSink(const JsSink &) = delete;
  JsSink &operator=(const JsSink &) = delete;

  void put(char c) {
    if (fill_ == kChunk) flush();
    chunk_[fill_++] = c;
  }

  void put(const char *text, int n) {
    // Flushing first keeps the text in order; a text longer than a whole chunk then bypasses it.
    // With 1000 characters held, 30 more do not fit the 24 free places: the 1000 go out and the 30
    // start the chunk anew.
    if (n > kChunk - fill_) {
      flush();
      if (n > kChunk) {
        out_->appendN(text, n);
        return;
      }
    }
    memcpy(chunk_ + fill_, text, (size_t)n);
    fill_ += n;
  }

  // Room for n characters (n at most a chunk) to be written in place and
  // then committed.
  char *reserve(int n) {
    if (n > kChunk - fill_) flush();
    return chunk_ + fill_;
  }
  void commit(int n) { fill_ += n; }

 private:
  void flush() {
    out_->appendN(chunk_, fill_);
    fill_ = 0;
  }

  static const int kChunk = 1024;
  UTCharBuffer *out_;
  int fill_ = 0;
  char chunk_[kChunk];
};

void put_blanks(JsSink &sink, int n) {
  for (; n > 0; n--) sink.put(' ');
}

// Signed decimal, as "%lld" would write it. The writer's hottest path, so it
// does not go through the printf engine.
void put_int64(JsSink &sink, i64 value) {
  static const char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char digits[20];
  char *first = digits + sizeof digits;
  // Negating as unsigned avoids overflow for the smallest i64, whose magnitude 2^63 has 19 digits
  // and fits the array.
  u64 magnitude = value < 0 ? 0 - (u64)value : (u64)value;
  // Digits are filled from the back, two per division: 12345 stores 45, then 23, and leaves 1 for
  // the single digit.
  while (magnitude >= 100) {
    first -= 2;
    memcpy(first, &kPairs[2 * (magnitude % 100)], 2);
    magnitude /= 100;
  }
  if (magnitude >= 10) {
    first -= 2;
    memcpy(first, &kPairs[2 * magnitude], 2);
  } else {
    *--first = (char)('0' + magnitude);
  }
  int length = (int)(digits + sizeof digits - first);
  // The extra place is for a minus sign; commit counts it only when it was written.
  char *out = sink.reserve(length + 1);
  if (value < 0) *out++ = '-';
  memcpy(out, first, (size_t)length);
  sink.commit(length + (value < 0));
}

void put_string(JsSink &sink, const char *text) {
  if (text == NULL) text = "(null)";
  sink.put('"');
  const char *run = text;
  const char *c = text;
  for (; *c != '\0'; c++) {
    const JsEscape &escape = kEscapes.entries[(unsigned char)*c];
    // A byte without an escape just lengthens the current run, which is copied in one piece at the
    // next escape or at the end.
    if (escape.length == 0) continue;
    sink.put(run, (int)(c - run));
    sink.put(escape.text, escape.length);
    run = c + 1;
  }
  sink.put(run, (int)(c - run));
  sink.put('"');
}

void put_node(JsSink &sink, const JsNode *node, int width, int depth);

// The depth is that of the container itself: entries are indented by depth + 1 levels, the closing
// bracket by depth. With width 2 and depth 1 that is 4 and 2 blanks.
void put_container(JsSink &sink, const JsNode *node, int width, int depth) {
  bool object = node->type == JS_OBJECT;
  u32 count = object ? node->value.object.count : node->value.array.count;
  sink.put(object ? "{ " : "[ ", 2);
  if (width != 0) sink.put('\n');
  for (u32 i = 0; i < count; i++) {
    if (i > 0) {
      sink.put(", ", 2);
      if (width != 0) sink.put('\n');
    }
    if (width != 0) put_blanks(sink, (depth + 1) * width);
    if (object) {
      const JsMember *member = node->value.object.members[i];
      put_string(sink, member->key);
      sink.put(" : ", 3);
      put_node(sink, member->value, width, depth + 1);
    } else {
      put_node(sink, node->value.array.items[i], width, depth + 1);
    }
  }
  if (width != 0) {
    sink.put('\n');
    put_blanks(sink, depth * width);
  } else {
    sink.put(' ');
  }
  sink.put(object ? '}' : ']');
}

void put_node(JsSink &sink, const JsNode *node, int width, int depth) {
  // A NULL node takes the default case, which does not read node.
  switch (node != NULL ? node->type : JS_NULL) {
    case JS_BOOL:
      if (node->value.boolean != 0)
        sink.put("true", 4);
      else
        sink.put("false", 5);
      return;
    case JS_INT64: put_int64(sink, node->value.int64); return;
    case JS_STRING: put_string(sink, node->value.string); return;
    case JS_OBJECT:
    case JS_ARRAY: put_container(sink, node, width, depth); return;
    default: sink.put("null", 4); return;
  }
}

}  // namespace

void JsWriteString(UTCharBuffer *out, const char *text) {
  JsSink sink(out);
  put_string(sink, text);
}

void JsWrite(UTCharBuffer *out, const JsNode *node) { JsWritePretty(out, node, 0, 0); }

void JsWritePretty(UTCharBuffer *out, const JsNode *node, int width, int depth) {
  JsSink sink(out);
  put_node(sink, node, width, depth);
}
