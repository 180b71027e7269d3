// UTSplayMap and UTSplaySet: ordered containers with unique keys, built as
// top-down splay trees whose nodes are also threaded into a circular list in
// key order.
//
// Every lookup moves the node it reaches to the root, so repeated access to
// the same or nearby keys is cheap. The thread gives in-order iteration and
// constant-time successor and predecessor steps without parent pointers:
// iterate from first() along next until end(). The end position is a node
// embedded in the container (its entry default-constructed); its next is the
// smallest node and its prev the largest, both itself when empty.
//
// Keys are ordered by operator<. Nodes are blocks of the allocation hooks;
// keys and values are copy-constructed into them and destroyed before the
// block is freed.
//
// Pointer values belong in UTSplaySet<uintptr_t>, the same instance as
// UTSplaySet<u64>.
#ifndef UT_SPLAY_H
#define UT_SPLAY_H

#include <stddef.h>
#include <stdint.h>

#include <new>

#include "gen_alloc.h"
#include "gen_types.h"

template <class K, class V>
struct UTSplayMapNode {
  K key;
  V value;
  UTSplayMapNode *left;
  UTSplayMapNode *right;
  UTSplayMapNode *next;
  UTSplayMapNode *prev;
};

template <class K>
struct UTSplaySetNode {
  K key;
  UTSplaySetNode *left;
  UTSplaySetNode *right;
  UTSplaySetNode *next;
  UTSplaySetNode *prev;
};

// The tree operations shared by the map and the set.
template <class Node, class Key>
class UTSplayTree {
 public:
  UTSplayTree() { head_.next = head_.prev = &head_; }
  ~UTSplayTree() { clear(); }
  UTSplayTree(const UTSplayTree &) = delete;
  UTSplayTree &operator=(const UTSplayTree &) = delete;

  static void *operator new(size_t size) { return gen_calloc_hook(1, (unsigned)size); }
  static void operator delete(void *object) { gen_free_hook(object); }

  u32 count() const { return count_; }
  Node *root() const { return root_; }
  Node *end() { return &head_; }
  Node *first() { return head_.next; }
  Node *last() { return head_.prev; }

  // Reorganises the tree around key and returns the node holding it, or
  // end(). A hint tells equal keys apart: the node to locate exactly that
  // node. After a failed splay the root is the greatest node below the key
  // or the smallest above it.
  Node *splay(const Key &key, const Node *hint = nullptr) {
    if (root_ == nullptr) return &head_;
    return splayRoot(key, (uintptr_t)hint) ? root_ : &head_;
  }

  // The node holding key, now the root; NULL when there is none.
  Node *find(const Key &key) {
    if (root_ == nullptr || !splayRoot(key, kNoHint)) return nullptr;
    return root_;
  }

  // The first node whose key is not below key, or end().
  Node *lowerBound(const Key &key) {
    if (root_ == nullptr) return &head_;
    splayRoot(key, kLowerBias);
    return root_->key < key ? root_->next : root_;
  }

  // The first node whose key is above key, or end().
  Node *upperBound(const Key &key) {
    if (root_ == nullptr) return &head_;
    splayRoot(key, kUpperBias);
    return key < root_->key ? root_ : root_->next;
  }

  // The last node whose key is not above key, or end(). Repeated probes
  // within the span of one node (an address inside one block) are answered
  // from the root and its predecessor without touching the tree.
  Node *floor(const Key &key) {
    if (root_ == nullptr) return &head_;
    Node *candidate = key < root_->key ? root_->prev : root_;
    bool candidateFits = candidate == &head_ || !(key < candidate->key);
    if (candidateFits && (candidate->next == &head_ || key < candidate->next->key)) return candidate;
    splayRoot(key, kUpperBias);
    return key < root_->key ? root_->prev : root_;
  }

  // Removes every node, walking the thread rather than the tree so that a
  // degenerate tree cannot exhaust the stack.
  void clear() {
    if (root_ == nullptr) return;
    Node *node = head_.next;
    while (node != &head_) {
      Node *next = node->next;
      destroy(node);
      node = next;
    }
    root_ = nullptr;
    count_ = 0;
    head_.left = head_.right = nullptr;
    head_.next = head_.prev = &head_;
  }

 protected:
  // Links a new node made from the entry (key, then the rest of the node's
  // entry fields) unless key is present; the new node becomes the root.
  template <class... Rest>
  bool insertEntry(const Key &key, const Rest &...rest) {
    if (root_ != nullptr && splayRoot(key, kNoHint)) return false;
    void *block = gen_calloc_hook(1, sizeof(Node));
    link(new (block) Node{key, rest..., nullptr, nullptr, nullptr, nullptr});
    return true;
  }

  // Links a new node made from the entry even when key is present; nodes of
  // equal keys are ordered by their addresses, so a splay with a node as its
  // hint finds exactly that node. The new node becomes the root.
  template <class... Rest>
  Node *insertEntryAllowingEqual(const Key &key, const Rest &...rest) {
    void *block = gen_calloc_hook(1, sizeof(Node));
    Node *node = new (block) Node{key, rest..., nullptr, nullptr, nullptr, nullptr};
    if (root_ != nullptr) splayRoot(key, (uintptr_t)node);
    link(node);
    return node;
  }

