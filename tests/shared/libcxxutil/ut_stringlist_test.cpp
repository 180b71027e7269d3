/*
 * Exercises UTStringList, a doubly linked list of UTString values, through building, erasing,
 * searching, sorting, joining and splitting. A typical test loads a list with fill, applies one
 * operation and compares contents with the expected texts. Because contents also checks the back
 * links, the tail and the count, such a comparison covers the list's structure as well as its
 * texts. Several tests pass a list, or text it holds, back into its own methods, where the call
 * changes the data it is still reading.
 */
#include "ut_stringlist.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

typedef std::vector<std::string> Texts;

// The strings from head to tail, after checking that the links agree in
// both directions and with the count.
Texts contents(const UTStringList &list) {
  Texts forward;
  // Starting from NULL makes the loop demand that the head has no predecessor, and makes an empty
  // list pass only if its tail is NULL.
  const UTStringList::Node *previous = NULL;
  for (UTStringList::Node *node = list.head(); node != UTStringList::end(); node = node->next) {
    EXPECT_EQ(previous, node->prev);
    forward.push_back(node->value.text());
    previous = node;
  }
  EXPECT_EQ(previous, list.tail());
  EXPECT_EQ((size_t)list.count(), forward.size());
  return forward;
}

// Appends without clearing, so a second fill on the same list adds to what is left there; some
// tests rely on that.
void fill(UTStringList &list, const Texts &texts) {
  for (const std::string &text : texts) list.pushBackText(text.c_str());
}

// ---------------------------------------------------------------------------
// Building and copying

TEST(UTStringListBuild, PushAndInsert) {
  UTStringList list;
  list.pushBackText("c");
  list.pushFrontText("b");
  list.pushFront(UTString("a"));
  list.pushBack(UTString("e"));
  // The list is a, b, c, e here, so inserting before the tail puts d between c and e.
  UTStringList::Node *d = list.insertTextBefore(list.tail(), "d");
  EXPECT_STREQ("d", d->value.text());
  // A NULL position stands for the end of the list, so the new node becomes the tail.
  UTStringList::Node *f = list.insertBefore(NULL, UTString("f"));
  EXPECT_EQ(list.tail(), f);
  UTStringList::Node *first = list.insertTextBefore(list.head(), "0");
  EXPECT_EQ(list.head(), first);
  // A NULL piece beside a real one adds nothing, so this entry is plain "g".
  list.pushBackConcat("g", NULL);
  list.pushBackConcat3("h", "i", "j");
  list.pushFrontConcat(NULL, "-1");
  // Each front push goes before the earlier ones, which is why "-2" ends up ahead of "-1".
  list.pushFrontConcat3("-", "2", NULL);
  EXPECT_EQ((Texts{"-2", "-1", "0", "a", "b", "c", "d", "e", "f", "g", "hij"}), contents(list));
}

TEST(UTStringListBuild, NodesShareTheStringsTheyAreGiven) {
  UTString value("shared");
  UTStringList list;
  list.pushBack(value);
  // Compares the two addresses, not the characters: the node must point at the same text as value.
  EXPECT_EQ(value.text(), list.head()->value.text());
  // A text is copied.
  char buffer[] = "copied";
  list.pushBackText(buffer);
  buffer[0] = 'X';
  EXPECT_STREQ("copied", list.tail()->value.text());
}

TEST(UTStringListBuild, NullPushesANullString) {
  UTStringList list;
  list.pushBackText(NULL);
  // When both pieces are NULL the entry is a null string, unlike a NULL piece beside a text, which
  // merely adds nothing.
  list.pushBackConcat(NULL, NULL);
  ASSERT_EQ(2, list.count());
  EXPECT_TRUE(list.head()->value.isNull());
  EXPECT_TRUE(list.tail()->value.isNull());
}

