// JsNode: the program's JSON value, a tree of nulls, booleans, 64-bit
// integers, strings, objects and arrays built by free functions.
//
// A node owns everything below it and belongs to at most one parent; JsFree
// of the root frees the whole tree. Every record, key, text and pointer array
// comes from the allocation hooks and goes back through gen_free_hook.
// Getters hand out borrowed pointers into the tree, valid until the tree is
// changed or freed; on failure they leave their output untouched and check no
// ranges (300 read as a u8 gives 44).
#ifndef JSON_VALUE_H
#define JSON_VALUE_H

#include <stddef.h>

#include "gen_types.h"

enum JsType : u32 { JS_NULL = 0, JS_BOOL = 1, JS_INT64 = 2, JS_STRING = 3, JS_OBJECT = 4, JS_ARRAY = 5 };

struct JsNode;

// A member record and its key are one block: the key's copy lies behind the
// record.
struct JsMember {
  char *key;      // never NULL
  JsNode *value;  // never NULL
  u32 hash;       // of the whole key: most mismatches fail on it
};

struct JsNode {
  u32 type;
  union {
    u64 boolean;   // any non-zero word reads as true
    i64 int64;     // unsigned values are kept as the same 64 bits
    char *string;  // may be NULL
    struct {
      // In insertion order. From 128 members of capacity on, the same
      // block holds a hash index of the keys behind the pointers.
      JsMember **members;
      u32 count;
      u32 capacity;
    } object;
    struct {
      JsNode **items;
      u32 count;
      u32 capacity;
    } array;
  } value;
};

// Constructors: the caller owns the new node. Containers start empty with
// room for 4 entries and double when full.
JsNode *JsNewNode(u32 type);
JsNode *JsNewNull(void);
JsNode *JsNewBool(u8 value);
JsNode *JsNewInt64(i64 value);
JsNode *JsNewString(const char *text);  // a copy; NULL stays NULL
JsNode *JsNewStringAdopt(char *text);   // takes over a text from gen_calloc_hook
JsNode *JsNewArray(void);
JsNode *JsNewObject(void);
void JsFree(JsNode *node);  // NULL is ignored

// Arrays. The appends return false when the array or the values are NULL or
// the node is not an array; they adopt or copy their items.
bool JsArrayAppendRaw(JsNode *array, JsNode *node);  // checks nothing
bool JsArrayAppend(JsNode *array, JsNode *node);
bool JsArrayAppendInt8s(JsNode *array, const i8 *values, u32 n);
bool JsArrayAppendInt16s(JsNode *array, const i16 *values, u32 n);
bool JsArrayAppendInt32s(JsNode *array, const i32 *values, u32 n);
bool JsArrayAppendInt64s(JsNode *array, const i64 *values, u32 n);
bool JsArrayAppendUInt64s(JsNode *array, const u64 *values, u32 n);
bool JsArrayAppendStrings(JsNode *array, const char *const *texts, u32 n);

// Copies items start to start + n - 1. False, copying nothing, when an
// argument is NULL, the node is not an array, n is 0 (or start + n wraps) or
// the array is too short; false after copying the items before the first one
// of the wrong type.
bool JsArrayGetUInt8s(const JsNode *array, u32 start, u8 *out, u32 n);
bool JsArrayGetUInt16s(const JsNode *array, u32 start, u16 *out, u32 n);
bool JsArrayGetUInt32s(const JsNode *array, u32 start, u32 *out, u32 n);
bool JsArrayGetInt64s(const JsNode *array, u32 start, i64 *out, u32 n);
bool JsArrayGetUInt64s(const JsNode *array, u32 start, u64 *out, u32 n);
bool JsArrayGetStrings(const JsNode *array, u32 start, const char **out, u32 n);

// The hash an object's index gives a key of length bytes: every byte, mixed
// with seed. The index uses JsKeySeed, drawn once per process, so that
// keys a peer chooses cannot be made to share a probe run.
u32 JsKeyHash(u64 seed, const char *key, size_t length);
u64 JsKeySeed(void);

// Objects. Keys compare byte for byte; lookups find the first member with the
// key. JsObjectAdd appends without looking for the key; JsObjectSet replaces
// the value of an existing member in place. Both copy the key and adopt the
// node when they succeed, and take nothing when they fail.
int JsObjectFind(const JsNode *object, const char *key);  // index or -1
bool JsObjectAdd(JsNode *object, const char *key, JsNode *node);
bool JsObjectSet(JsNode *object, const char *key, JsNode *node);
bool JsObjectGet(const JsNode *object, const char *key, JsNode **out);
// Hands the value to *out, or frees it when out is NULL; later members move
// down one place.
bool JsObjectRemove(JsNode *object, const char *key, JsNode **out);

bool JsObjectAddInt64(JsNode *object, const char *key, i64 value);
bool JsObjectAddUInt64(JsNode *object, const char *key, u64 value);
bool JsObjectAddInt32(JsNode *object, const char *key, i32 value);
bool JsObjectAddUInt32(JsNode *object, const char *key, u32 value);
bool JsObjectAddUInt16(JsNode *object, const char *key, u16 value);
bool JsObjectAddUInt8(JsNode *object, const char *key, u8 value);
bool JsObjectAddBool(JsNode *object, const char *key, u8 value);
bool JsObjectAddString(JsNode *object, const char *key, const char *text);
bool JsObjectAddNull(JsNode *object, const char *key);

// Integer getters store the low bits of an int64 member.
bool JsObjectGetInt64(const JsNode *object, const char *key, i64 *out);
bool JsObjectGetUInt64(const JsNode *object, const char *key, u64 *out);
bool JsObjectGetInt32(const JsNode *object, const char *key, i32 *out);
bool JsObjectGetUInt32(const JsNode *object, const char *key, u32 *out);
bool JsObjectGetInt16(const JsNode *object, const char *key, i16 *out);
bool JsObjectGetUInt16(const JsNode *object, const char *key, u16 *out);
bool JsObjectGetInt8(const JsNode *object, const char *key, i8 *out);
bool JsObjectGetUInt8(const JsNode *object, const char *key, u8 *out);
bool JsObjectGetBool(const JsNode *object, const char *key, u8 *out);  // 1 or 0
// The node's text pointer, which may be NULL.
bool JsObjectGetString(const JsNode *object, const char *key, const char **out);

#endif
