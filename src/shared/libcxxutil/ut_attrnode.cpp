/*
 * Implements the node of an attribute tree: a named object holding a growable array of typed
 * values and a linked list of child nodes that it owns. Children are kept in order in the list and
 * also entered by name in an index, so adding, removing or replacing a child has to keep both in
 * step. When names repeat, a child lookup finds the one indexed last, while an attribute lookup
 * finds the first in the array. Typed getters fall back to a default, and their required forms go
 * through one check that also warns and flags the node. Setters replace a value in place, append
 * forms extend it, and add forms create another attribute even if the name exists. The tree is
 * written back either as nested blocks or as one dotted line per attribute.
 */
#include "ut_attrnode.h"

#include <string.h>

#include "gen_alloc.h"
#include "gen_escape.h"
#include "gen_number.h"
#include "gen_sort.h"
#include "gen_string.h"
#include "genout.h"
#include "ut_attrclient.h"
#include "ut_attrscan.h"
#include "ut_stringlist.h"

namespace {

// Null and "" are treated alike: children with such names are left out of the index, and lookups
// by such names find nothing.
bool is_empty(const char *name) { return name == nullptr || *name == '\0'; }

// Releases what the value owns and resets it to empty, leaving name and type alone. Because the
// pointers are cleared, the same struct can be filled again or freed a second time.
void free_value(AttrValue *v) {
  if (v->type == ATTR_STR) gen_free_hook(v->str);
  if (v->type == ATTR_STR_LIST) {
    for (AttrStrCell *c = (AttrStrCell *)v->first, *next; c; c = next) {
      // The link is read before the cell is freed, as the cell is gone by the next round.
      next = c->next;
      gen_free_hook(c->str);
      gen_free_hook(c);
    }
  }
  if (v->type == ATTR_INT32_LIST) {
    for (AttrIntCell *c = (AttrIntCell *)v->first, *next; c; c = next) {
      next = c->next;
      gen_free_hook(c);
    }
  }
  v->str = nullptr;
  v->strRoom = v->strLength = 0;
  v->first = v->last = nullptr;
  v->int32 = 0;
  v->int64 = 0;
}

// Frees the old value and gives v a new type with an empty value.
void retype(AttrValue *v, u8 type) {
  free_value(v);
  v->type = type;
}

// Appends at the tail in constant time and stores its own copy of the text. A null becomes "", so
// readers of the list need no null check on cells added here.
void push_str_cell(AttrValue *v, const char *s) {
  AttrStrCell *cell = (AttrStrCell *)gen_calloc_hook(1, sizeof(AttrStrCell));
  cell->str = gen_strdup(s ? s : "");
  if (v->last) ((AttrStrCell *)v->last)->next = cell;
  else v->first = cell;
  v->last = cell;
}

void push_int_cell(AttrValue *v, i32 value) {
  AttrIntCell *cell = (AttrIntCell *)gen_calloc_hook(1, sizeof(AttrIntCell));
  cell->value = value;
  if (v->last) ((AttrIntCell *)v->last)->next = cell;
  else v->first = cell;
  v->last = cell;
}

// Gives an empty value the type and a copy of the value of from.
void copy_value(AttrValue *to, const AttrValue *from) {
  to->type = from->type;
  to->int32 = from->int32;
  to->int64 = from->int64;
  if (from->type == ATTR_STR) {
    to->str = gen_strdup(from->str ? from->str : "");
    // Zero room marks a string whose buffer is just as long as its text; appendStr then measures
    // it with strlen and reallocates before it writes.
    to->strRoom = to->strLength = 0;
  }
  if (from->type == ATTR_STR_LIST)
    for (const AttrStrCell *c = (const AttrStrCell *)from->first; c; c = c->next) push_str_cell(to, c->str);
  if (from->type == ATTR_INT32_LIST)
    for (const AttrIntCell *c = (const AttrIntCell *)from->first; c; c = c->next) push_int_cell(to, c->value);
}

// The text as a whole number, no text after it; all ones counts as failure.
bool whole_u32(const char *text, u32 *value) {
  char *end = nullptr;
  u32 v = gen_strtoul(text, &end, 0);
  // An empty text leaves end at its start, and "12x" leaves it at the 'x'; both fail without
  // touching *value. The largest value accepted is 4294967294, which the int32 getters return as
  // -2.
  if (end == nullptr || end == text || *end != '\0' || v == 0xFFFFFFFFu) return false;
  *value = v;
  return true;
}

bool whole_u64(const char *text, u64 *value) {
  char *end = nullptr;
  u64 v = gen_strtoull(text, &end, 0);
  // Same rule as whole_u32 with a 64-bit limit: the all-ones value is rejected, so a caller falls
  // back to its default for it.
  if (end == text || *end != '\0' || v == ~(u64)0) return false;
  *value = v;
  return true;
}

// An int32 of -1 widens to 0xffffffffffffffff by sign, or to 0x00000000ffffffff with zeroExtend.
// An int64 is returned unchanged. The type must be one of these two, which the callers check
// first.
u64 widen(const AttrValue *v, u8 zeroExtend) {
  if (v->type == ATTR_INT64) return v->int64;
  return zeroExtend ? (u64)(u32)v->int32 : (u64)(i64)v->int32;
}

// A value that begins with a drive letter and ':' not followed by a slash.
void check_filename(const char *name, const char *value) {
  if (value == nullptr) return;
  char c = value[0];
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // "C:dir" and a bare "C:" warn, while "C:/dir" does not. The tests run left to right, so
  // value[1] and value[2] are read only once the characters before them are known not to end the
  // string.
  if (letter && value[1] == ':' && value[2] != '/' && value[2] != '\\')
    gen_warning("filename attribute \"%s\" appears to not have been backslashed \"%.*s%s\"", name,
                gen_quote_length(value), value, gen_quote_rest(value));
}

// A name of ASCII letters, digits and '_' only is written as it is.
void write_name(FILE *f, const char *name) {
  bool plain = true;
  for (const char *p = name; *p; p++)
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_')) plain = false;
  if (plain) {
    fputs(name, f);
    return;
  }
  char *quoted = attrQuote(name);
  fputs(quoted, f);
  gen_free_hook(quoted);
}

void write_quoted(FILE *f, const char *text) {
  char *quoted = attrQuote(text ? text : "");
  fputs(quoted, f);
  gen_free_hook(quoted);
}

// One child with the strings it is sorted by. The keys point into the child's own name and
// attributes, so they stay valid only while those are left unchanged.
struct SortEntry {
  AttrNode *node;
  const char *keys[3];
};

struct SortContext {
  bool nocase;
};

// Compares key by key and moves on when two keys are equal or both are missing. A missing key
// sorts after a present one, so children without the attribute end up last.
int compare_entries(void *ctx, const void *a, const void *b) {
  const SortEntry *x = (const SortEntry *)a, *y = (const SortEntry *)b;
  bool nocase = ((SortContext *)ctx)->nocase;
  for (int i = 0; i < 3; i++) {
    const char *p = x->keys[i], *q = y->keys[i];
    if (p == nullptr && q == nullptr) continue;
    if (p == nullptr) return 1;
    if (q == nullptr) return -1;
    int c = nocase ? gen_safe_strcasecmp(p, q) : strcmp(p, q);
    if (c != 0) return c;
  }
  return 0;
}

}  // namespace

