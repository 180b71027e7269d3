// UTStringList: a doubly linked list of strings. Each node holds its own copy
// of a UTString (copies share their text). Walk it from head() along next
// until end() (NULL).
#ifndef UT_STRINGLIST_H
#define UT_STRINGLIST_H

#include <stddef.h>

#include "gen_sort.h"
#include "gen_types.h"
#include "ut_string.h"

class UTStringList {
 public:
  struct Node {
    static void *operator new(size_t size);
    static void operator delete(void *block);

    UTString value;
    Node *next;
    Node *prev;
  };

  static void *operator new(size_t size);
  static void operator delete(void *block);

  UTStringList();
  // A list of copies of other's strings; empty for NULL.
  explicit UTStringList(const UTStringList *other);
  UTStringList(const UTStringList &other);
  UTStringList &operator=(const UTStringList &other);
  ~UTStringList();

  // A new list of copies, or NULL for NULL.
  static UTStringList *clone(const UTStringList *list);

  Node *head() const { return head_; }
  Node *tail() const { return tail_; }
  static Node *end() { return NULL; }
  i32 count() const { return count_; }

  void clear();
  void assign(const UTStringList *other);
  void appendAll(const UTStringList *other);

  void pushFront(const UTString &value);
  void pushFrontText(const char *text);
  void pushFrontConcat(const char *first, const char *second);
  void pushFrontConcat3(const char *first, const char *second, const char *third);
  void pushBack(const UTString &value);
  void pushBackText(const char *text);
  void pushBackConcat(const char *first, const char *second);
  void pushBackConcat3(const char *first, const char *second, const char *third);
  // Inserts before node, or at the tail for NULL; returns the new node.
  Node *insertBefore(Node *node, const UTString &value);
  Node *insertTextBefore(Node *node, const char *text);

  // Unlinks and destroys node; returns the node that followed it.
  Node *erase(Node *node);
  void popBack();
  // Erase every node equal to the text (a NULL text equals an empty string).
  void removeAllText(const char *text);
  void removeAll(const UTString &value);
  // Erases every node whose string occurs in other.
  void removeAllOf(const UTStringList *other);

  Node *findText(const char *text) const;
  Node *find(const UTString &value) const;
  // Same count and, in order, equal strings.
  bool equals(const UTStringList &other) const;

  // Sorts by compare, which receives two UTString pointers; with unique,
  // drops strings equal to their predecessor after sorting. The third
  // argument is accepted for callers' sake and not used.
  void sort(bool stable, bool unique, u32 unused, gen_compare_fn compare);
  // strcmp order of the two strings' texts.
  static int compareText(void *context, const void *a, const void *b);

  // Appends the strings to output, separated by separator (NULL: nothing),
  // with a separator first when output is not empty.
  void join(const char *separator, UTString *output) const;
  // Appends the non-empty pieces of text between characters of separators.
  void split(const UTString &separators, const UTString &text);

 private:
  Node *linkBefore(Node *node, Node *fresh);

  Node *head_;
  Node *tail_;
  i32 count_;
};

#endif
