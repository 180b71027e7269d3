/*
 * Holds three things that reading attribute files depends on: an owner's callbacks behind
 * NULL-tolerant static callers, a sorted table of macro values, and a replaceable set of directory
 * getters. The static callers take a possibly NULL AttrClient, and a missing callback falls
 * through to a default answer. Macro writes come in two strengths: define replaces an existing
 * value, while importAll leaves it alone. Lookups return text owned by the table, so the pointer
 * holds until that name is redefined or undefined.
 */
#include "ut_attrclient.h"

#include "gen_file.h"
#include "gen_installdirs.h"
#include "gen_viewpath.h"
#include "ut_attrreader.h"

// Global and writable: AttrFile reads the getters in its constructor, so a replacement has to be
// in place before the object is made.
AttrInstallDirs attr_install_dirs = {gen_getinstalldir, gen_getdefaultsdir, gen_gettargetdir, gen_is_ide_install};

AttrClient::AttrClient() {}

AttrClient::~AttrClient() {
  if (release_) release_(ctx_);
  delete overrides_;
}

// Overwrites the whole record without releasing an earlier ctx, since release runs from the
// destructor alone.
void AttrClient::setCallbacks(void *ctx, AttrReleaseFn release, AttrIsDefinedFn isDefined, AttrValueOfFn valueOf,
                              AttrRunCommandFn runCommand, AttrAcceptFileFn acceptFile, AttrOpenFileFn openFile,
                              AttrNodeWrittenFn nodeWritten) {
  ctx_ = ctx;
  release_ = release;
  isDefined_ = isDefined;
  valueOf_ = valueOf;
  runCommand_ = runCommand;
  acceptFile_ = acceptFile;
  openFile_ = openFile;
  nodeWritten_ = nodeWritten;
}

bool AttrClient::setSyntaxChar(i32 index, u8 character) {
  if (overrides_ == nullptr) overrides_ = new UTSplaySet<u64>;
  // Shifting the index leaves the low byte for the character: index 2 with 'a' (0x61) is key
  // 0x261. Going through u32 stops a negative index from spreading its sign into the upper bits.
  u64 first = (u64)(u32)index << 8;
  // The first key not below 0x200 is the entry for index 2 if there is one, whatever its
  // character.
  UTSplaySet<u64>::Node *at = overrides_->lowerBound(first);
  if (at != overrides_->end() && (at->key >> 8) == (u64)(u32)index) return false;
  overrides_->insert(first | character);
  return true;
}

void AttrClient::applySyntax(AttrReader *reader) const {
  if (overrides_ == nullptr) return;
  for (UTSplaySet<u64>::Node *n = overrides_->first(); n != overrides_->end(); n = n->next)
    reader->setSyntaxChar((i32)(u32)(n->key >> 8), (u8)(n->key & 0xFF));
}

bool AttrClient::isDefined(const AttrClient *client, const char *name) {
  return client && client->isDefined_ && client->isDefined_(client->ctx_, name);
}

const char *AttrClient::valueOf(const AttrClient *client, const char *name) {
  return client && client->valueOf_ ? client->valueOf_(client->ctx_, name) : nullptr;
}

char *AttrClient::runCommand(const AttrClient *client, const char *command) {
  return client && client->runCommand_ ? client->runCommand_(client->ctx_, command) : nullptr;
}

bool AttrClient::acceptFile(const AttrClient *client, const char *includingFile, const char *path, i32 depth) {
  return !client || !client->acceptFile_ || client->acceptFile_(client->ctx_, includingFile, path, depth);
}

FILE *AttrClient::openFile(const AttrClient *client, const char *path, const char *mode) {
  // An owner's answer is final, NULL included; there is no second try below.
  if (client && client->openFile_) return client->openFile_(client->ctx_, path, mode);
  // Reading takes a regular file only, opened without waiting: a pipe put
  // under the name after it was looked at must not hold the open.
  if (mode[0] == 'r' && !gen_viewpathingactive()) return gen_fopen_regular(path);
  return V_fopen(path, mode);
}

void AttrClient::nodeWritten(const AttrClient *client) {
  if (client && client->nodeWritten_) client->nodeWritten_(client->ctx_);
}

void MacroTable::define(const char *name, const char *value) { defineUT(UTString(name), UTString(value)); }

void MacroTable::defineN(const char *name, int nameLength, const char *value, int valueLength) {
  defineUT(UTString(name, nameLength), UTString(value, valueLength));
}

void MacroTable::defineUT(const UTString &name, const UTString &value) { *map_.findOrInsert(name) = value; }

void MacroTable::importAll(const MacroTable *other) {
  // With other == this there is nothing to add, and the walk below would be inserting into the map
  // it walks.
  if (other == nullptr || other == this) return;
  Map &from = const_cast<MacroTable *>(other)->map_;
  for (Map::Node *n = from.first(); n != from.end(); n = n->next) map_.insert(n->key, n->value);
}

void MacroTable::undefine(const char *name) { undefineUT(UTString(name)); }

void MacroTable::undefineN(const char *name, int length) { undefineUT(UTString(name, length)); }

void MacroTable::undefineUT(const UTString &name) {
  // find moves the match to the root of the splay tree, which is the node eraseRoot then removes.
  if (map_.find(name)) map_.eraseRoot();
}

const char *MacroTable::lookup(const char *name) { return lookupUT(UTString(name)); }

const char *MacroTable::lookupN(const char *name, int length) { return lookupUT(UTString(name, length)); }

const char *MacroTable::lookupUT(const UTString &name) {
  Map::Node *n = map_.find(name);
  return n ? n->value.text() : nullptr;
}

const char *attr_install_dir(int kind) {
  return attr_install_dirs.installDir ? attr_install_dirs.installDir(kind) : nullptr;
}

const char *attr_defaults_dir(int kind) {
  return attr_install_dirs.defaultsDir ? attr_install_dirs.defaultsDir(kind) : nullptr;
}

const char *attr_target_dir(void) { return attr_install_dirs.targetDir ? attr_install_dirs.targetDir() : nullptr; }

bool attr_is_ide_install(void) { return attr_install_dirs.isIdeInstall && attr_install_dirs.isIdeInstall(); }