// Gives the name used in the warning for a missing attribute; a type outside the list yields ""
// rather than null, so it can be printed directly.
const char *attrTypeName(u8 type) {
  switch (type) {
    case ATTR_STR: return "str";
    case ATTR_INT32: return "int32";
    case ATTR_STR_LIST: return "str_list";
    case ATTR_INT32_LIST: return "int32_list";
    case ATTR_INT64: return "int64";
    default: return "";
  }
}

AttrNode::AttrNode(const char *name) : name_(gen_strdup(name ? name : "")) {}

AttrNode::~AttrNode() {
  // Children are freed from a work list whose nodes have already given their
  // own children to the list, so no destructor below recurses.
  AttrNode *work = childHead_;
  childHead_ = childTail_ = nullptr;
  while (work) {
    AttrNode *node = work;
    work = node->next_;
    if (node->childHead_) {
      // The children go in front of the remaining work by linking their tail to it, which takes
      // constant time whatever their number. Clearing the node's list afterwards keeps its
      // destructor from freeing them again.
      node->childTail_->next_ = work;
      work = node->childHead_;
      node->childHead_ = node->childTail_ = nullptr;
    }
    delete node;
  }
  for (u32 i = 0; i < attrCount_; i++) {
    free_value(&attrs_[i]);
    gen_free_hook(attrs_[i].name);
  }
  gen_free_hook(attrs_);
  delete attrIndex_;
  delete index_;
  gen_free_hook(name_);
}

// Builds the dotted name from this node upwards, so node c below b below a gives "a.b.c". The
// caller frees the result.
char *AttrNode::path(u8 withFile) const {
  const AttrNode *top = this;
  while (top->parent_) top = top->parent_;
  char *result = nullptr;
  for (const AttrNode *n = this; n; n = n->parent_) {
    // The file root has an empty name; including it would put a stray dot in front of the path.
    if (n == top && (n->flags_ & ATTR_NODE_FILE_ROOT)) break;
    char *longer = result ? gen_concat3(n->name_, ".", result) : gen_strdup(n->name_);
    gen_free_hook(result);
    result = longer;
  }
  if (result == nullptr) result = gen_strdup("");
  const UTStringList *files = top->rootFilesRead();
  // The file is named only if exactly one was read, as in "file:a.b.c". With several merged files
  // the tree does not tell which one a node came from.
  if (withFile && (top->flags_ & ATTR_NODE_FILE_ROOT) && files && files->count() == 1)
  {
    char *prefixed = gen_concat3(files->head()->value.text(), ":", result);
    gen_free_hook(result);
    result = prefixed;
  }
  return result;
}

AttrNode *AttrNode::findChild(const char *name) {
  if (is_empty(name) || index_ == nullptr) return nullptr;
  Index::Node *n = index_->find(UTString(name));
  return n ? n->value : nullptr;
}

// Later children overwrite the entry of an earlier one with the same name, so findChild returns
// the newest. The older sibling is still in the list and is still written.
void AttrNode::indexChild(AttrNode *child) {
  if (is_empty(child->name_)) return;
  if (index_ == nullptr) index_ = new Index;
  *index_->findOrInsert(UTString(child->name_)) = child;
}

AttrNode *AttrNode::addChild(const char *name) { return adopt(new AttrNode(name)); }

