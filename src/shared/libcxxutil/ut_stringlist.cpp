/*
 * Holds an ordered list of strings in hooked-heap nodes, where copying a value only shares its
 * text. Insertions all end in linkBefore, and single removals in erase; these two keep head_,
 * tail_ and count_ in step, while clear frees the whole chain and resets the three together.
 * Sorting leaves the nodes in place and rewrites their values from a sorted array, then pops the
 * nodes left over. join and split convert between the list and one flat text.
 */
#include "ut_stringlist.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "gen_alloc.h"
#include "gen_exit.h"

void *UTStringList::Node::operator new(size_t size) { return gen_calloc_hook(1, (unsigned)size); }

void UTStringList::Node::operator delete(void *block) { gen_free_hook(block); }

void *UTStringList::operator new(size_t size) { return gen_calloc_hook(1, (unsigned)size); }

void UTStringList::operator delete(void *block) { gen_free_hook(block); }

UTStringList::UTStringList() : head_(NULL), tail_(NULL), count_(0) {}

// The default constructor runs first, so appendAll starts from a valid empty list; a NULL other
// leaves it empty.
UTStringList::UTStringList(const UTStringList *other) : UTStringList() { appendAll(other); }

UTStringList::UTStringList(const UTStringList &other) : UTStringList(&other) {}

UTStringList &UTStringList::operator=(const UTStringList &other) {
  assign(&other);
  return *this;
}

UTStringList::~UTStringList() { clear(); }

UTStringList *UTStringList::clone(const UTStringList *list) {
  return list != NULL ? new UTStringList(list) : NULL;
}

void UTStringList::clear() {
  Node *node = head_;
  while (node != NULL) {
    Node *next = node->next;
    delete node;
    node = next;
  }
  head_ = tail_ = NULL;
  count_ = 0;
}

void UTStringList::assign(const UTStringList *other) {
  // Without this test clear would destroy the strings that are about to be copied.
  if (other == this) return;
  clear();
  appendAll(other);
}

void UTStringList::appendAll(const UTStringList *other) {
  if (other == NULL) return;
  // Counted, so that appending a list to itself ends.
  i32 remaining = other->count_;
  for (Node *node = other->head_; node != NULL && remaining > 0; node = node->next, remaining--) {
    pushBack(node->value);
  }
}

// Links fresh in front of node, with NULL standing for the position past the tail. In an empty
// list both neighbours are NULL, so fresh becomes head_ and tail_ at once. The node must belong to
// this list, because the ends and count_ changed here are this list's.
UTStringList::Node *UTStringList::linkBefore(Node *node, Node *fresh) {
  fresh->next = node;
  fresh->prev = node != NULL ? node->prev : tail_;
  if (fresh->prev != NULL) {
    fresh->prev->next = fresh;
  } else {
    head_ = fresh;
  }
  if (node != NULL) {
    node->prev = fresh;
  } else {
    tail_ = fresh;
  }
  count_++;
  return fresh;
}

UTStringList::Node *UTStringList::insertBefore(Node *node, const UTString &value) {
  return linkBefore(node, new Node{value, NULL, NULL});
}

UTStringList::Node *UTStringList::insertTextBefore(Node *node, const char *text) {
  return insertBefore(node, UTString(text));
}

void UTStringList::pushFront(const UTString &value) { insertBefore(head_, value); }

void UTStringList::pushFrontText(const char *text) { insertTextBefore(head_, text); }

void UTStringList::pushFrontConcat(const char *first, const char *second) {
  UTString value;
  pushFront(value.assignConcat(first, second));
}

void UTStringList::pushFrontConcat3(const char *first, const char *second, const char *third) {
  UTString value;
  pushFront(value.assignConcat3(first, second, third));
}

void UTStringList::pushBack(const UTString &value) { insertBefore(NULL, value); }

void UTStringList::pushBackText(const char *text) { insertTextBefore(NULL, text); }

void UTStringList::pushBackConcat(const char *first, const char *second) {
  UTString value;
  pushBack(value.assignConcat(first, second));
}

void UTStringList::pushBackConcat3(const char *first, const char *second, const char *third) {
  UTString value;
  pushBack(value.assignConcat3(first, second, third));
}

// The node must be non-NULL and in this list. Its successor is read before the delete and
// returned, so a loop can erase while walking without touching freed memory.
UTStringList::Node *UTStringList::erase(Node *node) {
  Node *next = node->next;
  if (node->prev != NULL) {
    node->prev->next = next;
  } else {
    head_ = next;
  }
  if (next != NULL) {
    next->prev = node->prev;
  } else {
    tail_ = node->prev;
  }
  count_--;
  delete node;
  return next;
}

void UTStringList::popBack() {
  if (tail_ != NULL) erase(tail_);
}

void UTStringList::removeAllText(const char *text) { removeAll(UTString(text)); }

