/*
 * Stores target entities, each with five arrays of named attributes, one per value type, and gives
 * them containers and a text form. Setters replace an attribute by name or append it; merge
 * applies a partial entity and makeDelta computes one. TCS_ENTITY_LIST holds entities by value,
 * while TCS_ENTITY_MAP owns one heap copy per id, against which update turns incoming entities
 * into deltas. Copies are deep. The formatter and the parser near the end share one syntax, so a
 * change to either needs the matching change in the other.
 */
#include "tcs_entity.h"

#include <string.h>

#include <type_traits>
#include <vector>

#include "gen_alloc.h"
#include "gen_charclass.h"
#include "gen_escape.h"
#include "gen_exit.h"
#include "gen_format.h"
#include "gen_number.h"
#include "gen_string.h"
#include "genout.h"
#include "ut_string.h"

// Copies the name, and for the string kind the value, into blocks of its own. The self test comes
// first because gen_strdup_free would otherwise get the same block as old text and new text.
template <class V>
TcsEntityItem<V> &TcsEntityItem<V>::operator=(const TcsEntityItem &other) {
  if (this == &other) return *this;
  name = gen_strdup_free(name, other.name);
  if constexpr (std::is_same_v<V, char *>)
    value = gen_strdup_free(value, other.value);
  else
    value = other.value;
  return *this;
}

template <class V>
TcsEntityItem<V>::~TcsEntityItem() {
  gen_free_hook(name);
  if constexpr (std::is_same_v<V, char *>) gen_free_hook(value);
}

// The member definitions are in this source file and not in a header, so each value type in use
// must be instantiated here; a new kind of attribute needs its own line.
template struct TcsEntityItem<u8>;
template struct TcsEntityItem<u32>;
template struct TcsEntityItem<char *>;
template struct TcsEntityItem<TCS_ID>;
template struct TcsEntityItem<u64>;

template class UTSplayTree<UTSplayMapNode<TCS_ID, TCS_ENTITY *>, TCS_ID>;
template class UTSplayMap<TCS_ID, TCS_ENTITY *>;

namespace {

// One attribute array of an entity: references to its three fields.
template <class Item>
struct ItemArray {
  // References, so that an ItemArray passed by value still changes the entity's own counters and
  // pointer when an array grows or is freed.
  u32 &count;
  u32 &slots;
  Item *&items;
  const char *assertion;
};

// Pastes the kind into the field names: bool gives num_bool_items, bool_item_slots and bool_items.
// The element type comes from the items pointer. The result refers to the entity and must not
// outlive it.
#define ITEM_ARRAY(entity, kind)                                                    \
  ItemArray<std::remove_pointer_t<decltype((entity).kind##_items)>> {               \
    (entity).num_##kind##_items, (entity).kind##_item_slots, (entity).kind##_items, \
        "(num_" #kind "_items > " #kind "_item_slots) == false"                     \
  }

// A linear search in which the first match wins. With a count of 0 the array isn't touched, so it
// may be null.
template <class Item>
Item *find_item(Item *items, u32 count, const char *name) {
  for (u32 i = 0; i < count; i++)
    if (gen_streq(items[i].name, name)) return &items[i];
  return nullptr;
}

// Has to run before an append, because new_slot grows only when count equals slots; a larger count
// would slip past that test and write outside the array.
template <class Item>
void check_slots(const ItemArray<Item> &array) {
  if (array.count > array.slots) gen_assertf(false, "%s", array.assertion);
}

template <class Item>
Item *new_slot(ItemArray<Item> array) {
  // An array with items but no recorded capacity is taken as exactly full, so the append below
  // makes it grow and the check doesn't fail.
  if (array.items != nullptr && array.slots == 0) array.slots = array.count;
  check_slots(array);
  if (array.items == nullptr) {
    array.items = new Item[1];
    array.slots = 1;
  } else if (array.count == array.slots) {
    // Capacity doubles from 1 to 2, 4, 8 and so on, which keeps the total copying in proportion to
    // the number of items. Pointers to items are stale afterwards.
    Item *grown = new Item[array.slots * 2];
    // Item assignment duplicates the strings, so deleting the old array frees only the old copies.
    for (u32 i = 0; i < array.count; i++) grown[i] = array.items[i];
    delete[] array.items;
    array.items = grown;
    array.slots *= 2;
  }
  Item *item = &array.items[array.count++];
  item->name = nullptr;
  return item;
}

template <class Item>
Item *new_named_slot(ItemArray<Item> array, const char *name) {
  Item *item = new_slot(array);
  item->name = gen_strdup(name);
  return item;
}

// The string kind stores a copy and releases the previous value, so the caller keeps ownership of
// what it passes in. The other kinds are plain assignments.
template <class Item, class V>
void store_value(Item *item, V value) {
  if constexpr (std::is_same_v<decltype(item->value), char *>)
    item->value = gen_strdup_free(item->value, value);
  else
    item->value = value;
}

// The search keeps names unique within one kind, which items_equal relies on. The same name may
// still occur in the array of another kind.
template <class Item, class V>
void set_item(ItemArray<Item> array, const char *name, V value) {
  Item *item = find_item(array.items, array.count, name);
  store_value(item != nullptr ? item : new_named_slot(array, name), value);
}

// The place of every attribute an entity's text has given so far, by kind
// and name: one entity may carry thousands, and each is then stored without
// a search through the ones before it.
class ItemPlaces {
 public:
  // Replaces the value of the item of that name, or appends a new item, as
  // set_item does.
  template <class Item, class V>
  void set(ItemArray<Item> array, char kind, const char *name, V value) {
    // The kind letter in front separates equal names of different types: a bool and a string both
    // called x get the keys bx and sx.
    UTString key(&kind, 1);
    key += name;
    u32 *place = places_.findOrInsert(key);  // the item's index + 1, 0 when new
    if (*place == 0) {
      new_named_slot(array, name);
      *place = array.count;
    }
    // After the first append count is 1, so the place is 1 and the item is at index 0. An index
    // stays good when new_slot moves the array, where a pointer would not.
    store_value(&array.items[*place - 1], value);
  }