// Takes ownership and appends at the end. The child's own next_ is not cleared here, so it must
// arrive unlinked, as a fresh node or as unlinkChild leaves it.
AttrNode *AttrNode::adopt(AttrNode *child) {
  child->parent_ = this;
  if (childTail_) childTail_->next_ = child;
  else childHead_ = child;
  childTail_ = child;
  indexChild(child);
  return child;
}

AttrNode *AttrNode::child(const char *name) {
  AttrNode *found = findChild(name);
  return found ? found : addChild(name);
}

// Removes just the child that findChild would return; older siblings of the same name stay. The
// new node goes to the end of the list, not to the old position.
AttrNode *AttrNode::replaceChild(const char *name) {
  removeChildNamed(name, 1);
  return addChild(name);
}

// Repairs the list only; the index still refers to the child until removeChild updates it.
// previous must be the node right before child, or null if child is the head.
void AttrNode::unlinkChild(AttrNode *child, AttrNode *previous) {
  if (previous) previous->next_ = child->next_;
  else childHead_ = child->next_;
  if (childTail_ == child) childTail_ = previous;
  child->next_ = nullptr;
  child->parent_ = nullptr;
}

// Returns null once the child is destroyed, otherwise the detached child, which the caller then
// owns. A node that is not in this list is handed back untouched, even with destroy set.
AttrNode *AttrNode::removeChild(AttrNode *child, u8 destroy) {
  AttrNode *previous = nullptr, *n = childHead_;
  while (n && n != child) {
    previous = n;
    n = n->next_;
  }
  if (n == nullptr) return child;
  unlinkChild(child, previous);
  // The find call comes first because it leaves the match at the root of the index, where the
  // value is then compared, replaced or erased. If the entry belongs to another sibling of that
  // name, it is left as it is.
  if (index_ && !is_empty(child->name_) && index_->find(UTString(child->name_)) && index_->root()->value == child) {
    // A sibling of the same name stays reachable: the last one added.
    AttrNode *other = nullptr;
    // The child has already been unlinked, so this scan cannot pick it again.
    for (AttrNode *c = childHead_; c; c = c->next_)
      if (strcmp(c->name_, child->name_) == 0) other = c;
    if (other) index_->root()->value = other;
    else index_->eraseRoot();
  }
  if (!destroy) return child;
  delete child;
  return nullptr;
}

AttrNode *AttrNode::removeChildNamed(const char *name, u8 destroy) {
  AttrNode *found = findChild(name);
  return found ? removeChild(found, destroy) : nullptr;
}

AttrNode *AttrNode::findPath2(const char *a, const char *b) {
  AttrNode *n = findChild(a);
  return n ? n->findChild(b) : nullptr;
}

AttrNode *AttrNode::findPath3(const char *a, const char *b, const char *c) {
  AttrNode *n = findPath2(a, b);
  return n ? n->findChild(c) : nullptr;
}

AttrNode *AttrNode::firstChild(u8 skipHidden) const {
  AttrNode *n = childHead_;
  while (n && skipHidden && (n->flags_ & ATTR_NODE_HIDDEN)) n = n->next_;
  return n;
}

AttrNode *AttrNode::nextSibling(u8 skipHidden) const {
  AttrNode *n = next_;
  while (n && skipHidden && (n->flags_ & ATTR_NODE_HIDDEN)) n = n->next_;
  return n;
}

u32 AttrNode::childCount(u8 skipHidden) const {
  u32 count = 0;
  for (AttrNode *n = firstChild(skipHidden); n; n = n->nextSibling(skipHidden)) count++;
  return count;
}

// A node without a parent has depth 0, its children depth 1.
u32 AttrNode::depth() const {
  u32 depth = 0;
  for (const AttrNode *n = parent_; n; n = n->parent_) depth++;
  return depth;
}

AttrNode *AttrNode::addCopy(AttrNode *source, u8 deep, const char *newName) {
  // The copy is finished before it is linked in, so a node can be copied below itself without the
  // walk running into its own copy.
  return adopt(source->detachedCopy(deep, newName));
}

// Copies every attribute, repeated names included, and with deep also the children in order.
// newName applies to the top node alone. Flags are not carried over, and the result has no parent
// until it is adopted.
AttrNode *AttrNode::detachedCopy(u8 deep, const char *newName) const {
  AttrNode *copy = new AttrNode(newName ? newName : name_);
  for (u32 i = 0; i < attrCount_; i++) copy->appendCopy(&attrs_[i]);
  if (deep)
    for (AttrNode *c = childHead_; c; c = c->next_) copy->adopt(c->detachedCopy(1, nullptr));
  return copy;
}

// The source value must belong to another node: appending may move this node's array, and from
// would then point at freed memory.
void AttrNode::appendCopy(const AttrValue *from) { copy_value(appendAttr(from->name, from->type), from); }

void AttrNode::mergeAttrs(AttrNode *source, u8 overwrite) {
  // Merging a node into itself with overwrite would empty each value just before copying it.
  if (source == this) return;
  for (AttrValue *v = source->firstAttr(); v; v = source->nextAttr(v)) {
    // The first attribute of each name replaces the first of that name here.
    if (v != source->findAttr(v->name)) continue;
    AttrValue *mine = findAttr(v->name);
    if (mine == nullptr) {
      appendCopy(v);
    } else if (overwrite) {
      // copy_value expects an empty target, so the old strings or cells are released first. The
      // attribute keeps its name and its place in the array.
      free_value(mine);
      copy_value(mine, v);
    }
  }
}