TEST(UTStringListBuild, CopiesClonesAndAssignment) {
  UTStringList source;
  fill(source, {"a", "b", "c"});

  UTStringList copy(&source);
  EXPECT_EQ(contents(source), contents(copy));
  // Equal addresses show that the copy has its own nodes but shares the texts. Assigning to a
  // node's value afterwards must therefore replace that one value and leave the source's "a"
  // alone.
  EXPECT_EQ(source.head()->value.text(), copy.head()->value.text());
  copy.head()->value = "changed";
  EXPECT_STREQ("a", source.head()->value.text());

  // The cast gives the NULL a type, so that the constructor taking a list pointer is chosen.
  UTStringList from_null((const UTStringList *)NULL);
  EXPECT_EQ(Texts{}, contents(from_null));

  EXPECT_EQ(NULL, UTStringList::clone(NULL));
  UTStringList *clone = UTStringList::clone(&source);
  EXPECT_EQ(contents(source), contents(*clone));
  // A clone is a separate heap object that the caller has to delete.
  delete clone;

  UTStringList assigned;
  fill(assigned, {"old"});
  assigned.assign(&source);
  EXPECT_EQ((Texts{"a", "b", "c"}), contents(assigned));
  // Assigning a list to itself must keep its entries; emptying the target before reading the
  // source would lose them.
  assigned.assign(&assigned);
  EXPECT_EQ((Texts{"a", "b", "c"}), contents(assigned));
  assigned.assign(NULL);
  EXPECT_EQ(Texts{}, contents(assigned));

  UTStringList value_copy(source);
  UTStringList value_assigned;
  value_assigned = source;
  EXPECT_EQ(contents(source), contents(value_copy));
  EXPECT_EQ(contents(source), contents(value_assigned));
}

TEST(UTStringListBuild, AppendAll) {
  UTStringList list;
  fill(list, {"a", "b"});
  UTStringList other;
  fill(other, {"c"});
  list.appendAll(&other);
  list.appendAll(NULL);
  EXPECT_EQ((Texts{"a", "b", "c"}), contents(list));
  // The source grows while it is being read, so the append has to stop at the original last entry.
  // Three entries become six; running to the live end would never finish.
  list.appendAll(&list);
  EXPECT_EQ((Texts{"a", "b", "c", "a", "b", "c"}), contents(list));
}

// ---------------------------------------------------------------------------
// Erasing and searching

TEST(UTStringListErase, HeadMiddleTailAndOnlyNode) {
  UTStringList list;
  fill(list, {"a", "b", "c", "d"});
  UTStringList::Node *second = list.head()->next;
  // erase returns the node that followed the erased one, so a loop can go on from it. Erasing "a"
  // gives "b", erasing "c" gives "d", and erasing the tail gives NULL.
  EXPECT_EQ(second, list.erase(list.head()));
  EXPECT_EQ(second, list.head());
  EXPECT_EQ(list.tail(), list.erase(second->next));
  EXPECT_EQ(NULL, list.erase(list.tail()));
  EXPECT_EQ(Texts{"b"}, contents(list));
  EXPECT_EQ(NULL, list.erase(list.head()));
  EXPECT_EQ(NULL, list.head());
  EXPECT_EQ(NULL, list.tail());
  EXPECT_EQ(Texts{}, contents(list));
  // Popping from an empty list does nothing, and the count stays at 0 instead of going below it.
  list.popBack();
  EXPECT_EQ(0, list.count());

  fill(list, {"x", "y"});
  list.popBack();
  EXPECT_EQ(Texts{"x"}, contents(list));
}

TEST(UTStringListErase, RemoveAll) {
  struct Case {
    const char *name;
    const char *text;
    Texts expected;
  };
  const Case cases[] = {
      {"every match", "b", {"a", "", "c"}},
      {"no match", "z", {"a", "b", "", "b", "c"}},
      {"NULL removes the empty strings", NULL, {"a", "b", "b", "c"}},
      {"the empty text too", "", {"a", "b", "b", "c"}},
  };
  // Both forms of the call get a fresh list and must agree, including for NULL, which matches the
  // empty entry in either form.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UTStringList by_text;
    fill(by_text, {"a", "b", "", "b", "c"});
    by_text.removeAllText(c.text);
    EXPECT_EQ(c.expected, contents(by_text));

    UTStringList by_string;
    fill(by_string, {"a", "b", "", "b", "c"});
    by_string.removeAll(UTString(c.text));
    EXPECT_EQ(c.expected, contents(by_string));
  }
}

TEST(UTStringListErase, RemoveAllWithAValueHeldByTheList) {
  UTStringList list;
  fill(list, {"x", "a", "x", "x"});
  // The argument refers to the value inside the first node, which is itself removed. The text must
  // stay usable until the last "x" has been compared, or later matches would be missed.
  list.removeAll(list.head()->value);
  EXPECT_EQ(Texts{"a"}, contents(list));

  fill(list, {"y", "y"});
  // The same with a bare text pointer: the list is a, y, y, and the pointer belongs to the last
  // node.
  list.removeAllText(list.tail()->value.text());
  EXPECT_EQ(Texts{"a"}, contents(list));
}

