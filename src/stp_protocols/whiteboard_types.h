// The value records of the WhiteBoard protocol: one typed value of a named
// group, and the arrays of them that a Changes message carries. Strings are
// owned copies from the allocation hooks, as decoded strings are.
#ifndef WHITEBOARD_TYPES_H
#define WHITEBOARD_TYPES_H

#include "gen_alloc.h"
#include "gen_string.h"
#include "gen_types.h"
#include "ut_stringlist.h"

// The group and name every record carries.
class WhiteBoardEntry {
 public:
  WhiteBoardEntry() = default;
  WhiteBoardEntry(const char *group, const char *name) : _group(gen_strdup(group)), _name(gen_strdup(name)) {}
  WhiteBoardEntry(const WhiteBoardEntry &other) : WhiteBoardEntry(other._group, other._name) {}
  WhiteBoardEntry &operator=(const WhiteBoardEntry &other) {
    if (this != &other) {
      _group = gen_strdup_free(_group, other._group);
      _name = gen_strdup_free(_name, other._name);
    }
    return *this;
  }
  ~WhiteBoardEntry() {
    gen_free_hook(_group);
    gen_free_hook(_name);
  }
  const char *getGroup() const { return _group; }
  const char *getName() const { return _name; }

  char *_group = nullptr;
  char *_name = nullptr;
};

class BoolInfo : public WhiteBoardEntry {
 public:
  BoolInfo() = default;
  BoolInfo(const char *group, const char *name, u8 value) : WhiteBoardEntry(group, name), _value(value) {}
  u8 getValue() const { return _value; }

  u8 _value = 0;
};

class Int32Info : public WhiteBoardEntry {
 public:
  Int32Info() = default;
  Int32Info(const char *group, const char *name, i32 value) : WhiteBoardEntry(group, name), _value(value) {}
  i32 getValue() const { return _value; }

  i32 _value = 0;
};

class StringInfo : public WhiteBoardEntry {
 public:
  StringInfo() = default;
  StringInfo(const char *group, const char *name, const char *value)
      : WhiteBoardEntry(group, name), _value(gen_strdup(value)) {}
  StringInfo(const StringInfo &other) : StringInfo(other._group, other._name, other._value) {}
  StringInfo &operator=(const StringInfo &other) {
    if (this != &other) {
      WhiteBoardEntry::operator=(other);
      _value = gen_strdup_free(_value, other._value);
    }
    return *this;
  }
  ~StringInfo() { gen_free_hook(_value); }
  const char *getValue() const { return _value; }

  char *_value = nullptr;
};

class StringListInfo : public WhiteBoardEntry {
 public:
  StringListInfo() = default;
  StringListInfo(const char *group, const char *name, const UTStringList *value)
      : WhiteBoardEntry(group, name), _value(value) {}
  const UTStringList *getValue() const { return &_value; }

  UTStringList _value;
};

// The elements of one type that a Changes message carries; _count is the
// number of elements held.
template <class Info>
class WhiteBoardInfoArray {
 public:
  WhiteBoardInfoArray() = default;
  // Copies of the first count elements.
  WhiteBoardInfoArray(i32 count, const Info *elements) {
    if (count <= 0 || elements == nullptr) return;
    _info = new Info[count];
    for (i32 i = 0; i < count; i++) _info[i] = elements[i];
    _count = count;
  }
  WhiteBoardInfoArray(const WhiteBoardInfoArray &) = delete;
  WhiteBoardInfoArray &operator=(const WhiteBoardInfoArray &) = delete;
  ~WhiteBoardInfoArray() { delete[] _info; }
  i32 getCount() const { return _count; }
  // NULL past the end.
  const Info *getInfo(i32 index) const { return index >= 0 && index < _count ? &_info[index] : nullptr; }

  i32 _count = 0;
  Info *_info = nullptr;
};

typedef WhiteBoardInfoArray<BoolInfo> BoolInfoArray;
typedef WhiteBoardInfoArray<Int32Info> Int32InfoArray;
typedef WhiteBoardInfoArray<StringInfo> StringInfoArray;
typedef WhiteBoardInfoArray<StringListInfo> StringListInfoArray;

#endif
