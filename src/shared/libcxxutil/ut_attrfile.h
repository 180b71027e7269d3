// AttrFile: parses attribute files into a tree of AttrNode and writes a
// tree back as text. The object is the root of its tree (flag
// ATTR_NODE_FILE_ROOT, empty name); several files may be parsed into it in
// turn, and their trees merge.
#ifndef UT_ATTRFILE_H
#define UT_ATTRFILE_H

#include <stdio.h>

#include "gen_types.h"
#include "ut_attrnode.h"
#include "ut_stringlist.h"

class AttrClient;
class AttrReader;
class MacroTable;

class AttrFile : public AttrNode {
 public:
  // Nodes below the root that blocks and dotted names may reach.
  static const u32 kMaxDepth = 1000;

  // Copies name, defines the predefined macros.
  AttrFile(const char *name, AttrClient *client, u8 ownsClient);
  ~AttrFile() override;

  bool parseFile(const char *path);
  // Parses one file into node. True on success, and when the client
  // declines the file; false when it cannot be opened (quietly), on the
  // first parse error, and when an include failed or a limit was hit.
  bool parseInto(const char *path, AttrNode *node);
  bool hadErrors() const { return openFailed_ || parseError_; }
  bool write(FILE *f);
  bool writeFile(const char *path);
  AttrNode *root() { return this; }
  UTStringList *filesRead() { return &filesRead_; }
  const UTStringList *rootFilesRead() const override { return &filesRead_; }
  const char *descriptiveName() const { return name_; }

  void setFlat(u8 on) { flat_ = on; }
  void setSizeSuffixes(u8 on) { sizeSuffixes_ = on; }
  void setIntLists(u8 on) { intLists_ = on; }
  void setKeepMacros(u8 on) { keepMacros_ = on; }

  void defineMacro(const char *name, const char *value);
  // "NAME=VALUE", split at the first '='; a text without '=' is a name
  // with an empty value.
  void defineMacroAssignment(const char *text);
  void defineMacroInt(const char *name, i32 value);
  void defineMacrosFromNode(AttrNode *node);
  void importMacros(AttrFile *other);
  const char *lookupMacro(const char *name, u8 complain);
  MacroTable *macros() { return macros_; }

 private:
  void definePredefined();
  bool parseStatements(AttrNode *node);
  bool parseValue(AttrNode *node, const char *name, bool add);
  bool parseList(AttrNode *node, const char *name, bool add);
  bool parseIntList(AttrNode *node, const char *name, bool add, const char *first);
  bool parseScalar(AttrNode *node, const char *name, bool add, const char *token);
  void reportError(const char *text);
  bool parseError(const char *text);
  // The error for a value token that is no value.
  bool notAValue(const char *token);

  char *name_;
  MacroTable *macros_;
  AttrReader *reader_ = nullptr;
  UTStringList filesRead_;
  AttrClient *client_;
  u8 openFailed_ = 0;
  u8 parseError_ = 0;
  u8 flat_ = 0;
  u8 sizeSuffixes_ = 0;
  u8 intLists_ = 0;
  u8 ownsClient_;
  u8 keepMacros_ = 0;
};

#endif
