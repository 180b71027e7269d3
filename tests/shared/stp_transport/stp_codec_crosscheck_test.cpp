// An independent check of the binary and ascii field codecs: a small encoder
// and decoder of each, written here from the wire format alone (nothing
// shared with the library), and seeded random messages of every field type,
// nested structs, arrays, and fields the sender left out. Each message goes
// library -> reference and reference -> library.
#include <gtest/gtest.h>
#include <stdio.h>
#include <ctype.h>
#include <string.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gen_alloc.h"
#include "stp_message.h"
#include "stp_test_util.h"

namespace {

// The left operand is taken by value, so the caller's bytes stay unchanged while the copy grows.
Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------- the model

enum class Kind { U8, U16, U32, U64, F32, F64, String, Struct, Counted, StringArray, StructArray };

// One type serves as the schema, the value sent and the value read back, and kind decides which
// members carry meaning. An element of a struct array is itself a Struct node with the shared
// element id.
struct Node {
  Kind kind = Kind::U32;
  u32 id = 0;
  bool present = true;  // false: in the reader's schema only, never sent
  u64 number = 0;       // integers, and the bits of floats
  bool null = false;
  std::string text;
  u32 elementSize = 0;
  std::vector<u64> elements;
  std::vector<std::string> strings;  // "\x01" stands for a null element
  std::vector<Node> children;        // struct fields; struct-array elements
};

// present is left out on purpose: library_read sets it to true on what it returns, while as_read
// keeps the schema's value, so comparing it would fail for fields that were never sent.
bool operator==(const Node &a, const Node &b) {
  return a.kind == b.kind && a.id == b.id && a.number == b.number && a.null == b.null && a.text == b.text &&
         a.elementSize == b.elementSize && a.elements == b.elements && a.strings == b.strings &&
         a.children == b.children;
}

// String and struct arrays have no id of their own on the wire. They appear as a U32 count under
// this id followed by elements under the next one, and the node's own id is not written.
const u32 kArrayCountId = 22;
const u32 kArrayElementId = 23;
// Cannot be mistaken for a generated string, because the generator's character set does not
// contain this character.
const char kNullElement[] = "\x01";

// Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined. For 2 bytes
// the result is 0xFFFF.
u64 mask_for(u32 bytes) { return bytes == 8 ? ~0ull : (1ull << (8 * bytes)) - 1; }

// Draws all its choices from one seeded engine, so the seed printed with a failure is enough to
// rebuild the same message with the same standard library.
class Generator {
 public:
  explicit Generator(u32 seed) : random_(seed) {}

