/*
 * Checks the JSON writer in two ways: hand-built trees are compared with the exact text expected,
 * and generated trees are written, parsed again and compared node by node. The helpers written,
 * pretty and written_tree turn a tree into a std::string, a copy that outlives the buffer it was
 * written to. TreeMaker draws trees from a seeded generator and same_tree compares two of them, so
 * a failing round trip is named by its seed. A test frees only the root it built; nodes added to
 * an object or array are left to the JsFree of that root.
 */
#include "json_write.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "json_parse.h"

namespace {

std::string written(const JsNode *node) {
  UTCharBuffer out;
  JsWrite(&out, node);
  return out.text();
}

std::string pretty(const JsNode *node, int width, int depth) {
  UTCharBuffer out;
  JsWritePretty(&out, node, width, depth);
  return out.text();
}

// Builds and frees the tree a case writes.
std::string written_tree(const std::function<JsNode *()> &build) {
  // The builder may return NULL, as the "NULL node" case does, so both JsWrite and JsFree are also
  // run with a null node here.
  JsNode *node = build();
  std::string text = written(node);
  JsFree(node);
  return text;
}

TEST(JsWrite, CompactTextHasExactSeparators) {
  // The writer puts a blank after an opening bracket and another before the closing one even when
  // nothing stands between them, which is why empty containers show two blanks. An unknown type, a
  // null node and a JSON null all come out as the same text.
  const struct {
    const char *what;
    std::function<JsNode *()> build;
    const char *text;
  } cases[] = {
      {"object with nested array",
       [] {
         JsNode *object = JsNewObject();
         JsObjectAddInt64(object, "a", 1);
         JsNode *list = JsNewArray();
         JsArrayAppend(list, JsNewBool(1));
         JsArrayAppend(list, JsNewString("x"));
         JsObjectAdd(object, "b", list);
         return object;
       },
       "{ \"a\" : 1, \"b\" : [ true, \"x\" ] }"},
      {"empty object", [] { return JsNewObject(); }, "{  }"},
      {"empty array", [] { return JsNewArray(); }, "[  ]"},
      {"nested empties",
       [] {
         JsNode *list = JsNewArray();
         JsArrayAppend(list, JsNewObject());
         JsArrayAppend(list, JsNewArray());
         return list;
       },
       "[ {  }, [  ] ]"},
      {"null", [] { return JsNewNull(); }, "null"},
      {"bool 2 is true", [] { return JsNewBool(2); }, "true"},
      {"false", [] { return JsNewBool(0); }, "false"},
      {"all ones", [] { return JsNewInt64(-1); }, "-1"},
      {"smallest", [] { return JsNewInt64(INT64_MIN); }, "-9223372036854775808"},
      {"largest", [] { return JsNewInt64(INT64_MAX); }, "9223372036854775807"},
      {"zero", [] { return JsNewInt64(0); }, "0"},
      {"NULL text", [] { return JsNewString(NULL); }, "\"(null)\""},
      {"unknown type", [] { return JsNewNode(9); }, "null"},
      {"NULL node", []() -> JsNode * { return NULL; }, "null"},
  };
  for (const auto &c : cases) EXPECT_EQ(written_tree(c.build), c.text) << c.what;
}

TEST(JsWriteString, EscapesControlQuoteBackslashAndHighBytes) {
  const struct {
    std::string text;
    const char *quoted;
  } cases[] = {
      {"\t\x01\xE9", "\"\\t\\u0001\\u00e9\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"\x0B\x1F", "\"\\u000b\\u001f\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"a/b ~", "\"a/b ~\""},
      {"\x7F\x80\xFF", "\"\\u007f\\u0080\\u00ff\""},
      {"plain run\nand more", "\"plain run\\nand more\""},
      {"", "\"\""},
  };
  for (const auto &c : cases) {
    UTCharBuffer out;
    JsWriteString(&out, c.text.c_str());
    EXPECT_STREQ(out.text(), c.quoted) << c.text;
  }
}

TEST(JsWrite, AppendsToWhatTheBufferHolds) {
  UTCharBuffer out("prefix ");
  JsNode *node = JsNewInt64(5);
  // Neither call clears the buffer or adds a separator, so the number and the quoted text end up
  // directly behind the prefix.
  JsWrite(&out, node);
  JsWriteString(&out, "s");
  JsFree(node);
  EXPECT_STREQ(out.text(), "prefix 5\"s\"");
}

TEST(JsWritePretty, IndentsEachLevelAndKeepsTrailingBlanks) {
  JsNode *one = JsNewObject();
  JsObjectAddInt64(one, "a", 1);
  EXPECT_EQ(pretty(one, 2, 0), "{ \n  \"a\" : 1\n}");

  // The same object is extended after its first check, so the later texts also cover the comma
  // between members. Each comma and opening bracket keeps a blank before the line break, and an
  // empty array gives an empty line between its brackets.
  JsNode *list = JsNewArray();
  JsArrayAppend(list, JsNewInt64(2));
  JsArrayAppend(list, JsNewArray());
  JsObjectAdd(one, "b", list);
  EXPECT_EQ(pretty(one, 2, 0), "{ \n  \"a\" : 1, \n  \"b\" : [ \n    2, \n    [ \n\n    ]\n  ]\n}");
  // Starting at depth 2 with width 1, members stand (2 + 1) * 1 = 3 columns in and the closing
  // brace 2. The opening brace gets no indent, since it continues whatever line the caller has
  // begun.
  EXPECT_EQ(pretty(one, 1, 2), "{ \n   \"a\" : 1, \n   \"b\" : [ \n    2, \n    [ \n\n    ]\n   ]\n  }");
  // Width 0 selects the compact form, and the depth then has no effect.
  EXPECT_EQ(pretty(one, 0, 3), written(one));
  JsFree(one);
}

// ---------------------------------------------------------------- round trips

// A small deterministic generator, so that a failing tree can be rebuilt.
class TreeMaker {
 public:
  // The seed must not be 0: the shifts and xors of next() would then give 0 for ever.
  explicit TreeMaker(u64 seed) : state_(seed) {}

