// UTList: an intrusive doubly linked list {head, tail, count}.
//
// The list never allocates the nodes it links: callers derive their node
// records from UTListNode, so that every node begins with the two link words
// (NULL at the ends). Unlinking never frees, and destroying a list frees none
// of its nodes; owners call deleteAll first.
//
// A value list holds one value (typically a pointer) per UTListValueNode.
// The operations that delete nodes (erase, eraseRange, deleteFirst,
// deleteAll, removeValue, unique) release them with the general operator
// delete, so every node of such a list must be a trivially destructible block
// from operator new, as the value nodes made here are.
#ifndef UT_LIST_H
#define UT_LIST_H

#include <stddef.h>
#include <stdint.h>

#include "gen_sort.h"
#include "gen_types.h"

struct UTListNode {
  UTListNode *next;
  UTListNode *prev;
};

struct UTListValueNode : UTListNode {
  uintptr_t value;
};

class UTList {
 public:
  // Whether a node is the one searched for.
  typedef bool (*Predicate)(UTListNode *node, void *context);
  // Negative, 0 or positive as valueA sorts before, with or after valueB.
  typedef int (*ValueComparator)(uintptr_t valueA, uintptr_t valueB);

  UTList() {}
  // A value list holding a new value node for each value of other, in order.
  UTList(const UTList &other);
  UTList &operator=(const UTList &) = delete;

  static void *operator new(size_t size);
  static void operator delete(void *object);

  UTListNode *pushBack(UTListNode *node);
  UTListNode *pushFront(UTListNode *node);
  // Links node before `before`; NULL appends at the tail.
  UTListNode *insertBefore(UTListNode *before, UTListNode *node);
  // Takes node out; its own link words are left as they were.
  void unlink(UTListNode *node);

  // Unlinks and deletes node; returns its successor.
  UTListNode *erase(UTListNode *node);
  // Erases every node from first up to, not including, last (NULL: to the
  // end); returns last.
  UTListNode *eraseRange(UTListNode *first, UTListNode *last);
  void deleteFirst();
  void deleteAll();

  void reverse();
  // Sorts lists of two or more nodes with gen_stablesort (stable) or
  // gen_qsort; comparator receives context and pointers to two node pointers.
  void sort(bool stable, void *context, gen_compare_fn comparator);
  // Moves every node of other, in order, in front of `before` (NULL: to the
  // end); other becomes empty. Returns other.
  UTList *splice(UTListNode *before, UTList *other);
  UTListNode *findIf(void *context, Predicate predicate) const;

  // Value lists.
  UTListValueNode *findValue(uintptr_t value) const;
  void removeValue(uintptr_t value);
  // Appends a new value node for each value of other (NULL: none), in order.
  void appendValues(const UTList *other);
  void assignValues(const UTList *other);
  // Erases every value node whose value equals that of the node before it.
  void unique();
  // Comparators for sort: by unsigned value, and through the
  // ValueComparator passed as the context.
  static int compareValues(void *context, const void *a, const void *b);
  static int compareValuesWith(void *valueComparator, const void *a, const void *b);

  static UTListValueNode *newValueNode(uintptr_t value);

  UTListNode *head = nullptr;
  UTListNode *tail = nullptr;
  i32 count = 0;
};

#endif