 private:
  // Knows only the items added through this object, so it must start out with an entity that has
  // no attributes yet; otherwise an existing name would be appended a second time.
  UTSplayMap<UTString, u32> places_;
};

// Overwrites the target's pointer without freeing what it pointed to, so the target must be empty
// or already released, as operator= does with freeArrays.
template <class Item>
void copy_array(ItemArray<Item> to, u32 count, u32 slots, const Item *from) {
  to.count = count;
  // The copy takes over the source's spare room. A source without a recorded capacity gets one
  // slot per item.
  to.slots = slots != 0 ? slots : count;
  to.items = nullptr;
  if (from == nullptr || to.slots == 0) return;
  to.items = new Item[to.slots];
  for (u32 i = 0; i < count; i++) to.items[i] = from[i];
}

// Leaves a usable empty array behind, so a second call does nothing and a later append starts
// afresh.
template <class Item>
void free_array(ItemArray<Item> array) {
  delete[] array.items;
  array.items = nullptr;
  array.count = array.slots = 0;
}

// The result says whether the name was found, but out is filled either way. For a missing name a
// partial entity gives partialDefault, as the attribute may just not be part of the update, and a
// full one gives fullDefault. out may be null when only the presence matters.
template <class Item, class V>
bool get_item(const Item *items, u32 count, const char *name, V *out, bool partial,
              V partialDefault, V fullDefault) {
  const Item *item = find_item(items, count, name);
  if (out != nullptr) *out = item != nullptr ? item->value : partial ? partialDefault : fullDefault;
  return item != nullptr;
}

template <class V>
bool values_equal(const V &a, const V &b) {
  // Strings by content, a missing one read as empty.
  if constexpr (std::is_same_v<V, char *>)
    return gen_streq(a != nullptr ? a : "", b != nullptr ? b : "");
  else
    return a == b;
}

// The order of the items doesn't matter. Equal counts and a match in b for each item of a are
// enough, given that names are unique within an array.
template <class Item>
bool items_equal(const Item *a, u32 count_a, const Item *b, u32 count_b) {
  if (count_a != count_b) return false;
  for (u32 i = 0; i < count_a; i++) {
    const Item *other = find_item(b, count_b, a[i].name);
    if (other == nullptr || !values_equal(a[i].value, other->value)) return false;
  }
  return true;
}

// The delta of one kind: false when an item of old is missing in new.
template <class Item, class Setter>
bool delta_items(const Item *old_items, u32 old_count, const Item *new_items, u32 new_count,
                 Setter set) {
  for (u32 i = 0; i < old_count; i++) {
    const Item *now = find_item(new_items, new_count, old_items[i].name);
    // merge can set attributes but not remove them, so a vanished one can't be expressed as a
    // delta. What was passed to set before this point remains there, and the caller has to
    // disregard it.
    if (now == nullptr) return false;
    if (!values_equal(old_items[i].value, now->value)) set(now->name, now->value);
  }
  // Adds the names that only the new side has. With old a=1, b=2 and new a=1, b=3, c=4, the first
  // loop sets b=3 and this one c=4.
  for (u32 i = 0; i < new_count; i++)
    if (find_item(old_items, old_count, new_items[i].name) == nullptr)
      set(new_items[i].name, new_items[i].value);
  return true;
}

}  // namespace

TCS_ENTITY &TCS_ENTITY::operator=(const TCS_ENTITY &other) {
  // Without this test freeArrays would destroy the very items that copyFrom is about to read.
  if (this == &other) return *this;
  freeArrays();
  copyFrom(other);
  return *this;
}

