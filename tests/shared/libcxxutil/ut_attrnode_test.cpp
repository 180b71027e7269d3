/*
 * Exercises the attribute tree through its public calls: a test builds nodes by hand or parses a
 * small in-memory file, then checks getters, edits, child order, copying, writing and freeing.
 * Expected state is mostly compared as text: attr_dump renders a node with its attributes in
 * stored order, and the local children helper does the same for child names. Tests that care about
 * warnings create an OutputCapture just before the calls under test. Attributes and children may
 * share names, so many expectations pin down which namesake a call reaches.
 */
#include "ut_attrnode.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "attr_memfiles.h"
#include "gen_alloc.h"
#include "gen_string.h"
#include "output_capture.h"
#include "ut_attrfile.h"

namespace {

// Ends every name with a comma, so an unnamed child still shows up as a bare comma. Passing 0 to
// the iteration includes hidden children.
std::string children(AttrNode *node) {
  std::string names;
  for (AttrNode *c = node->firstChild(0); c; c = c->nextSibling(0)) names += std::string(c->name()) + ",";
  return names;
}

TEST(AttrNodeTest, RequiredGettersWarnWithTheNodePath) {
  MemFiles files;
  files.add("f.udb", "a { b { n = \"text\"\n i = -1 } }");
  AttrFile file("t", files.client(), 1);
  ASSERT_TRUE(file.parseFile("f.udb"));
  AttrNode *b = file.root()->findPath2("a", "b");
  ASSERT_NE(nullptr, b);
  OutputCapture capture;
  // The attribute exists but holds text, and a type mismatch counts as missing: the default 7
  // comes back, a warning is issued and the node is flagged.
  EXPECT_EQ(7, b->getRequiredInt32("n", 7));
  EXPECT_EQ("4:\"f.udb:a.b\": is missing required int32 attribute \"n\"", capture.joined());
  EXPECT_TRUE(b->flags() & ATTR_NODE_MISSING_REQUIRED);
  // An int32 attribute satisfies the int64 getter, and with a last argument of 0 the stored -1 is
  // sign-extended to all ones. It adds no warning, which is why only three messages are counted
  // below.
  EXPECT_EQ(~0ull, b->getRequiredInt64("i", 5, 0));
  EXPECT_EQ(nullptr, b->getRequiredStrList("n"));
  EXPECT_STREQ("d", b->getRequiredStr("absent", "d"));
  EXPECT_EQ(3u, capture.messages().size());
  EXPECT_EQ("\"f.udb:a.b\": is missing required str attribute \"absent\"", capture.messages()[2].text);
}

TEST(AttrNodeTest, PlainGettersAreSilentWithDefaults) {
  AttrNode node("n");
  node.setInt32("m1", -1);
  node.setStr("s", "x");
  node.setInt64("w", 0x123456789ull);
  OutputCapture capture;
  EXPECT_EQ(~0ull, node.getInt64("m1", 0, 0));
  // A last argument of 1 zero-extends instead, so -1 reads as 0xFFFFFFFF rather than 64 set bits.
  EXPECT_EQ(0xFFFFFFFFull, node.getInt64("m1", 0, 1));
  EXPECT_EQ(0x123456789ull, node.getInt64("w", 0, 0));
  EXPECT_EQ(9, node.getInt32("s", 9));
  EXPECT_STREQ("d", node.getStr("m1", "d"));
  EXPECT_EQ(1, node.getBool("m1", 0));
  EXPECT_EQ(1, node.getBool("absent", 1));
  EXPECT_EQ(-1, AttrNode::attrInt32(node.findAttr("s")));
  EXPECT_EQ("", capture.joined());
}

TEST(AttrNodeTest, TextGettersReadWholeNumbers) {
  struct Case {
    const char *text;
    i32 int32;
    u64 int64;
  };
  // The whole text must be a number that fits, otherwise the default (-5 or 5) is returned. A
  // trailing space rejects "12 ", 4294967295 is too big for int32 but fine for int64, and the
  // largest 64-bit value also yields the default. Prefixes select the base, so "010" is octal 8.
  const Case cases[] = {
      {"0x20", 32, 32},
      {"12 ", -5, 5},
      {"4294967295", -5, 4294967295ull},
      {"4294967296", -5, 4294967296ull},
      {"18446744073709551615", -5, 5},
      {"", -5, 5},
      {"010", 8, 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    AttrNode node("n");
    node.setStr("v", c.text);
    EXPECT_EQ(c.int32, node.getInt32Text("v", -5));
    EXPECT_EQ(c.int64, node.getInt64Text("v", 5, 0));
  }
}

TEST(AttrNodeTest, BooleansOfTexts) {
  struct Case {
    const char *text;
    u8 value;
  };
  // Leading blanks are skipped and case is ignored, but a trailing blank makes "yes " false.
  const Case cases[] = {{" \tYes", 1}, {"yes ", 0}, {"ON", 1}, {"1", 1}, {"true", 1}, {"no", 0}, {"", 0}};
  for (const Case &c : cases) {
    AttrNode node("n");
    node.setStr("v", c.text);
    EXPECT_EQ(c.value, AttrNode::attrToBool(node.findAttr("v"))) << c.text;
  }
}

TEST(AttrNodeTest, FilenameWarning) {
  struct Case {
    const char *value;
    bool warns;
  };
  // Only a drive letter with no slash or backslash after the colon warns; the value is returned
  // unchanged either way.
  const Case cases[] = {{"C:dir", true}, {"C:", true}, {"C:\\dir", false}, {"C:/dir", false}, {"/usr", false}};
  for (const Case &c : cases) {
    AttrNode node("n");
    node.setStr("f", c.value);
    OutputCapture capture;
    EXPECT_STREQ(c.value, node.getFilename("f", nullptr));
    EXPECT_EQ(c.warns, !capture.messages().empty()) << c.value;
  }
}

TEST(AttrNodeTest, ArgvOfStringsAndLists) {
  AttrNode node("n");
  node.setStrList("l", "a");
  node.appendStrList("l", "b");
  node.appendStrList("l", "c");
  node.setStr("s", "one");
  node.setInt32("i", 1);
  i32 count = -1;
  // With 1 as first argument the strings are copies, so the caller frees each one and then the
  // array. The array carries a null terminator beyond count.
  char **argv = AttrNode::attrToArgv(1, &count, node.findAttr("l"));
  ASSERT_EQ(3, count);
  EXPECT_STREQ("c", argv[2]);
  EXPECT_EQ(nullptr, argv[3]);
  for (int i = 0; i < count; i++) gen_free_hook(argv[i]);
  gen_free_hook(argv);
  argv = AttrNode::attrToArgv(0, &count, node.findAttr("s"));
  ASSERT_EQ(1, count);
  // With 0 the entries point at the node's own strings, so only the array may be freed.
  EXPECT_EQ(node.getStr("s", nullptr), argv[0]);
  gen_free_hook(argv);
  EXPECT_EQ(nullptr, AttrNode::attrToArgv(0, &count, node.findAttr("i")));
  EXPECT_EQ(0, count);
}

TEST(AttrNodeTest, SettersMergeByTheirRules) {
  AttrNode node("n");
  // Setters return whether the name already existed, and so does removeAttr further down.
  EXPECT_FALSE(node.setStr("x", "a"));
  EXPECT_TRUE(node.appendStr("x", "b"));
  node.addStr("x", "second");
  // Set and append act on the first attribute of that name and keep its position, even when the
  // type changes. Here "ab" becomes int32 4 and later the list 9, while the added 'second' stays
  // untouched behind it.
  EXPECT_TRUE(node.setInt32("x", 4));
  node.addInt32("y", 1);
  node.addInt32("y", 2);
  EXPECT_TRUE(node.appendStrList("y", "l"));
  EXPECT_TRUE(node.appendInt32List("x", 9));
  EXPECT_EQ("n{int32_list:x=9,;str:x='second';str_list:y='l',;int32:y=2;}", attr_dump(&node));
  AttrStrCell cells[2] = {{&cells[1], (char *)"p"}, {nullptr, (char *)"q"}};
  EXPECT_TRUE(node.setStrListFrom("y", cells));
  // The source is the very list being replaced, so its cells must be read before the old value is
  // released.
  EXPECT_TRUE(node.setStrListFrom("y", (AttrStrCell *)node.getStrList("y")));
  EXPECT_EQ("n{int32_list:x=9,;str:x='second';str_list:y='p','q',;int32:y=2;}", attr_dump(&node));
  EXPECT_TRUE(node.removeAttr("x"));
  EXPECT_TRUE(node.removeAttr("x"));
  EXPECT_FALSE(node.removeAttr("x"));
  EXPECT_TRUE(node.removeAttr("y"));
  EXPECT_TRUE(node.removeAttr("y"));
  EXPECT_EQ(nullptr, node.firstAttr());
}

// A string grown by appends keeps room for more; whatever replaces or copies
// it starts again from its own length.
TEST(AttrNodeTest, AppendsAfterGrowingSettingAndCopying) {
  AttrNode node("n");
  std::string expected;
  for (int i = 0; i < 100; i++) {
    // Lengths cycle from 0 to 6, so empty pieces are appended as well; the 100 pieces total 295
    // characters.
    std::string piece(i % 7, (char)('a' + i % 26));
    node.appendStr("x", piece.c_str());
    expected += piece;
  }
  EXPECT_EQ(expected, node.getStr("x", nullptr));
  node.setStr("x", "s");
  node.appendStr("x", "t");
  EXPECT_STREQ("st", node.getStr("x", nullptr));
  AttrNode copy("c");
  copy.mergeAttrs(&node, 1);
  copy.appendStr("x", "u");
  node.setInt32("x", 1);
  // Appending text to an int32 discards the number and starts a new string; the empty and null
  // appends then add nothing.
  node.appendStr("x", "v");
  node.appendStr("x", "");
  node.appendStr("x", nullptr);
  node.appendStr("x", "w");
  EXPECT_EQ("n{str:x='vw';}", attr_dump(&node));
  EXPECT_EQ("c{str:x='stu';}", attr_dump(&copy));
}

TEST(AttrNodeTest, ChildrenAndIndex) {
  AttrNode root("r");
  AttrNode *first = root.addChild("a");
  AttrNode *second = root.addChild("a");
  // Among namesakes, lookup returns the one added last.
  EXPECT_EQ(second, root.findChild("a"));
  AttrNode *unnamed = root.child("");
  // child("") creates a new node on every call because unnamed children can't be looked up, so
  // this line also adds the fourth child.
  EXPECT_NE(unnamed, root.child(""));
  EXPECT_EQ(nullptr, root.findChild(""));
  EXPECT_EQ(4u, root.childCount(0));
  unnamed->setFlags(ATTR_NODE_HIDDEN);
  EXPECT_EQ(3u, root.childCount(1));
  // Removing the indexed one of two namesakes keeps the other reachable.
  EXPECT_EQ(second, root.removeChild(second, 0));
  EXPECT_EQ(first, root.findChild("a"));
  // Removal with 0 detaches the node and hands it back, leaving the caller to delete it.
  delete second;
  AttrNode stranger("s");
  // A node that is not a child comes back untouched; this one lives on the stack.
  EXPECT_EQ(&stranger, root.removeChild(&stranger, 1));
  AttrNode *fresh = root.replaceChild("a");
  EXPECT_NE(first, fresh);
  // The replacement goes to the end instead of taking the old node's place.
  EXPECT_EQ(",,a,", children(&root));
  fresh->child("b")->child("c")->setInt32("z", 1);
  EXPECT_EQ(1, root.findPath3("a", "b", "c")->getInt32("z", 0));
  EXPECT_EQ(nullptr, root.findPath3("a", "x", "c"));
  char *path = root.findPath3("a", "b", "c")->path(1);
  EXPECT_STREQ("r.a.b.c", path);
  gen_free_hook(path);
}

TEST(AttrNodeTest, MoveToFrontAndSort) {
  AttrNode root("r");
  for (const char *n : {"x", "a", "y", "a"}) root.addChild(n)->setInt32(n, 0);
  AttrNode *lastA = root.findChild("a");
  root.moveToFront("a");
  EXPECT_EQ("a,a,x,y,", children(&root));
  // Both namesakes move, and the one added last ends up first.
  EXPECT_EQ(lastA, root.firstChild(0));

  AttrNode list("l");
  const char *names[] = {"n3", "n1", "n2", "N0"};
  const char *keys[] = {"b", nullptr, "a", "B"};
  for (int i = 0; i < 4; i++) {
    AttrNode *c = list.addChild(names[i]);
    if (keys[i]) c->setStr("k", keys[i]);
    c->setStr("alt", names[i]);
  }
  list.sortChildren("k", nullptr, 0, 0);
  // Case-sensitive order puts "B" before "a" and "b"; n1 has no key and goes last.
  EXPECT_EQ("N0,n2,n3,n1,", children(&list));
  list.sortChildren("k", nullptr, 1, 0);
  // Ignoring case, "B" and "b" tie, and N0 stays ahead of n3 as it was before this sort.
  EXPECT_EQ("n2,N0,n3,n1,", children(&list));
  list.sortChildrenByName();
  EXPECT_EQ("N0,n1,n2,n3,", children(&list));
  list.addChild("z");
  EXPECT_EQ(list.childCount(0), 5u);
}

TEST(AttrNodeTest, CopiesAndMerges) {
  AttrNode source("s");
  source.setStr("a", "1");
  source.addInt32("n", 1);
  source.addInt32("n", 2);
  source.setInt32List("il", 5);
  source.child("kid")->setInt64("w", 1ull << 40);
  AttrNode target("t");
  target.setStr("a", "keep");
  target.mergeAttrs(&source, 0);
  // Without overwriting, names already present are skipped. That includes names merged a moment
  // earlier, so the second n is dropped. Children are not merged.
  EXPECT_EQ("t{str:a='keep';int32:n=1;int32_list:il=5,;}", attr_dump(&target));
  target.mergeAttrs(&source, 1);
  EXPECT_STREQ("1", target.getStr("a", nullptr));
  AttrNode *copy = target.addCopy(&source, 1, "c");
  EXPECT_EQ("c{str:a='1';int32:n=1;int32:n=2;int32_list:il=5,;kid{int64:w=1099511627776;}}", attr_dump(copy));
  EXPECT_EQ(0u, target.addCopy(&source, 0, nullptr)->childCount(0));
}

TEST(AttrNodeTest, ACopyKeepsEveryAttributeInOrder) {
  AttrNode source("s");
  source.addStrList("l", "a");
  source.addInt32("n", 1);
  source.addStrList("l", "b");
  // The append lands in the first "l", giving 'a','c', and leaves the later 'b' list alone.
  source.appendStrList("l", "c");
  source.addStr("s", "x");
  source.addStr("s", "y");
  AttrNode target("t");
  EXPECT_EQ("s{str_list:l='a','c',;int32:n=1;str_list:l='b',;str:s='x';str:s='y';}",
            attr_dump(target.addCopy(&source, 0, nullptr)));
}

// The copy of this node, or of one above it, is the tree as it stood.
TEST(AttrNodeTest, CopyingANodeIntoItselfOrBelowItsSourceEnds) {
  AttrNode root("r");
  AttrNode *a = root.addChild("a");
  a->setInt32("x", 1);
  AttrNode *b = a->addChild("b");
  b->setInt32("y", 2);
  b->addCopy(b, 1, "self");
  EXPECT_EQ("b{int32:y=2;self{int32:y=2;}}", attr_dump(b));
  b->addCopy(a, 1, "up");
  EXPECT_EQ("up{int32:x=1;b{int32:y=2;self{int32:y=2;}}}", attr_dump(b->findChild("up")));
  EXPECT_EQ(b->findChild("up")->parent(), b);
}

TEST(AttrNodeTest, DeepTreesAreFreedWithoutRecursion) {
  AttrNode *root = new AttrNode("r");
  AttrNode *n = root;
  // At this depth, one stack frame or more per level could exhaust the stack, so a recursive
  // destructor would crash here.
  for (int i = 0; i < 200000; i++) n = n->addChild("d");
  n->setStr("leaf", "x");
  delete root;
}

// The text of a deep tree grows with the square of its depth (indentation,
// paths), so a moderate depth shows the order of the lines.
TEST(AttrNodeTest, DeepTreesAreWrittenInOrder) {
  AttrNode root("r");
  AttrNode *n = &root;
  for (int i = 0; i < 2000; i++) n = n->addChild("d");
  n->setStr("leaf", "x");
  n->parent()->setInt32("up", 1);
  for (u8 flat = 0; flat < 2; flat++) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buffer, &size);
    root.write(f, nullptr, flat, nullptr);
    // The stream's buffer and size are only valid after a flush or close, so the close must come
    // before the text is read.
    fclose(f);
    std::string text(buffer, size);
    free(buffer);
    // Nested output has an opening and a closing line for each of the 2000 children plus two
    // attribute lines, 4002 in all; flat output has just the two attribute lines.
    EXPECT_EQ(flat ? 2u : 4002u, (size_t)std::count(text.begin(), text.end(), '\n'));
    size_t up = text.find(flat ? ".up=1" : "up = 1"), leaf = text.find(flat ? ".leaf=\"x\"" : "leaf = \"x\"");
    // A missing "up" fails here too, since npos is the largest size_t.
    EXPECT_LT(up, leaf);
    EXPECT_NE(std::string::npos, leaf);
  }
}

