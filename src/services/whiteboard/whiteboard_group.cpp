/*
 * Stores a group's values in four maps, one per type, and tells listeners when they change. The
 * Group setters go through store(), which reports whether anything changed; GroupClient builds on
 * them and, after a real change, runs the listeners for the type and then the name listeners.
 * Group files are parsed into blocks whose attributes pass through setters too. A GroupClient can
 * also send its whole contents through its WhiteBoard.
 */
#include "whiteboard_group.h"

#include <string.h>

#include "ut_attrfile.h"
#include "whiteboard.h"

namespace {

// Inserts or overwrites; true when the stored value changed.
template <class Map, class Value, class Equal>
bool store(Map *map, const char *name, const Value &value, Equal equal) {
  // A new name counts as a change whatever its value: storing 0 under an unknown name returns
  // true, storing 0 again returns false. GroupClient relies on this result to decide whether
  // listeners run.
  auto found = map->find(name);
  if (found != map->end()) {
    if (equal(found->second, value)) return false;
    found->second = value;
    return true;
  }
  map->emplace(name, value);
  return true;
}

bool same_text(const UTString &a, const UTString &b) { return strcmp(a.text(), b.text()) == 0; }

template <class Map>
bool erase(Map *map, const char *name) {
  return map->erase(name) != 0;
}

}  // namespace

Group::Group(const char *name) : name_(name != nullptr ? name : "") {}

Group::~Group() {}

bool Group::setBool(const char *name, u8 value, u8) {
  return store(&bools_, name, value, [](u8 a, u8 b) { return a == b; });
}

bool Group::setInt32(const char *name, i32 value, u8) {
  return store(&int32s_, name, value, [](i32 a, i32 b) { return a == b; });
}

bool Group::setString(const char *name, const char *value, u8) {
  return store(&strings_, name, UTString(value), same_text);
}

bool Group::setStringList(const char *name, const UTStringList *value, u8) {
  UTStringList copy;
  if (value != nullptr) copy.assign(value);
  return store(&stringLists_, name, copy, [](const UTStringList &a, const UTStringList &b) { return a.equals(b); });
}

bool Group::deleteName(const char *name, i32 type, u8) {
  bool any = type == WB_TYPE_ANY;
  // The results are joined with |= and not ||, so a name held as Bool and as Int32 loses both
  // entries; || would stop at the first.
  bool removed = false;
  if (any || type == WB_TYPE_BOOL) removed |= erase(&bools_, name);
  if (any || type == WB_TYPE_INT32) removed |= erase(&int32s_, name);
  if (any || type == WB_TYPE_STRING) removed |= erase(&strings_, name);
  if (any || type == WB_TYPE_STRINGLIST) removed |= erase(&stringLists_, name);
  return removed;
}

// Has to match types the way deleteName() does: WhiteBoard::deleteName() asks here whether there
// is anything to delete and report.
bool Group::has(const char *name, i32 type) const {
  bool any = type == WB_TYPE_ANY;
  return ((any || type == WB_TYPE_BOOL) && bools_.count(name) != 0) ||
         ((any || type == WB_TYPE_INT32) && int32s_.count(name) != 0) ||
         ((any || type == WB_TYPE_STRING) && strings_.count(name) != 0) ||
         ((any || type == WB_TYPE_STRINGLIST) && stringLists_.count(name) != 0);
}

// Values of other win and names missing there stay: {a: 1, b: 2} merged with {b: 3} gives {a: 1,
// b: 3} and returns true.
bool Group::mergeFrom(const Group &other) {
  bool changed = false;
  for (const auto &entry : other.bools_) changed |= setBool(entry.first.c_str(), entry.second, 0);
  for (const auto &entry : other.int32s_) changed |= setInt32(entry.first.c_str(), entry.second, 0);
  for (const auto &entry : other.strings_) changed |= setString(entry.first.c_str(), entry.second.text(), 0);
  for (const auto &entry : other.stringLists_) changed |= setStringList(entry.first.c_str(), &entry.second, 0);
  return changed;
}

// Bool values are 0 or 1; any other value or type is skipped.
static void load_bools(Group *group, AttrNode *block) {
  for (AttrValue *v = block->firstAttr(); v != nullptr; v = block->nextAttr(v)) {
    if (AttrNode::attrType(v) != ATTR_INT32 || (v->int32 != 0 && v->int32 != 1)) continue;
    group->setBool(AttrNode::attrName(v), (u8)v->int32, 0);
  }
}

static void load_int32s(Group *group, AttrNode *block) {
  for (AttrValue *v = block->firstAttr(); v != nullptr; v = block->nextAttr(v))
    group->setInt32(AttrNode::attrName(v), AttrNode::attrInt32(v), 0);
}

static void load_strings(Group *group, AttrNode *block) {
  for (AttrValue *v = block->firstAttr(); v != nullptr; v = block->nextAttr(v))
    group->setString(AttrNode::attrName(v), AttrNode::attrStr(v), 0);
}