void TCS_ENTITY::copyFrom(const TCS_ENTITY &other) {
  id = other.id;
  parent = other.parent;
  partial = other.partial;
  death = other.death;
  copy_array(ITEM_ARRAY(*this, bool), other.num_bool_items, other.bool_item_slots,
             other.bool_items);
  copy_array(ITEM_ARRAY(*this, uint32), other.num_uint32_items, other.uint32_item_slots,
             other.uint32_items);
  copy_array(ITEM_ARRAY(*this, string), other.num_string_items, other.string_item_slots,
             other.string_items);
  copy_array(ITEM_ARRAY(*this, tcs_id), other.num_tcs_id_items, other.tcs_id_item_slots,
             other.tcs_id_items);
  copy_array(ITEM_ARRAY(*this, uint64), other.num_uint64_items, other.uint64_item_slots,
             other.uint64_items);
}

void TCS_ENTITY::freeArrays() {
  free_array(ITEM_ARRAY(*this, bool));
  free_array(ITEM_ARRAY(*this, uint32));
  free_array(ITEM_ARRAY(*this, string));
  free_array(ITEM_ARRAY(*this, tcs_id));
  free_array(ITEM_ARRAY(*this, uint64));
}

u32 TCS_ENTITY::getNumItems() const {
  return num_bool_items + num_uint32_items + num_string_items + num_tcs_id_items + num_uint64_items;
}

// Like the other setters, it returns true on every path, whether the name was replaced or added.
bool TCS_ENTITY::setBool(const char *name, u8 value) {
  set_item(ITEM_ARRAY(*this, bool), name, value);
  return true;
}

bool TCS_ENTITY::setUint32(const char *name, u32 value) {
  set_item(ITEM_ARRAY(*this, uint32), name, value);
  return true;
}

bool TCS_ENTITY::setUint64(const char *name, u64 value) {
  set_item(ITEM_ARRAY(*this, uint64), name, value);
  return true;
}

bool TCS_ENTITY::setString(const char *name, const char *value) {
  set_item(ITEM_ARRAY(*this, string), name, value);
  return true;
}

bool TCS_ENTITY::setTcsId(const char *name, TCS_ID value) {
  set_item(ITEM_ARRAY(*this, tcs_id), name, value);
  return true;
}

bool TCS_ENTITY::getBool(const char *name, u8 *out, u8 partialDefault, u8 fullDefault) const {
  return get_item(bool_items, num_bool_items, name, out, partial, partialDefault, fullDefault);
}

bool TCS_ENTITY::getUint32(const char *name, u32 *out, u32 partialDefault, u32 fullDefault) const {
  return get_item(uint32_items, num_uint32_items, name, out, partial, partialDefault, fullDefault);
}

bool TCS_ENTITY::getUint64(const char *name, u64 *out, u64 partialDefault, u64 fullDefault) const {
  return get_item(uint64_items, num_uint64_items, name, out, partial, partialDefault, fullDefault);
}

// Hands out the stored pointer, not a copy. A later setString on this entity may free it, even for
// another name, since growing the array replaces all its strings.
bool TCS_ENTITY::getString(const char *name, const char **out, const char *partialDefault,
                           const char *fullDefault) const {
  const TCS_STRING_ITEM *item = find_item(string_items, num_string_items, name);
  if (out != nullptr) *out = item != nullptr ? item->value : partial ? partialDefault : fullDefault;
  return item != nullptr;
}

bool TCS_ENTITY::getTcsId(const char *name, TCS_ID *out, TCS_ID partialDefault,
                          TCS_ID fullDefault) const {
  return get_item(tcs_id_items, num_tcs_id_items, name, out, partial, partialDefault, fullDefault);
}

// The partial flag isn't compared: a partial and a full entity with the same id, parent, death
// flag and attributes are equal.
bool TCS_ENTITY::operator==(const TCS_ENTITY &other) const {
  return id == other.id && parent == other.parent && death == other.death &&
         items_equal(bool_items, num_bool_items, other.bool_items, other.num_bool_items) &&
         items_equal(uint32_items, num_uint32_items, other.uint32_items, other.num_uint32_items) &&
         items_equal(string_items, num_string_items, other.string_items, other.num_string_items) &&
         items_equal(tcs_id_items, num_tcs_id_items, other.tcs_id_items, other.num_tcs_id_items) &&
         items_equal(uint64_items, num_uint64_items, other.uint64_items, other.num_uint64_items);
}

// Lays an update over this entity: the parent is taken over, attributes in from replace or extend
// the present ones, and the rest stay. The partial and death flags of this entity don't change.
bool TCS_ENTITY::merge(const TCS_ENTITY &from) {
  if (id != from.id) {
    gen_warning("Entity id mismatch when merging from one entity into another.");
    return false;
  }
  parent = from.parent;
  for (u32 i = 0; i < from.num_bool_items; i++)
    setBool(from.bool_items[i].name, from.bool_items[i].value);
  for (u32 i = 0; i < from.num_uint32_items; i++)
    setUint32(from.uint32_items[i].name, from.uint32_items[i].value);
  for (u32 i = 0; i < from.num_uint64_items; i++)
    setUint64(from.uint64_items[i].name, from.uint64_items[i].value);
  for (u32 i = 0; i < from.num_string_items; i++)
    setString(from.string_items[i].name, from.string_items[i].value);
  for (u32 i = 0; i < from.num_tcs_id_items; i++)
    setTcsId(from.tcs_id_items[i].name, from.tcs_id_items[i].value);
  return true;
}