TEST(AttrNodeTest, LargeNodesFindTheFirstAttributeOfEachName) {
  AttrNode node("n");
  // Every name from "0" to "49" occurs four times; "7" holds 7, 57, 107 and 157, so removing the
  // first exposes 57.
  for (int i = 0; i < 200; i++) node.addInt32(std::to_string(i % 50).c_str(), i);
  EXPECT_EQ(7, node.getInt32("7", -1));
  EXPECT_TRUE(node.removeAttr("7"));
  EXPECT_EQ(57, node.getInt32("7", -1));
  EXPECT_FALSE(node.setInt32("new", 1));
  EXPECT_EQ(1, node.getInt32("new", -1));
  AttrValue *raw = node.newAttr(ATTR_INT32);
  // The name is filled in only after newAttr has returned, yet lookup must still find the
  // attribute.
  raw->name = gen_strdup("raw");
  raw->int32 = 5;
  EXPECT_EQ(5, node.getInt32("raw", -1));
  EXPECT_EQ(49, node.getInt32("49", -1));
  // 200 added, one removed, then "new" and "raw" added.
  EXPECT_EQ(201u, node.attrCount());
}

TEST(AttrNodeTest, TypeNames) {
  const char *names[] = {"str", "int32", "str_list", "int32_list", "int64", ""};
  // Type 5 lies past the last named type and yields an empty string.
  for (u8 t = 0; t < 6; t++) EXPECT_STREQ(names[t], attrTypeName(t));
}

}  // namespace
