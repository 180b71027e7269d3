#include "json_value.h"

#include <stdint.h>
#include <string.h>

#include "gen_alloc.h"
#include "gen_process.h"
#include "gen_string.h"
#include "plat_clock.h"

// ---------------------------------------------------------------- nodes

JsNode *JsNewNode(u32 type) {
  JsNode *node = (JsNode *)gen_calloc_hook(1, sizeof(JsNode));
  node->type = type;
  return node;
}

JsNode *JsNewNull(void) { return JsNewNode(JS_NULL); }

JsNode *JsNewBool(u8 value) {
  JsNode *node = JsNewNode(JS_BOOL);
  node->value.boolean = value;
  return node;
}

JsNode *JsNewInt64(i64 value) {
  JsNode *node = JsNewNode(JS_INT64);
  node->value.int64 = value;
  return node;
}

JsNode *JsNewString(const char *text) { return JsNewStringAdopt(gen_strdup(text)); }

JsNode *JsNewStringAdopt(char *text) {
  JsNode *node = JsNewNode(JS_STRING);
  node->value.string = text;
  return node;
}

static const u32 kFirstCapacity = 4;

JsNode *JsNewArray(void) {
  JsNode *node = JsNewNode(JS_ARRAY);
  node->value.array.items = (JsNode **)gen_calloc_hook(kFirstCapacity, sizeof(JsNode *));
  node->value.array.capacity = kFirstCapacity;
  return node;
}

JsNode *JsNewObject(void) {
  JsNode *node = JsNewNode(JS_OBJECT);
  node->value.object.members = (JsMember **)gen_calloc_hook(kFirstCapacity, sizeof(JsMember *));
  node->value.object.capacity = kFirstCapacity;
  return node;
}

static void free_member(JsMember *member) {
  JsFree(member->value);
  gen_free_hook(member);  // the key lies in the same block
}

void JsFree(JsNode *node) {
  if (node == NULL) return;
  switch (node->type) {
    case JS_STRING: gen_free_hook(node->value.string); break;
    case JS_OBJECT:
      for (u32 i = 0; i < node->value.object.count; i++) free_member(node->value.object.members[i]);
      gen_free_hook(node->value.object.members);  // with its index
      break;
    case JS_ARRAY:
      for (u32 i = 0; i < node->value.array.count; i++) JsFree(node->value.array.items[i]);
      gen_free_hook(node->value.array.items);
      break;
    default: break;
  }
  gen_free_hook(node);
}

// The slot for one more pointer at the end of a container's array, doubling
// the array when it is full. A container made by JsNewNode has no array yet.
template <typename T>
static T **slot_for_append(T **&slots, u32 count, u32 &capacity) {
  if (count == capacity) {
    u32 grown = capacity == 0 ? kFirstCapacity : capacity * 2;
    slots = (T **)gen_realloc_array(slots, grown, sizeof(T *));
    capacity = grown;
  }
  return &slots[count];
}

// ---------------------------------------------------------------- arrays

bool JsArrayAppendRaw(JsNode *array, JsNode *node) {
  *slot_for_append(array->value.array.items, array->value.array.count, array->value.array.capacity) = node;
  array->value.array.count++;
  return true;
}

static bool is_array(const JsNode *node) { return node != NULL && node->type == JS_ARRAY; }
static bool is_object(const JsNode *node) { return node != NULL && node->type == JS_OBJECT; }

bool JsArrayAppend(JsNode *array, JsNode *node) {
  if (!is_array(array) || node == NULL) return false;
  return JsArrayAppendRaw(array, node);
}

template <typename T>
static bool append_integers(JsNode *array, const T *values, u32 n) {
  if (!is_array(array) || values == NULL) return false;
  for (u32 i = 0; i < n; i++) JsArrayAppendRaw(array, JsNewInt64((i64)values[i]));
  return true;
}

bool JsArrayAppendInt8s(JsNode *array, const i8 *values, u32 n) { return append_integers(array, values, n); }
bool JsArrayAppendInt16s(JsNode *array, const i16 *values, u32 n) { return append_integers(array, values, n); }
bool JsArrayAppendInt32s(JsNode *array, const i32 *values, u32 n) { return append_integers(array, values, n); }
bool JsArrayAppendInt64s(JsNode *array, const i64 *values, u32 n) { return append_integers(array, values, n); }
bool JsArrayAppendUInt64s(JsNode *array, const u64 *values, u32 n) { return append_integers(array, values, n); }