void UTStringList::removeAll(const UTString &value) {
  // Held here: value, or the text it came from, may belong to a node erased
  // on the way.
  UTString kept(value);
  Node *node = head_;
  while (node != NULL) node = node->value == kept ? erase(node) : node->next;
}

// Each node costs a search through other, so the time grows with the product of the two lengths. A
// list taken from itself loses everything, hence the shortcut through clear.
void UTStringList::removeAllOf(const UTStringList *other) {
  if (other == NULL) return;
  if (other == this) {
    clear();
    return;
  }
  Node *node = head_;
  while (node != NULL) node = other->find(node->value) != NULL ? erase(node) : node->next;
}

UTStringList::Node *UTStringList::findText(const char *text) const {
  for (Node *node = head_; node != NULL; node = node->next) {
    if (node->value == text) return node;
  }
  return NULL;
}

UTStringList::Node *UTStringList::find(const UTString &value) const { return findText(value.text()); }

bool UTStringList::equals(const UTStringList &other) const {
  if (count_ != other.count_) return false;
  // The counts are equal here, so both walks end together and no tail is left uncompared.
  for (Node *a = head_, *b = other.head_; a != NULL && b != NULL; a = a->next, b = b->next) {
    if (a->value != b->value) return false;
  }
  return true;
}

// strcmp compares unsigned bytes, so a text starting with byte 0xE9 sorts after "z".
int UTStringList::compareText(void *, const void *a, const void *b) {
  return strcmp(((const UTString *)a)->text(), ((const UTString *)b)->text());
}

void UTStringList::sort(bool stable, bool unique, u32, gen_compare_fn compare) {
  if (count_ < 2) return;
  u32 n = (u32)count_;
  UTString *entries = (UTString *)gen_realloc_array(NULL, n, sizeof(UTString));
  u32 i = 0;
  // The array is raw memory, so each entry is constructed in place; an assignment would treat the
  // garbage there as an old string to release.
  for (Node *node = head_; node != NULL; node = node->next) new (&entries[i++]) UTString(node->value);
  if (stable) {
    gen_stablesort(NULL, entries, n, sizeof(UTString), compare, NULL);
  } else {
    gen_qsort(NULL, entries, n, sizeof(UTString), compare, NULL);
  }
  u32 kept = n;
  // Only neighbours are compared, so compare must bring equal strings together. For a, a, b, b, c
  // the b moves to index 1 and the c to index 2, kept ends at 3, the first three nodes receive a,
  // b, c and the last two are popped.
  if (unique) {
    kept = 1;
    for (i = 1; i < n; i++) {
      if (entries[i] != entries[kept - 1]) entries[kept++] = entries[i];
    }
  }
  i = 0;
  for (Node *node = head_; i < kept; node = node->next) node->value = entries[i++];
  while ((u32)count_ > kept) popBack();
  // All n entries are destroyed, also those past kept, since each still holds a reference to its
  // text.
  for (i = 0; i < n; i++) entries[i].~UTString();
  gen_free_hook(entries);
}

// Measures first, then reserves once and fills. Joining "a" and "bc" with ", " into an empty
// output needs 2 * 2 - 2 + 3 = 5 characters, "a, bc"; if the output holds "x" it needs 7 more and
// becomes "x, a, bc". An empty list leaves the output unchanged.
void UTStringList::join(const char *separator, UTString *output) const {
  if (count_ == 0 || output == NULL) return;
  // A copy: the separator may lie in the output's own text.
  UTString separator_copy(separator);
  u32 separator_length = separator_copy.length();
  // Must be read before appendSpace, which changes the length; the loop below relies on the
  // earlier state.
  bool output_empty = output->length() == 0;
  // Summed in 64 bits, so the product cannot wrap before it is converted to 32 bits.
  u64 room = (u64)count_ * separator_length;
  if (output_empty) room -= separator_length;
  for (Node *node = head_; node != NULL; node = node->next) room += node->value.length();
  // appendSpace expects exactly this many characters to be filled, so the loop below must write
  // separators by the same rule that room was counted with.
  char *position = output->appendSpace(gen_size_to_u32(room, UINT32_MAX));
  for (Node *node = head_; node != NULL; node = node->next) {
    if (node != head_ || !output_empty) {
      memcpy(position, separator_copy.text(), separator_length);
      position += separator_length;
    }
    memcpy(position, node->value.text(), node->value.length());
    position += node->value.length();
  }
}

// Adds to what the list already holds. With separator "," the text "a,,b" gives "a" and "b": the
// second comma is met with a piece of length 0, which is dropped.
void UTStringList::split(const UTString &separators, const UTString &text) {
  const char *rest = text.text();
  if (*rest == '\0') return;
  if (*separators.text() == '\0') {
    pushBack(text);
    return;
  }
  while (*rest != '\0') {
    size_t piece = strcspn(rest, separators.text());
    if (piece > 0) pushBack(UTString(rest, (int)piece));
    rest += piece;
    // Steps over one separator, but not over the terminating NUL, which would carry the scan past
    // the text.
    if (*rest != '\0') rest++;
  }
}
