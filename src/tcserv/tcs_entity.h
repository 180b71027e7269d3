// Entity records of the target model: an entity named by a TCS_ID, its
// parent and its named attributes of five kinds; whole descriptions ("full")
// or change sets ("partial"), and entities that announce their end
// ("death"). Also the collections that hold them, the ownership rule between
// entity types, the run-state names and a one-line-per-entity text form.
#ifndef TCS_ENTITY_H
#define TCS_ENTITY_H

#include "gen_types.h"
#include "tcs_id.h"
#include "ut_list.h"
#include "ut_splay.h"

// One named attribute. The name, and a string value, are owned heap strings.
template <class V>
struct TcsEntityItem {
  TcsEntityItem() {}
  TcsEntityItem(const TcsEntityItem &other) { *this = other; }
  TcsEntityItem &operator=(const TcsEntityItem &other);
  ~TcsEntityItem();

  char *name = nullptr;
  V value{};
};

typedef TcsEntityItem<u8> TCS_BOOL_ITEM;
typedef TcsEntityItem<u32> TCS_UINT32_ITEM;
typedef TcsEntityItem<char *> TCS_STRING_ITEM;
typedef TcsEntityItem<TCS_ID> TCS_ID_ITEM;
typedef TcsEntityItem<u64> TCS_UINT64_ITEM;

class TCS_ENTITY {
 public:
  TCS_ENTITY() {}
  TCS_ENTITY(TCS_ID id, TCS_ID parent, u8 partial, u8 death)
      : id(id), parent(parent), partial(partial), death(death) {}
  TCS_ENTITY(const TCS_ENTITY &other) { copyFrom(other); }
  TCS_ENTITY &operator=(const TCS_ENTITY &other);
  ~TCS_ENTITY() { freeArrays(); }

  TCS_ID getId() const { return id; }
  TCS_ID getParent() const { return parent; }
  i32 getType() const { return id.getType(); }
  u32 getNumItems() const;
  bool isPartial() const { return partial != 0; }
  bool isDeath() const { return death != 0; }

  // Replace the value of the item of that name, or append a new item.
  bool setBool(const char *name, u8 value);
  bool setUint32(const char *name, u32 value);
  bool setUint64(const char *name, u64 value);
  bool setString(const char *name, const char *value);
  bool setTcsId(const char *name, TCS_ID value);

  // True and the value when the item exists (a string as the stored
  // pointer); else false and, when out is given, partialDefault for a partial
  // entity or fullDefault for a full one.
  bool getBool(const char *name, u8 *out, u8 partialDefault, u8 fullDefault) const;
  bool getUint32(const char *name, u32 *out, u32 partialDefault, u32 fullDefault) const;
  bool getUint64(const char *name, u64 *out, u64 partialDefault, u64 fullDefault) const;
  bool getString(const char *name, const char **out, const char *partialDefault,
                 const char *fullDefault) const;
  bool getTcsId(const char *name, TCS_ID *out, TCS_ID partialDefault, TCS_ID fullDefault) const;

  // Ids, parents, death flags and every item alike; the partial flag is not
  // compared.
  bool operator==(const TCS_ENTITY &other) const;
  bool operator!=(const TCS_ENTITY &other) const { return !(*this == other); }
  // Takes over the parent and every item of from; refused for another id.
  bool merge(const TCS_ENTITY &from);
  // Sets into delta the items that are new or changed from old to new;
  // false when an item was removed, the parents differ or either is dead.
  static bool makeDelta(TCS_ENTITY *delta, const TCS_ENTITY *oldEntity,
                        const TCS_ENTITY *newEntity);

  TCS_ID id = TCS_ID::nullId;
  TCS_ID parent = TCS_ID::nullId;
  u8 partial = 0;
  u8 death = 0;
  u32 num_bool_items = 0;
  u32 bool_item_slots = 0;
  TCS_BOOL_ITEM *bool_items = nullptr;
  u32 num_uint32_items = 0;
  u32 uint32_item_slots = 0;
  TCS_UINT32_ITEM *uint32_items = nullptr;
  u32 num_string_items = 0;
  u32 string_item_slots = 0;
  TCS_STRING_ITEM *string_items = nullptr;
  u32 num_tcs_id_items = 0;
  u32 tcs_id_item_slots = 0;
  TCS_ID_ITEM *tcs_id_items = nullptr;
  u32 num_uint64_items = 0;
  u32 uint64_item_slots = 0;
  TCS_UINT64_ITEM *uint64_items = nullptr;

 private:
  void copyFrom(const TCS_ENTITY &other);
  void freeArrays();
};

// A counted array of entities held by value.
class TCS_ENTITY_LIST {
 public:
  TCS_ENTITY_LIST() {}
  TCS_ENTITY_LIST(const TCS_ENTITY_LIST &other);
  TCS_ENTITY_LIST &operator=(const TCS_ENTITY_LIST &) = delete;
  ~TCS_ENTITY_LIST() { clear(); }