// Sorts by up to two string attributes and then by the child's name; without key1 the name alone
// counts. Only the sibling links change, so the name index remains valid.
void AttrNode::sortChildren(const char *key1, const char *key2, u8 nocase, u8 fallback) {
  // Hidden children are counted too, since the loop below fills an entry for each child in the
  // list.
  u32 n = childCount(0);
  if (n < 2) return;
  SortEntry *entries = (SortEntry *)gen_realloc_array(nullptr, n, sizeof(SortEntry));
  u32 i = 0;
  for (AttrNode *c = childHead_; c; c = c->next_, i++) {
    SortEntry &e = entries[i];
    e.node = c;
    e.keys[0] = e.keys[1] = e.keys[2] = nullptr;
    if (key1 && key2) {
      e.keys[0] = c->getStr(key1, nullptr);
      e.keys[1] = c->getStr(key2, nullptr);
      e.keys[2] = c->name_;
      // With fallback, a child lacking key1 is placed by its key2 value among the others' key1
      // values instead of going last.
      if (fallback && e.keys[0] == nullptr) e.keys[0] = e.keys[1];
    } else if (key1) {
      e.keys[0] = c->getStr(key1, nullptr);
      e.keys[1] = c->name_;
      // With one key, the fallback is the child's name: a child "m" without the attribute sorts as
      // if its value were "m".
      if (fallback && e.keys[0] == nullptr) e.keys[0] = e.keys[1];
    } else {
      e.keys[0] = c->name_;
    }
  }
  SortContext ctx = {nocase != 0};
  gen_qsort(&ctx, entries, n, sizeof(SortEntry), compare_entries, nullptr);
  childHead_ = entries[0].node;
  // Relinks the nodes in sorted order. The last node's link is cleared afterwards, as it may still
  // point to a sibling that now comes earlier.
  for (i = 0; i + 1 < n; i++) entries[i].node->next_ = entries[i + 1].node;
  childTail_ = entries[n - 1].node;
  childTail_->next_ = nullptr;
  gen_free_hook(entries);
}

void AttrNode::sortChildrenByName() { sortChildren(nullptr, nullptr, 0, 0); }

// Each match after the first position is moved ahead of the head, so several matches end up in
// reverse order: a, x1, x2 becomes x2, x1, a. A match that is already first has no previous node
// and is not moved itself.
void AttrNode::moveToFront(const char *name) {
  if (name == nullptr) return;
  AttrNode *previous = nullptr;
  for (AttrNode *c = childHead_; c;) {
    AttrNode *next = c->next_;
    if (previous && strcmp(c->name_, name) == 0) {
      // previous stays where it is after a move, because it is now followed by next.
      previous->next_ = next;
      if (childTail_ == c) childTail_ = previous;
      c->next_ = childHead_;
      childHead_ = c;
    } else {
      previous = c;
    }
    c = next;
  }
}

// The returned pointer goes straight into the attribute array and is good only until an attribute
// is added or removed.
AttrValue *AttrNode::findAttr(const char *name) {
  if (is_empty(name)) return nullptr;
  if (attrCount_ >= kIndexedAttrs) {
    if (attrIndex_ == nullptr) {
      // Nodes with many attributes are searched through an index of the
      // first attribute of each name, so that a large node builds in
      // n log n rather than n squared.
      attrIndex_ = new AttrIndex;
      // The index holds positions rather than pointers, so it survives the array being moved when
      // it grows.
      for (u32 i = 0; i < attrCount_; i++) attrIndex_->insert(UTString(attrs_[i].name), i);
    }
    AttrIndex::Node *n = attrIndex_->find(UTString(name));
    return n ? &attrs_[n->value] : nullptr;
  }
  for (u32 i = 0; i < attrCount_; i++)
    if (strcmp(attrs_[i].name, name) == 0) return &attrs_[i];
  return nullptr;
}

// Common check behind the required getters: a missing attribute or a wrong type sets a flag on
// this node, prints a warning with its path and returns null, upon which the caller uses its
// default. An int32 satisfies a request for int64, since it can be widened; the reverse is
// refused.
AttrValue *AttrNode::requireAttr(const char *name, u8 type) {
  AttrValue *v = findAttr(name);
  if (v && (v->type == type || (type == ATTR_INT64 && v->type == ATTR_INT32))) return v;
  flags_ |= ATTR_NODE_MISSING_REQUIRED;
  char *where = path(1);
  gen_warning("\"%.*s%s\": is missing required %s attribute \"%s\"", gen_quote_length(where), where,
              gen_quote_rest(where), attrTypeName(type), name ? name : "");
  gen_free_hook(where);
  return nullptr;
}

// Adds without looking for an existing attribute of that name. The name must be set before the
// index entry is made, and the position is the last slot, which growAttrs has just counted in.
AttrValue *AttrNode::appendAttr(const char *name, u8 type) {
  AttrValue *v = growAttrs(type);
  v->name = gen_strdup(name ? name : "");
  if (attrIndex_) attrIndex_->insert(UTString(v->name), attrCount_ - 1);
  return v;
}

// The slot comes back with a null name. It must be named before the next lookup on this node,
// which compares or indexes every name in the array.
AttrValue *AttrNode::newAttr(u8 type) {
  // The caller names the new attribute: the index learns it when rebuilt.
  delete attrIndex_;
  attrIndex_ = nullptr;
  return growAttrs(type);
}