  // The fields of one scope; ids are distinct and never the array ids.
  std::vector<Node> fields(int depth) {
    std::vector<Node> nodes;
    // Starting with the array ids keeps an ordinary field from being taken for an array's count or
    // element when the library looks up by id.
    std::set<u32> used = {kArrayCountId, kArrayElementId};
    int count = pick(0, 7);
    for (int i = 0; i < count; i++) {
      u32 id;
      // Draws again until the id is free; with at most nine ids taken out of 301 this ends
      // quickly.
      do id = (u32)pick(0, 300);
      while (used.count(id) != 0);
      used.insert(id);
      nodes.push_back(field(id, depth));
    }
    return nodes;
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  u64 bits() { return (u64)random_() << 32 | random_(); }

  std::string text() {
    static const char chars[] = "abcXYZ 019_:\"\\{}[]\n\t~";
    std::string s;
    int length = pick(0, 24);
    // sizeof counts the terminating NUL and pick includes its upper bound, hence the 2 subtracted.
    // The set mixes in quotes, backslashes, braces and control characters.
    for (int i = 0; i < length; i++) s += chars[pick(0, (int)sizeof chars - 2)];
    return s;
  }

  Node field(u32 id, int depth) {
    Node node;
    node.id = id;
    // From depth 3 on the two array kinds with shared ids (9 and 10) are no longer drawn, but
    // Struct (7) still is, so depth has no fixed limit. Nesting dies out by chance: a scope has
    // 3.5 fields on average and each is a struct with a chance of one in nine.
    int kind = pick(0, depth < 3 ? 10 : 8);
    node.kind = (Kind)kind;
    // Scalars, strings, structs and counted arrays may be left out; a string
    // or struct array never is, since its count field has a shared id.
    node.present = kind > 8 || pick(0, 5) != 0;
    switch (node.kind) {
      case Kind::U8: node.number = bits() & 0xFF; break;
      case Kind::U16: node.number = bits() & 0xFFFF; break;
      case Kind::U32: node.number = bits() & 0xFFFFFFFF; break;
      case Kind::U64: node.number = bits(); break;
      case Kind::F32: {
        float value = (float)std::uniform_real_distribution<double>(-1e6, 1e6)(random_);
        // The bits are stored instead of the value, so that the later comparison is exact and
        // needs no tolerance.
        u32 b;
        memcpy(&b, &value, 4);
        node.number = b;
        break;
      }
      case Kind::F64: {
        double value = std::uniform_real_distribution<double>(-1e300, 1e300)(random_);
        memcpy(&node.number, &value, 8);
        break;
      }
      case Kind::String:
        // A null string keeps an empty text, so only the flag tells it from a string of length
        // zero; the codecs must keep the two apart.
        node.null = pick(0, 6) == 0;
        if (!node.null) node.text = text();
        break;
      case Kind::Struct: node.children = fields(depth + 1); break;
      case Kind::Counted: {
        static const u32 sizes[] = {1, 2, 4, 8};
        node.elementSize = sizes[pick(0, 3)];
        int count = pick(0, 9);
        // Masking keeps only the bits the wire can carry. Without it a one-byte element of 0x1FF
        // would come back as 0xFF and look like a codec error.
        for (int i = 0; i < count; i++) node.elements.push_back(bits() & mask_for(node.elementSize));
        break;
      }
      case Kind::StringArray: {
        int count = pick(0, 5);
        for (int i = 0; i < count; i++) node.strings.push_back(pick(0, 5) == 0 ? kNullElement : text());
        break;
      }
      case Kind::StructArray: {
        int count = pick(0, 4);
        for (int i = 0; i < count; i++) {
          // The element stays marked as present, so the array keeps its length; only fields inside
          // an element can be left out.
          Node element;
          element.kind = Kind::Struct;
          element.id = kArrayElementId;
          element.children = fields(depth + 1);
          node.children.push_back(element);
        }
        break;
      }
    }
    return node;
  }

  std::mt19937 random_;
};

// What a reader gets for a schema: fields as sent, and for a field left out
// (or inside a struct left out) zeros, NULL, empty arrays and empty scopes.
Node as_read(const Node &node, bool outerMissing = false) {
  Node read = node;
  bool missing = outerMissing || !node.present;
  if (missing) {
    read.number = 0;
    // A missing string is expected as null, not as an empty text; for the other kinds the flag
    // stays false.
    read.null = node.kind == Kind::String;
    read.text.clear();
    read.elements.clear();
    read.strings.clear();
    if (node.kind == Kind::StructArray) read.children.clear();
  }
  // Being missing passes down: a U32 that is marked present inside a struct that was left out is
  // still expected as 0. A missing Struct keeps its children for this reason, whereas a missing
  // struct array has dropped them above.
  for (Node &child : read.children) child = as_read(child, missing);
  return read;
}

// Reduces a schema to what really goes on the wire, at every level of nesting. The reference
// encoder and decoder need this form, since neither looks at present.
std::vector<Node> sent_only(const std::vector<Node> &nodes) {
  std::vector<Node> sent;
  for (const Node &node : nodes) {
    if (!node.present) continue;
    Node copy = node;
    // Elements of a struct array are copied whole here and thinned out by the loop below.
    // Filtering the list itself is not wanted, because the element count is part of the message.
    copy.children = node.kind == Kind::Struct ? sent_only(node.children) : node.children;
    for (Node &element : copy.children)
      if (node.kind == Kind::StructArray) element.children = sent_only(element.children);
    sent.push_back(copy);
  }
  return sent;
}

// ---------------------------------------------------------------- reference encoder

class RefWriter {
 public:
  // The 44 zero bytes reserve the header, so positions count from the start of the frame; 44 is a
  // multiple of 4, so the body starts aligned.
  explicit RefWriter(bool lowFirst) : lowFirst_(lowFirst), bytes_(44, 0) {}

  // Pads with zeros up to the next multiple of n. An n of 1 adds nothing, and n must not be 0.
  void align(size_t n) {
    while (bytes_.size() % n != 0) bytes_.push_back(0);
  }
  void byte(u8 value) { bytes_.push_back(value); }
  // Written low byte first whatever lowFirst_ says; that flag changes the order of the halves in
  // wide and the layout of counted arrays, not the bytes of a word.
  void word(u32 value) {
    align(4);
    for (int i = 0; i < 4; i++) bytes_.push_back((u8)(value >> (8 * i)));
  }
  // Aligned to 4, not 8. With the high half first, 0x1122334455667788 becomes the bytes 44 33 22
  // 11 88 77 66 55; with lowFirst_ the two groups of four trade places.
  void wide(u64 value) {
    word(lowFirst_ ? (u32)value : (u32)(value >> 32));
    word(lowFirst_ ? (u32)(value >> 32) : (u32)value);
  }
  // The type fills the low byte and the id the bits above it: id 5 with type 0x24 gives 0x524.
  void tag(u32 id, u32 type) { word(id << 8 | type); }
  // Writes a zero as a placeholder for the length and returns the offset just after it. An offset
  // is kept, not a pointer, since the vector may move as it grows; close_sized needs the same
  // value back.
  size_t open_sized(u32 id, u32 type) {
    tag(id, type);
    word(0);
    return bytes_.size();
  }
  // The length covers the payload alone, without the tag and the length word. Padding added later
  // for the next field is not counted: a struct holding a single U8 has length 5, four for the tag
  // and one for the byte.
  void close_sized(size_t start) {
    u32 length = (u32)(bytes_.size() - start);
    memcpy(&bytes_[start - 4], &length, 4);
  }
  // The length includes the closing NUL, so "ab" has length 3 and an empty string length 1. That
  // leaves 0 free to mean null, with no bytes after it.
  void string(u32 id, bool null, const std::string &text) {
    tag(id, 0x10);
    if (null) {
      word(0);
      return;
    }
    word((u32)text.size() + 1);
    for (char c : text) byte((u8)c);
    byte(0);
  }