bool JsArrayAppendStrings(JsNode *array, const char *const *texts, u32 n) {
  if (!is_array(array) || texts == NULL) return false;
  for (u32 i = 0; i < n; i++) JsArrayAppendRaw(array, JsNewString(texts[i]));
  return true;
}

// Copies items start to start + n - 1 through take(item, &out[i]), which
// answers false for an item of the wrong type.
template <typename T, typename Take>
static bool get_items(const JsNode *array, u32 start, T *out, u32 n, Take take) {
  if (!is_array(array) || out == NULL) return false;
  u32 stop = start + n;
  if (stop <= start || array->value.array.count < stop) return false;
  for (u32 i = 0; i < n; i++)
    if (!take(array->value.array.items[start + i], &out[i])) return false;
  return true;
}

template <typename T>
static bool get_integers(const JsNode *array, u32 start, T *out, u32 n) {
  return get_items(array, start, out, n, [](const JsNode *item, T *slot) {
    if (item->type != JS_INT64) return false;
    *slot = (T)item->value.int64;
    return true;
  });
}

bool JsArrayGetUInt8s(const JsNode *array, u32 start, u8 *out, u32 n) { return get_integers(array, start, out, n); }
bool JsArrayGetUInt16s(const JsNode *array, u32 start, u16 *out, u32 n) { return get_integers(array, start, out, n); }
bool JsArrayGetUInt32s(const JsNode *array, u32 start, u32 *out, u32 n) { return get_integers(array, start, out, n); }
bool JsArrayGetInt64s(const JsNode *array, u32 start, i64 *out, u32 n) { return get_integers(array, start, out, n); }
bool JsArrayGetUInt64s(const JsNode *array, u32 start, u64 *out, u32 n) { return get_integers(array, start, out, n); }

bool JsArrayGetStrings(const JsNode *array, u32 start, const char **out, u32 n) {
  return get_items(array, start, out, n, [](const JsNode *item, const char **slot) {
    if (item->type != JS_STRING) return false;
    *slot = item->value.string;
    return true;
  });
}

// ---------------------------------------------------------------- objects

// Every byte of the key, mixed with seed: keys that share their ends and
// length (numbered members) are common, and must not share a hash.
u32 JsKeyHash(u64 seed, const char *key, size_t length) {
  u64 mixed = seed ^ 0x9E3779B97F4A7C15ULL ^ length;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    u64 word;
    memcpy(&word, key + i, 8);
    mixed = (mixed ^ word) * 0xFF51AFD7ED558CCDULL;
    mixed ^= mixed >> 32;
  }
  // The last bytes: the final eight of a longer key (some again), else
  // the key's few bytes one by one.
  u64 last = 0;
  if (length >= 8)
    memcpy(&last, key + length - 8, 8);
  else
    for (size_t j = 0; j < length; j++) last |= (u64)(unsigned char)key[j] << (8 * j);
  mixed = (mixed ^ last) * 0xC4CEB9FE1A85EC53ULL;
  mixed ^= mixed >> 29;
  mixed = (mixed ^ seed) * 0xFF51AFD7ED558CCDULL;
  mixed ^= mixed >> 32;
  return (u32)mixed;
}

// Drawn from the clock, the process id and where the program, its heap and
// its stack were placed.
static u64 draw_key_seed(void) {
  int on_stack = 0;
  void *block = gen_calloc_hook(1, 16);
  u64 parts[] = {plat_wall_clock_ns(), plat_tsc(), gen_getpid(), (u64)(uintptr_t)&on_stack,
                 (u64)(uintptr_t)block, (u64)(uintptr_t)&draw_key_seed};
  gen_free_hook(block);
  u64 seed = 0x243F6A8885A308D3ULL;
  for (u64 part : parts) {
    seed = (seed ^ part) * 0x9E3779B97F4A7C15ULL;
    seed ^= seed >> 31;
  }
  return seed;
}

u64 JsKeySeed(void) {
  static const u64 seed = draw_key_seed();
  return seed;
}

// The key's hash as the index uses it, under this process's seed, so that
// a peer cannot choose keys that all land on one probe run. *length
// receives the key's length.
static u32 key_hash(const char *key, size_t *length) {
  *length = strlen(key);
  return JsKeyHash(JsKeySeed(), key, *length);
}

// Objects with room for this many members keep a hash index in their member
// block, behind the pointers; smaller ones (cookies and replies have tens of
// members) are searched member by member, which costs them less.
static const u32 kIndexedCapacity = 128;

static bool has_index(const JsNode *object) { return object->value.object.capacity >= kIndexedCapacity; }

// Twice the capacity, a power of two: capacities start at 4 and double.
static u32 index_slots(const JsNode *object) { return object->value.object.capacity * 2; }