TEST(UTStringListErase, RemoveAllOf) {
  UTStringList list;
  fill(list, {"a", "b", "c", "a", "d"});
  UTStringList other;
  fill(other, {"a", "d", "z"});
  // Both "a" entries go, not just the first, and "z", which matches nothing, is ignored.
  list.removeAllOf(&other);
  EXPECT_EQ((Texts{"b", "c"}), contents(list));
  list.removeAllOf(NULL);
  EXPECT_EQ((Texts{"b", "c"}), contents(list));
  // Here the list of texts to remove shrinks during the call, and the result must still be empty.
  list.removeAllOf(&list);
  EXPECT_EQ(Texts{}, contents(list));
}

TEST(UTStringListErase, Find) {
  UTStringList list;
  fill(list, {"a", "", "b", "a"});
  // "a" is both first and last, so this also fixes that the search returns the match nearest the
  // head.
  EXPECT_EQ(list.head(), list.findText("a"));
  EXPECT_EQ(list.head(), list.find(UTString("a")));
  EXPECT_EQ(list.head()->next->next, list.findText("b"));
  EXPECT_EQ(list.head()->next, list.findText(NULL));
  EXPECT_EQ(list.head()->next, list.find(UTString()));
  EXPECT_EQ(NULL, list.findText("z"));
}

TEST(UTStringListErase, Equals) {
  struct Case {
    Texts a;
    Texts b;
    bool equal;
  };
  // Each side is once a prefix of the other, which catches a comparison that stops at the end of
  // the shorter list.
  const Case cases[] = {
      {{"a", "b"}, {"a", "b"}, true},
      {{"a", "b"}, {"b", "a"}, false},
      {{"a", "b"}, {"a"}, false},
      {{"a"}, {"a", "b"}, false},
      {{}, {}, true},
  };
  for (const Case &c : cases) {
    UTStringList a;
    UTStringList b;
    fill(a, c.a);
    fill(b, c.b);
    EXPECT_EQ(c.equal, a.equals(b));
  }
  // A null string equals an empty one.
  UTStringList null_entry;
  null_entry.pushBackText(NULL);
  UTStringList empty_entry;
  empty_entry.pushBackText("");
  EXPECT_TRUE(null_entry.equals(empty_entry));
}

// ---------------------------------------------------------------------------
// Sorting

int compare_first_letter(void *, const void *a, const void *b) {
  // The sort hands over pointers to the UTString values. Texts with the same first letter compare
  // as 0, so "ab" and "ac" tie, which makes the effect of a stable sort visible.
  return ((const UTString *)a)->text()[0] - ((const UTString *)b)->text()[0];
}

TEST(UTStringListSort, UniqueWithTheTextOrder) {
  UTStringList list;
  fill(list, {"pear", "apple", "pear", "fig"});
  list.sort(false, true, 0, UTStringList::compareText);
  EXPECT_EQ((Texts{"apple", "fig", "pear"}), contents(list));
  EXPECT_EQ(3, list.count());

  UTStringList single;
  fill(single, {"only"});
  // Remembers where the value lives, to check that sorting a single entry leaves it in the same
  // node.
  UTString *before = &single.head()->value;
  single.sort(true, true, 0, UTStringList::compareText);
  EXPECT_EQ(Texts{"only"}, contents(single));
  EXPECT_EQ(before, &single.head()->value);
}

TEST(UTStringListSort, AgreesWithTheStandardSorts) {
  // A fixed seed gives the same lists on every run, so a failing round can be repeated.
  std::mt19937 random(11);
  for (int round = 0; round < 20; round++) {
    Texts texts;
    int count = 1 + (int)(random() % 150);
    for (int i = 0; i < count; i++) {
      // One to three letters out of four allow 4 + 16 + 64 = 84 different texts, so longer lists
      // are bound to hold duplicates for the unique option.
      std::string text(1 + random() % 3, 'a');
      for (char &ch : text) ch = (char)("abc\xe9"[random() % 4]);
      texts.push_back(text);
    }
    for (bool stable : {false, true}) {
      for (bool unique : {false, true}) {
        SCOPED_TRACE(testing::Message() << "round " << round << " stable " << stable << " unique " << unique);
        UTStringList list;
        fill(list, texts);
        // Stable rounds compare first letters only, since entries that tie on the whole text look
        // alike and their order could not be checked.
        list.sort(stable, unique, 0, stable ? compare_first_letter : UTStringList::compareText);

        Texts expected = texts;
        if (stable) {
          std::stable_sort(expected.begin(), expected.end(),
                           [](const std::string &a, const std::string &b) { return a[0] < b[0]; });
        } else {
          std::sort(expected.begin(), expected.end(), [](const std::string &a, const std::string &b) {
            return strcmp(a.c_str(), b.c_str()) < 0;
          });
        }
        // std::unique drops a text only when it equals its neighbour. After a sort by first
        // letter, equal texts may stand apart and then both remain, and the list must do the same.
        if (unique) expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        EXPECT_EQ(expected, contents(list));
      }
    }
  }
}