  void field(const Node &node) {
    switch (node.kind) {
      case Kind::U8: tag(node.id, 0x21); byte((u8)node.number); break;
      case Kind::U16:
        tag(node.id, 0x22);
        align(2);
        byte((u8)node.number);
        byte((u8)(node.number >> 8));
        break;
      case Kind::U32: tag(node.id, 0x24); word((u32)node.number); break;
      case Kind::U64: tag(node.id, 0x28); wide(node.number); break;
      case Kind::F32: tag(node.id, 0x34); word((u32)node.number); break;
      case Kind::F64: tag(node.id, 0x38); wide(node.number); break;
      case Kind::String: string(node.id, node.null, node.text); break;
      case Kind::Struct: {
        size_t start = open_sized(node.id, 0x40);
        for (const Node &child : node.children) field(child);
        close_sized(start);
        break;
      }
      case Kind::Counted: {
        // The payload is the count, an element-size byte when lowFirst_ is set, padding, then the
        // elements. Three 2-byte elements with lowFirst_ take 4 + 1 + 1 + 6 = 12 bytes. The
        // padding is inside the length even when there are no elements.
        size_t start = open_sized(node.id, 0x50);
        word((u32)node.elements.size());
        if (lowFirst_) byte((u8)node.elementSize);
        align(node.elementSize >= 4 ? 4 : node.elementSize);
        for (u64 element : node.elements) {
          // Only 8-byte elements depend on the order of the halves; smaller ones go out low byte
          // first in both modes.
          if (node.elementSize == 8) {
            wide(element);
          } else {
            for (u32 i = 0; i < node.elementSize; i++) byte((u8)(element >> (8 * i)));
          }
        }
        close_sized(start);
        break;
      }
      case Kind::StringArray:
        tag(kArrayCountId, 0x24);
        word((u32)node.strings.size());
        // For a null element the marker text is passed along too, but string() returns before it
        // would write it.
        for (const std::string &s : node.strings) string(kArrayElementId, s == kNullElement, s);
        break;
      case Kind::StructArray:
        tag(kArrayCountId, 0x24);
        word((u32)node.children.size());
        // Each element is a Struct node with the element id, so the Struct case writes its tag and
        // length.
        for (const Node &element : node.children) field(element);
        break;
    }
  }

  // The whole frame: header, body, zero word.
  Bytes frame(u32 flags) {
    // The zero word has to be added before the header is built, because the body length in the
    // header counts it. word also pads the body to a multiple of 4 first.
    word(0);
    u32 header[11] = {44, (u32)bytes_.size() - 44, 1, 2, 2, 0, 15, 0, flags, 0, 1};
    // Overwrites the 44 reserved bytes. The copy uses the host's byte order, which agrees with
    // word() on a little-endian machine.
    memcpy(bytes_.data(), header, sizeof header);
    return bytes_;
  }

 private:
  bool lowFirst_;
  Bytes bytes_;
};

// ---------------------------------------------------------------- reference decoder

// Reads the fields the schema says were sent, strictly in order, and fails
// on any byte that is not where the wire format puts it.
class RefReader {
 public:
  RefReader(const Bytes &frame, bool lowFirst) : bytes_(frame), lowFirst_(lowFirst) {}

  bool ok() const { return ok_; }
  size_t at() const { return at_; }

  u8 byte() {
    // Past the end the reader records the failure, returns 0 and stays where it is, so a short
    // frame cannot cause a read outside the vector.
    if (at_ >= bytes_.size()) return fail(), 0;
    return bytes_[at_++];
  }
  u32 word() {
    // Rounds up to a multiple of 4: 45 becomes 48 and 48 stays. The padding is stepped over
    // without looking at its bytes.
    at_ = (at_ + 3) & ~(size_t)3;
    u32 value = 0;
    for (int i = 0; i < 4; i++) value |= (u32)byte() << (8 * i);
    return value;
  }
  u64 wide() {
    // The declarators of one declaration are evaluated in order, so first really is the word that
    // comes first in the frame.
    u64 first = word(), second = word();
    return lowFirst_ ? second << 32 | first : first << 32 | second;
  }
  // A failure sticks: ok_ is never set back to true, so a caller can read many fields and ask ok()
  // once afterwards.
  void expect(bool condition) {
    if (!condition) fail();
  }
  void tag(u32 id, u32 type) { expect(word() == (id << 8 | type)); }

  void string(u32 id, Node &node) {
    tag(id, 0x10);
    u32 length = word();
    node.null = length == 0;
    node.text.clear();
    // Leaves the last byte of the length for the NUL check below. Testing ok_ stops the loop at
    // the end of the frame when the length is nonsense.
    for (u32 i = 0; i + 1 < length && ok_; i++) node.text += (char)byte();
    if (length > 0) expect(byte() == 0);
  }