AttrValue *AttrNode::growAttrs(u8 type) {
  if (attrCount_ == attrCapacity_) {
    // Doubling keeps a node with many attributes linear to build.
    attrCapacity_ = attrCapacity_ ? 2 * attrCapacity_ : 4;
    attrs_ = (AttrValue *)gen_realloc_array(attrs_, attrCapacity_, sizeof(AttrValue));
  }
  AttrValue *v = &attrs_[attrCount_++];
  // An all-zero slot counts as an empty value, so it can be filled, retyped or freed like any
  // other.
  memset(v, 0, sizeof *v);
  v->type = type;
  return v;
}

bool AttrNode::removeAttr(const char *name) {
  AttrValue *v = findAttr(name);
  if (v == nullptr) return false;
  free_value(v);
  gen_free_hook(v->name);
  // The position must be taken before the count changes. Removing position 1 of 4 moves the two
  // attributes behind it down by one.
  u32 at = (u32)(v - attrs_);
  memmove(v, v + 1, (attrCount_ - at - 1) * sizeof(AttrValue));
  attrCount_--;
  // Every position behind the gap has shifted, so the index is dropped and rebuilt by a later
  // lookup if the node is still large enough. A second attribute of the same name now becomes the
  // one that is found.
  delete attrIndex_;
  attrIndex_ = nullptr;
  return true;
}

// v must point into this node's array, since its position is computed from the array start.
// Returns null after the last attribute.
AttrValue *AttrNode::nextAttr(AttrValue *v) {
  u32 at = (u32)(v - attrs_) + 1;
  return at < attrCount_ ? &attrs_[at] : nullptr;
}

// The string still belongs to the node; changing or removing the attribute may free it. A value of
// another type gives the default without a warning.
const char *AttrNode::getStr(const char *name, const char *dflt) {
  AttrValue *v = findAttr(name);
  return v && v->type == ATTR_STR ? v->str : dflt;
}

const char *AttrNode::getRequiredStr(const char *name, const char *dflt) {
  AttrValue *v = requireAttr(name, ATTR_STR);
  return v ? v->str : dflt;
}

// Unlike getRequiredStr this returns a newly allocated string, which the caller frees.
char *AttrNode::getRequiredStrQuoted(const char *name, const char *dflt) {
  return gen_dquote(getRequiredStr(name, dflt));
}

char *AttrNode::getRequiredStrEscaped(const char *name, const char *dflt) {
  return gen_escape(getRequiredStr(name, dflt));
}

const char *AttrNode::getFilename(const char *name, const char *dflt) {
  const char *value = getStr(name, dflt);
  check_filename(name, value);
  return value;
}

const char *AttrNode::getRequiredFilename(const char *name, const char *dflt) {
  const char *value = getRequiredStr(name, dflt);
  check_filename(name, value);
  return value;
}

i32 AttrNode::getInt32(const char *name, i32 dflt) {
  AttrValue *v = findAttr(name);
  return v && v->type == ATTR_INT32 ? v->int32 : dflt;
}

i32 AttrNode::getRequiredInt32(const char *name, i32 dflt) {
  AttrValue *v = requireAttr(name, ATTR_INT32);
  return v ? v->int32 : dflt;
}

// Accepts a number or a string that is wholly a number. Text that does not convert gives the
// default without a warning.
i32 AttrNode::getInt32Text(const char *name, i32 dflt) {
  AttrValue *v = findAttr(name);
  if (v && v->type == ATTR_INT32) return v->int32;
  u32 value;
  if (v && v->type == ATTR_STR && whole_u32(v->str, &value)) return (i32)value;
  return dflt;
}

i32 AttrNode::getRequiredInt32Text(const char *name, i32 dflt) {
  AttrValue *v = findAttr(name);
  if (v && v->type == ATTR_INT32) return v->int32;
  // Reached when the value is not an int32, so a missing attribute is reported as a missing str. A
  // string that is present but not numeric passes this check and quietly gives the default.
  v = requireAttr(name, ATTR_STR);
  u32 value;
  if (v && whole_u32(v->str, &value)) return (i32)value;
  return dflt;
}

// An int32 attribute is accepted and widened, with zeroExtend choosing how negative values turn
// out.
u64 AttrNode::getInt64(const char *name, u64 dflt, u8 zeroExtend) {
  AttrValue *v = findAttr(name);
  return v && (v->type == ATTR_INT64 || v->type == ATTR_INT32) ? widen(v, zeroExtend) : dflt;
}

u64 AttrNode::getRequiredInt64(const char *name, u64 dflt, u8 zeroExtend) {
  AttrValue *v = requireAttr(name, ATTR_INT64);
  return v ? widen(v, zeroExtend) : dflt;
}

u64 AttrNode::getInt64Text(const char *name, u64 dflt, u8 zeroExtend) {
  AttrValue *v = findAttr(name);
  if (v && (v->type == ATTR_INT64 || v->type == ATTR_INT32)) return widen(v, zeroExtend);
  u64 value;
  if (v && v->type == ATTR_STR && whole_u64(v->str, &value)) return value;
  return dflt;
}

u64 AttrNode::getRequiredInt64Text(const char *name, u64 dflt, u8 zeroExtend) {
  AttrValue *v = findAttr(name);
  if (v && (v->type == ATTR_INT64 || v->type == ATTR_INT32)) return widen(v, zeroExtend);
  v = requireAttr(name, ATTR_STR);
  u64 value;
  if (v && whole_u64(v->str, &value)) return value;
  return dflt;
}