static void load_string_lists(Group *group, AttrNode *block) {
  for (AttrValue *v = block->firstAttr(); v != nullptr; v = block->nextAttr(v)) {
    UTStringList list;
    // A lone string is taken as a list of one. The list is built anew for each attribute, so items
    // do not carry over.
    if (AttrNode::attrType(v) == ATTR_STR) {
      list.pushBackText(AttrNode::attrStr(v));
    } else if (AttrNode::attrType(v) == ATTR_STR_LIST) {
      for (AttrStrCell *cell = (AttrStrCell *)v->first; cell != nullptr; cell = cell->next) list.pushBackText(cell->str);
    } else {
      continue;
    }
    group->setStringList(AttrNode::attrName(v), &list, 0);
  }
}

bool Group::loadFromFile(const char *path) {
  if (path == nullptr) return false;
  AttrFile file(path, nullptr, 0);
  // A parse that fails adds nothing to the group and still counts as loaded, so a null path is the
  // one failure reported.
  if (!file.parseFile(path)) return true;
  if (AttrNode *block = file.findChild("Bool")) load_bools(this, block);
  if (AttrNode *block = file.findChild("Int32")) load_int32s(this, block);
  if (AttrNode *block = file.findChild("String")) load_strings(this, block);
  if (AttrNode *block = file.findChild("StringList")) load_string_lists(this, block);
  return true;
}

// The Group base is built first, so getName() already works when the default listeners are picked
// by group name.
GroupClient::GroupClient(const char *name, WhiteBoard *owner) : Group(name), owner_(owner) {
  WhiteBoard::addDefaultNameListenersTo(this);
}

GroupClient::~GroupClient() {}

void GroupClient::addNameListener(const char *name, WhiteBoardNameCallback callback) {
  if (name == nullptr) {
    everyNameListeners_.push_back(callback);
  } else {
    nameListeners_[name].push_back(callback);
  }
}

// Listeners may add listeners while a list runs, so the lists are walked by
// index.
void GroupClient::notifyNameListeners(const char *name, u8 quiet) {
  if (quiet) return;
  auto found = nameListeners_.find(name);
  if (found != nameListeners_.end()) {
    // The reference stays valid when listeners for other names are added, as std::map does not
    // move its nodes. size() is read again on each turn, so a listener appended to this list
    // during the walk also runs in it.
    const std::vector<WhiteBoardNameCallback> &listeners = found->second;
    for (size_t i = 0; i < listeners.size(); i++) listeners[i](getName(), name);
  }
  for (size_t i = 0; i < everyNameListeners_.size(); i++) everyNameListeners_[i](getName(), name);
}

// The value is stored before listeners run, so a listener that reads it gets the new one. quiet
// holds back the name listeners but not the ones called here. If a listener sets the name again,
// the nested call finishes first and the outer loop then goes on with its older value. The other
// setters work the same way.
bool GroupClient::setBool(const char *name, u8 value, u8 quiet) {
  if (!Group::setBool(name, value, quiet)) return false;
  for (size_t i = 0; i < boolListeners_.size(); i++) boolListeners_[i](getName(), name, value);
  notifyNameListeners(name, quiet);
  return true;
}

bool GroupClient::setInt32(const char *name, i32 value, u8 quiet) {
  if (!Group::setInt32(name, value, quiet)) return false;
  for (size_t i = 0; i < int32Listeners_.size(); i++) int32Listeners_[i](getName(), name, value);
  notifyNameListeners(name, quiet);
  return true;
}

bool GroupClient::setString(const char *name, const char *value, u8 quiet) {
  if (!Group::setString(name, value, quiet)) return false;
  for (size_t i = 0; i < stringListeners_.size(); i++) stringListeners_[i](getName(), name, value);
  notifyNameListeners(name, quiet);
  return true;
}

bool GroupClient::setStringList(const char *name, const UTStringList *value, u8 quiet) {
  if (!Group::setStringList(name, value, quiet)) return false;
  for (size_t i = 0; i < stringListListeners_.size(); i++) stringListListeners_[i](getName(), name, value);
  notifyNameListeners(name, quiet);
  return true;
}

bool GroupClient::deleteName(const char *name, i32 type, u8 quiet) {
  if (!Group::deleteName(name, type, quiet)) return false;
  // The type is passed on as requested: with WB_TYPE_ANY listeners get that and not the types
  // removed, in one call for the whole deletion.
  for (size_t i = 0; i < deleteListeners_.size(); i++) deleteListeners_[i](getName(), name, type);
  notifyNameListeners(name, quiet);
  return true;
}

bool GroupClient::publishAll() {
  // With &= each send is still made after one has failed; a single failure turns the result false.
  bool sent = true;
  const char *group = getName();
  for (const auto &entry : bools()) sent &= owner_->sendBool(group, entry.first.c_str(), entry.second);
  for (const auto &entry : int32s()) sent &= owner_->sendInt32(group, entry.first.c_str(), entry.second);
  for (const auto &entry : strings()) sent &= owner_->sendString(group, entry.first.c_str(), entry.second.text());
  for (const auto &entry : stringLists())
    sent &= owner_->sendStringList(group, entry.first.c_str(), &entry.second);
  return sent;
}