  // Starts from a copy of the schema, which supplies kind, id and element size, and overwrites the
  // payload with what the frame holds. Nothing is skipped or searched for, so the schema may list
  // only fields that were sent.
  Node field(const Node &schema) {
    Node node = schema;
    switch (schema.kind) {
      case Kind::U8: tag(schema.id, 0x21); node.number = byte(); break;
      case Kind::U16:
        tag(schema.id, 0x22);
        at_ = (at_ + 1) & ~(size_t)1;
        node.number = byte();
        node.number |= (u64)byte() << 8;
        break;
      case Kind::U32: tag(schema.id, 0x24); node.number = word(); break;
      case Kind::U64: tag(schema.id, 0x28); node.number = wide(); break;
      case Kind::F32: tag(schema.id, 0x34); node.number = word(); break;
      case Kind::F64: tag(schema.id, 0x38); node.number = wide(); break;
      case Kind::String: string(schema.id, node); break;
      case Kind::Struct: {
        tag(schema.id, 0x40);
        u32 length = word();
        // Taken after the length was read, when at_ stands at the first payload byte. The children
        // must then end exactly here, which catches a length that is too long or too short.
        size_t end = at_ + length;
        for (size_t i = 0; i < schema.children.size(); i++) node.children[i] = field(schema.children[i]);
        expect(at_ == end);
        break;
      }
      case Kind::Counted: {
        tag(schema.id, 0x50);
        u32 length = word();
        size_t end = at_ + length;
        u32 count = word();
        if (lowFirst_) expect(byte() == schema.elementSize);
        size_t alignment = schema.elementSize >= 4 ? 4 : schema.elementSize;
        // Rounds up to the alignment of the element: at offset 45, 2-byte elements start at 46 and
        // 4-byte elements at 48.
        at_ = (at_ + alignment - 1) / alignment * alignment;
        node.elements.clear();
        // The count comes from the frame, so ok_ is tested as well; a count larger than the data
        // ends at the first missing byte.
        for (u32 i = 0; i < count && ok_; i++) {
          u64 element = 0;
          if (schema.elementSize == 8) {
            element = wide();
          } else {
            for (u32 b = 0; b < schema.elementSize; b++) element |= (u64)byte() << (8 * b);
          }
          node.elements.push_back(element);
        }
        expect(at_ == end);
        break;
      }
      case Kind::StringArray: {
        tag(kArrayCountId, 0x24);
        u32 count = word();
        // A wrong count is recorded as a failure, while the loop below runs over the schema's
        // strings and so stays within the vector.
        expect(count == schema.strings.size());
        for (std::string &s : node.strings) {
          Node element;
          string(kArrayElementId, element);
          // Turns null back into the marker, so that the list compares equal to the generated one.
          s = element.null ? kNullElement : element.text;
        }
        break;
      }
      case Kind::StructArray: {
        tag(kArrayCountId, 0x24);
        expect(word() == schema.children.size());
        for (size_t i = 0; i < schema.children.size(); i++) node.children[i] = field(schema.children[i]);
        break;
      }
    }
    return node;
  }

 private:
  void fail() { ok_ = false; }