// Tests integers only; a string such as "yes" gives the default here. attrToBool is the function
// that interprets such words.
u8 AttrNode::getBool(const char *name, u8 dflt) {
  AttrValue *v = findAttr(name);
  return v && v->type == ATTR_INT32 ? v->int32 != 0 : dflt;
}

u8 AttrNode::getRequiredBool(const char *name, u8 dflt) {
  AttrValue *v = requireAttr(name, ATTR_INT32);
  return v ? attrToBool(v) : dflt;
}

// Null stands for a missing attribute, another type or an empty list; findAttr tells these apart.
AttrStrCell *AttrNode::getStrList(const char *name) {
  AttrValue *v = findAttr(name);
  return v && v->type == ATTR_STR_LIST ? (AttrStrCell *)v->first : nullptr;
}

AttrStrCell *AttrNode::getRequiredStrList(const char *name) {
  AttrValue *v = requireAttr(name, ATTR_STR_LIST);
  return v ? (AttrStrCell *)v->first : nullptr;
}

AttrIntCell *AttrNode::getInt32List(const char *name) {
  AttrValue *v = findAttr(name);
  return v && v->type == ATTR_INT32_LIST ? (AttrIntCell *)v->first : nullptr;
}

AttrIntCell *AttrNode::getRequiredInt32List(const char *name) {
  AttrValue *v = requireAttr(name, ATTR_INT32_LIST);
  return v ? (AttrIntCell *)v->first : nullptr;
}

// If the child itself is absent, the default is returned with no warning and no flag. The required
// check applies once the child exists, and it flags the child, not this node.
const char *AttrNode::childRequiredStr(const char *child, const char *name, const char *dflt) {
  AttrNode *n = findChild(child);
  return n ? n->getRequiredStr(name, dflt) : dflt;
}

const char *AttrNode::childStr(const char *child, const char *name, const char *dflt) {
  AttrNode *n = findChild(child);
  return n ? n->getStr(name, dflt) : dflt;
}

i32 AttrNode::childRequiredInt32(const char *child, const char *name, i32 dflt) {
  AttrNode *n = findChild(child);
  return n ? n->getRequiredInt32(name, dflt) : dflt;
}

i32 AttrNode::childInt32(const char *child, const char *name, i32 dflt) {
  AttrNode *n = findChild(child);
  return n ? n->getInt32(name, dflt) : dflt;
}

u64 AttrNode::childRequiredInt64(const char *child, const char *name, u64 dflt) {
  AttrNode *n = findChild(child);
  return n ? n->getRequiredInt64(name, dflt, 0) : dflt;
}

u64 AttrNode::childInt64(const char *child, const char *name, u64 dflt) {
  AttrNode *n = findChild(child);
  return n ? n->getInt64(name, dflt, 0) : dflt;
}

u8 AttrNode::childBool(const char *child, const char *name, u8 dflt) {
  AttrNode *n = findChild(child);
  return n ? n->getBool(name, dflt) : dflt;
}

const char *AttrNode::grandchildRequiredStr(const char *child, const char *grandchild, const char *name,
                                            const char *dflt) {
  AttrNode *n = findPath2(child, grandchild);
  return n ? n->getRequiredStr(name, dflt) : dflt;
}

i32 AttrNode::grandchildRequiredInt32(const char *child, const char *grandchild, const char *name, i32 dflt) {
  AttrNode *n = findPath2(child, grandchild);
  return n ? n->getRequiredInt32(name, dflt) : dflt;
}

u64 AttrNode::grandchildRequiredInt64(const char *child, const char *grandchild, const char *name, u64 dflt) {
  AttrNode *n = findPath2(child, grandchild);
  return n ? n->getRequiredInt64(name, dflt, 0) : dflt;
}

// A new attribute gets the requested type and an empty value, while an existing one keeps its old
// type and value; the setters therefore call retype in both cases.
AttrValue *AttrNode::attrOrNew(const char *name, u8 type, bool *existed) {
  AttrValue *v = findAttr(name);
  *existed = v != nullptr;
  if (v) return v;
  return appendAttr(name, type);
}

bool AttrNode::setStr(const char *name, const char *s) {
  bool existed;
  AttrValue *v = attrOrNew(name, ATTR_STR, &existed);
  // The copy is made before the old value is freed, as s may point into that value.
  char *copy = gen_strdup(s ? s : "");
  retype(v, ATTR_STR);
  v->str = copy;
  v->strRoom = v->strLength = 0;
  return existed;
}

bool AttrNode::appendStr(const char *name, const char *s) {
  AttrValue *v = findAttr(name);
  if (v == nullptr || v->type != ATTR_STR) return setStr(name, s);
  // The room doubles as the string grows, so a string built by many
  // appends costs time in proportion to its length.
  size_t have = v->strRoom != 0 ? v->strLength : strlen(v->str), add = strlen(s ? s : "");
  // With "abc" fresh from setStr the room is 0; appending "de" needs 6 bytes and allocates 12. The
  // next append takes the length 5 from strLength and reallocates only if the text and its
  // terminator exceed 12.
  if (have + add + 1 > v->strRoom) {
    size_t room = 2 * (have + add + 1);
    v->str = (char *)gen_realloc_array(v->str, gen_size_to_u32(room, 0x7fffffff), 1);
    v->strRoom = room;
  }
  memcpy(v->str + have, s ? s : "", add + 1);
  v->strLength = have + add;
  return true;
}

