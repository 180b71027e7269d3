#include "ut_splay.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "gen_alloc.h"
#include "scoped_hook.h"
#include "ut_string.h"

namespace {

template <class K>
bool same_key(const K &a, const K &b) {
  return !(a < b) && !(b < a);
}

// Checks the links of a container: the thread runs from end() through every
// node in both directions, the tree's in-order walk meets the same nodes in
// the same order, and the count agrees. Fills nodes with the thread's order.
template <class Tree, class Node>
std::string structure_error(Tree &tree, std::vector<Node *> *nodes) {
  nodes->clear();
  Node *end = tree.end();
  if (end->left != nullptr || end->right != nullptr) return "end() has children";
  Node *previous = end;
  for (Node *node = end->next; node != end; node = node->next) {
    if (nodes->size() > tree.count()) return "thread longer than count";
    if (node->prev != previous) return "prev link broken";
    // Equal keys (inserted allowing them) are ordered by node address.
    bool ascending = previous->key < node->key || (!(node->key < previous->key) && previous < node);
    if (previous != end && !ascending) return "thread not ascending by key, then address";
    nodes->push_back(node);
    previous = node;
  }
  if (end->prev != previous) return "end()->prev is not the last node";
  if (nodes->size() != tree.count()) return "count differs from the thread";
  if ((tree.root() == nullptr) != nodes->empty()) return "root and thread disagree on emptiness";

  // In-order walk with an explicit stack: a splay tree may be a long chain.
  std::vector<Node *> stack;
  size_t position = 0;
  Node *node = tree.root();
  while (node != nullptr || !stack.empty()) {
    while (node != nullptr) {
      if (stack.size() > nodes->size()) return "tree has a cycle";
      stack.push_back(node);
      node = node->left;
    }
    node = stack.back();
    stack.pop_back();
    if (position >= nodes->size() || (*nodes)[position] != node) return "tree order differs from the thread";
    position++;
    node = node->right;
  }
  if (position != nodes->size()) return "tree holds fewer nodes than the thread";
  return "";
}

template <class K, class V>
struct MapCase {
  std::vector<K> keys;
  std::vector<V> values;
  u32 seed;
  int operations;
  int check_every;
};

// Runs a seeded random sequence of map operations against std::map.
template <class K, class V>
void run_map_against_model(const MapCase<K, V> &c) {
  typedef typename UTSplayMap<K, V>::Node Node;
  UTSplayMap<K, V> map;
  std::map<K, V> model;
  std::mt19937 random(c.seed);
  auto pick_key = [&]() { return c.keys[random() % c.keys.size()]; };
  auto pick_value = [&]() { return c.values[random() % c.values.size()]; };
  std::vector<Node *> nodes;

  for (int step = 0; step < c.operations; step++) {
    SCOPED_TRACE("seed " + std::to_string(c.seed) + " step " + std::to_string(step));
    K key = pick_key();
    auto above = model.upper_bound(key);
    auto at_or_above = model.lower_bound(key);
    const K *floor_key = above == model.begin() ? nullptr : &std::prev(above)->first;
    switch (random() % 10) {
      case 0:
      case 1: {
        V value = pick_value();
        bool added = model.insert({key, value}).second;
        ASSERT_EQ(added, map.insert(key, value));
        // The new node, or the one that holds the key, is the root.
        ASSERT_TRUE(map.root() != nullptr && same_key(map.root()->key, key));
        break;
      }
      case 2: {
        Node *node = map.find(key);
        auto it = model.find(key);
        if (it == model.end()) {
          ASSERT_EQ(nullptr, node);
          // A failed lookup leaves a neighbour of the key at the root.
          if (!model.empty()) {
            const K &root_key = map.root()->key;
            bool neighbour = (floor_key != nullptr && same_key(root_key, *floor_key)) ||
                             (above != model.end() && same_key(root_key, above->first));
            ASSERT_TRUE(neighbour);
          }
          break;
        }
        ASSERT_EQ(map.root(), node);
        ASSERT_TRUE(node->value == it->second);
        // The neighbours of a found node are one step away on the thread.
        auto next = std::next(it);
        ASSERT_TRUE(next == model.end() ? node->next == map.end() : same_key(node->next->key, next->first));
        ASSERT_TRUE(it == model.begin() ? node->prev == map.end()
                                        : same_key(node->prev->key, std::prev(it)->first));
        break;
      }
      case 3: {
        Node *node = map.floor(key);
        ASSERT_TRUE(floor_key == nullptr ? node == map.end() : same_key(node->key, *floor_key));
        break;
      }
      case 4: {
        Node *node = map.lowerBound(key);
        ASSERT_TRUE(at_or_above == model.end() ? node == map.end() : same_key(node->key, at_or_above->first));
        break;
      }
      case 5: {
        Node *node = map.upperBound(key);
        ASSERT_TRUE(above == model.end() ? node == map.end() : same_key(node->key, above->first));
        break;
      }
      case 6:
      case 7: {
        bool present = model.erase(key) == 1;
        Node *node = map.find(key);
        ASSERT_EQ(present, node != nullptr);
        if (present) map.eraseRoot();
        break;
      }
      case 8: {
        V *slot = map.findOrInsert(key);
        ASSERT_TRUE(*slot == model[key]) << "a new key starts with a value-initialised value";
        V value = pick_value();
        *slot = value;
        model[key] = value;
        ASSERT_TRUE(map.find(key)->value == value);
        break;
      }
      case 9:
        if (random() % 500 == 0) {
          map.clear();
          model.clear();
        }
        break;
    }
    if (step % c.check_every == 0 || step == c.operations - 1) {
      std::string error = structure_error(map, &nodes);
      ASSERT_EQ("", error);
      ASSERT_EQ(model.size(), nodes.size());
      size_t i = 0;
      for (const auto &entry : model) {
        ASSERT_TRUE(same_key(nodes[i]->key, entry.first)) << "key " << i;
        ASSERT_TRUE(nodes[i]->value == entry.second) << "value " << i;
        i++;
      }
    }
  }
}

std::vector<u64> small_keys(u64 base, u64 n) {
  std::vector<u64> keys;
  for (u64 i = 0; i < n; i++) keys.push_back(base + i);
  return keys;
}

// Keys at the unsigned extremes and around the sign bit, where a signed
// comparison would misorder them.
std::vector<u64> extreme_keys() {
  std::vector<u64> keys;
  const u64 centres[] = {0, 1ull << 31, 1ull << 32, 1ull << 63, UINT64_MAX - 20};
  for (u64 centre : centres)
    for (u64 i = 0; i < 20; i++) keys.push_back(centre + i);
  return keys;
}

TEST(UTSplayMapTest, MatchesStdMapOnRandomOperations) {
  const std::vector<u64> values = {0, 1, 7, 0xFFFFFFFFull, UINT64_MAX};
  const MapCase<u64, u64> cases[] = {
      {small_keys(0, 16), values, 1, 20000, 1},       // dense: mostly hits
      {small_keys(0, 16), values, 2, 20000, 1},
      {small_keys(1000, 400), values, 3, 40000, 37},  // larger trees
      {small_keys(1000, 400), values, 4, 40000, 37},
      {extreme_keys(), values, 5, 30000, 11},
      {extreme_keys(), values, 6, 30000, 11},
  };
  for (const auto &c : cases) run_map_against_model(c);
}

// A stand-in for a macro definition: a value that owns a string, and a flag.
struct MacroValue {
  UTString text;
  u8 flag = 0;
};

bool operator==(const MacroValue &a, const MacroValue &b) { return a.text == b.text && a.flag == b.flag; }

struct FakeNode {
  int id;
};

FakeNode fake_nodes[3];

std::vector<UTString> string_keys() {
  // "\x80" sorts first (first byte signed); "a\x80" after "az" (later bytes
  // unsigned). The map must follow UTString's order throughout.
  const char *const texts[] = {"", "a", "ab", "az", "a\x80", "\x80x", "b", "ba", "mno", "zz", "Z", "0", "00"};
  std::vector<UTString> keys;
  for (const char *text : texts) keys.push_back(UTString(text));
  return keys;
}

TEST(UTSplayMapTest, StringKeysWithStringOwningAndPointerValues) {
  std::vector<MacroValue> macro_values(3);
  macro_values[0].text = "";
  macro_values[1].text = "value";
  macro_values[1].flag = 1;
  macro_values[2].text = "a longer value that owns its own block";
  for (u32 seed = 1; seed <= 3; seed++) {
    run_map_against_model(MapCase<UTString, MacroValue>{string_keys(), macro_values, seed, 6000, 1});
    run_map_against_model(MapCase<UTString, FakeNode *>{
        string_keys(), {&fake_nodes[0], &fake_nodes[1], &fake_nodes[2], nullptr}, seed + 10, 6000, 1});
  }
}

TEST(UTSplayMapTest, EmptyMapAndRemovingTheOnlyNode) {
  UTSplayMap<u64, u64> map;
  EXPECT_EQ(nullptr, map.find(5));
  EXPECT_EQ(map.end(), map.splay(5));
  EXPECT_EQ(map.end(), map.lowerBound(5));
  EXPECT_EQ(map.end(), map.upperBound(5));
  EXPECT_EQ(map.end(), map.floor(5));
  map.eraseRoot();
  map.clear();
  EXPECT_EQ(map.end(), map.first());
  EXPECT_EQ(map.end(), map.last());

  ASSERT_TRUE(map.insert(5, 50));
  EXPECT_EQ(map.root(), map.first());
  EXPECT_EQ(map.root(), map.last());
  ASSERT_NE(nullptr, map.find(5));
  map.eraseRoot();
  EXPECT_EQ(nullptr, map.root());
  EXPECT_EQ(0u, map.count());
  EXPECT_EQ(map.end(), map.first());
  EXPECT_EQ(map.end(), map.last());
  EXPECT_TRUE(map.insert(5, 51)) << "the map is usable again";
}

TEST(UTSplayMapTest, HintLocatesExactlyThatNode) {
  UTSplayMap<u64, u64> map;
  for (u64 key = 10; key <= 50; key += 10) map.insert(key, key);
  UTSplayMap<u64, u64>::Node *thirty = map.find(30);
  UTSplayMap<u64, u64>::Node *forty = map.find(40);
  map.find(10);
  EXPECT_EQ(thirty, map.splay(30, thirty));
  EXPECT_EQ(thirty, map.root());
  // Another node as hint never matches the key: the splay fails and stops at
  // a neighbour of it.
  EXPECT_EQ(map.end(), map.splay(30, forty));
  u64 root = map.root()->key;
  EXPECT_TRUE(root == 20 || root == 30 || root == 40) << root;
  std::vector<UTSplayMap<u64, u64>::Node *> nodes;
  EXPECT_EQ("", structure_error(map, &nodes));
}

// Inserting allowing equal keys keeps every node: each is found again with
// itself as hint, the bounds span all nodes of a key, and removing some
// leaves the rest in order.
TEST(UTSplayMapTest, EqualKeysAreAllKeptInAddressOrder) {
  UTSplayMap<u64, u64> map;
  std::mt19937 random(7);
  std::vector<UTSplayMap<u64, u64>::Node *> inserted;
  for (u64 i = 0; i < 2000; i++) {
    UTSplayMap<u64, u64>::Node *node = map.insertAllowingEqual(random() % 50 * 10, i);
    ASSERT_EQ(node, map.root());
    inserted.push_back(node);
  }
  ASSERT_FALSE(map.insert(inserted[0]->key, 0)) << "the plain insert still refuses a present key";
  std::vector<UTSplayMap<u64, u64>::Node *> nodes;
  ASSERT_EQ("", structure_error(map, &nodes));
  ASSERT_EQ(2000u, map.count());
  for (UTSplayMap<u64, u64>::Node *node : inserted) EXPECT_EQ(node, map.splay(node->key, node));
  for (u64 key = 0; key < 500; key += 10) {
    UTSplayMap<u64, u64>::Node *from = map.lowerBound(key), *to = map.upperBound(key);
    u64 span = 0;
    for (UTSplayMap<u64, u64>::Node *n = from; n != to; n = n->next, span++) EXPECT_EQ(key, n->key);
    EXPECT_EQ((u64)std::count_if(inserted.begin(), inserted.end(), [&](auto *n) { return n->key == key; }), span);
    EXPECT_TRUE(from == map.first() || from->prev->key < key);
  }
  for (size_t i = 0; i < inserted.size(); i += 3) {
    ASSERT_EQ(inserted[i], map.splay(inserted[i]->key, inserted[i]));
    map.eraseRoot();
  }
  EXPECT_EQ("", structure_error(map, &nodes));
  EXPECT_EQ(2000u - 667u, map.count());
}

// Sequential inserts build a chain as long as the map: neither a lookup at
// its far end nor clearing may exhaust the stack.
TEST(UTSplayMapTest, LongChainsFromSequentialInserts) {
  const u64 n = 1000000;
  UTSplayMap<u64, u64> map;
  for (u64 key = 0; key < 2 * n; key += 2) ASSERT_TRUE(map.insert(key, key));
  ASSERT_NE(nullptr, map.find(0));
  EXPECT_EQ(map.first(), map.root());
  for (u64 key = 0; key < 2 * n; key += 2000) ASSERT_EQ(key, map.floor(key + 1)->key);
  map.clear();
  EXPECT_EQ(0u, map.count());
  for (u64 key = n; key > 0; key--) map.insert(key, key);
  ASSERT_NE(nullptr, map.find(n));
  EXPECT_EQ(map.last(), map.root());
}

// A key that counts the comparisons made on it.
u64 comparisons;

struct CountedKey {
  u32 value;
};

bool operator<(const CountedKey &a, const CountedKey &b) {
  comparisons++;
  return a.value < b.value;
}

// Splaying keeps lookups amortised logarithmic even on patterns that cost a
// plain binary search tree, or a splay without its rotations, linear time per
// lookup. Comparisons are counted, from the chain that ascending inserts
// build.
TEST(UTSplayMapTest, LookupsStayLogarithmicOnAdversarialPatterns) {
  const u32 n = 2000;
  const u32 rounds = 3;
  enum Pattern { ASCENDING, DESCENDING, ALTERNATING_ENDS, RANDOM };
  const Pattern patterns[] = {ASCENDING, DESCENDING, ALTERNATING_ENDS, RANDOM};
  for (Pattern pattern : patterns) {
    SCOPED_TRACE(pattern);
    UTSplayMap<CountedKey, u32> map;
    for (u32 i = 0; i < n; i++) map.insert(CountedKey{i}, i);
    std::mt19937 random(1);
    comparisons = 0;
    for (u32 round = 0; round < rounds; round++) {
      for (u32 i = 0; i < n; i++) {
        u32 key = pattern == ASCENDING          ? i
                  : pattern == DESCENDING       ? n - 1 - i
                  : pattern == ALTERNATING_ENDS ? (i % 2 == 0 ? i / 2 : n - 1 - i / 2)
                                                : (u32)(random() % n);
        ASSERT_EQ(key, map.find(CountedKey{key})->value);
      }
    }
    double per_lookup = (double)comparisons / (rounds * n);
    EXPECT_LT(per_lookup, 6 * log2(n)) << comparisons << " comparisons";
  }
}

u64 hook_allocations;
u64 hook_frees;
u32 last_request_count;
u32 last_request_size;

void *counting_calloc(unsigned count, unsigned size) {
  hook_allocations++;
  last_request_count = count;
  last_request_size = size;
  return gen_default_calloc(count, size);
}

void counting_free(void *block) {
  if (block != nullptr) hook_frees++;
  gen_default_free(block);
}

// Counts live copies, to see that every stored value is destroyed.
struct Tracked {
  static int live;
  int id = 0;
  Tracked() { live++; }
  Tracked(const Tracked &other) : id(other.id) { live++; }
  Tracked &operator=(const Tracked &) = default;
  ~Tracked() { live--; }
};
int Tracked::live = 0;

TEST(UTSplayMapTest, NodesComeFromTheHooksAndValuesAreDestroyed) {
  hook_allocations = hook_frees = 0;
  Tracked::live = 0;
  {
    ScopedHook calloc_hook(gen_calloc_hook, counting_calloc);
    ScopedHook free_hook(gen_free_hook, counting_free);
    Tracked value;
    UTSplayMap<u64, Tracked> *map = new UTSplayMap<u64, Tracked>;
    EXPECT_EQ(1u, hook_allocations) << "the container itself";
    const int before = Tracked::live;  // value and the end position's entry
    for (u64 key = 0; key < 100; key++) map->insert(key * 7 % 100, value);
    EXPECT_EQ(1u + 100, hook_allocations);
    EXPECT_EQ(1u, last_request_count);
    EXPECT_EQ(sizeof(UTSplayMap<u64, Tracked>::Node), last_request_size);
    EXPECT_EQ(before + 100, Tracked::live);
    for (u64 key = 0; key < 100; key += 2) {
      ASSERT_NE(nullptr, map->find(key));
      map->eraseRoot();
    }
    EXPECT_EQ(50u, hook_frees);
    EXPECT_EQ(before + 50, Tracked::live);
    map->clear();
    EXPECT_EQ(100u, hook_frees);
    EXPECT_EQ(before, Tracked::live);
    map->insert(1, value);
    delete map;  // its node, then the container
    EXPECT_EQ(hook_allocations, hook_frees);
  }
  EXPECT_EQ(0, Tracked::live);
}

// Runs a seeded random sequence of set operations against std::set.
template <class K>
void run_set_against_model(const std::vector<K> &keys, u32 seed, int operations) {
  typedef typename UTSplaySet<K>::Node Node;
  UTSplaySet<K> set;
  std::set<K> model;
  std::mt19937 random(seed);
  std::vector<Node *> nodes;
  for (int step = 0; step < operations; step++) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
    K key = keys[random() % keys.size()];
    switch (random() % 5) {
      case 0:
      case 1:
        ASSERT_EQ(model.insert(key).second, set.insert(key));
        break;
      case 2: {
        // A removal is a splay that finds the key, then removeRoot.
        Node *node = set.splay(key);
        ASSERT_EQ(model.erase(key) == 1, node != set.end());
        if (node != set.end()) set.removeRoot();
        break;
      }
      case 3: {
        Node *node = set.splay(key);
        auto it = model.find(key);
        ASSERT_EQ(it != model.end(), node != set.end());
        if (node != set.end()) {
          ASSERT_TRUE(node->key == *it) << "the first of equal keys stays";
        }
        break;
      }
      case 4:
        if (random() % 300 == 0) {
          set.clear();
          model.clear();
        }
        break;
    }
    std::string error = structure_error(set, &nodes);
    ASSERT_EQ("", error);
    size_t i = 0;
    for (const K &k : model) ASSERT_TRUE(nodes[i++]->key == k) << "position " << i - 1;
  }
}