  // A reference, not a copy: the frame must outlive the reader.
  const Bytes &bytes_;
  bool lowFirst_;
  size_t at_ = 44;
  bool ok_ = true;
};

// ---------------------------------------------------------------- the library side

void library_write(STPMessage &message, const Node &node) {
  switch (node.kind) {
    case Kind::U8: message.binPutU8(node.id, (u8)node.number); break;
    case Kind::U16: message.binPutU16(node.id, (u16)node.number); break;
    case Kind::U32: message.binPutU32(node.id, (u32)node.number); break;
    // The call takes the low half first for both body orders; the flag given when the message was
    // created governs the order on the wire.
    case Kind::U64: message.binPutU64(node.id, (u32)node.number, (u32)(node.number >> 32)); break;
    case Kind::F32: {
      float value;
      // Goes through a u32 and memcpy to hand over the same bit pattern. Assigning the number to
      // the float would convert its value instead.
      u32 b = (u32)node.number;
      memcpy(&value, &b, 4);
      message.binPutF32(node.id, value);
      break;
    }
    case Kind::F64: {
      double value;
      memcpy(&value, &node.number, 8);
      message.binPutF64(node.id, value);
      break;
    }
    case Kind::String: message.binPutString(node.id, node.null ? nullptr : node.text.c_str()); break;
    case Kind::Struct: {
      // Filled by binBeginStruct and needed again by binEndStruct. Each level of recursion has its
      // own, so nested structs do not disturb one another.
      u32 mark;
      message.binBeginStruct(node.id, &mark);
      for (const Node &child : node.children) library_write(message, child);
      message.binEndStruct(&mark);
      break;
    }
    case Kind::Counted: {
      // The library takes the elements as one tightly packed block, while the model keeps each in
      // a u64. Copying the first elementSize bytes picks the low ones on a little-endian host.
      std::vector<u8> packed(node.elements.size() * node.elementSize);
      for (size_t i = 0; i < node.elements.size(); i++)
        memcpy(&packed[i * node.elementSize], &node.elements[i], node.elementSize);
      message.binPutCountedArray(node.id, packed.data(), (u32)node.elements.size(), node.elementSize);
      break;
    }
    case Kind::StringArray:
      message.binPutU32(kArrayCountId, (u32)node.strings.size());
      for (const std::string &s : node.strings)
        message.binPutString(kArrayElementId, s == kNullElement ? nullptr : s.c_str());
      break;
    case Kind::StructArray:
      message.binPutU32(kArrayCountId, (u32)node.children.size());
      for (const Node &element : node.children) library_write(message, element);
      break;
  }
}

// Copies a string the library returned and then frees it, so the caller owns nothing afterwards.
// The null flag is the only trace of a null pointer, because the copy is empty then.
std::string take(char *text, bool *null) {
  *null = text == nullptr;
  std::string copy = text != nullptr ? text : "";
  gen_free_hook(text);
  return copy;
}

// Asks the library for each field the schema names, sent or not, so a field left out exercises the
// library's default. Arrays share their ids, so fields must be asked for in the order they were
// written.
Node library_read(STPMessage &message, const Node &schema) {
  Node node = schema;
  node.present = true;
  i32 id = (i32)schema.id;
  switch (schema.kind) {
    case Kind::U8: node.number = message.binGetU8(id); break;
    case Kind::U16: node.number = message.binGetU16(id); break;
    case Kind::U32: node.number = message.binGetU32(id); break;
    case Kind::U64: node.number = message.binGetU64(id); break;
    case Kind::F32: {
      float value = message.binGetF32(id);
      u32 b;
      memcpy(&b, &value, 4);
      node.number = b;
      break;
    }
    case Kind::F64: {
      double value = message.binGetF64(id);
      memcpy(&node.number, &value, 8);
      break;
    }
    case Kind::String: node.text = take(message.binGetString(id), &node.null); break;
    case Kind::Struct: {
      // binEnterField stores here what binLeaveField needs to return to the outer scope. The pair
      // must be matched, or the fields after the struct would be looked up in the wrong place.
      u32 saved[2];
      message.binEnterField(saved, id);
      for (size_t i = 0; i < schema.children.size(); i++) node.children[i] = library_read(message, schema.children[i]);
      message.binLeaveField(saved);
      break;
    }
    case Kind::Counted: {
      u32 count = 0;
      u8 *array = (u8 *)message.binGetArray(id, &count, schema.elementSize);
      // Set to zero first because the copy fills only elementSize bytes of each u64; the upper
      // ones must be 0 to match the masked originals.
      node.elements.assign(count, 0);
      for (u32 i = 0; i < count; i++) memcpy(&node.elements[i], array + i * schema.elementSize, schema.elementSize);
      gen_free_hook(array);
      break;
    }
    case Kind::StringArray: {
      // The position within the array: binGetElementCount sets it and each binGetElementString
      // moves it on, so the count has to be asked for first.
      u32 next;
      node.strings.assign(message.binGetElementCount(&next), "");
      for (std::string &s : node.strings) {
        bool null;
        s = take(message.binGetElementString(&next), &null);
        if (null) s = kNullElement;
      }
      break;
    }
    case Kind::StructArray: {
      u32 next;
      u32 count = message.binGetElementCount(&next);
      node.children.resize(count);
      // The elements carry the same id, so each read relies on the library going on to the next
      // one after the previous was left. The second bound protects the schema vector; a count that
      // is too large still fails the comparison by its size.
      for (u32 i = 0; i < count && i < schema.children.size(); i++) node.children[i] = library_read(message, schema.children[i]);
      break;
    }
  }
  return node;
}

const u32 kMessages = 400;

TEST(StpCodecCrosscheck, LibraryFramesReadByTheReference) {
  for (u32 seed = 1; seed <= kMessages; seed++) {
    Generator generator(seed);
    // Seeds divisible by 3 use the other body order, so both layouts are covered in one run.
    bool lowFirst = seed % 3 == 0;
    // The reference reader is strict and cannot skip anything, so the fields left out are removed
    // before writing.
    std::vector<Node> fields = sent_only(generator.fields(0));
    MessagePtr message(
        STPMessage::create(1, 2, STP_MSG_BINARY, 0, 0, lowFirst ? STP_FLAG_BODY_BYTE_ORDER : 0, 0, 1));
    for (const Node &field : fields) library_write(*message, field);
    message->setSequence(2);
    Bytes frame = frame_of(*message);
    RefReader reader(frame, lowFirst);
    std::vector<Node> decoded;
    for (const Node &field : fields) decoded.push_back(reader.field(field));
    // This read also moves the reader past the last word, which the comparison of at() with the
    // frame size depends on.
    EXPECT_EQ(reader.word(), 0u) << "seed " << seed << ": the zero word ends the body";
    ASSERT_TRUE(reader.ok()) << "seed " << seed;
    EXPECT_EQ(reader.at(), frame.size()) << "seed " << seed;
    EXPECT_TRUE(decoded == fields) << "seed " << seed;
  }
}

TEST(StpCodecCrosscheck, ReferenceFramesReadByTheLibrary) {
  for (u32 seed = 1; seed <= kMessages; seed++) {
    // The factor gives seeds above 400, so these messages are not drawn from the seeds the first
    // test uses.
    Generator generator(seed * 7919);
    bool lowFirst = seed % 3 == 1;
    std::vector<Node> schema = generator.fields(0);
    RefWriter writer(lowFirst);
    // The writer gets only what was sent, while the library is asked for the whole schema below;
    // the difference between the two is what tests missing fields.
    for (const Node &field : sent_only(schema)) writer.field(field);
    Bytes frame = writer.frame(lowFirst ? STP_FLAG_BODY_BYTE_ORDER : 0);
    // The frame is declared before the message and so outlives it. The last two arguments are the
    // header length and the length of the body after it.
    MessagePtr message(STPMessage::fromBytesForReading(frame.data(), 44, (u32)frame.size() - 44));
    ASSERT_NE(message, nullptr);
    std::vector<Node> expected, got;
    for (const Node &field : schema) {
      expected.push_back(as_read(field));
      got.push_back(library_read(*message, field));
    }
    EXPECT_TRUE(got == expected) << "seed " << seed;
  }
}

// ---------------------------------------------------------------- ascii model

enum class Item { U32, U64, String, Word, WordArray, Struct, StructArray };

// The counterpart of Node for the text format, with names in place of ids. A struct array keeps
// one list of items per element, without a node for the element itself.
struct Ascii {
  Item kind = Item::U32;
  std::string name;
  bool present = true;
  u64 number = 0;
  bool null = false;
  std::string text;                // string or word
  std::vector<std::string> words;  // word array
  std::vector<Ascii> items;        // struct items
  std::vector<std::vector<Ascii>> elements;  // struct array
};

// As for Node, present is not compared: it controls what is sent and is not something a reader
// gets back.
bool operator==(const Ascii &a, const Ascii &b) {
  return a.kind == b.kind && a.name == b.name && a.number == b.number && a.null == b.null && a.text == b.text &&
         a.words == b.words && a.items == b.items && a.elements == b.elements;
}

class AsciiGenerator {
 public:
  explicit AsciiGenerator(u32 seed) : random_(seed) {}

