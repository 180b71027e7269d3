/*
 * Exercises single entities first (lookup, replacement, equality, merge, delta), then the list and
 * the map that hold them, then their text form. The later tests lean on the earlier rules: the
 * map's update is judged by whole-entity equality and by deltas, and the random round trip prints
 * a list, parses the text and compares the entities. Tests of ownership count blocks through the
 * allocation hooks, and tests of rejected input read the captured messages. Entities are built
 * from an id, a parent id, a partial flag and a death flag, in that order.
 */
#include "tcs_entity.h"

#include <gtest/gtest.h>
#include <string.h>

#include <new>
#include <random>
#include <string>
#include <vector>

#include "gen_alloc.h"
#include "gen_string.h"
#include "output_capture.h"
#include "scoped_hook.h"
#include "taken_text.h"

namespace {

// Uniquifier and host flag are both 0, so two calls with the same number give equal ids and a test
// can look up an entity with a freshly made one.
TCS_ID thread(u64 id) { return TCS_ID::fromId64(id, TCS_ENTITY_THREAD, 0, 0); }
TCS_ID cpu(u64 id) { return TCS_ID::fromId64(id, TCS_ENTITY_CPU, 0, 0); }

// A getter returns whether the item is stored, and on a miss it writes a default: the first one
// (7) for a partial entity, the second (9) for a full one. A null output pointer turns the call
// into a plain test for presence.
TEST(Entity, GettersFallBackToTheDefaultOfTheEntitysKind) {
  TCS_ENTITY partial(thread(1), cpu(1), 1, 0);
  TCS_ENTITY full(thread(1), cpu(1), 0, 0);
  u32 value = 0;
  EXPECT_FALSE(partial.getUint32("X", &value, 7, 9));
  EXPECT_EQ(value, 7u);
  EXPECT_FALSE(full.getUint32("X", &value, 7, 9));
  EXPECT_EQ(value, 9u);
  full.setUint32("X", 3);
  EXPECT_TRUE(full.getUint32("X", &value, 7, 9));
  EXPECT_EQ(value, 3u);
  EXPECT_TRUE(full.getUint32("X", nullptr, 7, 9));
  const char *text = nullptr;
  EXPECT_FALSE(partial.getString("S", &text, "p", "f"));
  EXPECT_STREQ(text, "p");
}

// The 40 names S0 to S39 plus "s7" make 41 strings, because names are case-sensitive and the
// second S7 replaces the first. One bool, one u64 and one id, itself set twice, bring the total to
// 44 items.
TEST(Entity, SettersReplaceByNameAndGrowTheArrays) {
  TCS_ENTITY entity(thread(1), TCS_ID::nullId, 0, 0);
  for (int i = 0; i < 40; i++) entity.setString(("S" + std::to_string(i)).c_str(), "first");
  entity.setString("S7", "second");
  entity.setString("s7", "other case");
  entity.setBool("B", 1);
  entity.setUint64("Q", 0x1234567890ull);
  entity.setTcsId("I", cpu(4));
  entity.setTcsId("I", cpu(5));
  EXPECT_EQ(entity.num_string_items, 41u);
  EXPECT_GE(entity.string_item_slots, 41u);
  EXPECT_EQ(entity.getNumItems(), 44u);
  const char *text = nullptr;
  ASSERT_TRUE(entity.getString("S7", &text, nullptr, nullptr));
  EXPECT_STREQ(text, "second");
  TCS_ID id;
  ASSERT_TRUE(entity.getTcsId("I", &id, TCS_ID::nullId, TCS_ID::nullId));
  EXPECT_EQ(id, cpu(5));

  // A copy must own its strings: after the original's S7 is changed, the copy still reads
  // "second". Assignment over an entity that already holds items has to leave the two equal.
  TCS_ENTITY copy(entity);
  entity.setString("S7", "changed");
  ASSERT_TRUE(copy.getString("S7", &text, nullptr, nullptr));
  EXPECT_STREQ(text, "second");
  EXPECT_NE(copy, entity);
  copy = entity;
  EXPECT_EQ(copy, entity);
}

// A null string and an empty one count as equal, but an absent item is not the same as one holding
// false or 0: B must be set on both sides before the entities match again. Death and parent both
// take part in the comparison.
TEST(Entity, EqualityIgnoresThePartialFlagButNotValues) {
  TCS_ENTITY a(thread(1), cpu(1), 0, 0), b(thread(1), cpu(1), 1, 0);
  a.setString("S", nullptr);
  b.setString("S", "");
  EXPECT_EQ(a, b);
  b.setBool("B", 0);
  EXPECT_NE(a, b);
  a.setBool("B", 0);
  EXPECT_EQ(a, b);
  TCS_ENTITY dead(thread(1), cpu(1), 0, 1);
  EXPECT_NE(TCS_ENTITY(thread(1), cpu(1), 0, 0), dead);
  EXPECT_NE(TCS_ENTITY(thread(1), cpu(1), 0, 0), TCS_ENTITY(thread(1), cpu(2), 0, 0));
}

TEST(Entity, MergeTakesParentAndItemsOfTheSameIdOnly) {
  // The source is partial and has another parent. After the merge the target has parent 2, A
  // overwritten from 1 to 2 and S added, yet it stays full, since the partial flag is not taken
  // over.
  TCS_ENTITY to(thread(1), cpu(1), 0, 0), from(thread(1), cpu(2), 1, 0);
  to.setUint32("A", 1);
  from.setUint32("A", 2);
  from.setString("S", "s");
  EXPECT_TRUE(to.merge(from));
  EXPECT_EQ(to.getParent(), cpu(2));
  EXPECT_FALSE(to.isPartial());
  u32 value;
  to.getUint32("A", &value, 0, 0);
  EXPECT_EQ(value, 2u);
  EXPECT_TRUE(to.getString("S", nullptr, nullptr, nullptr));

  OutputCapture capture;
  // Ids that differ make the merge return false with one message of level 4; the captured form is
  // the level, a colon and the text.
  EXPECT_FALSE(to.merge(TCS_ENTITY(thread(2), cpu(2), 0, 0)));
  EXPECT_EQ(capture.joined(), "4:Entity id mismatch when merging from one entity into another.");
}

TEST(Entity, DeltaHoldsChangedAndNewItemsOrFails) {
  TCS_ENTITY old_entity(thread(1), cpu(1), 0, 0);
  old_entity.setUint32("Same", 1);
  old_entity.setString("Changed", "a");
  TCS_ENTITY new_entity(old_entity);
  new_entity.setString("Changed", "b");
  new_entity.setBool("New", 1);
  TCS_ENTITY delta(thread(1), cpu(1), 1, 0);
  // "Same" is equal in both entities and is left out, so only "Changed" and "New" remain: 2 items.
  ASSERT_TRUE(TCS_ENTITY::makeDelta(&delta, &old_entity, &new_entity));
  EXPECT_EQ(delta.getNumItems(), 2u);
  EXPECT_TRUE(delta.getString("Changed", nullptr, nullptr, nullptr));
  EXPECT_TRUE(delta.getBool("New", nullptr, 0, 0));

  // Each of the three newer entities differs from the old one in one way that makes the delta
  // fail: the item "Same" is gone, the death flag is set, or the parent has moved. A caller has to
  // pass the whole entity on in these cases.
  TCS_ENTITY removed(thread(1), cpu(1), 0, 0);
  removed.setString("Changed", "a");
  TCS_ENTITY dead(old_entity);
  dead.death = 1;
  TCS_ENTITY moved(old_entity);
  moved.parent = cpu(2);
  for (const TCS_ENTITY *newer : {&removed, &dead, &moved}) {
    TCS_ENTITY scratch(thread(1), cpu(1), 1, 0);
    EXPECT_FALSE(TCS_ENTITY::makeDelta(&scratch, &old_entity, newer));
  }
}

// Counts the blocks of the allocation hooks that are still live.
struct LiveBlocks {
  // The counter is shared by all tests that install these hooks and is not reset, so a test must
  // compare it with a value it read earlier instead of with zero.
  static inline long live = 0;
  static void *count_calloc(unsigned count, unsigned size) {
    live++;
    return gen_default_calloc(count, size);
  }
  static void count_free(void *block) {
    // Freeing null gives no block back, so counting it would push the figure below the true number
    // of live blocks.
    if (block != nullptr) live--;
    gen_default_free(block);
  }
};

TEST(EntityList, RemovalMovesTheLastEntityInAndFreesTheRemovedOne) {
  ScopedHook calloc_hook(gen_calloc_hook, LiveBlocks::count_calloc);
  ScopedHook free_hook(gen_free_hook, LiveBlocks::count_free);
  TCS_ENTITY_LIST list;
  for (u64 i = 0; i < 20; i++) {
    // Even numbers become CPUs and odd ones threads, 10 of each, and the entity numbered i sits at
    // index i. The one string item costs two counted blocks, its name and its value; the local
    // entity releases its own pair at the end of each pass, which leaves the list's copies.
    TCS_ENTITY entity(i % 2 ? thread(i) : cpu(i), TCS_ID::nullId, 0, 0);
    entity.setString("Name", "value");
    list.append(entity);
  }
  EXPECT_EQ(list.getCount(), 20u);
  EXPECT_EQ(list.entity_slots, 32u);
  EXPECT_EQ(list.countOfType(TCS_ENTITY_THREAD), 10u);
  u32 found = 0;
  // The caller owns the returned array of pointers and frees it with delete[], which leaves the
  // entities in the list. The order is that of the list, so the tenth thread is number 19. With no
  // match the result is null and the count 0.
  TCS_ENTITY **threads = list.ofType(TCS_ENTITY_THREAD, &found);
  ASSERT_EQ(found, 10u);
  EXPECT_EQ(threads[9]->getId(), thread(19));
  delete[] threads;
  EXPECT_EQ(list.ofType(TCS_ENTITY_GROUP, &found), nullptr);
  EXPECT_EQ(found, 0u);

  // Taken after the 20 appends, so the differences below measure only what removal, replacement
  // and clearing give back.
  long before = LiveBlocks::live;
  ASSERT_TRUE(list.removeAt(list.find(cpu(4))));
  // The removed entity's name and value are gone at once.
  EXPECT_EQ(LiveBlocks::live, before - 2);
  EXPECT_EQ(list.getCount(), 19u);
  // Index 4 held CPU 4; the last entity, thread 19 at index 19, now fills the gap. Removal
  // therefore does not keep the order, and a pointer to the last entity no longer refers to it
  // afterwards.
  EXPECT_EQ(list.entities[4].getId(), thread(19));
  EXPECT_EQ(list.find(cpu(4)), nullptr);
  // Here the removed entity is itself the last of 19, so there is nothing to move into its place.
  ASSERT_TRUE(list.removeAt(&list.entities[18]));
  EXPECT_EQ(list.getCount(), 18u);
  TCS_ENTITY outside;
  EXPECT_FALSE(list.removeAt(&outside));
  // With 18 entities left, index 18 is just past the end although the array has 32 slots: the
  // bound is the count, not the capacity. An entity outside the array is refused in the same way,
  // by both removal and replacement.
  EXPECT_FALSE(list.removeAt(&list.entities[18]));
  EXPECT_FALSE(list.replaceAt(&outside, outside));
  // Replacement may change the id: CPU 0 becomes thread 99 and is found under the new id. The new
  // entity has no items, so the two blocks of the old string are released and none take their
  // place.
  EXPECT_TRUE(list.replaceAt(&list.entities[0], TCS_ENTITY(thread(99), TCS_ID::nullId, 0, 0)));
  EXPECT_NE(list.find(thread(99)), nullptr);

  TCS_ENTITY_LIST one;
  one.append(TCS_ENTITY(thread(1), TCS_ID::nullId, 0, 0));
  EXPECT_TRUE(one.removeAt(&one.entities[0]));
  EXPECT_EQ(one.getCount(), 0u);
  list.clear();
  one.clear();
  // Each of the 20 entities gave back its two blocks: 2 for CPU 4, then 38 for the other 19,
  // whether removed from the end, replaced or cleared. The second list stored no strings and does
  // not shift the figure.
  EXPECT_EQ(LiveBlocks::live, before - 2 - 19 * 2);
}

// A record made, without value-initialisation, in storage full of other
// bytes, as a reused heap block is.
template <class Record>
Record *made_over_garbage(void *storage) {
  memset(storage, 0xA5, sizeof(Record));
  // The missing parentheses matter: with "Record()" the language itself could zero the members,
  // and the test would pass even if the record's own initialisation left them unset.
  return new (storage) Record;
}

TEST(EntityRecords, PlainRecordsStartZeroedAndTheStringOneFreesItsText) {
  // A plain byte array has no alignment suited to the record, which placement new requires, hence
  // the alignas on each storage block.
  alignas(TcsSixWordRecord) unsigned char six_storage[sizeof(TcsSixWordRecord)];
  for (u32 word : made_over_garbage<TcsSixWordRecord>(six_storage)->words) EXPECT_EQ(word, 0u);
  alignas(TcsWordRecord) unsigned char word_storage[sizeof(TcsWordRecord)];
  EXPECT_EQ(made_over_garbage<TcsWordRecord>(word_storage)->word, 0u);
  alignas(TcsStringRecord) unsigned char string_storage[sizeof(TcsStringRecord)];
  TcsStringRecord *text = made_over_garbage<TcsStringRecord>(string_storage);
  EXPECT_EQ(text->text, nullptr);
  text->~TcsStringRecord();  // nothing to free

  ScopedHook calloc_hook(gen_calloc_hook, LiveBlocks::count_calloc);
  ScopedHook free_hook(gen_free_hook, LiveBlocks::count_free);
  long before = LiveBlocks::live;
  {
    // The inner scope ends the record's life before the last check. Its destructor has to free the
    // duplicated text, which takes the count from one above the start back to the start.
    TcsStringRecord record;
    record.text = gen_strdup("held");
    EXPECT_EQ(LiveBlocks::live, before + 1);
  }
  EXPECT_EQ(LiveBlocks::live, before);
}

TEST(EntityNodes, ListsCopyDeeplyAndDropAdjacentEquals) {
  TCS_ENTITY a(thread(1), cpu(1), 0, 0), b(thread(2), cpu(1), 0, 0);
  a.setString("S", "a");
  UTList list;
  for (const TCS_ENTITY *e : {&a, &a, &b, &a, &b, &b}) tcs_entity_list_append(&list, *e);
  UTList copy;
  // The target already holds an entity, so a count of 6 instead of 7 after the assignment shows
  // that the old contents were dropped first.
  tcs_entity_list_append(&copy, b);
  tcs_entity_list_assign(&copy, &list);
  ASSERT_EQ(copy.count, 6);
  // Changing the head of the source must not show in the copy, whose head still equals a; sharing
  // the entity or its string would fail here.
  static_cast<TcsEntityNode *>(list.head)->entity.setString("S", "changed");
  EXPECT_TRUE(static_cast<TcsEntityNode *>(copy.head)->entity == a);
  // Only neighbours are compared: a a b a b b becomes a b a b, so equal entities remain where
  // another one stands between them. The nodes at positions 0 and 2 are such a pair.
  tcs_entity_list_unique(&copy);
  std::vector<TCS_ID> ids;
  for (UTListNode *node = copy.head; node != nullptr; node = node->next)
    ids.push_back(static_cast<TcsEntityNode *>(node)->entity.getId());
  EXPECT_EQ(ids, (std::vector<TCS_ID>{thread(1), thread(2), thread(1), thread(2)}));
  EXPECT_TRUE(tcs_entity_node_equal(static_cast<TcsEntityNode *>(copy.head),
                                    static_cast<TcsEntityNode *>(copy.head->next->next)));
  tcs_entity_list_free(&list);
  tcs_entity_list_free(&copy);
  EXPECT_EQ(copy.count, 0);
}

// A caller's order of entities: by the "Rank" attribute, highest first.
int by_rank_descending(const TCS_ENTITY &a, const TCS_ENTITY &b) {
  u32 x = 0, y = 0;
  a.getUint32("Rank", &x, 0, 0);
  b.getUint32("Rank", &y, 0, 0);
  // Gives 1 when a has the lower rank, which places it after b, -1 when it has the higher one and
  // 0 on a tie; for ranks 2 and 9 that is 1 - 0 = 1. Comparing instead of subtracting avoids
  // wrap-around of the unsigned values. A missing rank counts as 0.
  return (x < y) - (x > y);
}

TEST(EntityNodes, ListsSortByTheCallersOrderOfEntities) {
  UTList list;
  const u32 ranks[] = {2, 9, 5, 9};
  for (u32 i = 0; i < 4; i++) {
    TCS_ENTITY e(thread(i + 1), cpu(1), 0, 0);
    e.setUint32("Rank", ranks[i]);
    tcs_entity_list_append(&list, e);
  }
  // The order function travels as an untyped pointer, so the compiler cannot check its signature;
  // it has to take two entity references and return int, as the node comparison expects.
  list.sort(true, reinterpret_cast<void *>(by_rank_descending), tcs_entity_node_compare_with);
  std::vector<TCS_ID> ids;
  for (UTListNode *node = list.head; node != nullptr; node = node->next)
    ids.push_back(static_cast<TcsEntityNode *>(node)->entity.getId());
  // The two entities of rank 9 are equal in that order and keep theirs.
  EXPECT_EQ(ids, (std::vector<TCS_ID>{thread(2), thread(4), thread(3), thread(1)}));
  tcs_entity_list_free(&list);
}

TEST(EntityMap, AddOrMergeStoresMergesReplacesOrKeeps) {
  TCS_ENTITY_MAP map;
  TCS_ENTITY full(thread(1), cpu(1), 0, 0);
  full.setUint32("A", 1);
  // Starts at 9 so that the 0 expected after the first call can only come from the map having
  // written it.
  u8 modified = 9;
  // The return value says whether the map changed, and "modified" whether an entity already stored
  // was altered. A first add gives true and 0, an identical repeat false and 0, and a merge or a
  // replacement true and 1.
  EXPECT_TRUE(map.addOrMerge(&full, &modified));
  EXPECT_EQ(modified, 0);
  EXPECT_FALSE(map.addOrMerge(&full, &modified));
  EXPECT_EQ(modified, 0);

  TCS_ENTITY change(thread(1), cpu(1), 1, 0);
  change.setString("S", "s");
  EXPECT_TRUE(map.addOrMerge(&change, &modified));
  EXPECT_EQ(modified, 1);
  EXPECT_EQ(map.find(thread(1))->getNumItems(), 2u);

  // A full entity replaces the stored one instead of merging into it: S, added by the partial
  // change before, is gone and the result equals "full" again.
  EXPECT_TRUE(map.addOrMerge(&full, &modified));
  EXPECT_EQ(modified, 1);
  EXPECT_EQ(*map.find(thread(1)), full);

  // The cast to a const reference allows taking the address of a temporary. It dies at the end of
  // the statement, so the map has to keep its own copy for the lookups that follow.
  map.addOrMerge(&(const TCS_ENTITY &)TCS_ENTITY(cpu(3), TCS_ID::nullId, 0, 0), &modified);
  map.addOrMerge(&(const TCS_ENTITY &)TCS_ENTITY(thread(0), cpu(3), 0, 0), &modified);
  // Passing null for the list makes a new one, which the caller deletes. Its nodes point at the
  // map's own entities in id order, so thread 0 comes first although it was added last; deleting
  // the nodes leaves the entities in the map, as the erase below shows.
  UTList *threads = map.collectByType(nullptr, TCS_ENTITY_THREAD);
  ASSERT_EQ(threads->count, 2);
  EXPECT_EQ(((TCS_ENTITY *)((UTListValueNode *)threads->head)->value)->getId(), thread(0));
  EXPECT_EQ(tcs_entity_find_in_list(threads, thread(1)), map.find(thread(1)));
  EXPECT_EQ(tcs_entity_find_in_list(threads, cpu(3)), nullptr);
  threads->deleteAll();
  delete threads;

  EXPECT_TRUE(map.erase(thread(0)));
  EXPECT_FALSE(map.erase(thread(0)));
  // A null map is accepted and does nothing, so callers need not check whether a map was ever
  // created.
  TCS_ENTITY_MAP::eraseIfAny(nullptr, thread(1));
  TCS_ENTITY_MAP::eraseIfAny(&map, thread(1));
  EXPECT_EQ(map.find(thread(1)), nullptr);
  EXPECT_EQ(map.count(), 1u);
}

TEST(EntityMap, UpdateTurnsTheListIntoChanges) {
  TCS_ENTITY_LIST first;
  TCS_ENTITY a(thread(1), cpu(1), 0, 0), b(thread(2), cpu(1), 0, 0), c(thread(3), cpu(1), 0, 0);
  a.setUint32("N", 1);
  b.setUint32("N", 1);
  c.setUint32("N", 1);
  first.append(a);
  first.append(b);
  first.append(c);
  TCS_ENTITY_MAP *map = nullptr;
  // The first update creates the map, which the caller later deletes. Every entity is new to it,
  // so the list keeps all three as they are.
  TCS_ENTITY_MAP::update(&map, &first, 1);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(first.getCount(), 3u);

  TCS_ENTITY_LIST second;
  a.setUint32("N", 2);  // changed: becomes a change set
  second.append(a);
  second.append(b);                            // unchanged: dropped
  TCS_ENTITY c_less(thread(3), cpu(1), 0, 0);  // lost an item: kept whole
  // This entity has lost N, which a delta cannot express, so the list must carry it whole and not
  // marked partial; otherwise a receiver merging it would keep the old N.
  second.append(c_less);
  TCS_ENTITY_MAP::update(&map, &second, 1);
  ASSERT_EQ(second.getCount(), 2u);
  TCS_ENTITY *change = second.find(thread(1));
  ASSERT_NE(change, nullptr);
  EXPECT_TRUE(change->isPartial());
  EXPECT_EQ(change->getNumItems(), 1u);
  EXPECT_EQ(*second.find(thread(3)), c_less);
  EXPECT_FALSE(second.find(thread(3))->isPartial());
  // The list now holds changes, but the map holds the complete latest state, which the next update
  // is compared against.
  EXPECT_EQ(*map->find(thread(1)), a);
  EXPECT_EQ(*map->find(thread(3)), c_less);
  delete map;
}

TEST(EntityList, AppendingAnEntityOfTheSameFullListCopiesItWhole) {
  TCS_ENTITY_LIST list;
  for (u64 i = 0; i < 16; i++) {
    TCS_ENTITY entity(thread(i), cpu(1), 0, 0);
    entity.setString("Name", ("thread " + std::to_string(i)).c_str());
    list.append(entity);
  }
  // The next append must have to grow the array, or the case is not tested: its argument refers to
  // an entity inside the very array that growth replaces, so it must be copied before the old
  // storage is given up.
  ASSERT_EQ(list.getCount(), list.entity_slots);
  list.append(list.entities[3]);
  ASSERT_EQ(list.getCount(), 17u);
  const char *name = nullptr;
  ASSERT_TRUE(list.entities[16].getString("Name", &name, nullptr, nullptr));
  EXPECT_STREQ(name, "thread 3");
  EXPECT_EQ(list.entities[16], list.entities[3]);
}

TEST(EntityMap, UpdateDropsEveryUnchangedOccurrenceAndKeepsTheChangedOnes) {
  TCS_ENTITY a(thread(1), cpu(1), 0, 0), b(thread(2), cpu(1), 0, 0);
  a.setUint32("N", 1);
  b.setUint32("N", 1);
  TCS_ENTITY_LIST first;
  first.append(a);
  first.append(b);
  TCS_ENTITY_MAP *map = nullptr;
  TCS_ENTITY_MAP::update(&map, &first, 1);

  // a changes in its first place and then comes twice more unchanged; b
  // comes twice unchanged.
  TCS_ENTITY a2(a);
  a2.setUint32("N", 2);
  TCS_ENTITY_LIST second;
  // Traced through: the first a2 differs from the map (N 1 to 2), becomes a change and updates the
  // map; both b entries match the map and are dropped; the later two a2 entries now match the
  // updated map and are dropped too. One entry is left.
  for (const TCS_ENTITY *e : {&a2, &b, &a2, &b, &a2}) second.append(*e);
  TCS_ENTITY_MAP::update(&map, &second, 1);
  ASSERT_EQ(second.getCount(), 1u);
  EXPECT_EQ(second.entities[0].getId(), thread(1));
  u32 n = 0;
  EXPECT_TRUE(second.entities[0].getUint32("N", &n, 0, 0));
  EXPECT_EQ(n, 2u);
  delete map;
}

TEST(EntityTypes, Ownership) {
  // Debugger and group own each other, so the relation is not a strict hierarchy. CPU over thread
  // holds in one direction only, and a CPU does not own another CPU.
  const struct {
    i32 owner, owned;
    bool owns;
  } cases[] = {
      {TCS_ENTITY_DEBUGGER, TCS_ENTITY_GROUP, true}, {TCS_ENTITY_REMOTE, TCS_ENTITY_GROUP, true},
      {TCS_ENTITY_GROUP, TCS_ENTITY_DEBUGGER, true}, {TCS_ENTITY_THREAD, TCS_ENTITY_GROUP, false},
      {TCS_ENTITY_CPU, TCS_ENTITY_THREAD, true},     {TCS_ENTITY_THREAD, TCS_ENTITY_CPU, false},
      {TCS_ENTITY_CPU, TCS_ENTITY_CPU, false},
  };
  for (const auto &c : cases) EXPECT_EQ(tcs_entity_type_owns(c.owner, c.owned), c.owns);
  OutputCapture capture;
  // Types outside the valid range, at the lower and the upper end, give false with one message
  // each instead of indexing past the known types.
  EXPECT_FALSE(tcs_entity_type_owns(TCS_ENTITY_INVALID, TCS_ENTITY_CPU));
  EXPECT_FALSE(tcs_entity_type_owns(TCS_ENTITY_CPU, TCS_ENTITY_MAX));
  EXPECT_EQ(capture.messages().size(), 2u);
}

TEST(EntityTypes, RunStateNames) {
  EXPECT_STREQ(tcs_status_name(-1), "StatNil");
  EXPECT_STREQ(tcs_status_name(0), "StatRunning");
  EXPECT_STREQ(tcs_status_name(30), "StatNoAccess");
  EXPECT_STREQ(tcs_status_name(31), "Unknown status 31");
  EXPECT_STREQ(tcs_status_name(-2), "Unknown status -2");
  // The way back needs the exact name: other case, a missing prefix or a trailing blank all give
  // -1. That is also the value of "StatNil", so a result of -1 does not tell that name from an
  // unknown one.
  EXPECT_EQ(tcs_status_from_name("StatRunning"), 0);
  EXPECT_EQ(tcs_status_from_name("StatNoAccess"), 30);
  for (const char *name : {"StatNil", "statRunning", "Running", "StatRunning ", "", "Stat"})
    EXPECT_EQ(tcs_status_from_name(name), -1) << name;
  EXPECT_EQ(tcs_status_from_name(nullptr), -1);
}

TEST(EntityText, PrintsOneLinePerEntity) {
  TCS_ENTITY_LIST list;
  TCS_ENTITY entity(TCS_ID::fromId64(0x1f, TCS_ENTITY_THREAD, 2, 0), cpu(0x100000000ull), 0, 0);
  entity.setBool("B", 1);
  entity.setUint32("U", 0xab);
  entity.setUint64("Q", 0);
  entity.setString("S", "a \"q\" 'x' \\");
  entity.setTcsId("I", cpu(1));
  list.append(entity);
  list.append(TCS_ENTITY(TCS_ID::fromId64(5, TCS_ENTITY_GROUP, 0, 0), TCS_ID::nullId, 1, 0));
  list.append(TCS_ENTITY(TCS_ID::fromId64(6, TCS_ENTITY_REMOTE, 0, 0), TCS_ID::nullId, 0, 1));
  EXPECT_EQ(take_text(tcs_entity_list_format(&list)),
            "{Thr:0x1f(0x2) [full] Parent_CPU:0x100000000 B=true, U=u32:0xab, Q=0x0, "
            "S=\"a \\\"q\\\" \\'x\\' \\\\\", }\n"
            "{Grp:0x5 }\n"
            "{Rmt:0x6 [death] }\n");
}

TEST(EntityText, TypesWithoutTextFormAreLeftOutWithAWarning) {
  TCS_ENTITY_LIST list;
  list.append(TCS_ENTITY(TCS_ID::fromId64(1, TCS_ENTITY_BOARD, 0, 0), TCS_ID::nullId, 0, 0));
  list.append(TCS_ENTITY(thread(2), TCS_ID::nullId, 0, 0));
  OutputCapture capture;
  EXPECT_EQ(take_text(tcs_entity_list_format(&list)), "{Thr:0x2 [full] }\n");
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_EQ(capture.messages()[0].code, 4);
}

TEST(EntityText, AParentWithoutTextFormIsLeftOutWithAWarning) {
  // Only the parent is dropped here, not the entity as with an unprintable type of its own, and
  // the remaining text must still parse.
  for (i32 type : {TCS_ENTITY_DEBUGGER, TCS_ENTITY_CLUSTER, TCS_ENTITY_BOARD, TCS_ENTITY_MEMORY}) {
    TCS_ENTITY_LIST list;
    TCS_ENTITY entity(cpu(3), TCS_ID::fromId64(1, type, 0, 0), 0, 0);
    entity.setBool("CPU_Running", 1);
    list.append(entity);
    OutputCapture capture;
    std::string text = take_text(tcs_entity_list_format(&list)).value();
    EXPECT_EQ(text, "{CPU:0x3 [full] CPU_Running=true, }\n") << type;
    ASSERT_EQ(capture.messages().size(), 1u) << type;
    EXPECT_EQ(capture.messages()[0].code, 4);
    TCS_ENTITY_LIST parsed;
    EXPECT_TRUE(tcs_entity_list_parse(text.c_str(), &parsed)) << type;
    EXPECT_EQ(parsed.getCount(), 1u);
  }
}

TEST(EntityText, NamesThatCouldNotBeReadBackAreLeftOutWithAWarning) {
  TCS_ENTITY_LIST list;
  TCS_ENTITY entity(thread(1), TCS_ID::nullId, 1, 0);
  // Each name would be taken for something else on reading: a flag in brackets, the parent field,
  // the end of a name at "=", skipped white space or the closing brace. One warning is expected
  // per name, six in all.
  for (const char *name : {"[full]x", "[death]", "Parent_p", "a=b", " lead", "}x"})
    entity.setBool(name, 1);
  entity.setBool("kept", 0);
  list.append(entity);
  OutputCapture capture;
  EXPECT_EQ(take_text(tcs_entity_list_format(&list)), "{Thr:0x1 kept=false, }\n");
  EXPECT_EQ(capture.messages().size(), 6u);
}

// A random entity of a type with a text form: every printed kind, names
// unique within a kind, strings of any byte but NUL.
TCS_ENTITY random_entity(std::mt19937_64 &rng) {
  // Remote, CPU, application, address space, thread and group; the four types left out, 1, 3, 4
  // and 5, have no text form and would be missing from the printed list.
  static const i32 types[] = {2, 6, 7, 8, 9, 10};
  auto pick_id = [&rng]() {
    return TCS_ID::fromId64(rng(), types[rng() % 6], rng() % 3 ? 0 : (i32)(rng() % 0x7fffffff), 0);
  };
  TCS_ENTITY entity(pick_id(), rng() % 2 ? pick_id() : TCS_ID::nullId, rng() % 2, rng() % 4 == 0);
  // The text marks death without the full mark, so it has no way to show a dead entity as partial;
  // clearing the flag keeps the later comparison of isPartial meaningful.
  if (entity.death) entity.partial = 0;
  int items = (int)(rng() % 12);
  for (int i = 0; i < items; i++) {
    std::string name = "N" + std::to_string(i) + "_" + std::to_string(rng() % 1000);
    switch (rng() % 4) {
      case 0:
        entity.setBool(name.c_str(), rng() % 2);
        break;
      case 1:
        entity.setUint32(name.c_str(), (u32)rng());
        break;
      case 2:
        // The random shift of 0 to 63 bits spreads the values over every length of hex number,
        // where plain 64-bit values would nearly all be long.
        entity.setUint64(name.c_str(), rng() >> (rng() % 64));
        break;
      default: {
        std::string value(rng() % 20, ' ');
        // Yields 1 to 255, so quotes, backslashes, line breaks and bytes above 127 all occur,
        // while NUL, which would cut the string short in c_str, does not.
        for (char &ch : value) ch = (char)(1 + rng() % 255);
        entity.setString(name.c_str(), value.c_str());
      }
    }
  }
  return entity;
}

TEST(EntityText, PrintAndParseRoundTripOnRandomRecords) {
  // The fixed seed makes a failing round repeat on the same build, and each check prints the text
  // concerned. Lists have 0 to 4 entities, so the empty text is covered as well.
  std::mt19937_64 rng(0x5eed);
  for (int round = 0; round < 200; round++) {
    TCS_ENTITY_LIST list;
    int entities = (int)(rng() % 5);
    for (int i = 0; i < entities; i++) list.append(random_entity(rng));
    std::string text = take_text(tcs_entity_list_format(&list)).value();
    TCS_ENTITY_LIST parsed;
    ASSERT_TRUE(tcs_entity_list_parse(text.c_str(), &parsed)) << text;
    ASSERT_EQ(parsed.getCount(), list.getCount()) << text;
    for (u32 i = 0; i < list.getCount(); i++) {
      EXPECT_EQ(parsed.entities[i], list.entities[i]) << text;
      // Needs its own check because equality ignores the partial flag.
      EXPECT_EQ(parsed.entities[i].isPartial(), list.entities[i].isPartial()) << text;
    }
  }
}

// One entity of thousands of attributes, each name given twice: every
// attribute is stored once, in the place of its first mention, with its last
// value, and a name of one kind leaves the same name of another alone. The
// parser once searched the attributes before each one it added.
TEST(EntityText, AnEntityOfManyAttributesKeepsFirstPlacesAndLastValues) {
  const int kNames = 3000;
  std::string text = "{Thr:0x1 [full] ";
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < kNames; i++) {
      std::string n = std::to_string(i);
      text += "b" + n + "=" + (round == 0 ? "true" : "false") + ", u" + n + "=u32:0x" + std::to_string(round) +
              ", q" + n + "=0x" + std::to_string(round) + ", s" + n + "=\"" + std::to_string(round) + "\", ";
    }
  }
  // b0 already exists as a bool; given here as a u64 it becomes a new item at the end of the u64
  // array, hence 3001 of those and still 3000 bools.
  text += "b0=0x7, }";
  TCS_ENTITY_LIST list;
  ASSERT_TRUE(tcs_entity_list_parse(text.c_str(), &list));
  ASSERT_EQ(list.getCount(), 1u);
  const TCS_ENTITY &entity = list.entities[0];
  ASSERT_EQ(entity.num_bool_items, (u32)kNames);
  ASSERT_EQ(entity.num_uint32_items, (u32)kNames);
  ASSERT_EQ(entity.num_uint64_items, (u32)kNames + 1);
  ASSERT_EQ(entity.num_string_items, (u32)kNames);
  for (int i = 0; i < kNames; i += 97) {
    std::string n = std::to_string(i);
    // Index i still belongs to name i, although the second round mentioned every name again with a
    // new value. Sampling every 97th name keeps the number of checks small.
    EXPECT_EQ(entity.bool_items[i].name, "b" + n);
    EXPECT_EQ(entity.bool_items[i].value, 0);
    EXPECT_EQ(entity.uint32_items[i].value, 1u);
    EXPECT_EQ(entity.uint64_items[i].value, 1u);
    EXPECT_STREQ(entity.string_items[i].value, "1");
  }
  EXPECT_STREQ(entity.uint64_items[kNames].name, "b0");
  EXPECT_EQ(entity.uint64_items[kNames].value, 7u);
}