  // Removes the root node; nothing when the tree is empty.
  void eraseRootNode() {
    Node *old = root_;
    if (old == nullptr) return;
    count_--;
    old->prev->next = old->next;
    old->next->prev = old->prev;
    if (old->left != nullptr) {
      // Every key on the left is smaller, so this brings the largest of them
      // to the top with no right child.
      bool found;
      root_ = splaySubtree(old->left, old->key, (uintptr_t)old, &found);
      root_->right = old->right;
    } else {
      root_ = old->right;
    }
    destroy(old);
  }

 private:
  // Hints below and above every node address: at an equal key the lower one
  // always goes left and the upper one always goes right.
  static constexpr uintptr_t kNoHint = 0;
  static constexpr uintptr_t kLowerBias = 1;
  static constexpr uintptr_t kUpperBias = UINTPTR_MAX;

  bool splayRoot(const Key &key, uintptr_t hint) {
    bool found;
    root_ = splaySubtree(root_, key, hint, &found);
    return found;
  }

  // The top-down splay of the subtree t with two assembly trees: nodes below
  // the key hang on the left tree, nodes above it on the right tree. Returns
  // the subtree's new root, the last node visited.
  static Node *splaySubtree(Node *t, const Key &key, uintptr_t hint, bool *found) {
    Node *leftTree = nullptr;
    Node *rightTree = nullptr;
    Node **leftHook = &leftTree;    // right link of the left tree's largest node
    Node **rightHook = &rightTree;  // left link of the right tree's smallest node
    *found = false;
    for (;;) {
      bool goLeft;
      if (key < t->key) {
        goLeft = true;
      } else if (t->key < key) {
        goLeft = false;
      } else if (hint == kNoHint || hint == (uintptr_t)t) {
        *found = true;
        break;
      } else {
        goLeft = hint < (uintptr_t)t;
      }
      if (goLeft) {
        Node *y = t->left;
        if (y == nullptr) break;
        if (key < y->key) {
          t->left = y->right;
          y->right = t;
          t = y;
          if (t->left == nullptr) break;
        }
        *rightHook = t;
        rightHook = &t->left;
        t = t->left;
      } else {
        Node *y = t->right;
        if (y == nullptr) break;
        if (y->key < key) {
          t->right = y->left;
          y->left = t;
          t = y;
          if (t->right == nullptr) break;
        }
        *leftHook = t;
        leftHook = &t->right;
        t = t->right;
      }
    }
    *leftHook = t->left;
    *rightHook = t->right;
    t->left = leftTree;
    t->right = rightTree;
    return t;
  }

  // Makes node the root, threaded next to the old root on its side; of equal
  // keys the node at the lower address comes first.
  void link(Node *node) {
    count_++;
    Node *top = root_;
    root_ = node;
    if (top == nullptr) {
      node->next = node->prev = &head_;
    } else if (top->key < node->key || (!(node->key < top->key) && top < node)) {
      node->left = top;
      node->right = top->right;
      top->right = nullptr;
      node->prev = top;
      node->next = top->next;
    } else {
      node->right = top;
      node->left = top->left;
      top->left = nullptr;
      node->next = top;
      node->prev = top->prev;
    }
    node->next->prev = node;
    node->prev->next = node;
  }

  static void destroy(Node *node) {
    node->~Node();
    gen_free_hook(node);
  }

  Node *root_ = nullptr;
  Node head_{};
  u32 count_ = 0;
};

template <class K, class V>
class UTSplayMap : public UTSplayTree<UTSplayMapNode<K, V>, K> {
 public:
  typedef UTSplayMapNode<K, V> Node;

  // False, changing nothing, when key is present (the stored value stays).
  bool insert(const K &key, const V &value) { return this->insertEntry(key, value); }

  // Inserts even when key is present and returns the new node, now the root;
  // each of several equal keys is reached by a splay with its node as hint.
  Node *insertAllowingEqual(const K &key, const V &value) { return this->insertEntryAllowingEqual(key, value); }

  // The address of key's value inside its node; an absent key is inserted
  // first with a value-initialised value (NULL for a pointer).
  V *findOrInsert(const K &key) {
    Node *node = this->find(key);
    if (node == nullptr) {
      this->insert(key, V());
      node = this->root();
    }
    return &node->value;
  }

  // Removes the root; erasing a key is find, then eraseRoot.
  void eraseRoot() { this->eraseRootNode(); }
};

template <class K>
class UTSplaySet : public UTSplayTree<UTSplaySetNode<K>, K> {
 public:
  typedef UTSplaySetNode<K> Node;

  // False, changing nothing, when key is present.
  bool insert(const K &key) { return this->insertEntry(key); }

  // Removes the root; removing a key is a splay that finds it, then
  // removeRoot.
  void removeRoot() { this->eraseRootNode(); }
};

// Built once in ut_splay.cpp.
extern template class UTSplayTree<UTSplayMapNode<u64, u64>, u64>;
extern template class UTSplayMap<u64, u64>;
extern template class UTSplayTree<UTSplaySetNode<u64>, u64>;
extern template class UTSplaySet<u64>;
extern template class UTSplayTree<UTSplaySetNode<u32>, u32>;
extern template class UTSplaySet<u32>;
extern template class UTSplayTree<UTSplaySetNode<i32>, i32>;
extern template class UTSplaySet<i32>;

#endif
