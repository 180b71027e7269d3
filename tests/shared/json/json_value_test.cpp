/*
 * Tests the JSON value tree: its constructors, growing arrays, objects that keep their members in
 * insertion order, typed adders and getters, the key index of large objects, and freeing.
 * Ownership runs through all of it: a container that accepts a node frees it later, while a
 * refused node stays with the caller. Tree therefore holds roots and refused nodes, and JsFree on
 * a root releases everything below it. HookLedger checks the same at the level of single blocks by
 * standing in for the allocation hooks.
 */
#include "json_value.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "gen_alloc.h"
#include "scoped_hook.h"
#include "json_parse.h"

namespace {

// Owns a tree for the length of a test.
struct Tree {
  // May hold NULL, for instance from a failed parse, because JsFree accepts it. A node that a
  // container has accepted must not be held here as well, or it would be freed twice.
  explicit Tree(JsNode *root) : node(root) {}
  ~Tree() { JsFree(node); }
  JsNode *node;
};

// Reads the first count slots; those between count and capacity hold no items. A wrong type is
// reported with its position but does not stop the loop.
std::vector<i64> int_items(const JsNode *array) {
  std::vector<i64> values;
  for (u32 i = 0; i < array->value.array.count; i++) {
    EXPECT_EQ(array->value.array.items[i]->type, (u32)JS_INT64) << "item " << i;
    values.push_back(array->value.array.items[i]->value.int64);
  }
  return values;
}

// Lists the keys in member order, duplicates included, so a comparison checks both content and
// position.
std::vector<std::string> keys(const JsNode *object) {
  std::vector<std::string> names;
  for (u32 i = 0; i < object->value.object.count; i++) names.push_back(object->value.object.members[i]->key);
  return names;
}

TEST(JsConstructors, SetTypeAndValue) {
  Tree null_node(JsNewNull());
  EXPECT_EQ(null_node.node->type, (u32)JS_NULL);
  // The constructor stores the 2 unchanged. Reducing it to 1 is left to JsObjectGetBool.
  Tree flag(JsNewBool(2));
  EXPECT_EQ(flag.node->type, (u32)JS_BOOL);
  EXPECT_EQ(flag.node->value.boolean, 2u);
  Tree number(JsNewInt64(INT64_MIN));
  EXPECT_EQ(number.node->value.int64, INT64_MIN);

  char source[] = "text";
  Tree copy(JsNewString(source));
  // Changing the source afterwards shows that the node has its own copy of the text.
  source[0] = 'X';
  EXPECT_STREQ(copy.node->value.string, "text");
  Tree missing(JsNewString(NULL));
  // A NULL text still makes a string node, one whose pointer is NULL, and not a JSON null.
  EXPECT_EQ(missing.node->type, (u32)JS_STRING);
  EXPECT_EQ(missing.node->value.string, nullptr);
  // Freed with the node; LeakSanitizer reports it otherwise.
  char *heap = (char *)gen_calloc_hook(4, 1);
  // The block comes zeroed, so copying three of its four bytes leaves the terminator in place. It
  // is taken from the hook because the node will free it through the matching one.
  memcpy(heap, "abc", 3);
  Tree adopted(JsNewStringAdopt(heap));
  // The same pointer, not merely equal text: adopting does not copy.
  EXPECT_EQ(adopted.node->value.string, heap);

  Tree array(JsNewArray());
  EXPECT_EQ(array.node->value.array.count, 0u);
  EXPECT_EQ(array.node->value.array.capacity, 4u);
  Tree object(JsNewObject());
  EXPECT_EQ(object.node->value.object.count, 0u);
  EXPECT_EQ(object.node->value.object.capacity, 4u);
  JsFree(NULL);
}

TEST(JsArray, GrowsByDoublingAndKeepsOrder) {
  Tree array(JsNewArray());
  // The fifth item takes the capacity from 4 to 8 and the ninth from 8 to 16, so nine items cross
  // two growth steps.
  for (i64 i = 0; i < 9; i++) ASSERT_TRUE(JsArrayAppend(array.node, JsNewInt64(i)));
  EXPECT_EQ(array.node->value.array.capacity, 16u);
  EXPECT_EQ(int_items(array.node), (std::vector<i64>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
}

// A container made with JsNewNode has no item array yet.
TEST(JsArray, BareContainersGrowFromNothing) {
  Tree array(JsNewNode(JS_ARRAY));
  EXPECT_TRUE(JsArrayAppend(array.node, JsNewInt64(1)));
  // Growth from nothing starts at 4, since doubling a capacity of 0 would never get anywhere.
  EXPECT_EQ(array.node->value.array.capacity, 4u);
  Tree object(JsNewNode(JS_OBJECT));
  EXPECT_TRUE(JsObjectAddInt64(object.node, "k", 5));
  i64 value = 0;
  EXPECT_TRUE(JsObjectGetInt64(object.node, "k", &value));
  EXPECT_EQ(value, 5);
}

TEST(JsArray, AppendRejectsWhatIsNotAnArray) {
  Tree object(JsNewObject());
  // Refused by both calls below, so it still belongs to this Tree. An append that kept or freed it
  // on failure would cause a second free here.
  Tree item(JsNewNull());
  EXPECT_FALSE(JsArrayAppend(NULL, item.node));
  EXPECT_FALSE(JsArrayAppend(object.node, item.node));
  Tree array(JsNewArray());
  EXPECT_FALSE(JsArrayAppend(array.node, NULL));
  const i32 values[] = {1};
  const char *texts[] = {"a"};
  EXPECT_FALSE(JsArrayAppendInt32s(object.node, values, 1));
  EXPECT_FALSE(JsArrayAppendInt32s(array.node, NULL, 1));
  EXPECT_FALSE(JsArrayAppendStrings(NULL, texts, 1));
  EXPECT_FALSE(JsArrayAppendStrings(array.node, NULL, 1));
  // Appending zero items succeeds and changes nothing, whereas the array getters refuse a count of
  // 0.
  EXPECT_TRUE(JsArrayAppendInt32s(array.node, values, 0));
  EXPECT_EQ(array.node->value.array.count, 0u);
}

TEST(JsArray, AppendFamiliesWidenEachWidth) {
  Tree array(JsNewArray());
  const i8 bytes[] = {-1, 127};
  const i16 halves[] = {-32768, 32767};
  const i32 words[] = {-5, INT32_MIN};
  const i64 longs[] = {INT64_MIN};
  // Items are stored as i64 with the same 64 bits, so UINT64_MAX reads back as -1 and
  // 0x8000000000000000 as INT64_MIN.
  const u64 unsigned_longs[] = {UINT64_MAX, 0x8000000000000000ULL};
  ASSERT_TRUE(JsArrayAppendInt8s(array.node, bytes, 2));
  ASSERT_TRUE(JsArrayAppendInt16s(array.node, halves, 2));
  ASSERT_TRUE(JsArrayAppendInt32s(array.node, words, 2));
  ASSERT_TRUE(JsArrayAppendInt64s(array.node, longs, 1));
  ASSERT_TRUE(JsArrayAppendUInt64s(array.node, unsigned_longs, 2));
  EXPECT_EQ(int_items(array.node), (std::vector<i64>{-1, 127, -32768, 32767, -5, INT32_MIN, INT64_MIN, -1, INT64_MIN}));

  char first[] = "one";
  const char *texts[] = {first, "two"};
  Tree strings(JsNewArray());
  ASSERT_TRUE(JsArrayAppendStrings(strings.node, texts, 2));
  // The array must hold copies of the texts, or the first item would now read "Xne".
  first[0] = 'X';
  const char *out[2] = {};
  ASSERT_TRUE(JsArrayGetStrings(strings.node, 0, out, 2));
  EXPECT_STREQ(out[0], "one");
  EXPECT_STREQ(out[1], "two");
}

// Items: 300, 0x100000005, -1, "s", 7.
struct GetFixture : testing::Test {
  void SetUp() override {
    // The values tell truncation apart: 300 does not fit in 8 bits, 0x100000005 does not fit in
    // 32, and -1 has every bit set. Together with the two items added below, index 3 is the only
    // string.
    const i64 values[] = {300, 0x100000005LL, -1};
    JsArrayAppendInt64s(array.node, values, 3);
    JsArrayAppend(array.node, JsNewString("s"));
    JsArrayAppend(array.node, JsNewInt64(7));
  }
  // Tree's constructor is explicit, hence the braces. GoogleTest builds a new fixture for each
  // test, so no test sees another's changes.
  Tree array{JsNewArray()};
};

TEST_F(GetFixture, CopiesLowBitsOfEachItem) {
  u8 bytes[3];
  ASSERT_TRUE(JsArrayGetUInt8s(array.node, 0, bytes, 3));
  // 300 is 0x12C, and its low byte 0x2C is 44. Narrowing drops the high bits without reporting a
  // failure.
  EXPECT_EQ(bytes[0], 44);
  EXPECT_EQ(bytes[1], 5);
  EXPECT_EQ(bytes[2], 0xFF);
  u16 halves[1];
  ASSERT_TRUE(JsArrayGetUInt16s(array.node, 2, halves, 1));
  EXPECT_EQ(halves[0], 0xFFFF);
  u32 words[2];
  ASSERT_TRUE(JsArrayGetUInt32s(array.node, 1, words, 2));
  EXPECT_EQ(words[0], 5u);
  EXPECT_EQ(words[1], 0xFFFFFFFFu);
  i64 longs[1];
  ASSERT_TRUE(JsArrayGetInt64s(array.node, 1, longs, 1));
  EXPECT_EQ(longs[0], 0x100000005LL);
  u64 unsigned_longs[1];
  ASSERT_TRUE(JsArrayGetUInt64s(array.node, 2, unsigned_longs, 1));
  EXPECT_EQ(unsigned_longs[0], UINT64_MAX);
  const char *text = nullptr;
  ASSERT_TRUE(JsArrayGetStrings(array.node, 3, &text, 1));
  EXPECT_STREQ(text, "s");
}

// The array has five items. Start 3 with 3 items would end at 6; 0xFFFFFFFF + 2 wraps to 1 in 32
// bits and would pass a check that simply added the two. A bad range is refused before the first
// write, so the 9s survive.
TEST_F(GetFixture, RefusesBadRangesWithoutCopying) {
  const struct {
    const char *what;
    const JsNode *array;
    u32 start;
    u32 n;
  } cases[] = {
      {"n of 0", array.node, 0, 0},
      {"past the end", array.node, 3, 3},
      {"start + n wraps", array.node, 0xFFFFFFFFu, 2},
      {"NULL array", NULL, 0, 1},
  };
  for (const auto &c : cases) {
    u32 out[4] = {9, 9, 9, 9};
    EXPECT_FALSE(JsArrayGetUInt32s(c.array, c.start, out, c.n)) << c.what;
    EXPECT_EQ(out[0], 9u) << c.what;
  }
  Tree object(JsNewObject());
  u32 out[1] = {9};
  EXPECT_FALSE(JsArrayGetUInt32s(object.node, 0, out, 1));
  EXPECT_FALSE(JsArrayGetUInt32s(array.node, 0, NULL, 1));
  EXPECT_EQ(out[0], 9u);
}

TEST_F(GetFixture, StopsAtTheFirstItemOfTheWrongType) {
  u32 words[5] = {9, 9, 9, 9, 9};
  // The range itself is valid, 1 + 4 = 5, so copying begins and stops at the string in index 3.
  // After this kind of failure the items already copied stay in the output, and the 7 behind the
  // string is not reached.
  EXPECT_FALSE(JsArrayGetUInt32s(array.node, 1, words, 4));
  EXPECT_EQ(words[0], 5u);
  EXPECT_EQ(words[1], 0xFFFFFFFFu);
  EXPECT_EQ(words[2], 9u);
  EXPECT_EQ(words[3], 9u);
  const char *texts[2] = {"keep", "keep"};
  // Here the string comes first and is copied; the integer after it ends the call.
  EXPECT_FALSE(JsArrayGetStrings(array.node, 3, texts, 2));
  EXPECT_STREQ(texts[0], "s");
  EXPECT_STREQ(texts[1], "keep");
}

TEST(JsObject, KeysCompareExactlyAndFindTheFirst) {
  Tree object(JsNewObject());
  JsObjectAddInt64(object.node, "a", 1);
  JsObjectAddInt64(object.node, "A", 2);
  JsObjectAddInt64(object.node, "a ", 3);
  // Adding does not look for an existing key, so this second "a" becomes member 3, and lookups
  // keep finding member 0.
  JsObjectAddInt64(object.node, "a", 4);
  EXPECT_EQ(JsObjectFind(object.node, "a"), 0);
  EXPECT_EQ(JsObjectFind(object.node, "A"), 1);
  EXPECT_EQ(JsObjectFind(object.node, "a "), 2);
  EXPECT_EQ(JsObjectFind(object.node, "b"), -1);
  // Keys that agree in length and in their first and last eight bytes.
  JsObjectAddInt64(object.node, "tf_cache.X.inscomp", 5);
  JsObjectAddInt64(object.node, "tf_cache.Y.inscomp", 6);
  // The two 18-character keys differ only in their tenth character. A comparison of the length and
  // both ends alone would stop at the X key and return 4.
  EXPECT_EQ(JsObjectFind(object.node, "tf_cache.Y.inscomp"), 5);
  EXPECT_EQ(JsObjectFind(object.node, "tf_cache.Z.inscomp"), -1);
  EXPECT_EQ(JsObjectFind(object.node, NULL), -1);
  EXPECT_EQ(JsObjectFind(NULL, "a"), -1);
  i64 value = 0;
  ASSERT_TRUE(JsObjectGetInt64(object.node, "a", &value));
  EXPECT_EQ(value, 1);
}

TEST(JsObject, SetReplacesInPlaceOrAppends) {
  Tree object(JsNewObject());
  JsObjectAddInt64(object.node, "a", 1);
  JsObjectAddInt64(object.node, "b", 2);
  // The old value is freed; LeakSanitizer reports it otherwise.
  ASSERT_TRUE(JsObjectSet(object.node, "a", JsNewString("new")));
  ASSERT_TRUE(JsObjectSet(object.node, "c", JsNewInt64(3)));
  // "a" keeps its first place although its value changed from a number to a string, and the
  // unknown "c" went to the end.
  EXPECT_EQ(keys(object.node), (std::vector<std::string>{"a", "b", "c"}));
  const char *text = nullptr;
  ASSERT_TRUE(JsObjectGetString(object.node, "a", &text));
  EXPECT_STREQ(text, "new");
}

TEST(JsObject, AddSetAndGetRefuseMissingArguments) {
  Tree object(JsNewObject());
  Tree array(JsNewArray());
  Tree value(JsNewNull());
  // Preset to a known node, so that a failed get which stored NULL would be noticed.
  JsNode *out = value.node;
  EXPECT_FALSE(JsObjectAdd(NULL, "k", value.node));
  EXPECT_FALSE(JsObjectAdd(array.node, "k", value.node));
  EXPECT_FALSE(JsObjectAdd(object.node, NULL, value.node));
  EXPECT_FALSE(JsObjectAdd(object.node, "k", NULL));
  EXPECT_FALSE(JsObjectSet(array.node, "k", value.node));
  EXPECT_FALSE(JsObjectSet(object.node, NULL, value.node));
  EXPECT_FALSE(JsObjectSet(object.node, "k", NULL));
  EXPECT_FALSE(JsObjectGet(object.node, "k", &out));
  EXPECT_FALSE(JsObjectGet(array.node, "k", &out));
  EXPECT_EQ(out, value.node);
  // The typed adders keep nothing when the object is not one.
  EXPECT_FALSE(JsObjectAddString(array.node, "k", "text"));
  // The typed adders create the node themselves, so when the object is refused they have to free
  // it; the caller never sees a pointer to it.
  EXPECT_FALSE(JsObjectAddInt64(NULL, "k", 1));
  EXPECT_EQ(object.node->value.object.count, 0u);
}

TEST(JsObject, RemoveKeepsTheOrderOfTheOthers) {
  Tree object(JsNewObject());
  JsObjectAddInt64(object.node, "a", 1);
  JsObjectAddInt64(object.node, "b", 2);
  JsObjectAddInt64(object.node, "c", 3);
  JsNode *taken = nullptr;
  ASSERT_TRUE(JsObjectRemove(object.node, "b", &taken));
  // Passing an output pointer moves the value out of the object, and from then on the caller has
  // to free it.
  Tree owned(taken);
  EXPECT_EQ(taken->value.int64, 2);
  EXPECT_EQ(keys(object.node), (std::vector<std::string>{"a", "c"}));
  // The count is now 2, and the slot left behind by the shift is cleared so that no second pointer
  // to "c" remains.
  EXPECT_EQ(object.node->value.object.members[2], nullptr);

  // Without an output pointer the removed value is freed.
  ASSERT_TRUE(JsObjectRemove(object.node, "a", NULL));
  EXPECT_EQ(keys(object.node), (std::vector<std::string>{"c"}));
  EXPECT_FALSE(JsObjectRemove(object.node, "a", NULL));
  EXPECT_FALSE(JsObjectRemove(object.node, NULL, NULL));
  EXPECT_FALSE(JsObjectRemove(NULL, "c", NULL));
}

// Large objects are searched through an index: it must agree with a search
// member by member while the object grows, after duplicates, replacements
// and removals. The keys share their length and both ends.
std::string numbered_key(int n) { return "tf_cache." + std::to_string(100000 + n) + ".inscomp"; }

TEST(JsObject, LargeObjectsFindEveryKeyAfterEachChange) {
  Tree object(JsNewObject());
  const int kCount = 3000;
  for (int i = 0; i < kCount; i++) {
    // Each value equals the member's position, so a lookup of key j must return j.
    ASSERT_TRUE(JsObjectAddInt64(object.node, numbered_key(i).c_str(), i));
    // Checking after every insertion would be quadratic, so lookups run only when i is a multiple
    // of 97, and then on every 13th key so far.
    if (i % 97 != 0) continue;
    for (int j = 0; j <= i; j += 13) ASSERT_EQ(JsObjectFind(object.node, numbered_key(j).c_str()), j) << i;
  }
  // A duplicate added later is never the one found.
  JsObjectAddInt64(object.node, numbered_key(5).c_str(), -5);
  EXPECT_EQ(JsObjectFind(object.node, numbered_key(5).c_str()), 5);
  ASSERT_TRUE(JsObjectSet(object.node, numbered_key(7).c_str(), JsNewInt64(-7)));
  i64 value = 0;
  ASSERT_TRUE(JsObjectGetInt64(object.node, numbered_key(7).c_str(), &value));
  EXPECT_EQ(value, -7);
  // One more than kCount, for the duplicate: the set above replaced member 7 and added nothing.
  EXPECT_EQ(object.node->value.object.count, (u32)kCount + 1);

  // Takes out the first match, member 5, and every later member moves down by one: key 6 from 6 to
  // 5, the last numbered key from 2999 to 2998, the duplicate from 3000 to 2999. An index that
  // kept the old positions would give wrong answers below.
  ASSERT_TRUE(JsObjectRemove(object.node, numbered_key(5).c_str(), NULL));
  EXPECT_EQ(JsObjectFind(object.node, numbered_key(5).c_str()), kCount - 1);  // the duplicate, moved down
  EXPECT_EQ(JsObjectFind(object.node, numbered_key(6).c_str()), 5);
  EXPECT_EQ(JsObjectFind(object.node, numbered_key(kCount - 1).c_str()), kCount - 2);
  EXPECT_EQ(JsObjectFind(object.node, numbered_key(kCount).c_str()), -1);
  JsObjectAddInt64(object.node, "late", 1);
  // After the removal 3000 members fill positions 0 to 2999, so the new one lands at 3000.
  EXPECT_EQ(JsObjectFind(object.node, "late"), kCount);
}

// The parser's dialect on a large object: the last of duplicate keys wins,
// in the first one's place.
TEST(JsObject, ParsedLargeObjectKeepsFirstPlaceAndLastValue) {
  std::string text = "{";
  for (int i = 0; i < 2000; i++) text += "\"" + numbered_key(i) + "\":" + std::to_string(i) + ",";
  // Repeats every even key with a negated value. The text has 3001 entries, of which 1000 are
  // repeats, which leaves the 2001 members expected below.
  for (int i = 0; i < 2000; i += 2) text += "\"" + numbered_key(i) + "\":" + std::to_string(-i) + ",";
  // The loops leave a trailing comma, and this last entry gives it something to separate.
  text += "\"end\":0}";
  UTString error;
  Tree object(JsParse(text.c_str(), error));
  ASSERT_NE(object.node, nullptr) << error.text();
  ASSERT_EQ(object.node->value.object.count, 2001u);
  for (int i = 0; i < 2000; i++) {
    const JsMember *member = object.node->value.object.members[i];
    ASSERT_EQ(member->key, numbered_key(i));
    // Even keys show the later value in the earlier place: key 4 is still member 4 but holds -4.
    EXPECT_EQ(member->value->value.int64, i % 2 == 0 ? -i : i);
  }
}

// Keys chosen to share their index slots under a known seed (the index once
// hashed with a fixed, public function) are spread out by this process's
// seed, so that a peer cannot build an object whose every key lands on one
// probe run; they are still all found.
TEST(JsObject, TheIndexHashesKeysUnderAPerProcessSeed) {
  // Twelve bits select one of 4096 slots.
  const u32 kSlotMask = (1u << 12) - 1;
  std::vector<std::string> colliding;
  // Roughly one key in 4096 lands in slot 0 under seed 0, so collecting 512 of them means trying
  // about two million names.
  for (u32 n = 0; colliding.size() < 512; n++) {
    std::string key = "k" + std::to_string(n);
    if ((JsKeyHash(0, key.data(), key.size()) & kSlotMask) == 0) colliding.push_back(key);
  }
  const u64 seed = JsKeySeed();
  EXPECT_EQ(seed, JsKeySeed()) << "drawn once";
  std::set<u32> slots;
  for (const std::string &key : colliding) slots.insert(JsKeyHash(seed, key.data(), key.size()) & kSlotMask);
  // 512 keys spread at random over 4096 slots would hit about 481 different ones, so 400 leaves
  // room for chance while still failing if the keys stay bunched together.
  EXPECT_GT(slots.size(), 400u) << "of 512 keys that share one slot unseeded";

  Tree object(JsNewObject());
  for (size_t i = 0; i < colliding.size(); i++) JsObjectAddInt64(object.node, colliding[i].c_str(), (i64)i);
  for (size_t i = 0; i < colliding.size(); i++) EXPECT_EQ(JsObjectFind(object.node, colliding[i].c_str()), (int)i);
}

// What each typed adder stores, read back through every integer getter.
TEST(JsObject, TypedAddersWidenAndGettersKeepLowBits) {
  Tree object(JsNewObject());
  // Unsigned values are widened with zeros and signed ones with their sign. These 32 bits
  // therefore read back as 4294967295 through the i64 getter, while the -1 of "i32" stays -1.
  JsObjectAddUInt32(object.node, "u32", 0xFFFFFFFFu);
  JsObjectAddInt32(object.node, "i32", -1);
  JsObjectAddUInt16(object.node, "u16", 0xFFFF);
  JsObjectAddUInt8(object.node, "u8", 0xFF);
  JsObjectAddUInt64(object.node, "u64", UINT64_MAX);
  JsObjectAddInt64(object.node, "wide", 0x100000005LL);
  JsObjectAddInt64(object.node, "300", 300);
  JsObjectAddInt64(object.node, "200", 200);

  // Each row gives one stored value as seen through all eight getters, which keep the low bits and
  // apply their own sign. 200 is 0xC8 and reads as 200 - 256 = -56 in an i8; 300 reads as 44 in
  // either 8-bit type.
  const struct {
    const char *key;
    i64 as_i64;
    u64 as_u64;
    i32 as_i32;
    u32 as_u32;
    i16 as_i16;
    u16 as_u16;
    i8 as_i8;
    u8 as_u8;
  } cases[] = {
      {"u32", 0xFFFFFFFFLL, 0xFFFFFFFFu, -1, 0xFFFFFFFFu, -1, 0xFFFF, -1, 0xFF},
      {"i32", -1, UINT64_MAX, -1, 0xFFFFFFFFu, -1, 0xFFFF, -1, 0xFF},
      {"u16", 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, -1, 0xFFFF, -1, 0xFF},
      {"u8", 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, -1, 0xFF},
      {"u64", -1, UINT64_MAX, -1, 0xFFFFFFFFu, -1, 0xFFFF, -1, 0xFF},
      {"wide", 0x100000005LL, 0x100000005ULL, 5, 5, 5, 5, 5, 5},
      {"300", 300, 300, 300, 300, 300, 300, 44, 44},
      {"200", 200, 200, 200, 200, 200, 200, -56, 200},
  };
  for (const auto &c : cases) {
    i64 a;
    u64 b;
    i32 d;
    u32 e;
    i16 f;
    u16 g;
    i8 h;
    u8 k;
    // The outputs start uninitialized, so all eight getters must succeed before any of them is
    // read; the assertion leaves the test otherwise.
    ASSERT_TRUE(JsObjectGetInt64(object.node, c.key, &a) && JsObjectGetUInt64(object.node, c.key, &b) &&
                JsObjectGetInt32(object.node, c.key, &d) && JsObjectGetUInt32(object.node, c.key, &e) &&
                JsObjectGetInt16(object.node, c.key, &f) && JsObjectGetUInt16(object.node, c.key, &g) &&
                JsObjectGetInt8(object.node, c.key, &h) && JsObjectGetUInt8(object.node, c.key, &k))
        << c.key;
    EXPECT_EQ(a, c.as_i64) << c.key;
    EXPECT_EQ(b, c.as_u64) << c.key;
    EXPECT_EQ(d, c.as_i32) << c.key;
    EXPECT_EQ(e, c.as_u32) << c.key;
    EXPECT_EQ(f, c.as_i16) << c.key;
    EXPECT_EQ(g, c.as_u16) << c.key;
    EXPECT_EQ(h, c.as_i8) << c.key;
    EXPECT_EQ(k, c.as_u8) << c.key;
  }
}

TEST(JsObject, GettersOfTheWrongTypeLeaveTheOutputAlone) {
  Tree object(JsNewObject());
  JsObjectAddBool(object.node, "flag", 2);
  JsObjectAddInt64(object.node, "number", 5);
  JsObjectAddNull(object.node, "none");
  JsObjectAdd(object.node, "nothing", JsNewString(NULL));

  i32 number = 77;
  // Getters do not convert between types: a boolean or a null is not an integer, and both fail
  // just as an absent key does.
  EXPECT_FALSE(JsObjectGetInt32(object.node, "flag", &number));
  EXPECT_FALSE(JsObjectGetInt32(object.node, "none", &number));
  EXPECT_FALSE(JsObjectGetInt32(object.node, "absent", &number));
  EXPECT_FALSE(JsObjectGetInt32(object.node, "number", NULL));
  EXPECT_EQ(number, 77);
  u8 flag = 77;
  EXPECT_FALSE(JsObjectGetBool(object.node, "number", &flag));
  EXPECT_EQ(flag, 77);
  ASSERT_TRUE(JsObjectGetBool(object.node, "flag", &flag));
  // The member holds 2, as the constructor stores it, and the getter reduces any nonzero value to
  // 1.
  EXPECT_EQ(flag, 1);
  const char *text = "keep";
  EXPECT_FALSE(JsObjectGetString(object.node, "number", &text));
  EXPECT_STREQ(text, "keep");
  // Success says only that the member is a string. Its text may still be NULL, so callers have to
  // check the pointer as well.
  ASSERT_TRUE(JsObjectGetString(object.node, "nothing", &text));
  EXPECT_EQ(text, nullptr);
}

// Counts the blocks of the allocation hooks that are alive, so that a tree
// that is not given back through gen_free_hook shows.
class HookLedger {
 public:
  // The hooks are plain functions with no context argument and find the ledger through this static
  // pointer, so only one ledger may be in use at a time.
  HookLedger() { ledger_ = this; }
  size_t live() const { return live_.size(); }
  // Counts blocks that were freed or regrown without being on record. A double free shows up here
  // too, because the first free erases the entry.
  int foreign() const { return foreign_; }

 private:
  static void *record_calloc(unsigned count, unsigned size) {
    void *block = gen_default_calloc(count, size);
    ledger_->live_[block] = true;
    return block;
  }
  static void *record_realloc(void *block, int size) {
    // Growth through the hooks must start from a block they gave out.
    if (block != NULL && ledger_->live_.erase(block) == 0) ledger_->foreign_++;
    // The old address is erased before this call because the block may move; whichever address
    // comes back is recorded as alive. A NULL block is a first allocation and is not counted as
    // foreign.
    void *grown = gen_default_realloc(block, size);
    ledger_->live_[grown] = true;
    return grown;
  }
  static void record_free(void *block) {
    // Freeing NULL is legal and leaves the books unchanged.
    if (block != NULL && ledger_->live_.erase(block) == 0) ledger_->foreign_++;
    gen_default_free(block);
  }

  static HookLedger *ledger_;
  std::map<void *, bool> live_;
  int foreign_ = 0;
  // Members are destroyed in reverse order, so the hook guards, declared after live_, go before
  // the map that the hooks write to.
  ScopedHook<gen_calloc_fn> calloc_hook_{gen_calloc_hook, record_calloc};
  ScopedHook<gen_realloc_fn> realloc_hook_{gen_realloc_hook, record_realloc};
  ScopedHook<gen_free_fn> free_hook_{gen_free_hook, record_free};
};

HookLedger *HookLedger::ledger_;

// Every record, key, text and grown pointer array of a tree comes from the
// hooks and goes back through them.
TEST(JsFree, ReturnsEveryBlockThroughTheHooks) {
  // Has to exist before the first node is made, or blocks allocated earlier would count as foreign
  // when freed.
  HookLedger ledger;
  JsNode *root = JsNewObject();
  JsNode *list = JsNewArray();
  // Forty items push the pointer array through capacities 8, 16, 32 and 64, which exercises
  // regrowth as well as first allocation.
  for (i64 i = 0; i < 40; i++) JsArrayAppend(list, JsNewInt64(i));
  JsObjectAdd(root, "list", list);
  for (int i = 0; i < 20; i++) JsObjectAddString(root, std::to_string(i).c_str(), "text");
  // Replacing and removing free nodes in the middle of the tree's life, so blocks dropped by these
  // two paths would stay in the ledger as well.
  JsObjectSet(root, "3", JsNewBool(1));
  JsObjectRemove(root, "4", NULL);
  UTString error;
  JsNode *parsed = JsParse("{ \"a\" : [ 1, 2, 3, 4, 5, \"x\\ty\" ], \"b\" : { \"c\" : null } }", error);
  ASSERT_NE(parsed, nullptr);
  JsObjectAdd(root, "parsed", parsed);
  // The 40 numbers, the 19 string members and the two containers already make 61 nodes. Without
  // this check, hooks that were never called would also pass the zero test below.
  EXPECT_GT(ledger.live(), 60u);
  // The list and the parsed tree were handed to root, so this one call has to release them too.
  JsFree(root);
  EXPECT_EQ(ledger.live(), 0u);
  EXPECT_EQ(ledger.foreign(), 0);
}

}  // namespace