static u32 *index_of(const JsNode *object) { return (u32 *)(object->value.object.members + object->value.object.capacity); }

// The low bits of a slot hold the member's index + 1 (0: free), as many as
// the capacity needs; the bits above them hold the same bits of the key's
// hash, so that most probes past another key need no visit to that member
// and the index stays small enough for the caches.
static u32 member_bits(const JsNode *object) { return (u32)(((u64)object->value.object.capacity << 1) - 1); }

static u32 slot_entry(const JsNode *object, u32 hash, u32 member) {
  return (hash & ~member_bits(object)) | (member + 1);
}

static void index_insert(JsNode *object, u32 hash, u32 member) {
  u32 *index = index_of(object);
  u32 mask = index_slots(object) - 1;
  u32 slot = hash & mask;
  while (index[slot] != 0) slot = (slot + 1) & mask;
  index[slot] = slot_entry(object, hash, member);
}

static void index_members(JsNode *object) {
  memset(index_of(object), 0, index_slots(object) * sizeof(u32));
  for (u32 i = 0; i < object->value.object.count; i++) index_insert(object, object->value.object.members[i]->hash, i);
}

// Doubles the member block; a block of the indexed size gets its index
// built anew, in member order, which reads the members one after another.
static void grow_members(JsNode *object) {
  JsMember **old = object->value.object.members;
  u32 capacity = object->value.object.capacity;
  u32 grown = capacity == 0 ? kFirstCapacity : capacity * 2;
  if (grown < kIndexedCapacity) {
    object->value.object.members = (JsMember **)gen_realloc_array(old, grown, sizeof(JsMember *));
    object->value.object.capacity = grown;
    return;
  }
  // The pointers, then two 32-bit index slots per pointer.
  JsMember **members = (JsMember **)gen_calloc_hook(gen_size_to_u32((u64)grown * 2, UINT32_MAX), sizeof(JsMember *));
  memcpy(members, old, object->value.object.count * sizeof(JsMember *));
  object->value.object.members = members;
  object->value.object.capacity = grown;
  index_members(object);
  gen_free_hook(old);
}

static bool member_has_key(const JsMember *member, const char *key, u32 hash) {
  return member->hash == hash && strcmp(member->key, key) == 0;
}

// The index of the first member with key, whose hash is given, or -1. A
// key added twice has two entries on its probe sequence, in no set order:
// the lowest member index wins.
static int find_member(const JsNode *object, const char *key, u32 hash) {
  JsMember **members = object->value.object.members;
  if (!has_index(object)) {
    for (u32 i = 0; i < object->value.object.count; i++)
      if (member_has_key(members[i], key, hash)) return (int)i;
    return -1;
  }
  const u32 *index = index_of(object);
  u32 mask = index_slots(object) - 1;
  u32 bits = member_bits(object);
  int found = -1;
  for (u32 slot = hash & mask; index[slot] != 0; slot = (slot + 1) & mask) {
    if ((index[slot] & ~bits) != (hash & ~bits)) continue;
    int member = (int)((index[slot] & bits) - 1);
    if ((found < 0 || member < found) && member_has_key(members[member], key, hash)) found = member;
  }
  return found;
}

int JsObjectFind(const JsNode *object, const char *key) {
  if (!is_object(object) || key == NULL) return -1;
  size_t length;
  return find_member(object, key, key_hash(key, &length));
}

// The member record carries its key's copy behind it, so that a member costs
// one block.
static void append_member(JsNode *object, const char *key, size_t length, u32 hash, JsNode *node) {
  JsMember *member = (JsMember *)gen_calloc_hook(1, gen_size_to_u32((u64)sizeof(JsMember) + length + 1, UINT32_MAX));
  member->key = (char *)(member + 1);
  memcpy(member->key, key, length);
  member->value = node;
  member->hash = hash;
  u32 count = object->value.object.count;
  if (count == object->value.object.capacity) grow_members(object);
  object->value.object.members[count] = member;
  object->value.object.count++;
  if (has_index(object)) index_insert(object, hash, count);
}

bool JsObjectAdd(JsNode *object, const char *key, JsNode *node) {
  if (!is_object(object) || key == NULL || node == NULL) return false;
  size_t length;
  u32 hash = key_hash(key, &length);
  append_member(object, key, length, hash, node);
  return true;
}

