// A group of the state manager: named values of four types, and the client
// side of it that runs listeners when a value really changes.
#ifndef WHITEBOARD_GROUP_H
#define WHITEBOARD_GROUP_H

#include <map>
#include <string>
#include <vector>

#include "gen_types.h"
#include "ut_string.h"
#include "ut_stringlist.h"

// The type codes of deleteName, getNames and the delete messages.
enum WhiteBoardType : i32 {
  WB_TYPE_ANY = 0,
  WB_TYPE_BOOL = 1,
  WB_TYPE_INT32 = 2,
  WB_TYPE_STRING = 3,
  WB_TYPE_STRINGLIST = 4
};

class WhiteBoard;

typedef void (*WhiteBoardBoolCallback)(const char *group, const char *name, u8 value);
typedef void (*WhiteBoardInt32Callback)(const char *group, const char *name, i32 value);
typedef void (*WhiteBoardStringCallback)(const char *group, const char *name, const char *value);
typedef void (*WhiteBoardStringListCallback)(const char *group, const char *name, const UTStringList *value);
typedef void (*WhiteBoardDeleteCallback)(const char *group, const char *name, i32 type);
typedef void (*WhiteBoardNameCallback)(const char *group, const char *name);

// The values of one group, each map in name order. The setters and
// deleteName report whether anything changed.
class Group {
 public:
  explicit Group(const char *name);
  virtual ~Group();
  Group(const Group &) = delete;
  Group &operator=(const Group &) = delete;

  virtual bool setBool(const char *name, u8 value, u8 quiet);
  virtual bool setInt32(const char *name, i32 value, u8 quiet);
  virtual bool setString(const char *name, const char *value, u8 quiet);
  virtual bool setStringList(const char *name, const UTStringList *value, u8 quiet);
  virtual bool deleteName(const char *name, i32 type, u8 quiet);

  // Applies every value of other through this group's setters, Bools first.
  bool mergeFrom(const Group &other);
  // Applies the values of a group file (an attribute file with the blocks
  // "Bool", "Int32", "String" and "StringList") through the setters. A
  // missing or badly formed file changes nothing and still counts as
  // loaded; false only without a path.
  bool loadFromFile(const char *path);

  const char *getName() const { return name_.c_str(); }
  const std::map<std::string, u8> &bools() const { return bools_; }
  const std::map<std::string, i32> &int32s() const { return int32s_; }
  const std::map<std::string, UTString> &strings() const { return strings_; }
  const std::map<std::string, UTStringList> &stringLists() const { return stringLists_; }
  // True when a value of that type (any type for WB_TYPE_ANY) has the name.
  bool has(const char *name, i32 type) const;

 private:
  std::string name_;
  std::map<std::string, u8> bools_;
  std::map<std::string, i32> int32s_;
  std::map<std::string, UTString> strings_;
  std::map<std::string, UTStringList> stringLists_;
};

// A group as the client keeps it: the typed listeners run after every real
// change, in the order added, and then (unless quiet) the name listeners of
// that name followed by those registered for every name.
class GroupClient : public Group {
 public:
  GroupClient(const char *name, WhiteBoard *owner);
  ~GroupClient() override;

  bool setBool(const char *name, u8 value, u8 quiet) override;
  bool setInt32(const char *name, i32 value, u8 quiet) override;
  bool setString(const char *name, const char *value, u8 quiet) override;
  bool setStringList(const char *name, const UTStringList *value, u8 quiet) override;
  bool deleteName(const char *name, i32 type, u8 quiet) override;

  void addBoolListener(WhiteBoardBoolCallback callback) { boolListeners_.push_back(callback); }
  void addInt32Listener(WhiteBoardInt32Callback callback) { int32Listeners_.push_back(callback); }
  void addStringListener(WhiteBoardStringCallback callback) { stringListeners_.push_back(callback); }
  void addStringListListener(WhiteBoardStringListCallback callback) { stringListListeners_.push_back(callback); }
  void addDeleteListener(WhiteBoardDeleteCallback callback) { deleteListeners_.push_back(callback); }
  // A NULL name listens to every name of the group.
  void addNameListener(const char *name, WhiteBoardNameCallback callback);

  // Sends every value through the owner, one change message each, Bools
  // first; false when a send failed.
  bool publishAll();

 private:
  void notifyNameListeners(const char *name, u8 quiet);

  WhiteBoard *owner_;
  std::map<std::string, std::vector<WhiteBoardNameCallback>> nameListeners_;
  std::vector<WhiteBoardNameCallback> everyNameListeners_;
  std::vector<WhiteBoardBoolCallback> boolListeners_;
  std::vector<WhiteBoardInt32Callback> int32Listeners_;
  std::vector<WhiteBoardStringCallback> stringListeners_;
  std::vector<WhiteBoardStringListCallback> stringListListeners_;
  std::vector<WhiteBoardDeleteCallback> deleteListeners_;
};

#endif