// Collects the attributes that are new or different. The caller prepares the id, parent and flags
// of delta, as update does. A false result means that the change can't be told as a delta, and
// delta may then be partly filled.
bool TCS_ENTITY::makeDelta(TCS_ENTITY *delta, const TCS_ENTITY *oldEntity,
                           const TCS_ENTITY *newEntity) {
  gen_assert(oldEntity != nullptr && newEntity != nullptr, "old_entity && new_entity", __FILE__,
             __LINE__, 0);
  // A new parent, or a death on either side, has to be passed on as a whole entity.
  if (oldEntity->parent != newEntity->parent || oldEntity->death || newEntity->death) return false;
  const TCS_ENTITY &o = *oldEntity;
  const TCS_ENTITY &n = *newEntity;
  return delta_items(o.bool_items, o.num_bool_items, n.bool_items, n.num_bool_items,
                     [delta](const char *name, u8 v) { delta->setBool(name, v); }) &&
         delta_items(o.uint32_items, o.num_uint32_items, n.uint32_items, n.num_uint32_items,
                     [delta](const char *name, u32 v) { delta->setUint32(name, v); }) &&
         delta_items(o.uint64_items, o.num_uint64_items, n.uint64_items, n.num_uint64_items,
                     [delta](const char *name, u64 v) { delta->setUint64(name, v); }) &&
         delta_items(o.string_items, o.num_string_items, n.string_items, n.num_string_items,
                     [delta](const char *name, const char *v) { delta->setString(name, v); }) &&
         delta_items(o.tcs_id_items, o.num_tcs_id_items, n.tcs_id_items, n.num_tcs_id_items,
                     [delta](const char *name, TCS_ID v) { delta->setTcsId(name, v); });
}

TCS_ENTITY_LIST::TCS_ENTITY_LIST(const TCS_ENTITY_LIST &other) {
  for (u32 i = 0; i < other.count; i++) append(other.entities[i]);
}

void TCS_ENTITY_LIST::clear() {
  delete[] entities;
  entities = nullptr;
  count = entity_slots = 0;
}

void TCS_ENTITY_LIST::append(const TCS_ENTITY &entity) {
  if (count > entity_slots) gen_assertf(false, "(count > entity_slots) == false");
  // Slots past count already hold constructed entities, so adding one is an assignment.
  if (count < entity_slots) {
    entities[count++] = entity;
    return;
  }
  // The entity may be one of this list's own, so it is copied before the
  // old array goes.
  u32 slots = entity_slots == 0 ? 16 : entity_slots * 2;
  TCS_ENTITY *grown = new TCS_ENTITY[slots];
  for (u32 i = 0; i < count; i++) grown[i] = entities[i];
  grown[count] = entity;
  // Pointers obtained earlier from find or ofType end here, since the entities now live in the new
  // array.
  delete[] entities;
  entities = grown;
  entity_slots = slots;
  count++;
}

TCS_ENTITY *TCS_ENTITY_LIST::find(TCS_ID id) const {
  for (u32 i = 0; i < count; i++)
    if (entities[i].id == id) return &entities[i];
  return nullptr;
}

u32 TCS_ENTITY_LIST::countOfType(i32 type) const {
  u32 found = 0;
  for (u32 i = 0; i < count; i++) found += entities[i].getType() == type;
  return found;
}

// The caller releases the returned array with delete[], but the entities in it still belong to the
// list. Counting first gives the exact size; without a match the result is null and found is 0.
TCS_ENTITY **TCS_ENTITY_LIST::ofType(i32 type, u32 *found) const {
  *found = entities != nullptr ? countOfType(type) : 0;
  if (*found == 0) return nullptr;
  TCS_ENTITY **matches = new TCS_ENTITY *[*found];
  u32 at = 0;
  for (u32 i = 0; i < count; i++)
    if (entities[i].getType() == type) matches[at++] = &entities[i];
  return matches;
}

// Compares addresses without reading through slot, so a pointer that isn't from this list is
// simply refused.
bool TCS_ENTITY_LIST::holds(const TCS_ENTITY *slot) const {
  for (u32 i = 0; i < count; i++)
    if (&entities[i] == slot) return true;
  return false;
}

bool TCS_ENTITY_LIST::replaceAt(TCS_ENTITY *slot, const TCS_ENTITY &entity) {
  if (!holds(slot)) return false;
  *slot = entity;
  return true;
}

bool TCS_ENTITY_LIST::removeAt(TCS_ENTITY *slot) {
  if (!holds(slot)) return false;
  // Filling the gap with the last entity avoids shifting but changes the order: removing B from A
  // B C D leaves A D C. A pointer to the former last entity then refers to the emptied slot.
  TCS_ENTITY *last = &entities[count - 1];
  // The assignment frees the removed entity's arrays; the vacated last slot
  // is emptied so that it holds nothing until it is reused.
  if (slot != last) *slot = *last;
  *last = TCS_ENTITY();
  count--;
  return true;
}