TEST(EntityText, ParseErrorsAreReportedAndKeepEarlierEntities) {
  const struct {
    const char *text;
    const char *message;
  } cases[] = {
      {"Thr:0x1 }", "missing leading '{'."},
      {"{Xyz:0x1 }", "TCS_ID not readable."},
      {"{Thr:zz }", "number not recognized."},
      {"{Thr:0x1(zz) }", "uniquifier not recognized."},
      {"{Thr:0x1(0x2 }", "uniquifier termination not seen."},
      {"{Thr:0x1 A }", "no value for name."},
      {"{Thr:0x1 A=, }", "NULL value."},
      {"{Thr:0x1 A=\"x\" }", "wrong string format."},
      {"{Thr:0x1 A=\"x, }", "wrong string format."},
      {"{Thr:0x1 A=0xg, }", "wrong u64 format."},
      {"{Thr:0x1 A=tru, }", "wrong bool type."},
      {"{Thr:0x1 A=u64:0x1, }", "wrong u32 format."},
      {"{Thr:0x1 A=u32:, }", "wrong u32 format."},
      {"{Thr:0x1 A=7, }", "unknown value type."},
      {"{Thr:0x1 A=0x1, ", "no value for name."},
  };
  for (const auto &c : cases) {
    TCS_ENTITY_LIST list;
    // A good entity precedes each broken one, so the list must end with exactly that CPU: what was
    // read before the error stays, and the half-read thread is not added.
    std::string text = std::string("{CPU:0x9 [full] }\n") + c.text;
    OutputCapture capture;
    EXPECT_FALSE(tcs_entity_list_parse(text.c_str(), &list)) << c.text;
    EXPECT_EQ(capture.joined(), std::string("3:Invalid TCS_ENTITY string, ") + c.message) << c.text;
    ASSERT_EQ(list.getCount(), 1u);
    EXPECT_EQ(list.entities[0].getId(), cpu(9));
  }
  TCS_ENTITY_LIST list;
  // Text of white space alone is a valid empty list, not an error.
  EXPECT_TRUE(tcs_entity_list_parse(" \n\t", &list));
  EXPECT_EQ(list.getCount(), 0u);
}

}  // namespace
