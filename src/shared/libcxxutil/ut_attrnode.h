// AttrNode: one node of an attribute tree. Every block of an attribute file
// is a node and every 'NAME = VALUE' statement an attribute of one. Nodes
// hold their children in insertion order (with an index by name) and their
// attributes in order of first definition; one attribute name may occur
// more than once. The tree owns everything in it.
#ifndef UT_ATTRNODE_H
#define UT_ATTRNODE_H

#include <stdio.h>

#include "gen_types.h"
#include "ut_hookalloc.h"
#include "ut_splay.h"
#include "ut_string.h"

class AttrClient;
class UTStringList;

enum AttrType : u8 { ATTR_STR = 0, ATTR_INT32 = 1, ATTR_STR_LIST = 2, ATTR_INT32_LIST = 3, ATTR_INT64 = 4 };

enum AttrNodeFlag : u8 {
  ATTR_NODE_HIDDEN = 0x04,            // the filtered child walks pass over it
  ATTR_NODE_MISSING_REQUIRED = 0x20,  // a required attribute was found missing
  ATTR_NODE_OPEN_BLOCK = 0x40,        // opened with "{" and not yet closed
  ATTR_NODE_FILE_ROOT = 0x80          // the root of an AttrFile
};

struct AttrStrCell {
  AttrStrCell *next;
  char *str;
};

struct AttrIntCell {
  AttrIntCell *next;
  i32 value;
};

// One attribute. Which value fields hold depends on the type: str, int32,
// int64, or the cells of a list.
struct AttrValue {
  u8 type;
  char *name;
  char *str;
  i32 int32;
  u64 int64;
  void *first;  // AttrStrCell or AttrIntCell
  void *last;
  // Set when "+=" grew str: the bytes allocated for it and its length, so
  // that appending again costs the appended text, not the whole string.
  size_t strRoom;
  size_t strLength;
};

// "str", "int32", "str_list", "int32_list", "int64", else "".
const char *attrTypeName(u8 type);

class AttrNode : public UTHookAllocated {
 public:
  explicit AttrNode(const char *name);
  // Frees the whole subtree, without recursing once per level.
  virtual ~AttrNode();
  AttrNode(const AttrNode &) = delete;
  AttrNode &operator=(const AttrNode &) = delete;

  const char *name() const { return name_; }
  AttrNode *parent() const { return parent_; }
  u8 flags() const { return flags_; }
  void setFlags(u8 flags) { flags_ = flags; }
  // The names from the root down joined by "." (a new string); an AttrFile
  // root adds no name. With withFile, "FILE:" comes first when the root is
  // an AttrFile that has read exactly one file.
  char *path(u8 withFile) const;
  // The files an AttrFile root has read; NULL for other roots.
  virtual const UTStringList *rootFilesRead() const { return nullptr; }

  AttrNode *findChild(const char *name);
  AttrNode *addChild(const char *name);
  AttrNode *child(const char *name);
  AttrNode *replaceChild(const char *name);
  AttrNode *removeChild(AttrNode *child, u8 destroy);
  AttrNode *removeChildNamed(const char *name, u8 destroy);
  AttrNode *findPath2(const char *a, const char *b);
  AttrNode *findPath3(const char *a, const char *b, const char *c);
  AttrNode *firstChild(u8 skipHidden) const;
  AttrNode *nextSibling(u8 skipHidden) const;
  u32 childCount(u8 skipHidden) const;
  // The number of nodes from the root down to this one (0 for a root).
  u32 depth() const;

  // The copy is built apart and linked in last, so that a source that is
  // this node or one above it is copied as it stood.
  AttrNode *addCopy(AttrNode *source, u8 deep, const char *newName);
  void mergeAttrs(AttrNode *source, u8 overwrite);
  void sortChildren(const char *key1, const char *key2, u8 nocase, u8 fallback);
  void sortChildrenByName();
  void moveToFront(const char *name);
  // Writes the node as attribute-file text: block form, or flat form with
  // flat set; a NULL prefix writes the node's content without its header.
  void write(FILE *f, const char *prefix, u8 flat, AttrClient *client);

  AttrValue *findAttr(const char *name);
  AttrValue *requireAttr(const char *name, u8 type);
  bool hasAttr(const char *name) { return findAttr(name) != nullptr; }
  AttrValue *newAttr(u8 type);
  bool removeAttr(const char *name);

