// The building blocks that the attribute reader, its preprocessor and the
// attribute-file parser share: the callback record through which an owner
// supplies macro values, command output, file acceptance and file opening;
// the table of named macro values; and the hook that yields the
// installation directories behind the predefined directory macros.
#ifndef UT_ATTRCLIENT_H
#define UT_ATTRCLIENT_H

#include <stdio.h>

#include "gen_types.h"
#include "ut_hookalloc.h"
#include "ut_splay.h"
#include "ut_string.h"

class AttrReader;

typedef void (*AttrReleaseFn)(void *ctx);
typedef bool (*AttrIsDefinedFn)(void *ctx, const char *name);
typedef const char *(*AttrValueOfFn)(void *ctx, const char *name);
typedef char *(*AttrRunCommandFn)(void *ctx, const char *command);
typedef bool (*AttrAcceptFileFn)(void *ctx, const char *includingFile, const char *path, i32 depth);
typedef FILE *(*AttrOpenFileFn)(void *ctx, const char *path, const char *mode);
typedef void (*AttrNodeWrittenFn)(void *ctx);

// Every callback may be NULL; ctx is passed as the first argument of each.
class AttrClient : public UTHookAllocated {
 public:
  AttrClient();
  // Calls release with ctx when it is set.
  ~AttrClient();
  AttrClient(const AttrClient &) = delete;
  AttrClient &operator=(const AttrClient &) = delete;

  void setCallbacks(void *ctx, AttrReleaseFn release, AttrIsDefinedFn isDefined, AttrValueOfFn valueOf,
                    AttrRunCommandFn runCommand, AttrAcceptFileFn acceptFile, AttrOpenFileFn openFile,
                    AttrNodeWrittenFn nodeWritten);
  // Records a syntax character for every reader made with this record; an
  // index already recorded keeps its first character (false then).
  bool setSyntaxChar(i32 index, u8 character);
  // Passes the recorded syntax characters, in index order, to the reader.
  void applySyntax(AttrReader *reader) const;

  // The NULL-safe callers: false or NULL without a record or a callback;
  // acceptFile answers true then, and openFile opens through V_fopen (for
  // reading without view paths: a regular file only, NULL with errno EINVAL
  // for anything else).
  static bool isDefined(const AttrClient *client, const char *name);
  static const char *valueOf(const AttrClient *client, const char *name);
  static char *runCommand(const AttrClient *client, const char *command);
  static bool acceptFile(const AttrClient *client, const char *includingFile, const char *path, i32 depth);
  static FILE *openFile(const AttrClient *client, const char *path, const char *mode);
  static void nodeWritten(const AttrClient *client);

 private:
  void *ctx_ = nullptr;
  AttrReleaseFn release_ = nullptr;
  AttrIsDefinedFn isDefined_ = nullptr;
  AttrValueOfFn valueOf_ = nullptr;
  AttrRunCommandFn runCommand_ = nullptr;
  AttrAcceptFileFn acceptFile_ = nullptr;
  AttrOpenFileFn openFile_ = nullptr;
  AttrNodeWrittenFn nodeWritten_ = nullptr;
  // Keys are index * 256 + character, so that they sort by index.
  UTSplaySet<u64> *overrides_ = nullptr;
};

// Named text values ordered by name, one value per name. A name defined
// with a NULL or empty value looks up as "", an undefined one as NULL.
class MacroTable : public UTHookAllocated {
 public:
  typedef UTSplayMap<UTString, UTString> Map;

  void define(const char *name, const char *value);
  void defineN(const char *name, int nameLength, const char *value, int valueLength);
  void defineUT(const UTString &name, const UTString &value);
  // Adds every name of other that this table lacks; nothing for NULL.
  void importAll(const MacroTable *other);
  void undefine(const char *name);
  void undefineN(const char *name, int length);
  void undefineUT(const UTString &name);
  const char *lookup(const char *name);
  const char *lookupN(const char *name, int length);
  const char *lookupUT(const UTString &name);
  Map &entries() { return map_; }

 private:
  Map map_;
};

// The installation directories behind the predefined directory macros and
// the directory substitution of include paths: the support library's getters,
// replaceable by tests. Each getter may be NULL, and may answer NULL: the
// macro is then not predefined, and a path reference to it stays as written.
struct AttrInstallDirs {
  const char *(*installDir)(int kind);   // kinds 1 IDE, 2 tools, 4 program
  const char *(*defaultsDir)(int kind);  // the "defaults" directory of a kind
  const char *(*targetDir)(void);        // the compiler tools' "target" directory
  bool (*isIdeInstall)(void);
};
extern AttrInstallDirs attr_install_dirs;

// The NULL-safe readers of attr_install_dirs.
const char *attr_install_dir(int kind);
const char *attr_defaults_dir(int kind);
const char *attr_target_dir(void);
bool attr_is_ide_install(void);

#endif