TEST(UTStringListSort, UniqueDropsOnlyEqualTextsNotEqualKeys) {
  UTStringList list;
  fill(list, {"ab", "ac", "ab"});
  // All three keys are 'a', so the stable sort keeps the order ab, ac, ab. The equal texts are not
  // neighbours and the neighbours are not equal, so nothing is dropped.
  list.sort(true, true, 0, compare_first_letter);
  EXPECT_EQ((Texts{"ab", "ac", "ab"}), contents(list));
}

// ---------------------------------------------------------------------------
// Joining and splitting

TEST(UTStringListJoin, Joins) {
  struct Case {
    const char *name;
    Texts strings;
    const char *separator;
    const char *output;  // NULL: a null output string
    const char *expected;
  };
  const Case cases[] = {
      {"empty output", {"one", "two"}, "-", "", "one-two"},
      {"null output", {"one", "two"}, "-", NULL, "one-two"},
      {"output with text", {"one", "two"}, "-", "zero", "zero-one-two"},
      {"no separator", {"one", "two"}, NULL, "", "onetwo"},
      {"long separator", {"a", "b", "c"}, ", ", "", "a, b, c"},
      {"empty strings", {"", ""}, "+", "", "+"},
      {"empty list", {}, "-", "kept", "kept"},
  };
  // Joining appends to the output. A separator also goes before the first entry if the output
  // already has text, as in "zero" giving "zero-one-two", while an empty list leaves the output as
  // it was.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UTStringList list;
    fill(list, c.strings);
    UTString output(c.output);
    list.join(c.separator, &output);
    EXPECT_STREQ(c.expected, output.text());
    // The text comparison stops at the terminator, so the stored length is checked on its own.
    EXPECT_EQ(strlen(c.expected), output.length());
  }
  UTStringList list;
  fill(list, {"a"});
  list.join("-", NULL);
}

TEST(UTStringListJoin, OutputSharingWithTheListAndItsOwnSeparator) {
  UTStringList list;
  fill(list, {"ab", "cd"});
  UTString output = list.head()->value;
  // The output starts out as the list's first value, "ab", and grows by "/ab" and "/cd". The
  // list's entry must not change along with it.
  list.join("/", &output);
  EXPECT_STREQ("ab/ab/cd", output.text());
  EXPECT_STREQ("ab", list.head()->value.text());

  UTString own("x:");
  // The separator ":" lies inside the output's own text, which changes as the join appends. It
  // must keep its first value throughout: "x:" plus ":ab" plus ":cd".
  list.join(own.text() + 1, &own);
  EXPECT_STREQ("x::ab:cd", own.text());
}

TEST(UTStringListSplit, Splits) {
  struct Case {
    const char *name;
    const char *separators;
    const char *text;
    Texts expected;
  };
  const Case cases[] = {
      {"empty pieces dropped", ",", ",a,,b,", {"a", "b"}},
      {"empty text", ",", "", {}},
      {"no separators", "", "a,b", {"a,b"}},
      {"several separators", " ;,", "a b;;c ,d", {"a", "b", "c", "d"}},
      {"only separators", ",;", ",;,", {}},
      {"no separator in the text", ",", "whole", {"whole"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    UTStringList list;
    // Each character of the first argument separates on its own, and runs of them yield no empty
    // pieces. With no separators the whole text is one piece.
    list.split(UTString(c.separators), UTString(c.text));
    EXPECT_EQ(c.expected, contents(list));
  }
}

TEST(UTStringListSplit, AppendsToTheList) {
  UTStringList list;
  fill(list, {"first"});
  list.split(UTString(":"), UTString("a:b"));
  EXPECT_EQ((Texts{"first", "a", "b"}), contents(list));
}

}  // namespace
