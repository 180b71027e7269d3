/*
 * Tests UTList against expected contents and against std::list as a model. Random operations are
 * applied to a list and to the model side by side, and after a completed step the list's links,
 * count and values are checked before the next step begins. Fixed cases then cover small inputs,
 * caller-owned nodes, a list passed to itself, and splicing. The value tests build their lists
 * with append, read them back through values_of, which also validates the structure, and finish
 * with deleteAll.
 */
#include "ut_list.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <iterator>
#include <list>
#include <random>
#include <string>
#include <vector>

namespace {

typedef std::vector<uintptr_t> Values;

// Checks the links of a value list and returns its values, or fails.
::testing::AssertionResult values_of(const UTList &list, Values *values) {
  values->clear();
  if ((list.head == nullptr) != (list.tail == nullptr)) return ::testing::AssertionFailure() << "head/tail";
  if (list.head != nullptr && (list.head->prev != nullptr || list.tail->next != nullptr))
    return ::testing::AssertionFailure() << "end links not NULL";
  // Trails one node behind the walk, so it ends as the last node reached, or null for an empty
  // list, and can be compared with tail.
  const UTListNode *previous = nullptr;
  for (const UTListNode *node = list.head; node != nullptr; node = node->next) {
    // Bounds the walk when next links form a cycle: with count 2, the check fails once three
    // values are collected. A negative count is treated as 0 here.
    if (values->size() > (size_t)std::max(list.count, 0)) return ::testing::AssertionFailure() << "longer than count";
    if (node->prev != previous) return ::testing::AssertionFailure() << "prev link broken";
    // The cast holds only for lists made of value nodes, so a list of Job nodes must not be passed
    // here.
    values->push_back(static_cast<const UTListValueNode *>(node)->value);
    previous = node;
  }
  if (previous != list.tail) return ::testing::AssertionFailure() << "tail is not the last node";
  if (values->size() != (size_t)list.count) return ::testing::AssertionFailure() << "count differs";
  return ::testing::AssertionSuccess();
}

// Records a broken list as a non-fatal failure and still returns the values collected up to that
// point.
Values values_of(const UTList &list) {
  Values values;
  EXPECT_TRUE(values_of(list, &values));
  return values;
}

void append(UTList *list, const Values &values) {
  for (uintptr_t v : values) list->pushBack(UTList::newValueNode(v));
}

// Returns null when index is at or past the end, which matches the list's use of a null position
// for the end.
UTListNode *node_at(const UTList &list, size_t index) {
  UTListNode *node = list.head;
  while (index-- > 0 && node != nullptr) node = node->next;
  return node;
}

// Orders by value / 100 only, so that values with equal keys tell their
// input order apart.
int compare_hundreds(uintptr_t a, uintptr_t b) { return (a / 100 > b / 100) - (a / 100 < b / 100); }

// Runs a seeded random sequence of value-list operations against std::list.
void run_against_model(u32 seed, int operations) {
  UTList list;
  std::list<uintptr_t> model;
  std::mt19937 random(seed);
  // Few distinct values make duplicates frequent. 101 and 102 also share a compare_hundreds key,
  // as do 0 to 3, so stable sorting has ties to preserve.
  const uintptr_t pool[] = {0, 1, 2, 3, 101, 102, 201, UINTPTR_MAX, UINTPTR_MAX - 1};
  auto pick = [&]() { return pool[random() % (sizeof pool / sizeof pool[0])]; };
  Values seen;
  for (int step = 0; step < operations; step++) {
    // The seed fixes the whole sequence of draws, so these two numbers are enough to replay a
    // failing step.
    SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
    size_t size = model.size();
    size_t at = random() % (size + 1);  // size means "NULL": the end
    UTListNode *node = node_at(list, at);
    auto model_at = std::next(model.begin(), (long)at);
    switch (random() % 15) {
      case 0: {
        uintptr_t v = pick();
        list.pushBack(UTList::newValueNode(v));
        model.push_back(v);
        break;
      }
      case 1: {
        uintptr_t v = pick();
        list.pushFront(UTList::newValueNode(v));
        model.push_front(v);
        break;
      }
      case 2: {
        uintptr_t v = pick();
        list.insertBefore(node, UTList::newValueNode(v));
        model.insert(model_at, v);
        break;
      }
      case 3:
        if (node != nullptr) {
          UTListNode *next = list.erase(node);
          // After the erase, the returned successor sits at the same index, or is null if the last
          // node went. A failed ASSERT returns from this void function only.
          ASSERT_EQ(node_at(list, at), next);
          model.erase(model_at);
        }
        break;
      case 4: {
        // Picks an end from at to size inclusive. With size 5 and at 2, last is 2 to 5: 2 gives an
        // empty range, 4 erases indexes 2 and 3, and 5 yields null, meaning through the tail.
        size_t last = at + random() % (size - at + 1);
        UTListNode *last_node = node_at(list, last);
        if (node == nullptr) break;
        ASSERT_EQ(last_node, list.eraseRange(node, last_node));
        model.erase(model_at, std::next(model.begin(), (long)last));
        break;
      }
      case 5:
        // Also called on an empty list, which must stay empty; pop_front on an empty std::list is
        // undefined, hence the guard.
        list.deleteFirst();
        if (!model.empty()) model.pop_front();
        break;
      case 6: {
        uintptr_t v = pick();
        list.removeValue(v);
        model.remove(v);
        break;
      }
      case 7:
        list.unique();
        model.unique();
        break;
      case 8:
        list.reverse();
        model.reverse();
        break;
      case 9: {
        bool stable = random() % 2 == 0;
        list.sort(stable, (void *)compare_hundreds, UTList::compareValuesWith);
        if (stable) {
          // std::list::sort is stable, so the order among equal keys must match exactly.
          model.sort([](uintptr_t a, uintptr_t b) { return compare_hundreds(a, b) < 0; });
          break;
        }
        // Unstable: only the keys' order is known, and that no value is lost.
        Values got = values_of(list);
        ASSERT_TRUE(std::is_sorted(got.begin(), got.end(),
                                   [](uintptr_t a, uintptr_t b) { return compare_hundreds(a, b) < 0; }));
        // Save the old contents before the model adopts the list's order, and adopt that order
        // before got is sorted by full value. Later steps need both sides in the same sequence.
        Values want(model.begin(), model.end());
        model.assign(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        ASSERT_EQ(want, got);
        break;
      }
      case 10:
        // Full values are compared, so equal elements look identical and either stability setting
        // must give the model's result.
        list.sort(random() % 2 == 0, nullptr, UTList::compareValues);
        model.sort();
        break;
      case 11: {
        UTList other;
        Values extra;
        // Draws zero to three values, so splicing an empty list is exercised too.
        for (u32 n = random() % 4; n > 0; n--) extra.push_back(pick());
        append(&other, extra);
        ASSERT_EQ(&other, list.splice(node, &other));
        EXPECT_TRUE(other.head == nullptr && other.tail == nullptr && other.count == 0);
        model.insert(model_at, extra.begin(), extra.end());
        break;
      }
      case 12: {
        uintptr_t v = pick();
        UTListValueNode *found = list.findValue(v);
        auto it = std::find(model.begin(), model.end(), v);
        if (it == model.end()) {
          ASSERT_EQ(nullptr, found);
        } else {
          // Comparing node positions, not just values, requires the first of several duplicates to
          // be found.
          ASSERT_EQ(node_at(list, (size_t)std::distance(model.begin(), it)), found);
        }
        break;
      }
      case 13: {
        UTList copy(list);
        ASSERT_EQ(Values(model.begin(), model.end()), values_of(copy));
        // Doubles the copy, so {1, 2} becomes {1, 2, 1, 2}; the null append must add nothing. The
        // copy is emptied after the assignment, so the check below shows that list has nodes of
        // its own.
        copy.appendValues(&list);
        copy.appendValues(nullptr);
        list.assignValues(&copy);
        copy.deleteAll();
        model.insert(model.end(), model.begin(), model.end());
        break;
      }
      case 14:
        if (random() % 50 == 0) {
          list.deleteAll();
          model.clear();
        }
        break;
    }
    ASSERT_TRUE(values_of(list, &seen));
    ASSERT_EQ(Values(model.begin(), model.end()), seen);
    // Case 13 doubles the length, so without this reset the lists and the linear walks over them
    // could grow very quickly.
    if (model.size() > 200) {
      list.deleteAll();
      model.clear();
    }
  }
  list.deleteAll();
}

TEST(UTListTest, ValueListMatchesStdListOnRandomOperations) {
  // A fatal failure ends only the run for its seed; the remaining seeds still execute.
  for (u32 seed = 1; seed <= 8; seed++) run_against_model(seed, 3000);
}

TEST(UTListTest, EdgeCasesOfUniqueReverseAndSort) {
  struct Case {
    const char *operation;
    Values input;
    Values expected;
  };
  // unique merges adjacent duplicates only, so {5, 6, 5} is unchanged. In the plain sort row, a
  // signed comparison would put UINTPTR_MAX before 0.
  const Case cases[] = {
      {"unique", {5, 5}, {5}},
      {"unique", {5, 6, 5}, {5, 6, 5}},
      {"unique", {5, 5, 5, 6, 6}, {5, 6}},
      {"unique", {7}, {7}},
      {"reverse", {}, {}},
      {"reverse", {1}, {1}},
      {"reverse", {1, 2, 3}, {3, 2, 1}},
      // compareValues orders by unsigned value.
      {"sort", {UINTPTR_MAX, 0, 1u << 31, 5}, {0, 5, 1u << 31, UINTPTR_MAX}},
      // Stable: equal keys (same hundreds) keep their order.
      {"stable", {305, 101, 302, 199, 301, 100}, {101, 199, 100, 305, 302, 301}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.operation);
    UTList list;
    append(&list, c.input);
    UTListNode *only = list.head;
    // Converted to std::string so that == compares text rather than pointers.
    std::string operation = c.operation;
    if (operation == "unique") list.unique();
    if (operation == "reverse") list.reverse();
    if (operation == "sort") list.sort(false, nullptr, UTList::compareValues);
    if (operation == "stable") list.sort(true, (void *)compare_hundreds, UTList::compareValuesWith);
    EXPECT_EQ(c.expected, values_of(list));
    if (c.input.size() == 1) {
      EXPECT_EQ(only, list.head) << "a single node stays in place";
    }
    list.deleteAll();
  }
}

// Nodes of the caller's own type, on the stack: the list links them, and
// unlinking gives them back without freeing anything.
struct Job : UTListNode {
  int id;
};

// The context must point to an int, and each node in the searched list must be a Job for the cast
// to be valid.
bool has_id(UTListNode *node, void *context) { return static_cast<Job *>(node)->id == *(int *)context; }

TEST(UTListTest, IntrusiveNodesAreLinkedAndUnlinkedButNeverFreed) {
  Job jobs[4];
  UTList list;
  for (int i = 0; i < 4; i++) {
    jobs[i].id = i;
    // A null position appends, so the jobs are linked in index order.
    list.insertBefore(nullptr, &jobs[i]);
  }
  EXPECT_EQ(&jobs[0], list.head);
  EXPECT_EQ(&jobs[3], list.tail);

  int wanted = 2;
  EXPECT_EQ(&jobs[2], list.findIf(&wanted, has_id));
  wanted = 9;
  EXPECT_EQ(nullptr, list.findIf(&wanted, has_id));

  // Unlinking leaves the node's own links, so a walk can step on from it.
  list.unlink(&jobs[1]);
  EXPECT_EQ(&jobs[2], jobs[1].next);
  EXPECT_EQ(&jobs[0], jobs[1].prev);
  // Removing the first and then the last node makes head and tail move inward until both name
  // jobs[2].
  list.unlink(&jobs[0]);
  list.unlink(&jobs[3]);
  EXPECT_EQ(&jobs[2], list.head);
  EXPECT_EQ(&jobs[2], list.tail);
  EXPECT_EQ(nullptr, jobs[2].next);
  EXPECT_EQ(nullptr, jobs[2].prev);
  EXPECT_EQ(1, list.count);
  list.unlink(&jobs[2]);
  EXPECT_TRUE(list.head == nullptr && list.tail == nullptr && list.count == 0);
}

TEST(UTListTest, AppendingOrAssigningAListToItself) {
  UTList list;
  append(&list, {1, 2});
  // Only the values present at the start may be copied; following the tail as it grows would never
  // finish.
  list.appendValues(&list);
  EXPECT_EQ((Values{1, 2, 1, 2}), values_of(list));
  // Clearing the destination before reading the source would lose everything here, since they are
  // the same list.
  list.assignValues(&list);
  EXPECT_EQ((Values{1, 2, 1, 2}), values_of(list));
  list.deleteAll();
}

TEST(UTListTest, SpliceIntoAnEmptyListTakesTheWholeChain) {
  UTList target, source, empty;
  append(&source, {1, 2, 3});
  // Kept to show that splice moves the original nodes instead of copying their values.
  UTListNode *head = source.head, *tail = source.tail;
  target.splice(nullptr, &empty);
  EXPECT_EQ(Values{}, values_of(target));
  target.splice(nullptr, &source);
  EXPECT_EQ(head, target.head);
  EXPECT_EQ(tail, target.tail);
  EXPECT_EQ(3, target.count);
  EXPECT_TRUE(source.head == nullptr && source.tail == nullptr && source.count == 0);
  // The emptied source must be usable again. Splicing before head puts 0 first, and a null
  // position puts 9 last.
  append(&source, {0});
  target.splice(target.head, &source);
  append(&source, {9});
  target.splice(nullptr, &source);
  EXPECT_EQ((Values{0, 1, 2, 3, 9}), values_of(target));
  target.deleteAll();
}

}  // namespace