// The caller owns the map. When an id occurs more than once in the list, a later partial entity is
// merged into the earlier one and a later full one takes its place.
TCS_ENTITY_MAP *TCS_ENTITY_MAP::fromList(const TCS_ENTITY_LIST &list) {
  TCS_ENTITY_MAP *map = new TCS_ENTITY_MAP;
  u8 modified;
  for (u32 i = 0; i < list.count; i++) map->addOrMerge(&list.entities[i], &modified);
  return map;
}

TCS_ENTITY *TCS_ENTITY_MAP::find(TCS_ID id) {
  UTSplayMapNode<TCS_ID, TCS_ENTITY *> *node = entities_.find(id);
  return node != nullptr ? node->value : nullptr;
}

// Result and modified together tell three cases: true with 0 is a new id, true with 1 a change to
// a stored entity, and false with 0 a full entity equal to the stored one.
bool TCS_ENTITY_MAP::addOrMerge(const TCS_ENTITY *entity, u8 *modified) {
  gen_assert(entity != nullptr, "tcs_entity != NULL", __FILE__, __LINE__, 0);
  gen_assert(modified != nullptr, "modified != NULL", __FILE__, __LINE__, 0);
  *modified = 0;
  // One lookup serves both the test and the store: the returned place holds null for a new id and
  // is filled directly.
  TCS_ENTITY **stored = entities_.findOrInsert(entity->id);
  if (*stored == nullptr) {
    *stored = new TCS_ENTITY(*entity);
    return true;
  }
  *modified = 1;
  // A partial entity is merged without a comparison, so it reports a change even when its values
  // are the stored ones. A death is stored like other full data, and the entity stays in the map
  // until it is erased.
  if (entity->partial) {
    (*stored)->merge(*entity);
  } else if (!entity->death && **stored == *entity) {
    *modified = 0;
    return false;
  } else {
    **stored = *entity;
  }
  return true;
}

bool TCS_ENTITY_MAP::erase(TCS_ID id) {
  UTSplayMapNode<TCS_ID, TCS_ENTITY *> *node = entities_.find(id);
  if (node == nullptr) return false;
  delete node->value;
  // The find above has splayed the node to the root, and that is the node eraseRoot removes, so no
  // other lookup may come between them. The map holds plain pointers, hence the separate delete
  // before it.
  entities_.eraseRoot();
  return true;
}

void TCS_ENTITY_MAP::eraseIfAny(TCS_ENTITY_MAP *map, TCS_ID id) {
  if (map != nullptr) map->erase(id);
}

void TCS_ENTITY_MAP::clear() {
  // The tree doesn't delete the entities its nodes point to, so this happens first, while the
  // nodes can still be walked.
  for (auto *node = entities_.first(); node != entities_.end(); node = node->next)
    delete node->value;
  entities_.clear();
}

// The list nodes carry pointers to the map's own entities, which are good until those are erased
// or the map is cleared. A list passed in is reset without freeing its nodes, so it should come
// empty; with null a new one is made for the caller.
UTList *TCS_ENTITY_MAP::collectByType(UTList *out, i32 type) {
  if (out == nullptr) out = new UTList;
  out->head = out->tail = nullptr;
  out->count = 0;
  for (auto *node = entities_.first(); node != entities_.end(); node = node->next)
    if (node->value->getType() == type) out->pushBack(UTList::newValueNode((uintptr_t)node->value));
  return out;
}

// Stores every incoming entity in the map and replaces it in the list with its difference from
// what was stored. A first sighting, or a change that makeDelta refuses, stays whole in the list.
// With dropUnchanged, entities whose delta has no attributes are removed, which can change the
// order of the others.
void TCS_ENTITY_MAP::update(TCS_ENTITY_MAP **map, TCS_ENTITY_LIST *list, u8 dropUnchanged) {
  if (*map == nullptr) *map = new TCS_ENTITY_MAP;
  // The places of the unchanged entities, in increasing order; an id may
  // occur more than once, changed in one place and unchanged in another.
  std::vector<u32> unchanged;
  for (u32 i = 0; i < list->count; i++) {
    TCS_ENTITY &incoming = list->entities[i];
    TCS_ENTITY **stored = (*map)->entities_.findOrInsert(incoming.id);
    if (*stored == nullptr) {
      *stored = new TCS_ENTITY(incoming);
      continue;
    }
    TCS_ENTITY delta(incoming.id, incoming.parent, 1, 0);
    // The order of the next steps matters: the delta needs the stored entity before it is
    // overwritten, and the map needs the whole incoming entity before the list entry is cut down
    // to the delta.
    bool has_delta = TCS_ENTITY::makeDelta(&delta, *stored, &incoming);
    **stored = incoming;
    if (!has_delta) continue;
    if (dropUnchanged && delta.getNumItems() == 0) unchanged.push_back(i);
    incoming = delta;
  }
  // From the back, so that the last entity that removal moves into a freed
  // place is never one still to be removed.
  for (auto at = unchanged.rbegin(); at != unchanged.rend(); ++at) list->removeAt(&list->entities[*at]);
}