  // Names are distinct within one scope because the library looks items up by name; a nested scope
  // may use a name of the outer one again. With mayMiss false, no item is marked as left out.
  std::vector<Ascii> items(int depth, bool mayMiss) {
    std::vector<Ascii> list;
    std::set<std::string> used;
    int count = pick(0, 6);
    for (int i = 0; i < count; i++) {
      std::string name;
      do name = word(1, 8);
      while (used.count(name) != 0);
      used.insert(name);
      list.push_back(item(name, depth, mayMiss));
    }
    return list;
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  std::string word(int shortest, int longest) {
    // Holds no space, quote, colon or bracket, so an unquoted word ends at the next space. Callers
    // ask for at least one character, since an empty word would leave nothing in the text.
    static const char chars[] = "abcdefghijklmnopqrstuvwxyzABC_019";
    std::string w;
    int length = pick(shortest, longest);
    for (int i = 0; i < length; i++) w += chars[pick(0, (int)sizeof chars - 2)];
    return w;
  }

  std::string text() {
    // Chosen to imitate the format's own syntax: inside quotes, brackets, colons and pieces of a
    // hex number must be read as plain text.
    static const char chars[] = "ab :\"\\{}[]()\n0x5";
    std::string t;
    int length = pick(0, 16);
    for (int i = 0; i < length; i++) t += chars[pick(0, (int)sizeof chars - 2)];
    return t;
  }

  Ascii item(const std::string &name, int depth, bool mayMiss) {
    Ascii a;
    a.name = name;
    // The first five kinds hold no nested items, so from depth 3 on nesting stops for certain.
    a.kind = (Item)pick(0, depth < 3 ? 6 : 4);
    a.present = !mayMiss || pick(0, 5) != 0;
    switch (a.kind) {
      case Item::U32: a.number = random_(); break;
      // The random shift varies the size of the number: a shift of 0 leaves it within 32 bits, a
      // shift of 32 can fill all 64.
      case Item::U64: a.number = (u64)random_() << pick(0, 32) | random_(); break;
      case Item::String:
        a.null = pick(0, 5) == 0;
        if (!a.null) a.text = text();
        break;
      case Item::Word: a.text = word(1, 10); break;
      case Item::WordArray:
        for (int i = pick(0, 5); i > 0; i--) a.words.push_back(word(1, 6));
        break;
      case Item::Struct: a.items = items(depth + 1, mayMiss); break;
      case Item::StructArray:
        for (int i = pick(0, 3); i > 0; i--) a.elements.push_back(items(depth + 1, mayMiss));
        break;
    }
    return a;
  }

  std::mt19937 random_;
};

// Removes the items left out at every level. Kinds without nested items have empty lists, so the
// recursion needs no test of the kind; elements of a struct array stay even when they end up
// empty.
std::vector<Ascii> ascii_sent(const std::vector<Ascii> &list) {
  std::vector<Ascii> sent;
  for (const Ascii &a : list) {
    if (!a.present) continue;
    Ascii copy = a;
    copy.items = ascii_sent(a.items);
    for (std::vector<Ascii> &element : copy.elements) element = ascii_sent(element);
    sent.push_back(copy);
  }
  return sent;
}

// Gives the values expected for items that were not sent: 0, a null string, an empty word, an
// empty array. A missing struct keeps its items so that each can be expected with its own default.
Ascii ascii_as_read(const Ascii &a, bool outerMissing = false) {
  Ascii read = a;
  bool missing = outerMissing || !a.present;
  if (missing) {
    read.number = 0;
    read.null = a.kind == Item::String;
    read.text.clear();
    read.words.clear();
    read.elements.clear();
  }
  for (Ascii &item : read.items) item = ascii_as_read(item, missing);
  for (std::vector<Ascii> &element : read.elements)
    for (Ascii &item : element) item = ascii_as_read(item, missing);
  return read;
}

// ---------------------------------------------------------------- reference ascii encoder

std::string hex(u64 value, const char *format) {
  // Room enough for the 16 digits of a 64-bit number; the cast matches the ll in the formats.
  char text[32];
  snprintf(text, sizeof text, format, (unsigned long long)value);
  return text;
}

std::string ref_items(const std::vector<Ascii> &list);

std::string ref_value(const Ascii &a) {
  switch (a.kind) {
    case Item::U32: return "0x" + hex(a.number, "%llx") + " ";
    // The high half is written without padding and the low half with eight digits. So 5 becomes
    // 0x000000005 and 0x100000005 keeps its usual form.
    case Item::U64: return "0x" + hex(a.number >> 32, "%llx") + hex(a.number & 0xFFFFFFFF, "%08llx") + " ";
    case Item::String: {
      if (a.null) return "null ";
      std::string out = "\"";
      // A newline becomes a backslash and n, quotes and backslashes get a backslash in front, and
      // the rest goes out unchanged.
      for (char c : a.text) out += c == '\n' ? std::string("\\n") : c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
      return out + "\" ";
    }
    case Item::Word: return a.text + " ";
    case Item::WordArray: {
      // The words ab and c give "(0x2 )[ ab c  ] ", with two spaces before the bracket. Such
      // spacing matters, because one test compares the library's text with this one character by
      // character.
      std::string out = "(0x" + hex(a.words.size(), "%llx") + " )[ ";
      for (const std::string &w : a.words) out += w + " ";
      return out + " ] ";
    }
    case Item::Struct: return "{ " + ref_items(a.items) + " } ";
    case Item::StructArray: {
      std::string out = "(0x" + hex(a.elements.size(), "%llx") + " )[ ";
      for (const std::vector<Ascii> &element : a.elements) out += "{ " + ref_items(element) + " } ";
      return out + " ] ";
    }
  }
  return "";
}

// Needs no separator, since the text of each value ends with a space. An empty list gives an empty
// string, so an empty struct has two spaces between its braces.
std::string ref_items(const std::vector<Ascii> &list) {
  std::string out;
  for (const Ascii &a : list) out += a.name + ":" + ref_value(a);
  return out;
}

// ---------------------------------------------------------------- reference ascii decoder

// Parses the text back along the schema of what was sent, failing on any
// character out of place.
class RefAsciiReader {
 public:
  explicit RefAsciiReader(const std::string &text) : text_(text) {}
  bool ok() const { return ok_; }
  bool at_end() {
    // The last value leaves a space behind, so spaces are passed over before the end is tested.
    spaces();
    return at_ == text_.size();
  }