  void clear();
  u32 getCount() const { return count; }
  void append(const TCS_ENTITY &entity);
  TCS_ENTITY *find(TCS_ID id) const;
  u32 countOfType(i32 type) const;
  // A new array (delete[] by the caller) of the entities of that type, or
  // NULL with *count 0 when there are none.
  TCS_ENTITY **ofType(i32 type, u32 *count) const;
  // False when slot does not point into the array.
  bool replaceAt(TCS_ENTITY *slot, const TCS_ENTITY &entity);
  // The last entity moves into the freed slot.
  bool removeAt(TCS_ENTITY *slot);

  u32 count = 0;
  u32 entity_slots = 0;
  TCS_ENTITY *entities = nullptr;

 private:
  bool holds(const TCS_ENTITY *slot) const;
};

// Entities by id, each owned by the map.
class TCS_ENTITY_MAP {
 public:
  TCS_ENTITY_MAP() {}
  TCS_ENTITY_MAP(const TCS_ENTITY_MAP &) = delete;
  TCS_ENTITY_MAP &operator=(const TCS_ENTITY_MAP &) = delete;
  ~TCS_ENTITY_MAP() { clear(); }

  static TCS_ENTITY_MAP *fromList(const TCS_ENTITY_LIST &list);
  TCS_ENTITY *find(TCS_ID id);
  // A new id is stored (modified false); a partial entity is merged into the
  // stored one; a full one replaces it unless it is alive and equal (then
  // nothing changes and the result is false).
  bool addOrMerge(const TCS_ENTITY *entity, u8 *modified);
  bool erase(TCS_ID id);
  static void eraseIfAny(TCS_ENTITY_MAP *map, TCS_ID id);
  void clear();
  u32 count() { return entities_.count(); }
  // Fills out (a new list when NULL) with value nodes pointing to the stored
  // entities of that type, in id order; the caller deletes the nodes.
  UTList *collectByType(UTList *out, i32 type);
  // Brings the map up to date with list and turns list into the changes;
  // with dropUnchanged entities that changed nothing leave the list.
  static void update(TCS_ENTITY_MAP **map, TCS_ENTITY_LIST *list, u8 dropUnchanged);

 private:
  UTSplayMap<TCS_ID, TCS_ENTITY *> entities_;
};

// Lists of entities held by value. The nodes own their entities, so they
// are freed by the functions here, never by UTList's deleting operations.
struct TcsEntityNode : UTListNode {
  TCS_ENTITY entity;
};
TcsEntityNode *tcs_entity_list_append(UTList *list, const TCS_ENTITY &entity);
bool tcs_entity_node_equal(const TcsEntityNode *a, const TcsEntityNode *b);
// Entities have no order of their own; a caller's order: negative, 0 or
// positive as a sorts before, with or after b.
typedef int (*TcsEntityComparator)(const TCS_ENTITY &a, const TCS_ENTITY &b);
// The comparator for UTList::sort of an entity list: applies the
// TcsEntityComparator passed as the context to the entities of the two nodes.
int tcs_entity_node_compare_with(void *entityComparator, const void *a, const void *b);
// Frees every node of the list with its entity.
void tcs_entity_list_free(UTList *list);
// Frees the nodes of to, then copies every entity of from, in order.
void tcs_entity_list_assign(UTList *to, const UTList *from);
// Frees every node whose entity equals the one before it.
void tcs_entity_list_unique(UTList *list);
// In a list of value nodes pointing to entities: the first with that id.
TCS_ENTITY *tcs_entity_find_in_list(const UTList *list, TCS_ID id);

// Plain records kept beside the entity records, zero-filled when made; they
// carry no behaviour of their own.
struct TcsSixWordRecord {
  u32 words[6] = {};
};
struct TcsWordRecord {
  u32 word = 0;
};
// Owns its text, a block of the allocation hooks, and frees it when it goes.
struct TcsStringRecord {
  TcsStringRecord() {}
  ~TcsStringRecord();
  TcsStringRecord(const TcsStringRecord &) = delete;
  TcsStringRecord &operator=(const TcsStringRecord &) = delete;

  char *text = nullptr;
};

bool tcs_entity_type_owns(i32 owner, i32 owned);
// Codes without a name format "Unknown status %d" into one static buffer.
const char *tcs_status_name(i32 code);
// -1 for "StatNil" and every text that names no run state.
i32 tcs_status_from_name(const char *name);

// The text form: one line "{id [full] Parent_id name=value, }" per entity, as
// a new heap string. Entities whose type has no id form are left out with a
// warning, since no parser could read them back; so is the parent part of an
// entity whose parent has no id form.
char *tcs_entity_list_format(const TCS_ENTITY_LIST *list);
// Appends the entities of text to out; errors are reported and give false,
// keeping the entities read before.
bool tcs_entity_list_parse(const char *text, TCS_ENTITY_LIST *out);

#endif