// The node holds its own copy of the entity and belongs to the list; tcs_entity_list_free deletes
// it.
TcsEntityNode *tcs_entity_list_append(UTList *list, const TCS_ENTITY &entity) {
  TcsEntityNode *node = new TcsEntityNode;
  node->entity = entity;
  list->pushBack(node);
  return node;
}

bool tcs_entity_node_equal(const TcsEntityNode *a, const TcsEntityNode *b) {
  return a->entity == b->entity;
}

// a and b point to elements of an array of node pointers, as qsort passes them, hence the extra
// dereference. The comparator travels as a void pointer and must really have the
// TcsEntityComparator signature.
int tcs_entity_node_compare_with(void *entityComparator, const void *a, const void *b) {
  const TcsEntityNode *first = static_cast<const TcsEntityNode *>(*static_cast<UTListNode *const *>(a));
  const TcsEntityNode *second = static_cast<const TcsEntityNode *>(*static_cast<UTListNode *const *>(b));
  return reinterpret_cast<TcsEntityComparator>(entityComparator)(first->entity, second->entity);
}

// Deletes the nodes as TcsEntityNode, so it must not be given a list of value nodes such as
// collectByType builds.
void tcs_entity_list_free(UTList *list) {
  while (list->head != nullptr) {
    TcsEntityNode *node = static_cast<TcsEntityNode *>(list->head);
    list->unlink(node);
    delete node;
  }
}

void tcs_entity_list_assign(UTList *to, const UTList *from) {
  // Assigning a list to itself would otherwise free the nodes before they are copied.
  if (to == from) return;
  tcs_entity_list_free(to);
  for (const UTListNode *node = from->head; node != nullptr; node = node->next)
    tcs_entity_list_append(to, static_cast<const TcsEntityNode *>(node)->entity);
}

// Compares neighbours only and keeps the first of each run, so A A B A becomes A B A. Sort the
// list first when all duplicates have to go.
void tcs_entity_list_unique(UTList *list) {
  if (list->count < 2) return;
  UTListNode *kept = list->head;
  while (kept->next != nullptr) {
    TcsEntityNode *next = static_cast<TcsEntityNode *>(kept->next);
    if (!tcs_entity_node_equal(static_cast<TcsEntityNode *>(kept), next)) {
      kept = next;
      continue;
    }
    list->unlink(next);
    delete next;
  }
}

// Expects value nodes that hold entity pointers, as collectByType makes them, and not
// TcsEntityNode.
TCS_ENTITY *tcs_entity_find_in_list(const UTList *list, TCS_ID id) {
  for (const UTListNode *node = list->head; node != nullptr; node = node->next) {
    TCS_ENTITY *entity = (TCS_ENTITY *)static_cast<const UTListValueNode *>(node)->value;
    if (entity->id == id) return entity;
  }
  return nullptr;
}

TcsStringRecord::~TcsStringRecord() { gen_free_hook(text); }

bool tcs_entity_type_owns(i32 owner, i32 owned) {
  if (owner == TCS_ENTITY_INVALID || owner == TCS_ENTITY_MAX || owned == TCS_ENTITY_INVALID ||
      owned == TCS_ENTITY_MAX) {
    gen_warning(
        "Attempting to determine TCS_ENTITY_TYPE ownership of an "
        "invalid type.\n");
    return false;
  }
  // An owned group is decided first, so this rule also covers a group inside a group. Two other
  // types go by number: the smaller owns the larger, and none owns itself. The answer therefore
  // depends on the order of the type constants.
  if (owned == TCS_ENTITY_GROUP) return owner <= TCS_ENTITY_REMOTE;
  if (owner == TCS_ENTITY_GROUP) return true;
  return owner < owned;
}

namespace {

// A name's position is its code plus one, as the table starts at -1: code 0 is at index 1,
// StatRunning. Names must stay in code order.
const char *const status_names[] = {
    "StatNil",          "StatRunning",        "StatExecBreak",       "StatStepped",
    "StatException",    "StatHalted",         "StatExited",          "StatTerminated",
    "StatNoProcess",    "StatNeedInput",      "StatNeedDirCmd",      "StatHardBreak",
    "StatFailure",      "StatExecDone",       "StatSysCall",         "StatNewProcess",
    "StatPollAgain",    "StatStepping",       "StatProfFull",        "StatReset",
    "StatIllegal1",     "StatIllegal2",       "StatPending",         "StatGroupHalted",
    "StatSystemHalted", "StatMappingChanged", "StatNeedCheckStatus", "StatSystemResumed",
    "StatZombie",       "StatTraceBegin",     "StatTraceEnd",        "StatNoAccess",
};
const i32 first_status = -1;
const i32 status_count = (i32)(sizeof status_names / sizeof status_names[0]);

}  // namespace