void AttrNode::addStr(const char *name, const char *s) {
  AttrValue *v = appendAttr(name, ATTR_STR);
  v->str = gen_strdup(s ? s : "");
  v->strRoom = v->strLength = 0;
}

bool AttrNode::setInt32(const char *name, i32 value) {
  bool existed;
  AttrValue *v = attrOrNew(name, ATTR_INT32, &existed);
  // retype resets the number to 0, so the new value is stored after it.
  retype(v, ATTR_INT32);
  v->int32 = value;
  return existed;
}

void AttrNode::addInt32(const char *name, i32 value) {
  AttrValue *v = appendAttr(name, ATTR_INT32);
  v->int32 = value;
}

bool AttrNode::setInt64(const char *name, u64 value) {
  bool existed;
  AttrValue *v = attrOrNew(name, ATTR_INT64, &existed);
  retype(v, ATTR_INT64);
  v->int64 = value;
  return existed;
}

void AttrNode::addInt64(const char *name, u64 value) {
  AttrValue *v = appendAttr(name, ATTR_INT64);
  v->int64 = value;
}

bool AttrNode::setStrList(const char *name, const char *s) {
  bool existed;
  AttrValue *v = attrOrNew(name, ATTR_STR_LIST, &existed);
  char *copy = gen_strdup(s ? s : "");
  retype(v, ATTR_STR_LIST);
  push_str_cell(v, copy);
  gen_free_hook(copy);
  return existed;
}

// An attribute of another type is replaced by a list holding just s, not converted.
bool AttrNode::appendStrList(const char *name, const char *s) {
  AttrValue *v = findAttr(name);
  if (v == nullptr || v->type != ATTR_STR_LIST) return setStrList(name, s);
  push_str_cell(v, s);
  return true;
}

void AttrNode::addStrList(const char *name, const char *s) {
  AttrValue *v = appendAttr(name, ATTR_STR_LIST);
  push_str_cell(v, s);
}

bool AttrNode::setStrListFrom(const char *name, const AttrStrCell *cells) {
  // Copies first: the cells may belong to the attribute being replaced.
  AttrValue fresh;
  memset(&fresh, 0, sizeof fresh);
  fresh.type = ATTR_STR_LIST;
  for (const AttrStrCell *c = cells; c; c = c->next) push_str_cell(&fresh, c->str);
  bool existed;
  AttrValue *v = attrOrNew(name, ATTR_STR_LIST, &existed);
  retype(v, ATTR_STR_LIST);
  // The cells move over to the attribute, which now owns them; fresh must not be freed.
  v->first = fresh.first;
  v->last = fresh.last;
  return existed;
}

// The attribute exists afterwards with no cells, so findAttr finds it although getStrList returns
// null.
bool AttrNode::setEmptyStrList(const char *name) { return setStrListFrom(name, nullptr); }

bool AttrNode::setInt32List(const char *name, i32 value) {
  bool existed;
  AttrValue *v = attrOrNew(name, ATTR_INT32_LIST, &existed);
  retype(v, ATTR_INT32_LIST);
  push_int_cell(v, value);
  return existed;
}

bool AttrNode::appendInt32List(const char *name, i32 value) {
  AttrValue *v = findAttr(name);
  if (v == nullptr || v->type != ATTR_INT32_LIST) return setInt32List(name, value);
  push_int_cell(v, value);
  return true;
}

void AttrNode::addInt32List(const char *name, i32 value) {
  AttrValue *v = appendAttr(name, ATTR_INT32_LIST);
  push_int_cell(v, value);
}

u64 AttrNode::attrInt64(const AttrValue *v) {
  if (v->type == ATTR_INT64) return v->int64;
  if (v->type == ATTR_INT32) return (u64)(i64)v->int32;
  // All ones is also what an int32 of -1 gives, so a caller that must tell the two apart has to
  // look at the type.
  return ~(u64)0;
}

AttrIntCell *AttrNode::attrInt32List(const AttrValue *v) {
  return v->type == ATTR_INT32_LIST ? (AttrIntCell *)v->first : nullptr;
}

// Any non-zero integer is true, but the string "2" is not, since only the listed words count.
// Leading white space is skipped; anything after the word remains part of the comparison.
u8 AttrNode::attrToBool(const AttrValue *v) {
  if (v->type == ATTR_INT32) return v->int32 != 0;
  if (v->type != ATTR_STR || v->str == nullptr) return 0;
  const char *s = v->str;
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f') s++;
  return gen_strcaseeq(s, "yes") || gen_strcaseeq(s, "on") || gen_strcaseeq(s, "1") || gen_strcaseeq(s, "true");
}

// Makes a null-terminated argument array from a string or a string list; other types and an empty
// list give null and a count of 0. With copy the caller owns the array and its strings, without it
// only the array, and the strings live as long as the attribute.
char **AttrNode::attrToArgv(u8 copy, i32 *count, const AttrValue *v) {
  *count = 0;
  if (v == nullptr) return nullptr;
  u32 n = 0;
  if (v->type == ATTR_STR) n = 1;
  else if (v->type == ATTR_STR_LIST)
    for (AttrStrCell *c = (AttrStrCell *)v->first; c; c = c->next) n++;
  if (n == 0) return nullptr;
  // The extra zeroed slot is the terminating null pointer.
  char **argv = (char **)gen_calloc_hook(n + 1, sizeof(char *));
  if (v->type == ATTR_STR) {
    argv[0] = copy ? gen_strdup(v->str) : v->str;
  } else {
    u32 i = 0;
    for (AttrStrCell *c = (AttrStrCell *)v->first; c; c = c->next) argv[i++] = copy ? gen_strdup(c->str) : c->str;
  }
  *count = (i32)n;
  return argv;
}