// A stand-in for a syntax-character override: ordered by the index alone, as
// a signed number.
struct SyntaxChar {
  i32 index;
  u8 character;
};

bool operator<(const SyntaxChar &a, const SyntaxChar &b) { return a.index < b.index; }
bool operator==(const SyntaxChar &a, const SyntaxChar &b) { return a.index == b.index && a.character == b.character; }

TEST(UTSplaySetTest, MatchesStdSetOnRandomOperations) {
  std::vector<i32> signed_keys = {INT32_MIN, INT32_MIN + 1, INT32_MAX};
  std::vector<u32> unsigned_keys = {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
  std::vector<u64> pointer_keys;
  std::vector<SyntaxChar> syntax_keys;
  for (int i = -20; i <= 20; i++) {
    signed_keys.push_back(i);
    unsigned_keys.push_back((u32)(i + 20));
    pointer_keys.push_back((uintptr_t)&signed_keys + (u64)(i + 20) * 8);
    pointer_keys.push_back(UINT64_MAX - (u64)(i + 20));
    // Two characters per index: the second insert of an index is refused.
    syntax_keys.push_back({i, (u8)'a'});
    syntax_keys.push_back({i, (u8)'b'});
  }
  for (u32 seed = 1; seed <= 3; seed++) {
    run_set_against_model(signed_keys, seed, 8000);
    run_set_against_model(unsigned_keys, seed, 8000);
    run_set_against_model(pointer_keys, seed, 8000);
    run_set_against_model(syntax_keys, seed, 8000);
  }
}

}  // namespace