  JsNode *container(int depth) { return next() & 1 ? array(depth) : object(depth); }

 private:
  // At depth 0 the draw is limited to the first five cases, which are scalars, and this ends the
  // recursion. A root made by container(5) therefore holds at most five levels of containers.
  JsNode *make(int depth) {
    switch (next() % (depth > 0 ? 7 : 5)) {
      case 0: return JsNewNull();
      case 1: return JsNewBool((u8)(next() & 1));
      case 2: return JsNewInt64(integer());
      case 3:
      case 4: return JsNewString(text().c_str());
      case 5: return array(depth);
      default: return object(depth);
    }
  }

  // An xorshift step. Each of the three lines can be undone, so a state that is not zero never
  // becomes zero.
  u64 next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

  i64 integer() {
    static const i64 edges[] = {0, -1, 1, INT64_MIN, INT64_MAX, 9, -10, 0x100000000LL};
    // Eight of the twelve picks return an edge value, the other four a drawn number. Shifting that
    // number by 0 to 63 bits gives values of every magnitude, not just huge ones.
    u64 pick = next() % 12;
    if (pick < 8) return edges[pick];
    return (i64)(next() >> (next() % 64));
  }

  // Any bytes but NUL, which a C text cannot hold.
  std::string text() {
    std::string s;
    for (u64 n = next() % 24; n > 0; n--) s += (char)(1 + next() % 255);
    return s;
  }

  JsNode *array(int depth) {
    JsNode *list = JsNewArray();
    for (u64 n = next() % 7; n > 0; n--) JsArrayAppend(list, make(depth - 1));
    return list;
  }

  // Keys are made unique, since the parser merges equal ones.
  JsNode *object(int depth) {
    JsNode *object = JsNewObject();
    // The final "#6" down to "#1" differs for every member, so two keys cannot be equal even when
    // their random parts are.
    for (u64 i = next() % 7; i > 0; i--)
      JsObjectAdd(object, (text() + "#" + std::to_string(i)).c_str(), make(depth - 1));
    return object;
  }

  u64 state_;
};

// Both nodes must be non-null. The comparison depends on order: items and members are matched by
// position, so a parser that reordered the members of an object would fail it.
bool same_tree(const JsNode *a, const JsNode *b) {
  if (a->type != b->type) return false;
  switch (a->type) {
    // The writer gives "true" for any non-zero value, so only the truth of the two booleans has to
    // agree, not the stored number.
    case JS_BOOL: return (a->value.boolean != 0) == (b->value.boolean != 0);
    case JS_INT64: return a->value.int64 == b->value.int64;
    case JS_STRING: return std::string(a->value.string) == b->value.string;
    case JS_ARRAY:
      if (a->value.array.count != b->value.array.count) return false;
      for (u32 i = 0; i < a->value.array.count; i++)
        if (!same_tree(a->value.array.items[i], b->value.array.items[i])) return false;
      return true;
    case JS_OBJECT:
      if (a->value.object.count != b->value.object.count) return false;
      for (u32 i = 0; i < a->value.object.count; i++) {
        const JsMember *x = a->value.object.members[i];
        const JsMember *y = b->value.object.members[i];
        if (std::string(x->key) != y->key || !same_tree(x->value, y->value)) return false;
      }
      return true;
    // Types without a value of their own, such as null, are equal as soon as the types are.
    default: return true;
  }
}

// What the writer produces, the parser reads back as the same tree, in the
// compact form and indented.
TEST(JsRoundTrip, GeneratedTreesReadBackUnchanged) {
  for (u64 seed = 1; seed <= 300; seed++) {
    // Multiplying by an odd constant modulo 2^64 maps different seeds to different states, and
    // none of 1 to 300 to zero.
    TreeMaker maker(seed * 0x9E3779B97F4A7C15ULL);
    JsNode *tree = maker.container(5);
    // Width 0 covers the compact form, width 3 the indented one.
    for (int width : {0, 3}) {
      std::string text = pretty(tree, width, 0);
      UTString error;
      JsNode *back = JsParse(text.c_str(), error);
      // An assertion rather than an expectation, because the lines below read through the pointer.
      ASSERT_NE(back, nullptr) << "seed " << seed << ": " << error.text() << "\n" << text;
      EXPECT_TRUE(same_tree(tree, back)) << "seed " << seed << "\n" << text;
      EXPECT_EQ(written(back), written(tree)) << "seed " << seed;
      JsFree(back);
    }
    JsFree(tree);
  }
}

TEST(JsRoundTrip, EveryByteValueSurvives) {
  std::string all;
  for (int byte = 1; byte < 256; byte++) all += (char)byte;
  JsNode *node = JsNewString(all.c_str());
  std::string text = written(node);
  JsFree(node);
  // A raw byte from 0x80 up fails this whether char is signed or not: it is negative in the one
  // case and above 0x7F in the other.
  for (char c : text) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "raw byte " << (int)(unsigned char)c;
  UTString error;
  JsNode *back = JsParse(text.c_str(), error);
  ASSERT_NE(back, nullptr) << error.text();
  EXPECT_EQ(std::string(back->value.string), all);
  JsFree(back);
}

}  // namespace