const char *tcs_status_name(i32 code) {
  // Shared by all calls, so the text for an unknown code lasts until the next unknown one. The
  // longest, with -2147483648, takes 26 characters and the terminating zero.
  static char unknown[32];
  if (code >= first_status && code < first_status + status_count)
    return status_names[code - first_status];
  gen_snprintf(unknown, sizeof unknown, "Unknown status %d", code);
  return unknown;
}

i32 tcs_status_from_name(const char *name) {
  if (!gen_has_prefix(name, "Stat") || name == nullptr) return -1;
  // Starts after StatNil, whose code -1 is also the answer for an unknown name.
  for (i32 i = 1; i < status_count; i++)
    if (strcmp(name, status_names[i]) == 0) return first_status + i;
  return -1;
}

namespace {

bool starts_with(const char *p, const char *prefix) {
  return strncmp(p, prefix, strlen(prefix)) == 0;
}

// Whether the parser would read the name back as it is: it ends at the
// first '=', white space before it is skipped, '}' ends the entity, and the
// entity's flags and parent come before the first name.
bool name_prints_back(const char *name) {
  if (name == nullptr || strchr(name, '=') != nullptr || gen_isspace((unsigned char)name[0]) ||
      name[0] == '}' || starts_with(name, "[full]") || starts_with(name, "[death]") ||
      starts_with(name, "Parent_")) {
    gen_warning("Entity attribute \"%s\" has no text form; left out.", name != nullptr ? name : "");
    return false;
  }
  return true;
}

bool has_text_form(i32 type) {
  return type == TCS_ENTITY_REMOTE || (type >= TCS_ENTITY_CPU && type <= TCS_ENTITY_GROUP);
}

// Writes id, flag, parent and attributes in the order in which parse_entity expects them. A full
// entity with id text X and a u32 attribute n of 16 becomes {X [full] n=u32:0x10, }.
void format_entity(const TCS_ENTITY &entity, UTString *text) {
  *text += "{";
  entity.id.format(text);
  // A partial entity gets no mark, which parse_entity takes as its default.
  if (entity.death)
    *text += " [death]";
  else if (!entity.partial)
    *text += " [full]";
  if (entity.parent != TCS_ID::nullId && has_text_form(entity.parent.getType())) {
    *text += " Parent_";
    entity.parent.format(text);
  } else if (entity.parent != TCS_ID::nullId) {
    gen_warning("Entity parent of type %d has no text form; left out.", entity.parent.getType());
  }
  *text += " ";
  for (u32 i = 0; i < entity.num_bool_items; i++)
    if (name_prints_back(entity.bool_items[i].name))
      text->appendf("%s=%s, ", entity.bool_items[i].name,
                    entity.bool_items[i].value ? "true" : "false");
  // The u32: in front is what tells these from the u64 values, which start directly with 0x;
  // parse_value chooses the type by the first character.
  for (u32 i = 0; i < entity.num_uint32_items; i++)
    if (name_prints_back(entity.uint32_items[i].name))
      text->appendf("%s=u32:0x%x, ", entity.uint32_items[i].name, entity.uint32_items[i].value);
  for (u32 i = 0; i < entity.num_uint64_items; i++)
    if (name_prints_back(entity.uint64_items[i].name))
      text->appendf("%s=0x%llx, ", entity.uint64_items[i].name,
                    (unsigned long long)entity.uint64_items[i].value);
  for (u32 i = 0; i < entity.num_string_items; i++) {
    if (!name_prints_back(entity.string_items[i].name)) continue;
    // A null string is written as an empty one, so reading the text back gives an empty string.
    char *quoted =
        gen_dquote(entity.string_items[i].value != nullptr ? entity.string_items[i].value : "");
    text->appendf("%s=%s, ", entity.string_items[i].name, quoted);
    gen_free_hook(quoted);
  }
  *text += "}\n";
}

}  // namespace

char *tcs_entity_list_format(const TCS_ENTITY_LIST *list) {
  UTString text;
  for (u32 i = 0; i < list->count; i++) {
    const TCS_ENTITY &entity = list->entities[i];
    if (!has_text_form(entity.getType())) {
      gen_warning("Entity of type %d has no text form; left out.", entity.getType());
      continue;
    }
    format_entity(entity, &text);
  }
  return gen_strdup(text.text());
}