  const char *getStr(const char *name, const char *dflt);
  const char *getRequiredStr(const char *name, const char *dflt);
  char *getRequiredStrQuoted(const char *name, const char *dflt);
  char *getRequiredStrEscaped(const char *name, const char *dflt);
  const char *getFilename(const char *name, const char *dflt);
  const char *getRequiredFilename(const char *name, const char *dflt);
  i32 getInt32(const char *name, i32 dflt);
  i32 getRequiredInt32(const char *name, i32 dflt);
  i32 getInt32Text(const char *name, i32 dflt);
  i32 getRequiredInt32Text(const char *name, i32 dflt);
  u64 getInt64(const char *name, u64 dflt, u8 zeroExtend);
  u64 getRequiredInt64(const char *name, u64 dflt, u8 zeroExtend);
  u64 getInt64Text(const char *name, u64 dflt, u8 zeroExtend);
  u64 getRequiredInt64Text(const char *name, u64 dflt, u8 zeroExtend);
  u8 getBool(const char *name, u8 dflt);
  u8 getRequiredBool(const char *name, u8 dflt);
  AttrStrCell *getStrList(const char *name);
  AttrStrCell *getRequiredStrList(const char *name);
  AttrIntCell *getInt32List(const char *name);
  AttrIntCell *getRequiredInt32List(const char *name);

  const char *childRequiredStr(const char *child, const char *name, const char *dflt);
  const char *childStr(const char *child, const char *name, const char *dflt);
  i32 childRequiredInt32(const char *child, const char *name, i32 dflt);
  i32 childInt32(const char *child, const char *name, i32 dflt);
  u64 childRequiredInt64(const char *child, const char *name, u64 dflt);
  u64 childInt64(const char *child, const char *name, u64 dflt);
  u8 childBool(const char *child, const char *name, u8 dflt);
  const char *grandchildRequiredStr(const char *child, const char *grandchild, const char *name, const char *dflt);
  i32 grandchildRequiredInt32(const char *child, const char *grandchild, const char *name, i32 dflt);
  u64 grandchildRequiredInt64(const char *child, const char *grandchild, const char *name, u64 dflt);

  // Setters answer whether an attribute of that name existed before.
  bool setStr(const char *name, const char *s);
  bool appendStr(const char *name, const char *s);
  void addStr(const char *name, const char *s);
  bool setInt32(const char *name, i32 v);
  void addInt32(const char *name, i32 v);
  bool setInt64(const char *name, u64 v);
  void addInt64(const char *name, u64 v);
  bool setStrList(const char *name, const char *s);
  bool appendStrList(const char *name, const char *s);
  void addStrList(const char *name, const char *s);
  bool setStrListFrom(const char *name, const AttrStrCell *cells);
  bool setInt32List(const char *name, i32 v);
  bool appendInt32List(const char *name, i32 v);
  void addInt32List(const char *name, i32 v);
  // An empty "str_list" of that name replacing the first attribute of that
  // name, or added; what the writer's "{ }" reads back as.
  bool setEmptyStrList(const char *name);

  u32 attrCount() const { return attrCount_; }
  AttrValue *firstAttr() { return attrCount_ ? &attrs_[0] : nullptr; }
  AttrValue *nextAttr(AttrValue *v);
  static u8 attrType(const AttrValue *v) { return v->type; }
  static const char *attrName(const AttrValue *v) { return v->name; }
  static const char *attrStr(const AttrValue *v) { return v->type == ATTR_STR ? v->str : nullptr; }
  static i32 attrInt32(const AttrValue *v) { return v->type == ATTR_INT32 ? v->int32 : -1; }
  static u64 attrInt64(const AttrValue *v);
  static AttrIntCell *attrInt32List(const AttrValue *v);
  static u8 attrToBool(const AttrValue *v);
  static char **attrToArgv(u8 copy, i32 *count, const AttrValue *v);

 private:
  typedef UTSplayMap<UTString, AttrNode *> Index;
  typedef UTSplayMap<UTString, u32> AttrIndex;
  static const u32 kIndexedAttrs = 32;

  AttrValue *appendAttr(const char *name, u8 type);
  // A copy of the attribute, name and value, after the others.
  void appendCopy(const AttrValue *from);
  AttrNode *detachedCopy(u8 deep, const char *newName) const;
  AttrNode *adopt(AttrNode *child);
  AttrValue *growAttrs(u8 type);

  void indexChild(AttrNode *child);
  void unlinkChild(AttrNode *child, AttrNode *previous);
  AttrValue *attrOrNew(const char *name, u8 type, bool *existed);
  // Write the node's own lines (the header and attributes of the block
  // form, or the attribute lines of the flat form) and answer the new
  // prefix of its children.
  char *writeBlock(FILE *f, const char *prefix, AttrClient *client);
  char *writeFlat(FILE *f, const char *prefix, AttrClient *client);

  char *name_;
  AttrNode *parent_ = nullptr;
  AttrNode *next_ = nullptr;
  AttrNode *childHead_ = nullptr;
  AttrNode *childTail_ = nullptr;
  u8 flags_ = 0;
  u32 attrCount_ = 0;
  u32 attrCapacity_ = 0;
  AttrValue *attrs_ = nullptr;
  Index *index_ = nullptr;
  AttrIndex *attrIndex_ = nullptr;  // built on demand for large nodes
};

#endif
