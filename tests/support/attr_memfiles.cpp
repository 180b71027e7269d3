/*
 * Feeds an AttrClient from texts in a map and turns the parsed tree into one comparable string.
 * client() registers open and accept with this object as their context, so it must outlive the
 * client's use of them.
 */
#include "attr_memfiles.h"

#include <stdio.h>

#include "ut_attrclient.h"
#include "ut_attrnode.h"

FILE *MemFiles::open(void *ctx, const char *path, const char *mode) {
  MemFiles *self = (MemFiles *)ctx;
  // A named text wins over a file on disk, whatever the mode.
  if (self->files_.count(path) == 0 && self->onDisk_) return fopen(path, mode[0] == 'w' ? "w" : "r");
  return self->read(path);
}

FILE *MemFiles::read(const char *path) {
  auto found = files_.find(path);
  if (found == files_.end()) return nullptr;
  // Counts only texts served from memory; disk opens return before reaching this.
  opened_++;
  const std::string &text = found->second;
  // An empty text still has a buffer of one byte behind it.
  return fmemopen((void *)text.c_str(), text.size(), "r");
}

bool MemFiles::accept(void *ctx, const char *, const char *, int depth) {
  MemFiles *self = (MemFiles *)ctx;
  return self->maxDepth_ < 0 || depth <= self->maxDepth_;
}

AttrClient *MemFiles::client(int maxDepth) {
  // The limit belongs to this object, so a later call also changes it for clients made earlier.
  maxDepth_ = maxDepth;
  AttrClient *c = new AttrClient;
  c->setCallbacks(this, nullptr, nullptr, nullptr, nullptr, accept, open, nullptr);
  return c;
}

std::string attr_dump(AttrNode *node) {
  std::string out = std::string(node->name()) + "{";
  for (AttrValue *v = node->firstAttr(); v; v = node->nextAttr(v)) {
    out += std::string(attrTypeName(v->type)) + ":" + v->name + "=";
    switch (v->type) {
      case ATTR_STR: out += "'" + std::string(v->str) + "'"; break;
      case ATTR_INT32: out += std::to_string(v->int32); break;
      case ATTR_INT64: out += std::to_string(v->int64); break;
      case ATTR_STR_LIST:
        for (AttrStrCell *c = (AttrStrCell *)v->first; c; c = c->next) out += "'" + std::string(c->str) + "',";
        break;
      case ATTR_INT32_LIST:
        for (AttrIntCell *c = (AttrIntCell *)v->first; c; c = c->next) out += std::to_string(c->value) + ",";
        break;
      // Other types show only their type and name, with an empty value.
      default: break;
    }
    out += ";";
  }
  for (AttrNode *c = node->firstChild(0); c; c = c->nextSibling(0)) out += attr_dump(c);
  return out + "}";
}