namespace {

// Returns false so that a parser can report and fail in one return statement.
bool parse_error(const char *what) {
  gen_error("Invalid TCS_ENTITY string, %s", what);
  return false;
}

const char *skip_space(const char *p) {
  while (*p != '\0' && gen_isspace((unsigned char)*p)) p++;
  return p;
}

// A double-quoted value up to its first unescaped closing quote, which a ','
// must follow.
bool parse_string(TCS_ENTITY *entity, ItemPlaces *places, const char *name, const char **cursor) {
  const char *value = *cursor;
  // Starts behind the opening quote. A backslash takes the next character along, so an escaped
  // quote doesn't end the value; one at the very end of the text counts alone, or the scan would
  // step over the terminating zero.
  const char *q = value + 1;
  while (*q != '\0' && *q != '"') q += (q[0] == '\\' && q[1] != '\0') ? 2 : 1;
  if (*q != '"' || q[1] != ',') return parse_error("wrong string format.");
  // The length covers both quotes, since gen_unquote is given the quoted form.
  char *quoted = gen_strndup(value, (int)(q + 1 - value));
  char *plain = gen_unquote(quoted);
  places->set(ITEM_ARRAY(*entity, string), 's', name, (const char *)plain);
  // store_value has made its own copy, so both temporaries can go.
  gen_free_hook(plain);
  gen_free_hook(quoted);
  *cursor = q + 1;
  return true;
}

// The first character selects the type: a quote for a string, 0 for u64, t or f for bool, u for
// u32. On success the cursor is just behind the value; on failure it hasn't moved and the error
// has been reported.
bool parse_value(TCS_ENTITY *entity, ItemPlaces *places, const char *name, const char **cursor) {
  const char *value = *cursor;
  char *end;
  switch (*value) {
    case '"':
      return parse_string(entity, places, name, cursor);
    case '0': {
      u64 number = gen_strtoull(value, &end, 16);
      if (end == value) return parse_error("wrong u64 format.");
      places->set(ITEM_ARRAY(*entity, uint64), 'q', name, number);
      *cursor = end;
      return true;
    }
    case 't':
    case 'f': {
      bool truth = starts_with(value, "true");
      if (!truth && !starts_with(value, "false")) return parse_error("wrong bool type.");
      places->set(ITEM_ARRAY(*entity, bool), 'b', name, (u8)(truth ? 1 : 0));
      *cursor = value + (truth ? 4 : 5);
      return true;
    }
    case 'u': {
      const char *digits = value + 4;
      u32 number = starts_with(value, "u32:") ? gen_strtoul(digits, &end, 16) : 0;
      // The prefix test must come first, because end is not set when the prefix is missing.
      if (!starts_with(value, "u32:") || end == digits) return parse_error("wrong u32 format.");
      places->set(ITEM_ARRAY(*entity, uint32), 'u', name, number);
      *cursor = end;
      return true;
    }
    default:
      return parse_error("unknown value type.");
  }
}

// The attributes up to the closing brace, each "name=value" and a ','.
bool parse_attributes(TCS_ENTITY *entity, const char **cursor) {
  const char *p = skip_space(*cursor);
  ItemPlaces places;
  // Text that stops without a closing brace also leaves the loop, as no '=' is found in what
  // remains.
  while (*p != '}') {
    const char *equals = strchr(p, '=');
    if (equals == nullptr) return parse_error("no value for name.");
    const char *value = equals + 1;
    // An empty string still needs its two quotes; nothing at all after the '=' is an error.
    if (*value == '\0' || *value == ',' || *value == '}') return parse_error("NULL value.");
    char *name = gen_strndup(p, (int)(equals - p));
    bool read = parse_value(entity, &places, name, &value);
    // Freed before the result is checked, so the failing path releases it as well; the item has
    // its own copy.
    gen_free_hook(name);
    if (!read) return false;
    // The comma may be missing after a number or a bool, while parse_string has already insisted
    // on it.
    if (*value == ',') value++;
    p = skip_space(value);
  }
  *cursor = p + 1;
  return true;
}

// The cursor moves only on success. After a failure the entity may be partly filled, and
// tcs_entity_list_parse drops it.
bool parse_entity(const char **cursor, TCS_ENTITY *entity) {
  const char *p = *cursor;
  if (*p != '{') return parse_error("missing leading '{'.");
  if (!TCS_ID::parse(p + 1, &p, &entity->id)) return false;
  p = skip_space(p);
  entity->partial = 1;
  if (starts_with(p, "[full]")) {
    entity->partial = 0;
    p += 6;
  } else if (starts_with(p, "[death]")) {
    entity->partial = 0;
    entity->death = 1;
    p += 7;
  }
  p = skip_space(p);
  // The prefix is 7 characters long. Without it the second condition isn't evaluated, and the
  // entity keeps the parent it had.
  if (starts_with(p, "Parent_") && !TCS_ID::parse(p + 7, &p, &entity->parent)) return false;
  if (!parse_attributes(entity, &p)) return false;
  *cursor = p;
  return true;
}

}  // namespace

// Appends to whatever out already holds. Entities read before an error stay in it, so a false
// result doesn't mean that out is unchanged; text with only white space gives true.
bool tcs_entity_list_parse(const char *text, TCS_ENTITY_LIST *out) {
  for (const char *p = skip_space(text); *p != '\0'; p = skip_space(p)) {
    TCS_ENTITY entity;
    if (!parse_entity(&p, &entity)) return false;
    out->append(entity);
  }
  return true;
}