void AttrNode::write(FILE *f, const char *prefix, u8 flat, AttrClient *client) {
  // Depth first with a stack of our own, so that no depth of tree can
  // exhaust the call stack. A frame's inner prefix (the path in flat form)
  // is the prefix of its children and lives until the frame is popped.
  struct Frame {
    const char *prefix;
    char *inner;
    AttrNode *child;
  };
  Frame *frames = nullptr;
  u32 count = 0, capacity = 0;
  AttrNode *next = this;
  const char *nextPrefix = prefix;
  for (;;) {
    // A non-null next is a node to enter: its own attributes are written and a frame is pushed.
    // With null, the loop goes on with the children still due in the top frame.
    if (next) {
      if (count == capacity) {
        capacity = capacity ? 2 * capacity : 16;
        frames = (Frame *)gen_realloc_array(frames, capacity, sizeof(Frame));
      }
      char *inner = flat ? next->writeFlat(f, nextPrefix, client) : next->writeBlock(f, nextPrefix, client);
      frames[count++] = {nextPrefix, inner, next->childHead_};
    }
    if (count == 0) break;
    Frame &top = frames[count - 1];
    next = top.child;
    if (next) {
      // The frame moves on to the following sibling before the descent, because pushing the child
      // may reallocate the frames and leave this reference dangling.
      top.child = next->next_;
      nextPrefix = top.inner;
      continue;
    }
    // All children are out, so the block that writeBlock opened is closed at the same indentation.
    // A null prefix opened no block and gets no brace.
    if (!flat && top.prefix) gen_fprintf(f, "%s}\n", top.prefix);
    gen_free_hook(top.inner);
    count--;
  }
  gen_free_hook(frames);
}

// Writes the node's header and attributes and returns the indentation for its children; write adds
// the closing brace later. The caller frees the result.
char *AttrNode::writeBlock(FILE *f, const char *prefix, AttrClient *client) {
  AttrClient::nodeWritten(client);
  char *inner;
  // A null prefix writes the contents without a surrounding block. The children then get "" and
  // start at the left margin, their attributes four spaces in.
  if (prefix == nullptr) {
    inner = gen_strdup("");
  } else {
    fputs(prefix, f);
    write_name(f, name_);
    fputs(" {\n", f);
    inner = gen_concat2(prefix, "    ");
  }
  for (AttrValue *v = firstAttr(); v; v = nextAttr(v)) {
    fputs(inner, f);
    write_name(f, v->name);
    fputs(" = ", f);
    switch (v->type) {
      case ATTR_STR: write_quoted(f, v->str); fputc('\n', f); break;
      case ATTR_INT32: gen_fprintf(f, "%d\n", v->int32); break;
      case ATTR_INT64: gen_fprintf(f, "0x%llx\n", (unsigned long long)v->int64); break;
      case ATTR_STR_LIST: {
        fputs("{ ", f);
        const char *separator = "";
        for (AttrStrCell *c = (AttrStrCell *)v->first; c; c = c->next, separator = ", ") {
          fputs(separator, f);
          write_quoted(f, c->str);
        }
        fputs(" }\n", f);
        break;
      }
      case ATTR_INT32_LIST: {
        fputs("{ ", f);
        const char *separator = "";
        for (AttrIntCell *c = (AttrIntCell *)v->first; c; c = c->next, separator = ", ")
          gen_fprintf(f, "%s%d", separator, c->value);
        fputs(" }\n", f);
        break;
      }
      default: fputs("...\n", f); break;
    }
  }
  return inner;
}

// Writes a line such as a.b.x=1 for each attribute and returns the path "a.b", which the caller
// passes to the children and then frees.
char *AttrNode::writeFlat(FILE *f, const char *prefix, AttrClient *client) {
  AttrClient::nodeWritten(client);
  char *path;
  // The root contributes nothing to the path, so its children start with their bare names and its
  // own attributes are written without a dot.
  if (flags_ & ATTR_NODE_FILE_ROOT) path = gen_strdup("");
  else if (is_empty(prefix)) path = gen_strdup(name_);
  else path = gen_concat3(prefix, ".", name_);
  for (AttrValue *v = firstAttr(); v; v = nextAttr(v)) {
    if (*path) gen_fprintf(f, "%s.%s=", path, v->name);
    else gen_fprintf(f, "%s=", v->name);
    if (v->type == ATTR_STR) {
      char *quoted = gen_dquote(v->str ? v->str : "");
      gen_fprintf(f, "%s\n", quoted);
      gen_free_hook(quoted);
    } else if (v->type == ATTR_INT32) {
      gen_fprintf(f, "%d\n", v->int32);
    } else if (v->type == ATTR_INT64) {
      gen_fprintf(f, "0x%llx\n", (unsigned long long)v->int64);
    } else {
      // Lists have no flat form, so their contents do not appear in this output.
      fputs("...\n", f);
    }
  }
  return path;
}