  std::vector<Ascii> items(const std::vector<Ascii> &schema) {
    std::vector<Ascii> list;
    for (const Ascii &s : schema) {
      spaces();
      Ascii a = s;
      expect_text(s.name + ":");
      value(a);
      list.push_back(a);
    }
    return list;
  }

 private:
  // Returns NUL at the end of the text, which stops the scanning loops; the generated characters
  // never include a NUL.
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  void spaces() {
    while (peek() == ' ') at_++;
  }
  void expect_text(const std::string &t) {
    if (text_.compare(at_, t.size(), t) != 0) ok_ = false;
    at_ += t.size();
  }
  // Reads hex digits up to the first other character. Leading zeros do no harm, so the padded form
  // of a U64 gives back the same number.
  u64 number() {
    expect_text("0x");
    u64 value = 0;
    while (isxdigit((unsigned char)peek())) value = value * 16 + (u64)std::stoi(std::string(1, text_[at_++]), nullptr, 16);
    return value;
  }
  std::string bare() {
    size_t start = at_;
    while (peek() != ' ' && peek() != '\0') at_++;
    return text_.substr(start, at_ - start);
  }
  u64 count() {
    expect_text("(");
    u64 n = number();
    spaces();
    expect_text(")[");
    return n;
  }
  void close(const char *closer) {
    spaces();
    expect_text(closer);
  }

  void value(Ascii &a) {
    switch (a.kind) {
      case Item::U32:
      case Item::U64: a.number = number(); break;
      case Item::String:
        a.text.clear();
        // The opening quote decides: the bare word null is a null string, whereas "null" in quotes
        // is an ordinary text.
        a.null = peek() != '"';
        if (a.null) {
          expect_text("null");
          break;
        }
        at_++;
        while (peek() != '"' && peek() != '\0') {
          char c = text_[at_++];
          // Takes the character after the backslash along with it, so an escaped quote does not
          // end the string. Apart from n for newline, an escaped character stands for itself.
          if (c == '\\') {
            c = text_[at_++];
            if (c == 'n') c = '\n';
          }
          a.text += c;
        }
        expect_text("\"");
        break;
      case Item::Word: a.text = bare(); break;
      case Item::WordArray:
        if (count() != a.words.size()) ok_ = false;
        for (std::string &w : a.words) {
          spaces();
          w = bare();
        }
        close("]");
        break;
      case Item::Struct:
        expect_text("{");
        // The old items are the schema for this call. items() builds a new list, which replaces
        // them only after the reading is done.
        a.items = items(a.items);
        close("}");
        break;
      case Item::StructArray:
        if (count() != a.elements.size()) ok_ = false;
        for (std::vector<Ascii> &element : a.elements) {
          spaces();
          expect_text("{");
          element = items(element);
          close("}");
        }
        close("]");
        break;
    }
    // A value must be followed by a space, even the last one in a struct or in the text.
    if (peek() != ' ') ok_ = false;
  }

