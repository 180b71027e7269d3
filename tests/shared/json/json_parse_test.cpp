/*
 * Checks the JSON parser by what it builds, by its error text and by the memory it holds. Accepted
 * texts are written back in compact form or inspected as nodes, and rejected ones are compared
 * with the full error, which may have several lines. The later tests push nesting depth, error
 * length and tree size to their limits and just past them. A parsed tree belongs to the caller, so
 * each test releases it with JsFree.
 */
#include "json_parse.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "held_bytes.h"
#include "json_write.h"

namespace {

// The compact text of what text parses to, or "FAIL: " and the error text.
std::string parse_and_write(const std::string &text) {
  // Starts with old text so that the null check after a successful parse proves the parser cleared
  // it.
  UTString error("stale");
  JsNode *node = JsParse(text.c_str(), error);
  if (node == NULL) return "FAIL: " + std::string(error.text());
  EXPECT_TRUE(error.isNull()) << text;
  UTCharBuffer out;
  JsWrite(&out, node);
  JsFree(node);
  return out.text();
}

// The error text of a parse that must fail.
std::string parse_error(const std::string &text) {
  UTString error;
  JsNode *node = JsParse(text.c_str(), error);
  EXPECT_EQ(node, nullptr) << text;
  // The node is NULL when the parse fails as expected, and JsFree is called on it all the same; it
  // matters when a parse wrongly succeeds.
  JsFree(node);
  return error.text();
}

TEST(JsParse, AcceptsTheDialect) {
  // Parsing stops after the first complete value and ignores what follows, so "1.5" gives 1 and
  // "truex" gives true. Leading zeros are allowed. A repeated key replaces the value but keeps its
  // first position: in the row with "a", "b" and "a" again, "a" is still written first.
  const struct {
    const char *text;
    const char *written;
  } cases[] = {
      {"[ ]", "[  ]"},
      {"{}", "{  }"},
      {" \t\r\n 42", "42"},
      {"5 and more words", "5"},
      {"007", "7"},
      {"-01", "-1"},
      {"-0", "0"},
      {"1.5", "1"},
      {"2e5", "2"},
      {"truex", "true"},
      {"false", "false"},
      {"null", "null"},
      {"nullify", "null"},
      {"[1]x", "[ 1 ]"},
      {"[98765432,-1234567890,12345678]", "[ 98765432, -1234567890, 12345678 ]"},
      {"{}}", "{  }"},
      {"[1,[2,[3,{}]],\"s\",true,null]", "[ 1, [ 2, [ 3, {  } ] ], \"s\", true, null ]"},
      {"{\"a\":1,\"b\":{\"c\":[]}}", "{ \"a\" : 1, \"b\" : { \"c\" : [  ] } }"},
      {"{ \"a\" : 1 , \"a\" : 2 }", "{ \"a\" : 2 }"},
      {"{\"a\":1,\"b\":2,\"a\":[3]}", "{ \"a\" : [ 3 ], \"b\" : 2 }"},
      {"{\"\":0}", "{ \"\" : 0 }"},
  };
  for (const auto &c : cases) EXPECT_EQ(parse_and_write(c.text), c.written) << c.text;
}

TEST(JsParse, IntegersSpanMinus2To63UpTo2To64Minus1) {
  // Values from 2^63 to 2^64-1 are stored with the same bits in the signed field, so
  // 18446744073709551615 reads back as -1. Negative input stops at -2^63. The magnitude is checked
  // before the sign's own limit, so -18446744073709551616 gets the general message and
  // -18446744073709551615 the negative one. The characters "/" and ":" stand right before "0" and
  // right after "9" in ASCII and catch a digit test that is off by one.
  const struct {
    const char *text;
    i64 value;
    const char *error;
  } cases[] = {
      {"18446744073709551615", -1, NULL},
      {"9223372036854775807", INT64_MAX, NULL},
      {"9223372036854775808", INT64_MIN, NULL},
      {"-9223372036854775808", INT64_MIN, NULL},
      {"-9223372036854775807", -INT64_MAX, NULL},
      {"1844674407370955161", 1844674407370955161LL, NULL},
      {"12345678", 12345678, NULL},
      {"1234567x", 1234567, NULL},
      {"123456789012345678901", 0, "Error: integer value out of range"},
      {"1234567890123456", 1234567890123456LL, NULL},
      {"12345678:0", 12345678, NULL},
      {"-00000000000000000000000000042", -42, NULL},
      {"1234567:", 1234567, NULL},
      {"123456/8", 123456, NULL},
      {"18446744073709551616", 0, "Error: integer value out of range"},
      {"18446744073709551620", 0, "Error: integer value out of range"},
      {"99999999999999999999999", 0, "Error: integer value out of range"},
      {"-18446744073709551616", 0, "Error: integer value out of range"},
      {"-9223372036854775809", 0, "Error: negative integer value out of range"},
      {"-18446744073709551615", 0, "Error: negative integer value out of range"},
      {"-", 0, "Error: expected a digit after '-', got ''"},
      {"-abc", 0, "Error: expected a digit after '-', got 'abc'"},
      {"+1", 0, "Error: unexpected character '+', expected a value, got: '+1'"},
  };
  for (const auto &c : cases) {
    UTString error;
    JsNode *node = JsParse(c.text, error);
    if (c.error != NULL) {
      EXPECT_EQ(node, nullptr) << c.text;
      EXPECT_STREQ(error.text(), c.error) << c.text;
    } else {
      ASSERT_NE(node, nullptr) << c.text << ": " << error.text();
      EXPECT_EQ(node->type, (u32)JS_INT64) << c.text;
      EXPECT_EQ(node->value.int64, c.value) << c.text;
    }
    JsFree(node);
  }
}

TEST(JsParse, StringEscapesGiveOneBytePerEscape) {
  const struct {
    const char *text;
    std::string bytes;
  } cases[] = {
      {"\"a\\u0041b\"", "aAb"},
      {"\"\\u00e9\"", "\xE9"},
      {"\"\\u20ac\"", "\xAC"},
      {"\"\\u20AC\"", "\xAC"},
      {"\"\\uD83D\\uDE00\"", "="},
      {"\"\\u00411\"", "A1"},
      {"\"\\u41\"", "u41"},
      {"\"\\u004\"", "u004"},
      {"\"\\u004g\"", "u004g"},
      {"\"x\\u0000y\"", "xy"},
      {"\"\\b\\f\\n\\r\\t\"", "\b\f\n\r\t"},
      {"\"\\\"\\\\\\/\"", "\"\\/"},
      {"\"\\q\\x00\"", "qx00"},
      {"\"raw\ttab\x01\xC3\xA9\x7F\"", "raw\ttab\x01\xC3\xA9\x7F"},
      {"\"\"", ""},
  };
  for (const auto &c : cases) {
    UTString error;
    JsNode *node = JsParse(c.text, error);
    ASSERT_NE(node, nullptr) << c.text << ": " << error.text();
    ASSERT_EQ(node->type, (u32)JS_STRING) << c.text;
    EXPECT_EQ(std::string(node->value.string), c.bytes) << c.text;
    JsFree(node);
  }
}

// Each error adds one line; enclosing containers go on and may add theirs.
TEST(JsParse, ReportsEveryErrorMetInOrder) {
  // A failed value leaves the offending character unread, and the enclosing container then judges
  // it. For {"a":x} that makes three lines: the bad value, the property that could not be set, and
  // the "x" where a comma or brace should be. In "[[1,]]" the outer array takes the unread "]" as
  // its own end and adds nothing.
  const struct {
    const char *text;
    const char *error;
  } cases[] = {
      {"", "Error: unexpected end of input, expected a value"},
      {" \n ", "Error: unexpected end of input, expected a value"},
      {"@", "Error: unexpected character '@', expected a value, got: '@'"},
      {"\f1", "Error: unexpected character '\f', expected a value, got: '\f1'"},
      {"\xEF\xBB\xBF{}", "Error: unexpected character '\xEF', expected a value, got: '\xEF\xBB\xBF{}'"},
      {"tru", "Error: unable to parse Boolean, got 'tru'"},
      {"nul", "Error: unable to parse null, got 'nul'"},
      {"\"abc", "Error: unterminated string constant"},
      {"\"abc\\", "Error: unterminated string constant"},
      {"\"abc\\\"", "Error: unterminated string constant"},
      {"[", "Error: unexpected end of input while parsing array"},
      {"[1,", "Error: unexpected end of input while parsing array"},
      {"[1,]", "Error: unexpected ']' after comma in array contents, got ']'"},
      {"[1,,2]", "Error: unexpected ',' after comma in array contents, got ',2]'"},
      {"[,1]", "Error: unexpected ',' at beginning of array contents, got ',1]'"},
      {"[1 2]", "Error: unexpected '2' after value in array contents, got '2]'"},
      {"[truex]", "Error: unexpected 'x' after value in array contents, got 'x]'"},
      {"[1}", "Error: unexpected '}' after value in array contents, got '}'"},
      {"[@]", "Error: unexpected character '@', expected a value, got: '@]'"},
      {"{", "Error: unexpected end of input while parsing object"},
      {"{\"a\"", "Error: unexpected end of input while parsing object"},
      {"{,}", "Error: unexpected ',' at beginning of object contents, got ',}'"},
      {"{a:1}", "Error: unexpected 'a' at beginning of object contents, got 'a:1}'"},
      {"{\"a\":1,}", "Error: unexpected '}' after comma in object contents, got '}'"},
      {"{\"a\" 1}", "Error: expected ':' after name in object contents, got '1}'"},
      {"{\"a\":}", "Error: unexpected '}' after colon in object contents, got '}'"},
      {"{\"a\":,}", "Error: unexpected ',' after colon in object contents, got ',}'"},
      {"{\"a\":1 \"b\":2}", "Error: unexpected '\"' after value in object contents, got '\"b\":2}'"},
      {"{\"a\":[1,]}",
       "Error: unexpected ']' after comma in array contents, got ']}'\n"
       "Error: unexpected ']' after value in object contents, got ']}'"},
      {"{\"a\":x}",
       "Error: unexpected character 'x', expected a value, got: 'x}'\n"
       "Error: failed to set 'a' property in object\n"
       "Error: unexpected 'x' after value in object contents, got 'x}'"},
      {"[[1,]]", "Error: unexpected ']' after comma in array contents, got ']]'"},
  };
  for (const auto &c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// A key without its closing quote has no text: the object ends at once
// rather than storing a member under it.
TEST(JsParse, UnterminatedKeyIsNeverUsed) {
  // The third text has a complete member before the broken key; the whole parse still fails and
  // returns no partial tree.
  const char *texts[] = {"{\"a:1}", "{\":1}", "{\"k\":1,\":2}"};
  for (const char *text : texts) EXPECT_EQ(parse_error(text), "Error: unterminated string constant") << text;
}

TEST(JsParse, ErrorIsClearedOnSuccessAndReplacedOnFailure) {
  UTString error("old text");
  JsNode *node = JsParse("1", error);
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(error.isNull());
  JsFree(node);
  error = "old text";
  // The same error object is reused with text in it, and the exact comparison below shows that the
  // new message replaces the old one and is not appended to it.
  EXPECT_EQ(JsParse("]", error), nullptr);
  EXPECT_STREQ(error.text(), "Error: unexpected character ']', expected a value, got: ']'");
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; i++) text += "{\"a\":";
  text += "1";
  for (int i = 0; i < depth; i++) text += "}";
  return text;
}

// Follows the first item or member of each container, with a loop and not recursion, so deep trees
// cost no stack here. An empty container counts as a level and ends the walk, so "[[]]" has depth
// 2.
int depth_of(const JsNode *node) {
  int depth = 0;
  while (node != NULL && (node->type == JS_ARRAY || node->type == JS_OBJECT)) {
    depth++;
    u32 count = node->type == JS_ARRAY ? node->value.array.count : node->value.object.count;
    if (count == 0) break;
    node = node->type == JS_ARRAY ? node->value.array.items[0] : node->value.object.members[0]->value;
  }
  return depth;
}

// The innermost array is empty and the innermost object holds a number, so both texts have exactly
// JS_MAX_DEPTH containers.
TEST(JsParse, AcceptsContainersNestedToTheLimit) {
  for (const std::string &text : {nested_arrays(JS_MAX_DEPTH), nested_objects(JS_MAX_DEPTH)}) {
    UTString error;
    JsNode *node = JsParse(text.c_str(), error);
    ASSERT_NE(node, nullptr) << error.text();
    EXPECT_EQ(depth_of(node), JS_MAX_DEPTH);
    JsFree(node);
  }
}

// Deeper input fails at once with a short error, however much text follows:
// the levels above add nothing that quotes the rest of the text.
TEST(JsParse, RefusesDeeperNestingWithoutQuotingTheRest) {
  const std::string too_deep = "Error: nesting deeper than 1000 levels";
  EXPECT_EQ(parse_error(nested_arrays(JS_MAX_DEPTH + 1)), too_deep);
  // The object directly around the refused one still reports its property, but the 999 levels
  // above it stay silent.
  EXPECT_EQ(parse_error(nested_objects(JS_MAX_DEPTH + 1)), too_deep + "\nError: failed to set 'a' property in object");
  // The brackets are never closed, yet the error is the depth one: parsing gives up at level 1001
  // and does not reach the end of the input.
  EXPECT_EQ(parse_error(std::string(100000, '[')), too_deep);
  std::string mixed;
  // Arrays stand at odd levels and objects at even ones, so the refused level 1001 is an array
  // inside an object. That object adds the one line about its '' property.
  for (int i = 0; i < 50000; i++) mixed += "[{\"\":";
  EXPECT_EQ(parse_error(mixed), too_deep + "\nError: failed to set '' property in object");
}

// An error quotes at most 40 bytes of the rest of the text, marking a cut
// with "...", and the whole error text stops growing near 8 KB: each
// enclosing level of a deep text adds a line, and a peer must not be able
// to make that line as long as its text.
TEST(JsParse, ErrorsQuoteABoundedPartOfTheText) {
  // Forty bytes is the longest remainder quoted whole. One byte more is cut back to forty and
  // marked with "...", and the same limit holds for a key named in an error.
  const std::string forty(40, 'a');
  EXPECT_EQ(parse_error("[1 " + forty), "Error: unexpected 'a' after value in array contents, got '" + forty + "'");
  EXPECT_EQ(parse_error("[1 " + forty + "b"),
            "Error: unexpected 'a' after value in array contents, got '" + forty + "...'");
  EXPECT_EQ(parse_error("{\"" + forty + "b\":x"),
            "Error: unexpected character 'x', expected a value, got: 'x'\n"
            "Error: failed to set '" + forty + "...' property in object\n"
            "Error: unexpected 'x' after value in object contents, got 'x'");

  // With 999 arrays the depth limit is not reached, so the "x" is an ordinary bad value that the
  // enclosing arrays complain about in turn. At about 100 bytes a line that would come to some 100
  // KB without the bound.
  const std::string deep = std::string(999, '[') + "x" + std::string(100000, ' ');
  std::string error = parse_error(deep);
  EXPECT_LT(error.size(), 9000u);
  EXPECT_EQ(error.substr(0, error.find('\n')),
            "Error: unexpected character 'x', expected a value, got: 'x" + std::string(39, ' ') + "...'");
  const std::string left_out = "\nError: further errors left out";
  // The note about omitted errors has to be the very end of the text, with nothing added after it
  // by the levels further out.
  EXPECT_EQ(error.substr(error.size() - left_out.size()), left_out);
}

// Appends whole pieces until the text has at least the given number of bytes, so it can run over
// by less than one piece. Reserving that much up front avoids regrowth.
std::string repeated(const std::string &piece, size_t bytes) {
  std::string text;
  text.reserve(bytes + piece.size());
  while (text.size() < bytes) text += piece;
  return text;
}

// The tree of one text may take at most JS_MAX_TREE_BYTES besides its
// strings, whatever it repeats: a tree costs up to 32 times its text, and a
// peer's 32 MiB cookie once took 1 GB. The shapes that cost most per byte
// are refused once their tree would pass the bound, and the parse never
// holds much more than it; long strings cost their length.
TEST(JsParse, TheTreeOfOneTextStaysWithinItsBound) {
  const std::string refused = "Error: the values of the text take more than 8388608 bytes";
  for (const std::string piece : {"[],", "{},", "1,", "\"\",", "{\"a\":0},", "[[[]]],", "{\"\":{}},"}) {
    // Each piece ends in a comma and the final 0 closes the list, so the text is valid and its
    // size is the sole reason for refusal. With "1," the 4 MiB hold 2097152 values.
    const std::string text = "[" + repeated(piece, 4u << 20) + "0]";
    // Created after the text is built, so the peak is about the parse and not about making its
    // input.
    HeldBytes held;
    std::string error = parse_error(text);
    // Only the first line is compared, because enclosing containers may add lines of their own.
    EXPECT_EQ(error.substr(0, error.find('\n')), refused) << piece;
    // The bound is 8 MiB; the extra 1 MiB leaves room for what the parse holds besides the tree,
    // such as the error text.
    EXPECT_LE(held.peak(), (long long)JS_MAX_TREE_BYTES + (1 << 20)) << piece;
  }
  // The string is 16 MiB, twice the tree bound, and must still parse, because the bytes of strings
  // do not count towards it.
  const std::string padded = "{\"pad\":\"" + std::string(16u << 20, 'x') + "\"}";
  UTString padded_error;
  JsNode *pad = JsParse(padded.c_str(), padded_error);
  const char *pad_text = NULL;
  EXPECT_TRUE(JsObjectGetString(pad, "pad", &pad_text)) << padded_error.text();
  EXPECT_EQ(pad_text != NULL ? strlen(pad_text) : 0, 16u << 20);
  JsFree(pad);
  // A cookie of many members, as a decoder with a full frame cache writes.
  std::string cookie = "{";
  // The number makes each key distinct, so no member replaces another and the count is 20000 plus
  // the final one.
  for (int i = 0; i < 20000; i++) cookie += "\"tf_cache.has_tpc" + std::to_string(i) + "\":1,";
  cookie += "\"tf_cache_size\":500}";
  HeldBytes held;
  UTString error;
  JsNode *node = JsParse(cookie.c_str(), error);
  ASSERT_NE(node, nullptr) << error.text();
  EXPECT_EQ(node->value.object.count, 20001u);
  // No slack is added here: the tree together with its key strings stays under the bound.
  EXPECT_LE(held.peak(), (long long)JS_MAX_TREE_BYTES);
  JsFree(node);
}

}  // namespace
