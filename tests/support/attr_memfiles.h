// Attribute files served from memory: an AttrClient whose open callback
// reads named texts instead of the file system, and a canonical dump of an
// attribute tree for comparing trees.
#ifndef ATTR_MEMFILES_H
#define ATTR_MEMFILES_H

#include <stdio.h>

#include <map>
#include <string>

class AttrClient;
class AttrNode;

class MemFiles {
 public:
  // Files not named here are looked for on disk when onDisk is set.
  explicit MemFiles(bool onDisk = false) : onDisk_(onDisk) {}
  void add(const std::string &path, const std::string &text) { files_[path] = text; }
  // A new client (owned by the caller) reading these files; includes
  // deeper than maxDepth are declined when maxDepth >= 0.
  AttrClient *client(int maxDepth = -1);
  int opened() const { return opened_; }
  // A stream reading the named text, or NULL.
  FILE *read(const char *path);

 private:
  static FILE *open(void *ctx, const char *path, const char *mode);
  static bool accept(void *ctx, const char *including, const char *path, int depth);

  std::map<std::string, std::string> files_;
  bool onDisk_;
  int maxDepth_ = -1;
  int opened_ = 0;
};

// Every node and attribute of the tree, in order, as one text:
// name{type:name=value;...child{...}}.
std::string attr_dump(AttrNode *node);

#endif