bool JsObjectSet(JsNode *object, const char *key, JsNode *node) {
  if (!is_object(object) || key == NULL || node == NULL) return false;
  size_t length;
  u32 hash = key_hash(key, &length);
  int index = find_member(object, key, hash);
  if (index < 0) {
    append_member(object, key, length, hash, node);
    return true;
  }
  JsMember *member = object->value.object.members[index];
  JsFree(member->value);
  member->value = node;
  return true;
}

bool JsObjectGet(const JsNode *object, const char *key, JsNode **out) {
  if (out == NULL) return false;
  int index = JsObjectFind(object, key);
  if (index < 0) return false;
  *out = object->value.object.members[index]->value;
  return true;
}

bool JsObjectRemove(JsNode *object, const char *key, JsNode **out) {
  int index = JsObjectFind(object, key);
  if (index < 0) return false;
  JsMember **members = object->value.object.members;
  JsMember *member = members[index];
  if (out != NULL)
    *out = member->value;
  else
    JsFree(member->value);
  gen_free_hook(member);
  u32 count = --object->value.object.count;
  memmove(&members[index], &members[index + 1], (count - (u32)index) * sizeof(JsMember *));
  members[count] = NULL;
  if (has_index(object)) index_members(object);  // the later members' places changed
  return true;
}

// Adds a member holding a node made for it; the node is freed when the add
// fails, so that a bad object costs nothing.
static bool add_new(JsNode *object, const char *key, JsNode *node) {
  if (JsObjectAdd(object, key, node)) return true;
  JsFree(node);
  return false;
}

bool JsObjectAddInt64(JsNode *object, const char *key, i64 value) { return add_new(object, key, JsNewInt64(value)); }
bool JsObjectAddUInt64(JsNode *object, const char *key, u64 value) {
  return add_new(object, key, JsNewInt64((i64)value));
}
bool JsObjectAddInt32(JsNode *object, const char *key, i32 value) { return add_new(object, key, JsNewInt64(value)); }
bool JsObjectAddUInt32(JsNode *object, const char *key, u32 value) { return add_new(object, key, JsNewInt64(value)); }
bool JsObjectAddUInt16(JsNode *object, const char *key, u16 value) { return add_new(object, key, JsNewInt64(value)); }
bool JsObjectAddUInt8(JsNode *object, const char *key, u8 value) { return add_new(object, key, JsNewInt64(value)); }
bool JsObjectAddBool(JsNode *object, const char *key, u8 value) { return add_new(object, key, JsNewBool(value)); }
bool JsObjectAddString(JsNode *object, const char *key, const char *text) {
  return add_new(object, key, JsNewString(text));
}
bool JsObjectAddNull(JsNode *object, const char *key) { return add_new(object, key, JsNewNull()); }

// The value under key when it has the type, else NULL.
static const JsNode *typed_member(const JsNode *object, const char *key, u32 type) {
  JsNode *value;
  if (!JsObjectGet(object, key, &value) || value->type != type) return NULL;
  return value;
}

template <typename T>
static bool get_integer(const JsNode *object, const char *key, T *out) {
  if (out == NULL) return false;
  const JsNode *value = typed_member(object, key, JS_INT64);
  if (value == NULL) return false;
  *out = (T)value->value.int64;
  return true;
}

bool JsObjectGetInt64(const JsNode *object, const char *key, i64 *out) { return get_integer(object, key, out); }
bool JsObjectGetUInt64(const JsNode *object, const char *key, u64 *out) { return get_integer(object, key, out); }
bool JsObjectGetInt32(const JsNode *object, const char *key, i32 *out) { return get_integer(object, key, out); }
bool JsObjectGetUInt32(const JsNode *object, const char *key, u32 *out) { return get_integer(object, key, out); }
bool JsObjectGetInt16(const JsNode *object, const char *key, i16 *out) { return get_integer(object, key, out); }
bool JsObjectGetUInt16(const JsNode *object, const char *key, u16 *out) { return get_integer(object, key, out); }
bool JsObjectGetInt8(const JsNode *object, const char *key, i8 *out) { return get_integer(object, key, out); }
bool JsObjectGetUInt8(const JsNode *object, const char *key, u8 *out) { return get_integer(object, key, out); }

bool JsObjectGetBool(const JsNode *object, const char *key, u8 *out) {
  if (out == NULL) return false;
  const JsNode *value = typed_member(object, key, JS_BOOL);
  if (value == NULL) return false;
  *out = value->value.boolean != 0;
  return true;
}

bool JsObjectGetString(const JsNode *object, const char *key, const char **out) {
  if (out == NULL) return false;
  const JsNode *value = typed_member(object, key, JS_STRING);
  if (value == NULL) return false;
  *out = value->value.string;
  return true;
}
