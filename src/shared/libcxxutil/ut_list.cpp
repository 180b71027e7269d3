/*
 * Keeps the links, ends and count of a doubly linked list in step, and adds value operations on
 * top. Insertion goes through insertBefore and single removal through unlink, while deleteAll,
 * reverse, sort and splice rewrite the links in bulk. The value operations build their nodes with
 * newValueNode and read them back through value_of, so they may be used only on lists made of
 * UTListValueNode.
 */
#include "ut_list.h"

#include <new>
#include <utility>

#include "gen_alloc.h"

UTList::UTList(const UTList &other) { appendValues(&other); }

void *UTList::operator new(size_t size) { return gen_calloc_hook(1, (unsigned)size); }

void UTList::operator delete(void *object) { gen_free_hook(object); }

UTListValueNode *UTList::newValueNode(uintptr_t value) {
  UTListValueNode *node = new UTListValueNode();
  node->value = value;
  return node;
}

// Nodes are trivially destructible blocks from operator new.
static void delete_node(UTListNode *node) { ::operator delete(node); }

UTListNode *UTList::pushBack(UTListNode *node) { return insertBefore(nullptr, node); }

UTListNode *UTList::pushFront(UTListNode *node) { return insertBefore(head, node); }

// A missing neighbour on either side means that node becomes that end of the list; in an empty
// list it becomes both head and tail. The node must not be linked anywhere yet, since its old
// links are overwritten.
UTListNode *UTList::insertBefore(UTListNode *before, UTListNode *node) {
  UTListNode *after = before != nullptr ? before->prev : tail;
  node->next = before;
  node->prev = after;
  if (after != nullptr) {
    after->next = node;
  } else {
    head = node;
  }
  if (before != nullptr) {
    before->prev = node;
  } else {
    tail = node;
  }
  count++;
  return node;
}

void UTList::unlink(UTListNode *node) {
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    head = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    tail = node->prev;
  }
  count--;
}

UTListNode *UTList::erase(UTListNode *node) {
  // Read before the node is freed, which is what lets callers erase while walking.
  UTListNode *next = node->next;
  unlink(node);
  delete_node(node);
  return next;
}

UTListNode *UTList::eraseRange(UTListNode *first, UTListNode *last) {
  while (first != nullptr && first != last) first = erase(first);
  return last;
}

void UTList::deleteFirst() {
  if (head != nullptr) erase(head);
}

void UTList::deleteAll() {
  UTListNode *node = head;
  while (node != nullptr) {
    UTListNode *next = node->next;
    delete_node(node);
    node = next;
  }
  head = tail = nullptr;
  count = 0;
}

void UTList::reverse() {
  if (count < 2) return;
  // Once the two links are swapped, prev holds the old next, so stepping through prev still moves
  // towards the old tail.
  for (UTListNode *node = head; node != nullptr; node = node->prev) std::swap(node->next, node->prev);
  std::swap(head, tail);
}

void UTList::sort(bool stable, void *context, gen_compare_fn comparator) {
  if (count < 2) return;
  u32 n = (u32)count;
  // Sorts an array of node pointers and then relinks the nodes in that order. The nodes stay at
  // their addresses, so pointers held to them remain valid.
  UTListNode **nodes = (UTListNode **)gen_calloc_hook(n, sizeof(UTListNode *));
  u32 i = 0;
  for (UTListNode *node = head; node != nullptr; node = node->next) nodes[i++] = node;
  if (stable) {
    gen_stablesort(context, nodes, n, sizeof(UTListNode *), comparator, nullptr);
  } else {
    gen_qsort(context, nodes, n, sizeof(UTListNode *), comparator, nullptr);
  }
  head = nodes[0];
  tail = nodes[n - 1];
  head->prev = nullptr;
  tail->next = nullptr;
  for (i = 0; i + 1 < n; i++) {
    nodes[i]->next = nodes[i + 1];
    nodes[i + 1]->prev = nodes[i];
  }
  gen_free_hook(nodes);
}

// Relinks only the two ends, so the cost does not depend on the length of other. before must
// belong to this list, and other must be a different list, because it is emptied at the end.
UTList *UTList::splice(UTListNode *before, UTList *other) {
  if (other->head == nullptr) return other;
  UTListNode *after = before != nullptr ? before->prev : tail;
  other->head->prev = after;
  other->tail->next = before;
  if (after != nullptr) {
    after->next = other->head;
  } else {
    head = other->head;
  }
  if (before != nullptr) {
    before->prev = other->tail;
  } else {
    tail = other->tail;
  }
  count += other->count;
  other->head = other->tail = nullptr;
  other->count = 0;
  return other;
}

UTListNode *UTList::findIf(void *context, Predicate predicate) const {
  for (UTListNode *node = head; node != nullptr; node = node->next)
    if (predicate(node, context)) return node;
  return nullptr;
}

// The cast is unchecked: a node of another type would have unrelated memory read as its value.
static uintptr_t value_of(const UTListNode *node) { return static_cast<const UTListValueNode *>(node)->value; }

UTListValueNode *UTList::findValue(uintptr_t value) const {
  for (UTListNode *node = head; node != nullptr; node = node->next)
    if (value_of(node) == value) return static_cast<UTListValueNode *>(node);
  return nullptr;
}

void UTList::removeValue(uintptr_t value) {
  UTListNode *node = head;
  while (node != nullptr) node = value_of(node) == value ? erase(node) : node->next;
}

void UTList::appendValues(const UTList *other) {
  if (other == nullptr) return;
  // Counted, so that appending a list to itself ends.
  i32 remaining = other->count;
  for (UTListNode *node = other->head; node != nullptr && remaining > 0; node = node->next, remaining--)
    pushBack(newValueNode(value_of(node)));
}

void UTList::assignValues(const UTList *other) {
  // Deleting first would leave nothing to copy.
  if (other == this) return;
  deleteAll();
  appendValues(other);
}

// Compares neighbours only, so 1, 1, 2, 1 becomes 1, 2, 1. Sorting with compareValues first brings
// all equal values together.
void UTList::unique() {
  if (count < 2) return;
  UTListNode *kept = head;
  UTListNode *node = kept->next;
  while (node != nullptr) {
    if (value_of(node) == value_of(kept)) {
      node = erase(node);
    } else {
      kept = node;
      node = node->next;
    }
  }
}

static uintptr_t value_at(const void *slot) { return value_of(*(const UTListNode *const *)slot); }

int UTList::compareValues(void *, const void *a, const void *b) {
  uintptr_t x = value_at(a), y = value_at(b);
  // Subtracting the values could wrap or not fit an int; the two tests give -1, 0 or 1. For 3 and
  // 5 this is 0 - 1 = -1.
  return (x > y) - (x < y);
}

int UTList::compareValuesWith(void *valueComparator, const void *a, const void *b) {
  // The context is the comparison function itself, cast to a pointer, so sort must be given a
  // ValueComparator there and nothing else.
  return reinterpret_cast<ValueComparator>(valueComparator)(value_at(a), value_at(b));
}