  // A reference: the text must stay alive as long as the reader.
  const std::string &text_;
  size_t at_ = 0;
  bool ok_ = true;
};

// ---------------------------------------------------------------- the library side, ascii

void library_write_items(STPMessage &message, const std::vector<Ascii> &list);

void library_write_item(STPMessage &message, const Ascii &a) {
  const char *name = a.name.c_str();
  switch (a.kind) {
    case Item::U32: message.asciiPutU32(name, (u32)a.number); break;
    case Item::U64: message.asciiPutU64(name, (u32)a.number, (u32)(a.number >> 32)); break;
    case Item::String: message.asciiPutString(name, a.null ? nullptr : a.text.c_str()); break;
    case Item::Word: message.asciiPutWord(name, a.text.c_str()); break;
    case Item::WordArray:
      // The number of words is announced before any of them is written, so it must equal the
      // number of appends that follow.
      message.asciiBeginArray(name, (i32)a.words.size());
      for (const std::string &w : a.words) message.asciiAppendWord(w.c_str());
      message.asciiEndArray();
      break;
    case Item::Struct:
      message.asciiBeginNamedStruct(name);
      library_write_items(message, a.items);
      message.asciiEndStruct();
      break;
    case Item::StructArray:
      message.asciiBeginArray(name, (i32)a.elements.size());
      for (const std::vector<Ascii> &element : a.elements) {
        message.asciiBeginStruct();
        library_write_items(message, element);
        message.asciiEndStruct();
      }
      message.asciiEndArray();
      break;
  }
}

void library_write_items(STPMessage &message, const std::vector<Ascii> &list) {
  for (const Ascii &a : list) library_write_item(message, a);
}

std::vector<Ascii> library_read_items(STPMessage &message, const std::vector<Ascii> &schema);

Ascii library_read_item(STPMessage &message, const Ascii &schema) {
  Ascii a = schema;
  const char *name = schema.name.c_str();
  // Local to each call, so a nested struct or array saves its place without overwriting that of
  // the outer one.
  u32 length, saved;
  switch (schema.kind) {
    case Item::U32: a.number = message.asciiGetU32(name); break;
    case Item::U64: a.number = message.asciiGetU64(name); break;
    case Item::String: a.text = take(message.asciiGetString(name), &a.null); break;
    case Item::Word: {
      // A word comes back as a pointer with a length and is copied by that length. Unlike the
      // result of asciiGetString, it is not freed here.
      const char *word = message.asciiGetWord(name, &length);
      a.text.assign(word, length);
      break;
    }
    case Item::WordArray:
      // The call returns the size and also enters the array, noting in saved where to return.
      // asciiLeaveArray therefore has to follow even when the size is 0.
      a.words.assign(message.asciiGetArraySize(&saved, name), "");
      for (std::string &w : a.words) {
        const char *word = message.asciiNextWord(&length);
        w.assign(word, length);
      }
      message.asciiLeaveArray(&saved);
      break;
    case Item::Struct:
      message.asciiEnterStruct(&saved, name);
      a.items = library_read_items(message, schema.items);
      message.asciiLeaveStruct(&saved);
      break;
    case Item::StructArray: {
      u32 count = message.asciiGetArraySize(&saved, name);
      a.elements.resize(count);
      for (u32 i = 0; i < count && i < schema.elements.size(); i++) {
        // Kept apart from saved, which still holds the array's own place and is needed when the
        // loop is done.
        u32 element;
        message.asciiEnterNextStruct(&element);
        a.elements[i] = library_read_items(message, schema.elements[i]);
        message.asciiLeaveStruct(&element);
      }
      message.asciiLeaveArray(&saved);
      break;
    }
  }
  return a;
}

std::vector<Ascii> library_read_items(STPMessage &message, const std::vector<Ascii> &schema) {
  std::vector<Ascii> list;
  for (const Ascii &s : schema) list.push_back(library_read_item(message, s));
  return list;
}

TEST(StpCodecCrosscheck, LibraryTextReadByTheReference) {
  for (u32 seed = 1; seed <= kMessages; seed++) {
    AsciiGenerator generator(seed);
    // Nothing may be left out here, because the reference reader expects each item of its schema
    // in the text.
    std::vector<Ascii> items = generator.items(0, false);
    MessagePtr message(STPMessage::create(1, 2, STP_MSG_ASCII, STP_ID_BY_NAME, 0, 0, 0, 1));
    library_write_items(*message, items);
    message->setSequence(2);
    std::string body((const char *)message->buffer().base() + 44, message->bodySize());
    // Cuts the body at its first NUL, so bytes after the text do not enter the comparison.
    // Generated items contain no NUL, so none of the text is lost.
    std::string text = body.substr(0, strlen(body.c_str()));
    EXPECT_EQ(text, ref_items(items)) << "seed " << seed;
    RefAsciiReader reader(text);
    // The reading has to come before the check of ok() and at_end(), which judge the state it
    // leaves behind.
    EXPECT_TRUE(reader.items(items) == items) << "seed " << seed;
    EXPECT_TRUE(reader.ok() && reader.at_end()) << "seed " << seed;
  }
}

TEST(StpCodecCrosscheck, ReferenceTextReadByTheLibrary) {
  for (u32 seed = 1; seed <= kMessages; seed++) {
    AsciiGenerator generator(seed * 104729);
    std::vector<Ascii> schema = generator.items(0, true);
    std::string text = ref_items(ascii_sent(schema));
    // The body length is that of the text alone, in the header and in the call below.
    Bytes frame = words({44, (u32)text.size(), 1, 2, 2, 0, STP_MSG_ASCII, STP_ID_BY_NAME, 0, 0, 1}) + text_bytes(text);
    MessagePtr message(STPMessage::fromBytesForReading(frame.data(), 44, (u32)text.size()));
    std::vector<Ascii> expected;
    // The expectation covers the full schema, including the items that ascii_sent removed from the
    // text; the library has to return defaults for those.
    for (const Ascii &a : schema) expected.push_back(ascii_as_read(a));
    EXPECT_TRUE(library_read_items(*message, schema) == expected) << "seed " << seed << ": " << text;
  }
}

}  // namespace
